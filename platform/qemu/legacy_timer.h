// The PC's legacy timer hardware as the QEMU test firmware uses it: the 8254
// PIT measures the TSC and ticks through the 8259 PIC, whose output reaches
// the BSP as ExtINT on LINT0 (virtual-wire mode of the local APIC).
#pragma once

#include "uefi/base.h"

// TSC ticks per second, timed against PIT channel 2 (polled; interrupts off).
UINT64 MeasureTscFrequency();

// Reinitialises both 8259s with IRQ 0-7 at VectorBase and 8-15 at
// VectorBase + 8, every line masked. The loader leaves them at vector 8, where
// a timer tick would look like a double fault, so this runs before anything
// can enable interrupts.
void InitializeLegacyPic(UINT8 VectorBase);
void UnmaskLegacyTimerInterrupt();
void MaskLegacyTimerInterrupt();
// Non-specific EOI to the master 8259, the end of every timer tick.
void AcknowledgeLegacyTimerInterrupt();
// PIT channel 0 as a rate generator with the given period (at most ~54 ms).
void StartLegacyTimer(UINT32 PeriodMicroseconds);

// Local APIC of the calling processor in virtual-wire mode: software enabled,
// LINT0 ExtINT, LINT1 NMI, as the earlier boot phase leaves it on real boards.
void EnableVirtualWireMode();
UINT32 ReadLocalApicId();

// Number of processors QEMU was started with (fw_cfg), 0 when unknown.
UINT32 QemuProcessorCount();
