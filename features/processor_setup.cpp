// Per-processor configuration steps of the MP start-up. Until feature
// detection, the baseline MSRs and the boot-processor selection exist, each
// step leaves the processor as it is and reports success.
#include "features/processor_setup.h"

void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher) {}

void EFIAPI ProgramBaselineMsrs(void* Data) {}

void InitializeFeatureMasks(MP_DATA* Data) {}

void EFIAPI DetectFeatureCapability(void* MpServices) {}

void EFIAPI ProgramFeatures(void* MpServices) {}

EFI_STATUS InstallCpuInfoProtocol() { return EFI_SUCCESS; }

EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices) { return EFI_SUCCESS; }
