// Memory cache attributes programmed into the MTRRs.
#include "mtrr/set_memory_attributes.h"

#include "driver/driver_entry.h"

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes) {
  // Until the GCD has been brought in line with the MTRRs, the MTRRs found at
  // start-up are the source and must not change.
  if (CpuInitInProgress != 0) {
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}
