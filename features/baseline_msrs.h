// The baseline MSR settings every processor gets: model-specific bits,
// thermal interrupts, fast strings and MONITOR/MWAIT, machine check, the
// prefetchers and, at the pre-boot preparation, the CPUID limit.
#pragma once

#include "uefi/base.h"

// Processor procedure; the argument is the MP data.
void EFIAPI ProgramBaselineMsrs(void* Data);
// Automatic thermal control and the thermal interrupts, on processors with
// thermal monitor 2.
void ProgramThermalMonitor();
// Enable 1: every bank's control to all ones, the status of banks 5 and up
// (all of them with the policy's clear-all flag) to 0 through the S3 log,
// banks 0 to 4 without logging when the policy's clear-low flag asks, and
// CR4.MCE. Nothing without both the machine-check exception and
// architecture.
void InitializeMachineCheck(UINT8 Enable);
// On an AP woken to run a procedure: sets CR4.MCE when Enable is 1 and the
// processor has both the machine-check exception and architecture.
void EnableMachineCheckOnWake(UINT8 Enable);
// During each AP's initialisation: the two flags keep the L2 and the
// adjacent-line prefetcher enabled; a prefetcher is only ever disabled here.
void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher);
// Processor procedure of the pre-boot preparation; the argument is not read.
// Sets or clears the CPUID limit as the MP data says, then logs the whole
// IA32_MISC_ENABLE of the processor once.
void EFIAPI ApplyCpuidLimit(void* Context);
