// The multiprocessor start-up: wake-up, numbering and initialisation of the
// application processors.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"

// APs that finished ApInitProcedure.
extern UINT32 ApInitCount;
// The BSP's IA32_PERF_CTL, copied to every AP; 0 for none.
extern UINT64 PerfCtlCopy;
// Page receiving a copy of the initialised wake-up page; 0 when none.
extern UINT64 ApWakeupBufferBackup;
// The wake-up page in use.
extern UINT64 ApWakeupBuffer;

// CPUID leaf 0 names the vendor "GenuineIntel": the model-specific MSRs
// (thread count, platform ID, microcode update) exist only then.
BOOLEAN IsGenuineIntel();
// The calling processor is a GenuineIntel one of the Nehalem generation or
// later: it has MSR_CORE_THREAD_COUNT, MSR_PLATFORM_INFO, MSR_PIC_MSG_CONTROL
// and MSR_MISC_FEATURE_CONTROL (HasNehalemModelSpecificMsrs); the others
// fault on them.
BOOLEAN HasNehalemGenerationMsrs();

// Wakes, numbers and initialises every application processor; on failure the
// driver goes on with the BSP alone.
EFI_STATUS StartMpServices();
EFI_STATUS StartAllProcessors();
// INIT and two start-up IPIs to all but self, the bounded wait for the APs to
// report, and their numbering in APIC ID order.
EFI_STATUS WakeUpAps(UINT64 WakeupBuffer);
// The BSP side of the initialisation rendezvous, bounded: an AP that has not
// finished its initialisation 2 s after the release is disabled.
EFI_STATUS RunApInitialization(UINT64 WakeupBuffer);
// INIT for every numbered AP that did not finish its initialisation; its
// record then names it, disabled with the self-test cause.
void DisableApsThatDidNotInitialize(UINT64 WakeupBuffer);
// One status code (host processor, not configured) for each processor that
// answered the wake-up but has no number, naming its APIC ID.
void ReportUnnumberedProcessors(UINT64 WakeupBuffer);
// Run once by every AP from the rendezvous loop; the argument is not read.
void EFIAPI ApInitProcedure(void* Argument);

// The processor limit from the policy's four factors: their 64-bit product
// clamped to 1 .. 64, or 64 when the policy cannot say.
UINTN ComputeMaxCpus();
// MONITOR/MWAIT when the policy allows it and the BSP offers it, else polling.
AP_IDLE_MODE ChooseApIdleMode();

// Offset of the S3 restore descriptor from the start of the MP block.
UINTN MpS3RestoreInfoOffset();

// What the start-up produced, for the tools that report a boot.
struct MP_PROCESSOR_REPORT {
  UINT32 Number;
  UINT32 ApicId;
  UINT32 State;  // CPU_STATE
  UINT32 Bist;
  UINT32 DisableCause;
};
struct MP_STARTUP_SUMMARY {
  UINTN NumberOfCpus;
  UINTN MaxCpus;
  UINT64 WakeupBuffer;
  UINT32 IdleMode;             // AP_IDLE_MODE
  UINT64 StartupMicroseconds;  // StartAllProcessors, first IPI to idle APs
  // The wait for the APs' reports: TRUE when the expected count ended it,
  // FALSE when its time ran out; and how long it lasted.
  BOOLEAN ReportWaitEndedByCount;
  UINT64 ReportWaitMicroseconds;
};
// FALSE when the start-up never built its data.
BOOLEAN GetMpStartupSummary(MP_STARTUP_SUMMARY* Summary);
// The numbered processors (0 .. NumberOfCpus - 1) in number order; returns
// how many there are (entries beyond Capacity are not written). A processor
// of the machine that is not listed was parked unnumbered.
UINTN GetMpProcessorReport(MP_PROCESSOR_REPORT* Entries, UINTN Capacity);

// Every global of the MP start-up back to its load-time value.
void ResetMpState();
