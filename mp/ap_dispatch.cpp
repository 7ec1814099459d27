// Handing procedures to the APs, the processor state machine, the time-out
// arithmetic and the completion checks both MP services protocols drive.
#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "features/processor_setup.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "mp/mp_services_private.h"
#include "mtrr/mtrr_sync.h"
#include "uefi/guids.h"
#include "uefi/status_code.h"

BOOLEAN MpServicesBusy = FALSE;

namespace mp_services {

ALL_APS_OWNER AllApsOwner = AllApsOwnerNone;
FRAMEWORK_ALL_APS FrameworkAllAps = {};
EFI_EVENT ThisApWaitEvent = nullptr;
BOOLEAN ThisApContinuationActive = FALSE;

namespace {

// The image generation each processor number last copied; an AP compares it
// with the current one before each procedure.
UINT32 MtrrImageGeneration = 0;
UINT32 ApMtrrGeneration[kMaxCpus] = {};
// Serialises saving the image with the APs copying it.
SPIN_LOCK8 MtrrImageLock = kSpinLockFree;
// Set while one of the background checks runs. A service that drives a
// check itself (waiting at its caller's TPL) stalls inside it, and the timer
// would otherwise run the same check nested in the middle of the first.
BOOLEAN CheckRunning = FALSE;

class CheckGuard {
 public:
  CheckGuard() : entered_(!CheckRunning) { CheckRunning = TRUE; }
  ~CheckGuard() {
    if (entered_) CheckRunning = FALSE;
  }
  bool Entered() const { return entered_; }

 private:
  bool entered_;
};

constexpr EFI_STATUS_CODE_VALUE kCpuDisabledError = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_DISABLED;
static_assert(kCpuDisabledError == 0x00010001);

struct CPU_DISABLED_ERROR_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 Cause;
  BOOLEAN SoftwareDisabled;
  UINT8 Padding[3];
};
static_assert(sizeof(CPU_DISABLED_ERROR_DATA) == 28);

using ApProcedure = void(EFIAPI*)(void*);

}  // namespace

AP_EXCHANGE_INFO* ExchangeInfo() {
  return reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
}

UINT32 IdleMode() { return SharedLoad(&ExchangeInfo()->ApIdleMode); }

AP_MAILBOX* MailboxOfRecord(const CPU_RECORD* Record) {
  const UINT32 number = SharedLoad(&ExchangeInfo()->ApicIdTable[Record->ApicId].Number);
  const UINT64 top = MpHeaderBlock->StackBase + (number + 1) * kApStackSize;
  return reinterpret_cast<AP_MAILBOX*>(top - kApMailboxSize);
}

UINT32 ReadState(CPU_RECORD* Record) {
  AcquireSpinLock(&Record->StateLock);
  const UINT32 state = SharedLoad(&Record->State);
  ReleaseSpinLock(&Record->StateLock);
  return state;
}

void WriteState(CPU_RECORD* Record, UINT32 State) {
  AcquireSpinLock(&Record->StateLock);
  SharedStore(&Record->State, State);
  ReleaseSpinLock(&Record->StateLock);
}

BOOLEAN CompareAndSetState(CPU_RECORD* Record, UINT32 Expected, UINT32 State) {
  AcquireSpinLock(&Record->StateLock);
  const BOOLEAN matched = SharedLoad(&Record->State) == Expected ? TRUE : FALSE;
  if (matched) SharedStore(&Record->State, State);
  ReleaseSpinLock(&Record->StateLock);
  return matched;
}

void Signal(EFI_EVENT Event) {
  if (Event != nullptr) (void)FirmwareBootServices->SignalEvent(Event);
}

void BringMtrrsUpToDate(UINTN Number) {
  if (SharedLoad(&ApMtrrGeneration[Number]) == SharedLoad(&MtrrImageGeneration)) return;
  AcquireSpinLock(&MtrrImageLock);
  MtrrSyncRestore(nullptr);
  SharedStore(&ApMtrrGeneration[Number], SharedLoad(&MtrrImageGeneration));
  ReleaseSpinLock(&MtrrImageLock);
}

void ResetDispatchState() {
  MpServicesBusy = FALSE;
  AllApsOwner = AllApsOwnerNone;
  FrameworkAllAps = {};
  ThisApWaitEvent = nullptr;
  ThisApContinuationActive = FALSE;
  MtrrImageGeneration = 0;
  for (UINT32& generation : ApMtrrGeneration) generation = 0;
  MtrrImageLock = kSpinLockFree;
  CheckRunning = FALSE;
}

}  // namespace mp_services

using namespace mp_services;

ALL_APS_OWNER CurrentAllApsOwner() { return AllApsOwner; }

void PublishMtrrImage() {
  AcquireSpinLock(&mp_services::MtrrImageLock);
  MtrrSyncSave();
  SharedStore(&mp_services::MtrrImageGeneration, SharedLoad(&mp_services::MtrrImageGeneration) + 1);
  if (MpData != nullptr) {
    SharedStore(&mp_services::ApMtrrGeneration[MpData->BspNumber], SharedLoad(&mp_services::MtrrImageGeneration));
  }
  ReleaseSpinLock(&mp_services::MtrrImageLock);
}

namespace {
// The wrapper copies the image before every procedure; this one has nothing
// more to do.
void EFIAPI TakeOverMtrrImage(void* Argument) { (void)Argument; }
}  // namespace

void PropagateMtrrImageToAps() {
  if (MpServicesHandle() == nullptr) return;
  (void)FrameworkMpServices.StartupAllAPs(&FrameworkMpServices, TakeOverMtrrImage, FALSE, nullptr, 0, nullptr, nullptr);
}

void DispatchProcedureToAp(CPU_RECORD* Record, UINT64 Procedure, UINT64 Argument) {
  AcquireSpinLock(&Record->ProcedureLock);
  SharedStore(&Record->ProcedureArgument, Argument);
  SharedStore(&Record->Procedure, Procedure);
  ReleaseSpinLock(&Record->ProcedureLock);

  AP_MAILBOX* mailbox = MailboxOfRecord(Record);
  const UINT32 mode = IdleMode();
  if (mode == ApIdleMwait || mode == ApIdlePoll) {
    SharedStore(&mailbox->RunSignal, AP_RUN_SIGNAL | Record->ApicId);
  }
  if (SharedLoad(&mailbox->RestartPending) == 1 || mode == ApIdleHlt) {
    (void)SendIpi(IpiDestinationApicId, Record->ApicId, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
    (void)SendIpi(IpiDestinationApicId, Record->ApicId, static_cast<UINT32>(MpHeaderBlock->WakeupBuffer >> 12),
                  kIpiDeliveryStartup, kIpiTriggerEdge, TRUE);
    SharedStore(&mailbox->RestartPending, UINT64{0});
  }
}

EFI_STATUS ChangeCpuState(UINTN ProcessorNumber, BOOLEAN Enable, UINT32 Cause) {
  MpData->DisableCause[ProcessorNumber] = Cause;
  CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  if (Enable) {
    WriteState(record, CpuStateIdle);
    return EFI_SUCCESS;
  }
  WriteState(record, CpuStateDisabled);
  CPU_DISABLED_ERROR_DATA data{};
  data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Size = sizeof(data) - sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  data.Cause = Cause;
  data.SoftwareDisabled = TRUE;
  (void)ReportCpuStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, kCpuDisabledError, &data.DataHeader);
  return EFI_SUCCESS;
}

UINT64 ComputeDeadline(UINTN TimeoutInMicroseconds) {
  if (TimeoutInMicroseconds == 0) return kNoDeadline;
  // Time-outs count at most 2^32 - 1 us (about 71 minutes); a longer one is
  // held at that, never cut to its low bits, which would make 2^32 us expire
  // at once and reset APs that may be holding a lock.
  const UINT64 microseconds =
      TimeoutInMicroseconds > kMaxTimeoutMicroseconds ? kMaxTimeoutMicroseconds : TimeoutInMicroseconds;
  UINT64 ticks = 0;
  (void)GetTscTicksPerMicrosecond(Metronome, &ticks);
  return ReadTsc() + ticks * microseconds;
}

BOOLEAN IsDeadlineReached(UINT64 Deadline) {
  // "No time-out" must stay unreached however long the TSC has been counting
  // (it survives warm resets on some servers).
  if (Deadline == kNoDeadline) return FALSE;
  return ReadTsc() >= Deadline ? TRUE : FALSE;
}

EFI_STATUS FindNextQueuedAp(UINTN* ProcessorNumber) {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (n == MpData->BspNumber) continue;
    if (ReadState(&MpData->CpuRecord[n]) == CpuStateQueued) {
      *ProcessorNumber = n;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FindFirstPendingAp(UINTN* ProcessorNumber) {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (MpData->ApPending[n] != 0) {
      *ProcessorNumber = n;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

BOOLEAN IsAnyApBusy() {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (n == MpData->BspNumber) continue;
    const UINT32 state = SharedLoad(&MpData->CpuRecord[n].State);
    if (state == CpuStateAssigned || state == CpuStateBusy) return TRUE;
  }
  return FALSE;
}

void ResetApToIdle(UINTN ProcessorNumber) {
  (void)FrameworkMpServices.SendIPI(&FrameworkMpServices, ProcessorNumber, 0, DELIVERY_MODE_INIT);
  CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  // Let the INIT land before touching what the AP may have been holding.
  Stall(10);
  // An INIT that stopped the AP inside one of its record locks leaves it
  // held for good: free both, and drop the procedure it will never finish.
  SharedStore(&record->StateLock, kSpinLockFree);
  SharedStore(&record->ProcedureLock, kSpinLockFree);
  AcquireSpinLock(&record->ProcedureLock);
  SharedStore(&record->Procedure, UINT64{0});
  SharedStore(&record->ProcedureArgument, UINT64{0});
  ReleaseSpinLock(&record->ProcedureLock);
  WriteState(record, CpuStateIdle);
}

void EFIAPI ApProcedureWrapper(void* Argument) {
  (void)Argument;
  // INIT clears CR4: every wake-up through the start-up code needs it again.
  EnableMachineCheckOnWake(SharedLoad(&MpData->MachineCheckEnabled));
  UINTN number = FindOwnProcessorNumber();
  // A processor the start-up did not number (it arrived late) owns no record
  // and no stack slot.
  if (number == SharedLoad(&MpData->NumberOfCpus)) {
    ParkThisProcessor();
  }
  CPU_RECORD* record = &MpData->CpuRecord[number];
  // The slot whose idle loop called this wrapper, and whose run signal it
  // watches: where this wrapper returns to, even when a role exchange makes
  // the other processor of the exchange the one that returns.
  AP_MAILBOX* const mailbox = MailboxOfRecord(record);
  for (;;) {
    AcquireSpinLock(&record->ProcedureLock);
    const auto procedure = reinterpret_cast<ApProcedure>(SharedLoad(&record->Procedure));
    void* argument = reinterpret_cast<void*>(SharedLoad(&record->ProcedureArgument));
    ReleaseSpinLock(&record->ProcedureLock);

    if (procedure == nullptr) {
      // Woken without work. Clear the signal, then look once more: a dispatch
      // that stored its procedure after the first look has also just stored
      // its signal, which must not be lost.
      SharedStore(&mailbox->RunSignal, UINT64{0});
      AcquireSpinLock(&record->ProcedureLock);
      const BOOLEAN late = SharedLoad(&record->Procedure) != 0 ? TRUE : FALSE;
      ReleaseSpinLock(&record->ProcedureLock);
      if (late) continue;
      return;
    }

    WriteState(record, CpuStateBusy);
    BringMtrrsUpToDate(number);
    procedure(argument);

    // After a role exchange the code returning here runs on the other
    // processor of the exchange: find the record by the APIC ID again.
    number = FindOwnProcessorNumber();
    record = &MpData->CpuRecord[number];
    AcquireSpinLock(&record->ProcedureLock);
    SharedStore(&record->Procedure, UINT64{0});
    ReleaseSpinLock(&record->ProcedureLock);

    // Clear the signal before the BSP can see the result: once State is 4 it
    // may collect this AP and dispatch the next procedure at once, whose
    // signal a later clear would erase. After a role exchange the signal is
    // the target's, in the slot this code returns to: left set, it would
    // send the old BSP round its idle loop into this wrapper again and
    // again, taking record locks while the new BSP stops it with INIT.
    switch (IdleMode()) {
      case ApIdleHlt:
        SharedStore(&mailbox->HltRunCount, SharedLoad(&mailbox->HltRunCount) + 1);
        break;
      case ApIdleMwait:
        SharedStore(&mailbox->MwaitRunCount, SharedLoad(&mailbox->MwaitRunCount) + 1);
        break;
      case ApIdlePoll:
        SharedStore(&mailbox->PollRunCount, SharedLoad(&mailbox->PollRunCount) + 1);
        break;
      default:
        break;
    }
    SharedStore(&mailbox->RunSignal, UINT64{0});
    WriteState(record, CpuStateFinished);
    return;
  }
}

EFI_STATUS CheckAllApsDone() {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (MpData->ApPending[n] == 0) continue;
    CPU_RECORD* record = &MpData->CpuRecord[n];
    if (!CompareAndSetState(record, CpuStateFinished, CpuStateIdle)) continue;
    MpData->FinishedCount++;
    MpData->ApPending[n] = 0;
    UINTN next = 0;
    if (MpData->SingleThread && !EFI_ERROR(FindFirstPendingAp(&next))) {
      DispatchProcedureToAp(&MpData->CpuRecord[next], MpData->Procedure, MpData->ProcedureArgument);
    }
  }
  if (MpData->FinishedCount == MpData->StartCount) {
    MpData->FailedCpuList = nullptr;
    AllApsOwner = AllApsOwnerNone;
    return EFI_SUCCESS;
  }
  if (!IsDeadlineReached(MpData->AllApsDeadline)) return EFI_NOT_READY;

  UINTN* list = nullptr;
  if (MpData->FailedCpuList != nullptr) {
    void* buffer = nullptr;
    const UINTN size = (MpData->StartCount - MpData->FinishedCount) * sizeof(UINTN) + sizeof(UINTN);
    if (!EFI_ERROR(FirmwareBootServices->AllocatePool(EfiBootServicesData, size, &buffer))) {
      list = static_cast<UINTN*>(buffer);
      *MpData->FailedCpuList = list;
    }
  }
  UINTN count = 0;
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (MpData->ApPending[n] == 0) continue;
    ResetApToIdle(n);
    MpData->ApPending[n] = 0;
    if (list != nullptr) list[count++] = n;
  }
  if (list != nullptr) list[count] = END_OF_CPU_LIST;
  MpData->FailedCpuList = nullptr;
  AllApsOwner = AllApsOwnerNone;
  return EFI_TIMEOUT;
}

EFI_STATUS CheckThisApDone(UINTN ProcessorNumber) {
  CPU_RECORD* record = &MpData->CpuRecord[ProcessorNumber];
  if (CompareAndSetState(record, CpuStateFinished, CpuStateIdle)) {
    if (record->Finished != nullptr) *record->Finished = TRUE;
    return EFI_SUCCESS;
  }
  if (IsDeadlineReached(record->Deadline)) {
    if (record->Finished != nullptr) *record->Finished = FALSE;
    ResetApToIdle(ProcessorNumber);
    return EFI_TIMEOUT;
  }
  return EFI_NOT_READY;
}

void EFIAPI ThisApTimerNotify(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  const CheckGuard guard;
  if (!guard.Entered() || !ThisApContinuationActive) return;
  CPU_RECORD* record = &MpData->CpuRecord[MpData->ThisApNumber];
  if (!CompareAndSetState(record, CpuStateFinished, CpuStateIdle)) return;
  (void)FirmwareBootServices->SetTimer(MpData->ThisApTimer, TimerCancel, 0);
  ThisApContinuationActive = FALSE;
  EFI_EVENT event = ThisApWaitEvent;
  ThisApWaitEvent = nullptr;
  Signal(event);
}

void EFIAPI AllApsTimerNotify(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  // A notification already queued when the continuation ended finds nothing.
  const CheckGuard guard;
  if (!guard.Entered() || AllApsOwner != AllApsOwnerFrameworkContinuation) return;
  if (AdvanceFrameworkAllAps(&FrameworkAllAps)) {
    (void)FirmwareBootServices->SetTimer(MpData->AllApsTimer, TimerCancel, 0);
    AllApsOwner = AllApsOwnerNone;
    EFI_EVENT event = MpData->WaitEvent;
    MpData->WaitEvent = nullptr;
    Signal(event);
  }
}

void EFIAPI MpCheckTimerNotify(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  const CheckGuard guard;
  if (!guard.Entered() || MpServicesBusy || MpData == nullptr) return;
  // Only an operation a PI call started and left running in the background;
  // a Framework continuation keeps its own counts and its own timer.
  if (AllApsOwner == AllApsOwnerPi && MpData->WaitEvent != nullptr && CheckAllApsDone() != EFI_NOT_READY) {
    EFI_EVENT event = MpData->WaitEvent;
    MpData->WaitEvent = nullptr;
    Signal(event);
  }
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    CPU_RECORD* record = &MpData->CpuRecord[n];
    if (record->WaitEvent == nullptr) continue;
    if (CheckThisApDone(n) != EFI_NOT_READY) {
      EFI_EVENT event = record->WaitEvent;
      record->WaitEvent = nullptr;
      record->Finished = nullptr;
      Signal(event);
    }
  }
}

void EFIAPI EmptyBootEventNotify(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
}
