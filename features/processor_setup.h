// Per-processor configuration after the APs are up: prefetchers, baseline
// MSRs, processor features and the choice of the boot processor.
#pragma once

#include "framework_mp_services.h"
#include "mp_data.h"
#include "uefi/base.h"

// Prefetcher set-up on the calling processor; the two flags keep the L2 and
// the adjacent-line prefetcher enabled.
void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher);
// On an AP woken to run a procedure: sets CR4.MCE when Enable is 1 and the
// processor has both the machine-check exception and architecture.
void EnableMachineCheckOnWake(UINT8 Enable);
// Processor procedures: the argument is the MP data.
void EFIAPI ProgramBaselineMsrs(void* Data);
void InitializeFeatureMasks(MP_DATA* Data);
// Processor procedures: the argument is the Framework MP protocol.
void EFIAPI DetectFeatureCapability(void* MpServices);
void EFIAPI ProgramFeatures(void* MpServices);
EFI_STATUS InstallCpuInfoProtocol();
EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices);
