// The Framework and the PI MP services protocols, their installation, and
// the role exchange body.
#include "mp/mp_services.h"

#include "cpuarch/cpu_arch.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/ap_wakeup.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services_private.h"
#include "uefi/guids.h"

using namespace mp_services;

namespace {

// Handle that carries both protocol interfaces. It stays null until InstallMpServices passes it to
// the installation, and MpServicesHandle hands it out.
EFI_HANDLE ServicesHandle = nullptr;
EFI_EVENT LegacyBootEvent = nullptr;
EFI_EVENT ExitBootServicesEvent = nullptr;

using ApProcedure = void(EFIAPI*)(void*);

UINT64 AsWord(const void* Pointer) { return reinterpret_cast<UINT64>(Pointer); }

// Used for reporting only. A record in the disabled state counts as off, and so does a secondary
// thread while hyper-threading is off, even if its state is idle. A processor that is running a
// procedure still counts as enabled.
BOOLEAN IsEnabled(UINTN Number) {
  const CPU_RECORD& record = MpData->CpuRecord[Number];
  if (SharedLoad(&record.State) == CpuStateDisabled) return FALSE;
  return MpData->HyperThreadingEnabled != 0 || !record.IsSecondaryThread ? TRUE : FALSE;
}

// Asks through the WhoAmI member of the Framework table. An APIC ID without a record yields
// NumberOfCpus, which equals no processor number, so CalledOnBsp answers FALSE for such a caller.
UINTN CallerNumber() {
  UINTN number = 0;
  (void)FrameworkMpServices.WhoAmI(&FrameworkMpServices, &number);
  return number;
}

BOOLEAN CalledOnBsp() { return CallerNumber() == MpData->BspNumber ? TRUE : FALSE; }

// A Framework all-AP call waits for one under way to end, driving it itself:
// its timer may never run when the caller sits at TPL_CALLBACK or above.
void WaitForAllApsOperation() {
  while (AllApsOwner != AllApsOwnerNone) {
    // A PI operation with a wait event is driven by running its timer notification by hand.
    // Without an event it belongs to a blocking PI call further down the stack, so its completion
    // check is polled here until it gives anything but EFI_NOT_READY.
    if (AllApsOwner == AllApsOwnerPi) {
      if (MpData->WaitEvent != nullptr) {
        MpCheckTimerNotify(nullptr, nullptr);
      } else if (CheckAllApsDone() != EFI_NOT_READY) {
        break;
      }
    } else if (AllApsOwner == AllApsOwnerFrameworkContinuation) {
      AllApsTimerNotify(nullptr, nullptr);
    } else {
      // A blocking Framework call this one interrupted from a notification:
      // it cannot end while this one waits.
      break;
    }
    Stall(10);
  }
}

// Finishes a single-AP call that had timed out by calling its timer notification directly, so the
// wait does not depend on the timer firing at the caller's TPL. The flag was raised by
// FrameworkStartupThisAp.
void WaitForThisApContinuation() {
  while (ThisApContinuationActive) {
    ThisApTimerNotify(nullptr, nullptr);
    Stall(10);
  }
}

// ---- Framework members ----

EFI_STATUS EFIAPI FrameworkGetGeneralMpInfo(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                            UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs,
                                            UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength) {
  (void)This;
  // Every output is optional, and PiGetNumberOfProcessors relies on that by passing null for the
  // three values it has no use for.
  if (NumberOfCPUs != nullptr) *NumberOfCPUs = MpData->NumberOfCpus;
  if (MaximumNumberOfCPUs != nullptr) *MaximumNumberOfCPUs = MpData->MaxCpus;
  if (RendezvousProcLength != nullptr) *RendezvousProcLength = 0x1000;
  if (RendezvousIntNumber != nullptr) *RendezvousIntNumber = 0;
  if (NumberOfEnabledCPUs != nullptr) {
    // The count starts at processor 0 and includes the BSP. With 8 processors of which 4 are
    // secondary threads, and hyper-threading off, the result is 4 at most.
    UINTN enabled = 0;
    for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) enabled += IsEnabled(n) ? 1 : 0;
    *NumberOfEnabledCPUs = enabled;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FrameworkGetProcessorContext(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                               UINTN* BufferLength, EFI_MP_PROC_CONTEXT* Context) {
  (void)This;
  if (BufferLength == nullptr) return EFI_INVALID_PARAMETER;
  // The length is tested before the processor number and the context pointer, so a caller can pass
  // length 0 and a null context to learn the size it needs.
  if (*BufferLength < sizeof(EFI_MP_PROC_CONTEXT)) {
    *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (ProcessorNumber >= MpData->NumberOfCpus || Context == nullptr) return EFI_INVALID_PARAMETER;
  *BufferLength = sizeof(EFI_MP_PROC_CONTEXT);
  const CPU_RECORD& record = MpData->CpuRecord[ProcessorNumber];
  Context->ApicID = record.ApicId;
  Context->Enabled = IsEnabled(ProcessorNumber);
  Context->Designation = ProcessorNumber == MpData->BspNumber ? EfiCpuBSP : EfiCpuAP;
  // Zero means healthy here: PiGetProcessorInfo turns a zero into PROCESSOR_HEALTH_STATUS_BIT, and
  // PiEnableDisableAp makes the opposite conversion.
  Context->Health.Flags = record.HealthFlags;
  Context->Health.TestStatus = 0;
  // These three fields carry the processor's position, not totals. PiGetProcessorInfo passes them
  // on as package, core and thread; element 1 of Location is not reported.
  Context->PackageNumber = record.Info.Location[0];
  Context->NumberOfCores = record.Info.Location[2];
  Context->NumberOfThreads = record.Info.Location[3];
  Context->ProcessorTestMask = 0;
  return EFI_SUCCESS;
}

// Claims each idle AP, then polls AdvanceFrameworkAllAps until all claimed APs have finished or
// the deadline passes. On a time-out the APs keep running and the rest of the work moves to a
// timer-driven continuation. Unlike PiStartupAllAps, it starts with whichever APs are idle instead
// of refusing when one is busy.
EFI_STATUS EFIAPI FrameworkStartupAllAps(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                         BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                         void* ProcArguments, UINTN* FailedCPUList) {
  (void)This;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (MpData->NumberOfCpus == 1) return EFI_SUCCESS;
  WaitForAllApsOperation();

  // Taken after the wait for an earlier operation, so that time does not count against this call's
  // time-out.
  const UINT64 deadline = ComputeDeadline(TimeoutInMicroSecs);
  // Lives on this stack frame while the call blocks. The empty initialiser matters: Selected,
  // Handed and both counts have to start at zero.
  FRAMEWORK_ALL_APS operation{};
  operation.Procedure = AsWord(reinterpret_cast<const void*>(Procedure));
  operation.Argument = AsWord(ProcArguments);
  operation.SingleThread = SingleThread;
  AllApsOwner = AllApsOwnerFramework;

  UINTN failed = 0;
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (n == MpData->BspNumber) continue;
    CPU_RECORD* record = &MpData->CpuRecord[n];
    // In a single-thread run only the first AP claimed becomes assigned, and the others queue
    // behind it. With APs 1, 2 and 3 and AP 2 busy, AP 1 is assigned, AP 3 is queued, StartCount
    // is 2 and the failed list receives 2.
    const UINT32 state = operation.SingleThread && operation.StartCount > 0 ? CpuStateQueued : CpuStateAssigned;
    // Taken only from idle, under the lock: a disabled or parked processor
    // is never selected, and a busy one keeps its own operation.
    if (CompareAndSetState(record, CpuStateIdle, state)) {
      operation.Selected[n] = 1;
      operation.StartCount++;
    } else if (FailedCPUList != nullptr) {
      // Numbers are packed from index 0, and a disabled AP is listed just like a busy one. The
      // caller's array needs room for every AP, as no size is passed in. APs that time out later
      // are not added.
      FailedCPUList[failed++] = n;
    }
  }

  for (;;) {
    // If no AP could be claimed, both counts are 0 and the first pass already reports completion,
    // so the call returns EFI_SUCCESS. Advancing before looking at the deadline also gives the
    // first AP its procedure however short the time-out is.
    if (AdvanceFrameworkAllAps(&operation)) {
      AllApsOwner = AllApsOwnerNone;
      return EFI_SUCCESS;
    }
    if (IsDeadlineReached(deadline)) {
      // The operation is copied out because this frame ends with the return. The copy, the MpData
      // fields and the wait event are all in place before the owner changes and the timer is
      // armed, so a notification never sees half a record. The period of 100 units of 100 ns is 10
      // us.
      FrameworkAllAps = operation;
      MpData->Procedure = operation.Procedure;
      MpData->ProcedureArgument = operation.Argument;
      MpData->SingleThread = operation.SingleThread;
      MpData->StartCount = operation.StartCount;
      MpData->FinishedCount = operation.FinishedCount;
      MpData->WaitEvent = WaitEvent;
      AllApsOwner = AllApsOwnerFrameworkContinuation;
      (void)FirmwareBootServices->SetTimer(MpData->AllApsTimer, TimerPeriodic, 100);
      return EFI_TIMEOUT;
    }
    Stall(10);
  }
}

EFI_STATUS EFIAPI FrameworkStartupThisAp(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                         UINTN ProcessorNumber, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                         void* ProcArguments) {
  (void)This;
  if (ProcessorNumber >= MpData->NumberOfCpus || ProcessorNumber == MpData->BspNumber || Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  // An early refusal that spares the caller the wait below. It is not the deciding test: the state
  // can change during that wait, so the compare-and-set further down settles who gets the AP.
  if (SharedLoad(&record->State) != CpuStateIdle) return EFI_INVALID_PARAMETER;
  // One background continuation at a time: finish the one under way first.
  WaitForThisApContinuation();
  const UINT64 deadline = ComputeDeadline(TimeoutInMicroSecs);
  // Assigned before the hand-over, so that no second dispatch takes an AP
  // that has not started yet for idle.
  if (!CompareAndSetState(record, CpuStateIdle, CpuStateAssigned)) return EFI_INVALID_PARAMETER;
  DispatchProcedureToAp(record, AsWord(reinterpret_cast<const void*>(Procedure)), AsWord(ProcArguments));
  for (;;) {
    // The AP ends its run in the finished state, and this side moves it back to idle. Until then
    // no other dispatch can claim it.
    if (CompareAndSetState(record, CpuStateFinished, CpuStateIdle)) return EFI_SUCCESS;
    if (IsDeadlineReached(deadline)) {
      // The continuation has one processor number and one wait event, not one per AP. That is why
      // a new call has to finish the previous continuation before it dispatches.
      MpData->ThisApNumber = ProcessorNumber;
      ThisApWaitEvent = WaitEvent;
      ThisApContinuationActive = TRUE;
      (void)FirmwareBootServices->SetTimer(MpData->ThisApTimer, TimerPeriodic, 100);
      return EFI_TIMEOUT;
    }
    Stall(10);
  }
}

EFI_STATUS EFIAPI FrameworkSwitchBsp(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                     BOOLEAN EnableOldBSP) {
  (void)This;
  if (ProcessorNumber >= MpData->NumberOfCpus || ProcessorNumber == MpData->BspNumber) return EFI_INVALID_PARAMETER;
  // A disabled target gets the same EFI_NOT_READY as a busy one. PiSwitchBsp tells the two apart
  // before it calls here.
  if (SharedLoad(&MpData->CpuRecord[ProcessorNumber].State) != CpuStateIdle) return EFI_NOT_READY;
  return SwitchBspBody(ProcessorNumber, EnableOldBSP);
}

EFI_STATUS EFIAPI FrameworkSendIpi(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN VectorNumber,
                                   UINTN DeliveryMode) {
  (void)This;
  if (ProcessorNumber >= MpData->NumberOfCpus || ProcessorNumber == MpData->BspNumber || VectorNumber >= 256 ||
      DeliveryMode >= DELIVERY_MODE_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  // SMI and INIT take no vector; the field has to be 0 for them, so whatever the caller passed is
  // dropped.
  if (DeliveryMode == DELIVERY_MODE_SMI || DeliveryMode == DELIVERY_MODE_INIT) VectorNumber = 0;
  const CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  if (DeliveryMode == DELIVERY_MODE_INIT && IdleMode() != ApIdleHlt) {
    // After INIT the AP waits for a start-up IPI: its next dispatch must
    // send one.
    SharedStore(&MailboxOfRecord(record)->RestartPending, UINT64{1});
  }
  return SendIpi(IpiDestinationApicId, record->ApicId, static_cast<UINT32>(VectorNumber),
                 static_cast<UINT32>(DeliveryMode), kIpiTriggerEdge, TRUE);
}

EFI_STATUS EFIAPI FrameworkEnableDisableAp(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                           BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState) {
  (void)This;
  if (ProcessorNumber >= MpData->NumberOfCpus || ProcessorNumber == MpData->BspNumber) return EFI_INVALID_PARAMETER;
  // Only between idle and disabled: a busy AP's own completion would undo a
  // disable, and enabling a running AP would let the next dispatch overwrite
  // the procedure it runs.
  const UINT32 state = SharedLoad(&MpData->CpuRecord[ProcessorNumber].State);
  if (state != CpuStateIdle && state != CpuStateDisabled) return EFI_INVALID_PARAMETER;
  (void)ChangeCpuState(ProcessorNumber, NewAPState, EFI_CPU_CAUSE_USER_SELECTION);
  // Without a health record the stored flags stay as they were. This path writes the flags only
  // after the state test has let the request through.
  if (HealthState != nullptr) MpData->CpuRecord[ProcessorNumber].HealthFlags = HealthState->Flags;
  return EFI_SUCCESS;
}

// Looks for the caller's APIC ID in the records and only reads shared data, so APs can call it as
// well as the BSP.
EFI_STATUS EFIAPI FrameworkWhoAmI(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber) {
  (void)This;
  if (ProcessorNumber == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 apicId = GetApicId(nullptr, nullptr);
  const UINTN count = SharedLoad(&MpData->NumberOfCpus);
  // Without a match the search ends at count, and that value is returned with EFI_SUCCESS: with
  // four processors an unknown caller gets 4. Callers have to compare the number with the
  // processor count.
  UINTN n = 0;
  while (n < count && MpData->CpuRecord[n].ApicId != apicId) ++n;
  *ProcessorNumber = n;
  return EFI_SUCCESS;
}

// ---- PI members ----

EFI_STATUS EFIAPI PiGetNumberOfProcessors(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfProcessors,
                                          UINTN* NumberOfEnabledProcessors) {
  (void)This;
  // The caller is checked before the parameters, so an AP gets EFI_DEVICE_ERROR even when it
  // passes null pointers.
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) return EFI_INVALID_PARAMETER;
  return FrameworkGetGeneralMpInfo(&FrameworkMpServices, NumberOfProcessors, nullptr, NumberOfEnabledProcessors,
                                   nullptr, nullptr);
}

EFI_STATUS EFIAPI PiGetProcessorInfo(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                     EFI_PROCESSOR_INFORMATION* Info) {
  (void)This;
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  if (ProcessorNumber >= MpData->NumberOfCpus) return EFI_NOT_FOUND;
  EFI_MP_PROC_CONTEXT context{};
  UINTN length = sizeof(context);
  const EFI_STATUS status = FrameworkGetProcessorContext(&FrameworkMpServices, ProcessorNumber, &length, &context);
  if (EFI_ERROR(status)) return status;
  Info->ProcessorId = context.ApicID;
  Info->StatusFlag = 0;
  if (context.Enabled) Info->StatusFlag |= PROCESSOR_ENABLED_BIT;
  if (context.Designation == EfiCpuBSP) Info->StatusFlag |= PROCESSOR_AS_BSP_BIT;
  if (context.Health.Flags == 0) Info->StatusFlag |= PROCESSOR_HEALTH_STATUS_BIT;
  Info->Location.Package = static_cast<UINT32>(context.PackageNumber);
  Info->Location.Core = static_cast<UINT32>(context.NumberOfCores);
  Info->Location.Thread = static_cast<UINT32>(context.NumberOfThreads);
  return EFI_SUCCESS;
}

// Starts every idle AP or none. The shared fields in MpData describe the operation; with a wait
// event the call returns at once and leaves completion to the check timer, and without one it
// polls CheckAllApsDone itself.
EFI_STATUS EFIAPI PiStartupAllAps(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                  EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds, void* ProcedureArgument,
                                  UINTN** FailedCpuList) {
  (void)This;
  // Cleared before the first test, so that a caller who looks at the list after a refused call
  // finds null and not an old pointer.
  if (FailedCpuList != nullptr) *FailedCpuList = nullptr;
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  // Raised while the shared state is being tested and filled in. It has to be lowered before each
  // return from here on, and a new early exit must do the same.
  MpServicesBusy = TRUE;
  if (AllApsOwner != AllApsOwnerNone) {
    MpServicesBusy = FALSE;
    return EFI_NOT_READY;
  }
  // One AP that is neither idle nor disabled refuses the whole call, before any state has changed.
  // Disabled APs are simply left out.
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (n == MpData->BspNumber) continue;
    const UINT32 state = SharedLoad(&MpData->CpuRecord[n].State);
    if (state != CpuStateIdle && state != CpuStateDisabled) {
      MpServicesBusy = FALSE;
      return EFI_NOT_READY;
    }
  }
  // Runs to kMaxCpus, not NumberOfCpus, so no mark from an earlier operation survives. With four
  // processors, BSP 0 and AP 2 disabled, entries 1 and 3 become 1 and all the others 0.
  for (UINTN n = 0; n < kMaxCpus; ++n) {
    MpData->ApPending[n] =
        n < MpData->NumberOfCpus && n != MpData->BspNumber && SharedLoad(&MpData->CpuRecord[n].State) == CpuStateIdle
            ? 1
            : 0;
  }
  MpData->FinishedCount = 0;
  MpData->StartCount = 0;
  // Everything the completion check reads is in place before the first AP
  // can finish.
  MpData->Procedure = AsWord(reinterpret_cast<const void*>(Procedure));
  MpData->ProcedureArgument = AsWord(ProcedureArgument);
  MpData->SingleThread = SingleThread;
  MpData->FailedCpuList = FailedCpuList;
  MpData->AllApsDeadline = ComputeDeadline(TimeoutInMicroseconds);
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (MpData->ApPending[n] == 0) continue;
    // All participants are marked assigned at once, so nothing else can claim them as idle. In a
    // single-thread run only the first is dispatched here; the others hold their claim and their
    // pending mark until their turn.
    WriteState(&MpData->CpuRecord[n], CpuStateAssigned);
    MpData->StartCount++;
    if (!SingleThread || MpData->StartCount == 1) {
      DispatchProcedureToAp(&MpData->CpuRecord[n], MpData->Procedure, MpData->ProcedureArgument);
    }
  }
  // Reached when no AP was idle, which after the test above means that there are none or all are
  // disabled. The caller's list pointer is dropped because no operation remains that could fill
  // it.
  if (MpData->StartCount == 0) {
    MpData->FailedCpuList = nullptr;
    MpServicesBusy = FALSE;
    return EFI_NOT_STARTED;
  }
  // Stored before the owner is published: WaitForAllApsOperation looks at the event to decide
  // whether a PI operation is driven by the timer or by a blocking caller.
  MpData->WaitEvent = WaitEvent;
  AllApsOwner = AllApsOwnerPi;
  MpServicesBusy = FALSE;
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  for (;;) {
    const EFI_STATUS status = CheckAllApsDone();
    if (status != EFI_NOT_READY) return status;
    CpuPause();
  }
}

// Claims one idle AP, hands it the procedure, and then either returns at once with a wait event or
// polls CheckThisApDone. Deadline, event and Finished pointer are kept in the AP's own record, so
// calls for different APs can be under way together.
EFI_STATUS EFIAPI PiStartupThisAp(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
                                  EFI_EVENT WaitEvent, UINTN TimeoutInMicroseconds, void* ProcedureArgument,
                                  BOOLEAN* Finished) {
  (void)This;
  // Set first, so a call refused by any of the tests below leaves no caller waiting for work that
  // was never started.
  if (Finished != nullptr) *Finished = TRUE;
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= MpData->NumberOfCpus) return EFI_NOT_FOUND;
  if (ProcessorNumber == MpData->BspNumber || Procedure == nullptr) return EFI_INVALID_PARAMETER;
  MpServicesBusy = TRUE;
  CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  const UINT32 state = SharedLoad(&record->State);
  // Disabled is separated from busy because a retry helps only with the latter:
  // EFI_INVALID_PARAMETER for a disabled AP, EFI_NOT_READY for one that is not idle.
  if (state == CpuStateDisabled) {
    MpServicesBusy = FALSE;
    return EFI_INVALID_PARAMETER;
  }
  if (!CompareAndSetState(record, CpuStateIdle, CpuStateAssigned)) {
    MpServicesBusy = FALSE;
    return EFI_NOT_READY;
  }
  // From the hand-over on, Finished says whether the procedure has returned:
  // a caller polling it instead of the event must not see the work done
  // before the completion check has seen it end.
  if (Finished != nullptr) *Finished = FALSE;
  record->Finished = WaitEvent != nullptr ? Finished : nullptr;
  record->Deadline = ComputeDeadline(TimeoutInMicroseconds);
  DispatchProcedureToAp(record, AsWord(reinterpret_cast<const void*>(Procedure)), AsWord(ProcedureArgument));
  record->WaitEvent = WaitEvent;
  MpServicesBusy = FALSE;
  if (WaitEvent != nullptr) return EFI_SUCCESS;
  record->Finished = Finished;
  for (;;) {
    const EFI_STATUS status = CheckThisApDone(ProcessorNumber);
    if (status != EFI_NOT_READY) {
      // The pointer belongs to the caller and may name a local variable, so the record must not
      // keep it beyond a blocking call.
      record->Finished = nullptr;
      return status;
    }
    CpuPause();
  }
}

EFI_STATUS EFIAPI PiSwitchBsp(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP) {
  (void)This;
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= MpData->NumberOfCpus) return EFI_NOT_FOUND;
  if (ProcessorNumber == MpData->BspNumber) return EFI_INVALID_PARAMETER;
  const UINT32 state = SharedLoad(&MpData->CpuRecord[ProcessorNumber].State);
  // Separates the lasting refusal from the temporary one before the Framework member, which would
  // answer EFI_NOT_READY to both.
  if (state == CpuStateDisabled) return EFI_INVALID_PARAMETER;
  if (state != CpuStateIdle) return EFI_NOT_READY;
  return FrameworkSwitchBsp(&FrameworkMpServices, ProcessorNumber, EnableOldBSP);
}

EFI_STATUS EFIAPI PiEnableDisableAp(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableAP,
                                    UINT32* HealthFlag) {
  (void)This;
  if (!CalledOnBsp()) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= MpData->NumberOfCpus) return EFI_NOT_FOUND;
  if (ProcessorNumber == MpData->BspNumber) return EFI_INVALID_PARAMETER;
  EFI_MP_HEALTH health{};
  // PI reports health as a set bit, the Framework record as zero flags. A set
  // PROCESSOR_HEALTH_STATUS_BIT is therefore stored as 0 and a clear one as 1; the other bits of
  // HealthFlag are ignored.
  if (HealthFlag != nullptr) health.Flags = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0 ? 0 : 1;
  return FrameworkEnableDisableAp(&FrameworkMpServices, ProcessorNumber, EnableAP,
                                  HealthFlag != nullptr ? &health : nullptr);
}

EFI_STATUS EFIAPI PiWhoAmI(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber) {
  (void)This;
  // This PI member has no BSP test, since an AP needs it to learn its own number.
  if (ProcessorNumber == nullptr) return EFI_INVALID_PARAMETER;
  return FrameworkWhoAmI(&FrameworkMpServices, ProcessorNumber);
}

}  // namespace

// CallerNumber calls through this table, so the BSP test of the PI members depends on its WhoAmI
// entry.
FRAMEWORK_EFI_MP_SERVICES_PROTOCOL FrameworkMpServices = {
    .GetGeneralMPInfo = FrameworkGetGeneralMpInfo,
    .GetProcessorContext = FrameworkGetProcessorContext,
    .StartupAllAPs = FrameworkStartupAllAps,
    .StartupThisAP = FrameworkStartupThisAp,
    .SwitchBSP = FrameworkSwitchBsp,
    .SendIPI = FrameworkSendIpi,
    .EnableDisableAP = FrameworkEnableDisableAp,
    .WhoAmI = FrameworkWhoAmI,
};

EFI_MP_SERVICES_PROTOCOL PiMpServices = {
    .GetNumberOfProcessors = PiGetNumberOfProcessors,
    .GetProcessorInfo = PiGetProcessorInfo,
    .StartupAllAPs = PiStartupAllAps,
    .StartupThisAP = PiStartupThisAp,
    .SwitchBSP = PiSwitchBsp,
    .EnableDisableAP = PiEnableDisableAp,
    .WhoAmI = PiWhoAmI,
};

namespace mp_services {

// Makes one pass over the selected APs without blocking: hands the procedure to those assigned,
// collects those finished and leaves those queued or running alone. The result is TRUE once as
// many have finished as were started.
BOOLEAN AdvanceFrameworkAllAps(FRAMEWORK_ALL_APS* Operation) {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (Operation->Selected[n] == 0) continue;
    CPU_RECORD* record = &MpData->CpuRecord[n];
    const UINT32 state = ReadState(record);
    if (state == CpuStateAssigned) {
      // The hand-over and its IPIs happen once: an AP slower than one pass
      // must not be handed the procedure again or be INIT'd in the middle.
      if (Operation->Handed[n] == 0) {
        Operation->Handed[n] = 1;
        DispatchProcedureToAp(record, Operation->Procedure, Operation->Argument);
      }
    } else if (state == CpuStateFinished) {
      Operation->FinishedCount++;
      // Deselected together with the count, so that a later pass cannot count the same AP twice,
      // or act on it once it is idle and another call has claimed it.
      Operation->Selected[n] = 0;
      if (Operation->SingleThread) {
        // APs were claimed in ascending order, so those still queued lie above n. The promoted one
        // is also reached later in this same pass: with 1 and 3 selected, AP 1 finishing makes AP
        // 3 assigned, and the loop dispatches it when n gets to 3.
        for (UINTN next = n + 1; next < MpData->NumberOfCpus; ++next) {
          if (Operation->Selected[next] != 0 &&
              CompareAndSetState(&MpData->CpuRecord[next], CpuStateQueued, CpuStateAssigned)) {
            break;
          }
        }
      }
      WriteState(record, CpuStateIdle);
    }
  }
  return Operation->FinishedCount == Operation->StartCount ? TRUE : FALSE;
}

}  // namespace mp_services

EFI_HANDLE MpServicesHandle() { return ServicesHandle; }

// Only creates the two time-out timers. They are armed when a Framework start call runs past its
// deadline, so this has to run after MpData is set up and before such a call can be made.
void CreateMpServicesTimers() {
  (void)FirmwareBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllApsTimerNotify, nullptr,
                                          &MpData->AllApsTimer);
  (void)FirmwareBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ThisApTimerNotify, nullptr,
                                          &MpData->ThisApTimer);
}

EFI_STATUS InstallMpServices() {
  EFI_STATUS status = CreateLegacyBootEvent(TPL_CALLBACK, EmptyBootEventNotify, MpData, &LegacyBootEvent);
  if (!EFI_ERROR(status)) {
    status = FirmwareBootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, EmptyBootEventNotify,
                                               MpData, &ExitBootServicesEvent);
  }
  if (!EFI_ERROR(status)) {
    (void)FirmwareBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MpCheckTimerNotify, nullptr,
                                            &MpData->CheckTimer);
    (void)FirmwareBootServices->InstallMultipleProtocolInterfaces(
        &ServicesHandle, &FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, &FrameworkMpServices, &EFI_MP_SERVICES_PROTOCOL_GUID,
        &PiMpServices, nullptr);
    // The period is in units of 100 ns, so the completion check for PI operations runs every 10
    // ms.
    status = FirmwareBootServices->SetTimer(MpData->CheckTimer, TimerPeriodic, 100000);
  }
  if (EFI_ERROR(status)) {
    // Both handles start as null, so a non-null one marks an event that was created and has to be
    // closed. Clearing them afterwards keeps a stale handle from being closed again.
    if (LegacyBootEvent != nullptr) (void)FirmwareBootServices->CloseEvent(LegacyBootEvent);
    if (ExitBootServicesEvent != nullptr) (void)FirmwareBootServices->CloseEvent(ExitBootServicesEvent);
    LegacyBootEvent = nullptr;
    ExitBootServicesEvent = nullptr;
  }
  return status;
}

// ---- Role exchange ----

namespace {

// Runs on the target AP with the two records swapped compared with the call in SwitchBspBody: each
// side passes its own record first and the other's second.
void EFIAPI ExchangeRoleProcedure(void* Argument) {
  auto* data = static_cast<MP_DATA*>(Argument);
  ExchangeRole(&data->ApSwitchInfo, &data->BspSwitchInfo);
}

EFI_CPU_ARCH_PROTOCOL* CpuArch() { return static_cast<EFI_CPU_ARCH_PROTOCOL*>(MpData->CpuArch); }

}  // namespace

// Moves the BSP role to CpuNumber. The old BSP gives up its APIC set-up and BSP flag, both
// processors swap stacks in ExchangeRole, and the target carries on in this very function, takes
// over the role and then resets the old BSP as an ordinary AP. The callers have already checked
// that the target is idle and not the BSP.
EFI_STATUS SwitchBspBody(UINTN CpuNumber, BOOLEAN EnableOldBsp) {
  // The old BSP goes on as an AP only through the start-up code, which parks
  // a processor whose APIC ID lies beyond its table: it would stay in the
  // tables as an idle AP that never runs what it is handed. Refuse before
  // anything changes.
  if (MpData->CpuRecord[MpData->BspNumber].ApicId >= kApicIdTableEntries || ParksInStartupCode()) {
    return EFI_UNSUPPORTED;
  }
  // The state is remembered so that interrupts come back on the new BSP only if they were on
  // before. They have to be off before the APIC is reprogrammed and the stacks change hands.
  BOOLEAN interruptsEnabled = FALSE;
  EFI_STATUS status = CpuArch()->GetInterruptState(CpuArch(), &interruptsEnabled);
  if (EFI_ERROR(status)) return status;
  if (interruptsEnabled) {
    status = CpuArch()->DisableInterrupt(CpuArch());
    if (EFI_ERROR(status)) return status;
  }
  const UINTN oldBsp = MpData->BspNumber;
  CPU_RECORD* target = &MpData->CpuRecord[CpuNumber];
  // The slot the old BSP will idle in is the target's; the one dispatch
  // uses for its number is the one its APIC ID names.
  AP_MAILBOX* targetMailbox = MailboxOfRecord(target);
  AP_MAILBOX* oldBspMailbox = MailboxOfRecord(&MpData->CpuRecord[oldBsp]);

  // The old BSP masks its legacy interrupt and NMI inputs and drops its flag before the exchange,
  // and the new one sets its own afterwards, so the two never hold the role together.
  ProgramLocalApic(FALSE);
  (void)SetBspFlag(FALSE);
  // Has to precede the dispatch. A state left over from an earlier switch would tell one side that
  // the other had already saved its context, and it would move to a stack pointer that is out of
  // date.
  MpData->BspSwitchInfo.State = 0;
  MpData->BspSwitchInfo.Lock = kSpinLockFree;
  MpData->ApSwitchInfo.State = 0;
  MpData->ApSwitchInfo.Lock = kSpinLockFree;
  DispatchProcedureToAp(target, AsWord(reinterpret_cast<const void*>(&ExchangeRoleProcedure)), AsWord(MpData));
  // Entered by the old BSP but left by the target, which now runs on this stack. That is why
  // oldBsp, the mailbox pointers and interruptsEnabled are still valid below.
  ExchangeRole(&MpData->BspSwitchInfo, &MpData->ApSwitchInfo);

  // Now on the new BSP.
  (void)SetBspFlag(TRUE);
  ProgramLocalApic(TRUE);
  if (interruptsEnabled) {
    status = CpuArch()->EnableInterrupt(CpuArch());
    if (EFI_ERROR(status)) return status;
  }
  // The old BSP returns from ExchangeRoleProcedure on the target's stack, as an AP does after any
  // procedure. Its own record showing finished proves that it has left the exchange, and only then
  // may it be stopped.
  CPU_RECORD* old = &MpData->CpuRecord[oldBsp];
  while (ReadState(old) != CpuStateFinished) CpuPause();

  // The old BSP now idles in the target's slot, watching the target's run
  // signal, while dispatch to its number uses the slot its APIC ID names: a
  // later dispatch would never reach it, and a run signal meant for the
  // target would wake it into its own record. Clear that signal and stop the
  // old BSP with INIT now (which also makes its next dispatch restart it with
  // INIT + start-up IPI into the slot and signal it owns), then free the
  // record locks the INIT may have caught it in.
  SharedStore(&targetMailbox->RunSignal, UINT64{0});
  // (BspNumber still names the old BSP, so the Framework SendIPI would
  // refuse it.)
  SharedStore(&oldBspMailbox->RestartPending, UINT64{1});
  (void)SendIpi(IpiDestinationApicId, old->ApicId, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
  // Gives the INIT time to take effect: the locks may be forced open only once the old BSP has
  // stopped running.
  Stall(10);
  SharedStore(&old->StateLock, kSpinLockFree);
  SharedStore(&old->ProcedureLock, kSpinLockFree);

  (void)ChangeCpuState(oldBsp, EnableOldBsp, EFI_CPU_CAUSE_NOT_DISABLED);
  // Changed last. Until this store CalledOnBsp is still FALSE on the new BSP, so the PI members
  // other than WhoAmI would refuse it.
  MpData->BspNumber = CpuNumber;
  return EFI_SUCCESS;
}

// Only forgets the handles: no event is closed and no protocol is uninstalled here.
void ResetMpServicesState() {
  ServicesHandle = nullptr;
  LegacyBootEvent = nullptr;
  ExitBootServicesEvent = nullptr;
  ResetDispatchState();
}
