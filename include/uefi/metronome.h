// EFI_METRONOME_ARCH_PROTOCOL.
#pragma once

#include "uefi/base.h"

struct EFI_METRONOME_ARCH_PROTOCOL;

// Waits for TickNumber ticks of TickPeriod each.
using EFI_METRONOME_WAIT_FOR_TICK = EFI_STATUS(EFIAPI*)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);

struct EFI_METRONOME_ARCH_PROTOCOL {
  EFI_METRONOME_WAIT_FOR_TICK WaitForTick;
  // Tick period in units of 100 ns.
  UINT32 TickPeriod;
};
static_assert(offsetof(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);
