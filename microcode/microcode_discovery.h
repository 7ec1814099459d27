// Microcode patches handed out by the platform policy: the copies kept for
// the processors of this platform, and their measurement into the TPM.
#pragma once

#include "uefi/base.h"

// Eleven slots holding the addresses of the kept patch copies, used from the
// first and ended by the first NULL slot (a full list has none); NULL when
// discovery could not allocate it.
extern UINT64* MicrocodePatchList;

// Asks the policy for every patch, keeps a copy of each one that fits the
// BSP, and registers the measurement for EFI_TCG_PROTOCOL.
EFI_STATUS DiscoverMicrocodePatches();
// Measures the last kept patch into PCR 1 (EV_CPU_MICROCODE) through
// EFI_TCG_PROTOCOL; nothing when no patch was kept or the protocol is absent.
void EFIAPI MeasureMicrocodeOnTcgInstall(EFI_EVENT Event, void* Context);
void ResetMicrocodeDiscoveryState();
