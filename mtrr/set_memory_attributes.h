// Memory cache attributes programmed into the MTRRs.
#pragma once

#include "cpu_arch_protocol.h"

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes);
