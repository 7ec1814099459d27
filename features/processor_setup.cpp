// Running a configuration step on every processor.
#include "features/processor_setup.h"

// Runs a step on the caller, then on the APs, returning only the AP call's status.
EFI_STATUS RunOnEveryProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                               void* Argument) {
  Procedure(Argument);
  const EFI_STATUS status = MpServices->StartupAllAPs(MpServices, Procedure, FALSE, nullptr, 0, Argument, nullptr);
  // Without an event the AP call blocks, so drops by the APs are already recorded here.
  ReportMsrRestoreLogOverflow();
  return status;
}

void ResetProcessorSetupState() {
  ResetMsrRestoreLogState();
  ResetFeatureProgrammingState();
  ResetBspSelectionState();
}
