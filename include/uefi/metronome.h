// EFI_METRONOME_ARCH_PROTOCOL.
#pragma once

#include "uefi/base.h"

struct EFI_METRONOME_ARCH_PROTOCOL {
  // Waits for TickNumber ticks of TickPeriod each.
  EFI_STATUS(EFIAPI* WaitForTick)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);
  // Tick period in units of 100 ns.
  UINT32 TickPeriod;
};
static_assert(offsetof(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);
