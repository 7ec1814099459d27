// Per-processor configuration after the APs are up: prefetchers, baseline
// MSRs, processor features with their S3 log, and the choice of the boot
// processor.
#pragma once

#include "features/baseline_msrs.h"
#include "features/bsp_selection.h"
#include "features/feature_programming.h"
#include "features/msr_log.h"
#include "framework_mp_services.h"
#include "uefi/base.h"

// Runs Procedure(Argument) on the calling processor (the BSP), then on every
// idle AP through the Framework StartupAllAPs (all at once, no event, no
// time-out), then reports a restore log that had to drop records.
EFI_STATUS RunOnEveryProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                               void* Argument);

// Every global of the configuration back to its load-time value.
void ResetProcessorSetupState();
