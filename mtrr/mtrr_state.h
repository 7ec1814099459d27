// What the driver knows about the MTRRs: the physical-address masks, the
// shadows and the saved image.
#pragma once

#include "uefi/base.h"

// Physical-address width and the widening of the variable-MTRR masks; called
// while the descriptor tables are set up.
void InitializePhysicalAddressMask();
