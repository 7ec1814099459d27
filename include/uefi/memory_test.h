// EFI_GENERIC_MEMORY_TEST_PROTOCOL.
#pragma once

#include "uefi/base.h"

// Declares the protocol that tests memory in steps: MemoryTestInit picks the coverage, repeated
// PerformMemoryTest calls advance, and Finished ends the run.
enum EXTENDMEM_COVERAGE_LEVEL : UINT32 { IGNORE, QUICK, SPARSE, EXTENSIVE, MAXLEVEL };

struct EFI_GENERIC_MEMORY_TEST_PROTOCOL {
  EFI_STATUS(EFIAPI* MemoryTestInit)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This, EXTENDMEM_COVERAGE_LEVEL Level,
                                     BOOLEAN* RequireSoftECCInit);
  // Each call covers one more portion and updates the two sizes for progress display;
  // EFI_NOT_FOUND reports that nothing is left to test.
  EFI_STATUS(EFIAPI* PerformMemoryTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This, UINT64* TestedMemorySize,
                                        UINT64* TotalMemorySize, BOOLEAN* ErrorOut, BOOLEAN IfTestAbort);
  EFI_STATUS(EFIAPI* Finished)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This);
  // EFI_SUCCESS when the range is tested good memory, EFI_DEVICE_ERROR otherwise.
  EFI_STATUS(EFIAPI* CompatibleRangeTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This, EFI_PHYSICAL_ADDRESS StartAddress,
                                          UINT64 Length);
};
