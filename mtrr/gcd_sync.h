// One-time synchronisation of the GCD memory-space attributes with the MTRRs.
#pragma once

#include "uefi/base.h"

EFI_STATUS SyncGcdAttributesWithMtrrs();
