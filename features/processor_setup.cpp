// Per-processor configuration steps of the MP start-up. Until feature
// detection, the baseline MSRs and the boot-processor selection exist, each
// step leaves the processor as it is and reports success.
#include "features/processor_setup.h"

#include "hw/hw.h"

void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher) {}

namespace {

constexpr UINT32 kCpuidMachineCheckException = 1U << 7;      // CPUID.1:EDX MCE
constexpr UINT32 kCpuidMachineCheckArchitecture = 1U << 14;  // CPUID.1:EDX MCA

}  // namespace

void EnableMachineCheckOnWake(UINT8 Enable) {
  if (Enable != 1) return;
  UINT32 edx = 0;
  ReadCpuid(1, nullptr, nullptr, nullptr, &edx);
  const UINT32 both = kCpuidMachineCheckException | kCpuidMachineCheckArchitecture;
  if ((edx & both) == both) EnableCr4MachineCheck();
}

void EFIAPI ProgramBaselineMsrs(void* Data) {}

void InitializeFeatureMasks(MP_DATA* Data) {}

void EFIAPI DetectFeatureCapability(void* MpServices) {}

void EFIAPI ProgramFeatures(void* MpServices) {}

EFI_STATUS InstallCpuInfoProtocol() { return EFI_SUCCESS; }

EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices) { return EFI_SUCCESS; }
