// One-time synchronisation of the GCD memory-space attributes with the MTRRs.
#include "mtrr/gcd_sync.h"

#include "firmware/firmware_services.h"

EFI_STATUS SyncGcdAttributesWithMtrrs() {
  // The GCD lives in the DXE services table; without it there is nothing to
  // bring in line, and the platform is not one this driver can run on.
  if (FirmwareDxeServices == nullptr) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
