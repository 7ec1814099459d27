// EFI_GENERIC_MEMORY_TEST_PROTOCOL: all system memory of the GCD map counts
// as tested good memory.
#include "uefi/memory_test.h"

#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

// Answers range queries by walking the GCD memory map instead of touching memory.
// CompatibleRangeTest does the real work, while the other protocol members return fixed results.
// The call counter is the only state kept here; ResetMemoryTest clears it and MemoryTestCallCount
// reads it.
struct MemoryTestState {
  UINTN Calls;
};

constinit MemoryTestState gMemoryTestState{};

EFI_STATUS EFIAPI MemoryTestInit(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EXTENDMEM_COVERAGE_LEVEL,
                                 BOOLEAN* RequireSoftECCInit) {
  if (RequireSoftECCInit != nullptr) {
    *RequireSoftECCInit = FALSE;
  }
  return EFI_SUCCESS;
}

// Nothing is left to test: the platform reports its memory already tested.
EFI_STATUS EFIAPI PerformMemoryTest(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, UINT64* TestedMemorySize,
                                    UINT64* TotalMemorySize, BOOLEAN* ErrorOut, BOOLEAN) {
  if (TestedMemorySize == nullptr || TotalMemorySize == nullptr || ErrorOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *TestedMemorySize = 0;
  *TotalMemorySize = 0;
  *ErrorOut = FALSE;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Finished(EFI_GENERIC_MEMORY_TEST_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CompatibleRangeTest(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EFI_PHYSICAL_ADDRESS StartAddress,
                                      UINT64 Length) {
  // Counted before any check, so rejected and failing calls are included.
  ++gMemoryTestState.Calls;
  // A configured error wins over the argument checks: even a zero Length returns it.
  if (EFI_ERROR(gConfig.MemoryTestStatus)) {
    return gConfig.MemoryTestStatus;
  }
  // The sum wraps past 64 bits for an oversized range; one ending exactly at 2^64 gives 0 and is
  // refused too.
  if (Length == 0 || StartAddress + Length < StartAddress) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DXE_SERVICES* dxeServices = DxeCoreDxeServices();
  if (dxeServices == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // The range may span several adjacent system-memory descriptors.
  const UINT64 end = StartAddress + Length;
  // Each step jumps to the end of the descriptor holding cursor. For 0x1000 to 0x5000 over
  // descriptors [0, 0x3000) and [0x3000, 0x8000), cursor goes 0x1000, 0x3000, 0x8000 and the loop
  // ends. One piece of another type fails the whole range.
  for (UINT64 cursor = StartAddress; cursor < end;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
    if (EFI_ERROR(dxeServices->GetMemorySpaceDescriptor(cursor, &descriptor)) ||
        descriptor.GcdMemoryType != EfiGcdMemoryTypeSystemMemory) {
      return EFI_DEVICE_ERROR;
    }
    cursor = descriptor.BaseAddress + descriptor.Length;
  }
  return EFI_SUCCESS;
}

// All members are provided.
constinit EFI_GENERIC_MEMORY_TEST_PROTOCOL gMemoryTest = {
    .MemoryTestInit = MemoryTestInit,
    .PerformMemoryTest = PerformMemoryTest,
    .Finished = Finished,
    .CompatibleRangeTest = CompatibleRangeTest,
};

}  // namespace

void ResetMemoryTest() { ZeroBytes(&gMemoryTestState, sizeof(gMemoryTestState)); }

EFI_STATUS InstallMemoryTest() { return InstallOnNewHandle(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, &gMemoryTest); }

}  // namespace platform

using namespace platform;

UINTN MemoryTestCallCount() { return gMemoryTestState.Calls; }
