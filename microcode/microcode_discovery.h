// Microcode patches handed out by the platform policy.
#pragma once

#include "uefi/base.h"

// Eleven slots holding the addresses of the kept patch copies; NULL when
// discovery could not allocate it.
extern UINT64* MicrocodePatchList;

EFI_STATUS DiscoverMicrocodePatches();
void ResetMicrocodeDiscoveryState();
