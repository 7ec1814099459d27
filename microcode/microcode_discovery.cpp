// Microcode patches handed out by the platform policy.
#include "microcode/microcode_discovery.h"

UINT64* MicrocodePatchList = nullptr;

EFI_STATUS DiscoverMicrocodePatches() { return EFI_SUCCESS; }

void ResetMicrocodeDiscoveryState() { MicrocodePatchList = nullptr; }
