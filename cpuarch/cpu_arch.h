// The EFI_CPU_ARCH_PROTOCOL instance the driver produces.
#pragma once

#include "cpu_arch_protocol.h"
#include "uefi/base.h"
#include "uefi/metronome.h"

extern EFI_CPU_ARCH_PROTOCOL CpuArchProtocol;

// Time-stamp-counter ticks per microsecond, measured once against the
// metronome and cached for the rest of the boot.
EFI_STATUS GetTscTicksPerMicrosecond(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* TicksPerMicrosecond);

void ResetCpuArchState();
