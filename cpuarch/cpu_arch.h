// The EFI_CPU_ARCH_PROTOCOL instance the driver produces, and the
// time-stamp-counter rate every time-out of the driver is converted with.
#pragma once

#include "cpu_arch_protocol.h"
#include "uefi/base.h"
#include "uefi/metronome.h"

// Every member is set; none is NULL. Init is always EFI_UNSUPPORTED, and
// SetMemoryAttributes is the MTRR code's.
extern EFI_CPU_ARCH_PROTOCOL CpuArchProtocol;

// The driver's own record of whether interrupts are enabled (1) or not (0):
// what GetInterruptState reports. RFLAGS.IF is never read.
extern UINT8 InterruptState;

// Time-stamp-counter ticks per microsecond: 0 until measured, then the cached
// measurement for the rest of the boot.
extern UINT64 TscTicksPerMicrosecond;

// The measurement waits this many metronome ticks, and gives up after this
// many failed WaitForTick calls.
constexpr UINT32 kTscMeasurementTicks = 1000;
constexpr UINT32 kWaitForTickAttempts = 3;
// Largest metronome period (100 ns units) for which period x 1000 fits in
// 32 bits.
constexpr UINT32 kMaxMetronomeTickPeriod = 4294967;

// TRUE when the Framework SMM Base protocol is known and says the processor
// runs in SMM.
BOOLEAN QueryInSmm();

// Ticks per microsecond, measured once against the metronome and cached.
// EFI_INVALID_PARAMETER for a NULL argument. EFI_DEVICE_ERROR, with nothing
// cached and the output not written, when no rate can be had: a metronome
// period of 0 or one too long to compute with, WaitForTick failing on every
// attempt, or a counter slower than 1 MHz (a rate of 0).
EFI_STATUS GetTscTicksPerMicrosecond(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* TicksPerMicrosecond);

// Every global of the CPU architectural services (this protocol, the
// descriptor tables, the exception reporters) back to its load-time value.
void ResetCpuArchState();
