// Per-processor configuration steps of the MP start-up. Until feature
// detection, the baseline MSRs and the boot-processor selection exist, each
// step leaves the processor as it is and reports success.
#include "features/processor_setup.h"

#include "hw/hw.h"
#include "x86/cpuid.h"

void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher) {}

void EnableMachineCheckOnWake(UINT8 Enable) {
  if (Enable != 1) return;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, nullptr, &edx);
  const UINT32 both = CPUID_01_EDX_MCE | CPUID_01_EDX_MCA;
  if ((edx & both) == both) EnableCr4MachineCheck();
}

void EFIAPI ProgramBaselineMsrs(void* Data) {}

void InitializeFeatureMasks(MP_DATA* Data) {}

void EFIAPI DetectFeatureCapability(void* MpServices) {}

void EFIAPI ProgramFeatures(void* MpServices) {}

EFI_STATUS InstallCpuInfoProtocol() { return EFI_SUCCESS; }

EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices) { return EFI_SUCCESS; }
