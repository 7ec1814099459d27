// What the driver knows about the MTRRs.
#include "mtrr/mtrr_state.h"

void InitializePhysicalAddressMask() {}
