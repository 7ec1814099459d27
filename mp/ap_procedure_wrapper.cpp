// The AP side of a procedure dispatch.
#include "mp/ap_procedure_wrapper.h"

#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"

namespace {

using ApProcedure = void(EFIAPI*)(void*);

AP_MAILBOX* MailboxOf(UINTN Number) {
  const UINT64 top = MpHeaderBlock->StackBase + (Number + 1) * kApStackSize;
  return reinterpret_cast<AP_MAILBOX*>(top - kApMailboxSize);
}

}  // namespace

void ParkThisProcessor() {
  for (;;) {
    ClearInterruptFlag();
    CpuHalt();
  }
}

UINTN FindOwnProcessorNumber() {
  const UINTN count = SharedLoad(&MpData->NumberOfCpus);
  const UINT32 apicId = GetApicId(nullptr, nullptr);
  for (UINTN n = 0; n < count; ++n) {
    if (MpData->CpuRecord[n].ApicId == apicId) return n;
  }
  return count;
}

void EFIAPI ApProcedureWrapper(void* Argument) {
  UINTN number = FindOwnProcessorNumber();
  // A processor the start-up did not number (it arrived late) owns no record
  // and no stack slot.
  if (number == SharedLoad(&MpData->NumberOfCpus)) {
    ParkThisProcessor();
  }
  CPU_RECORD* record = &MpData->CpuRecord[number];

  AcquireSpinLock(&record->ProcedureLock);
  const auto procedure = reinterpret_cast<ApProcedure>(record->Procedure);
  void* argument = reinterpret_cast<void*>(record->ProcedureArgument);
  ReleaseSpinLock(&record->ProcedureLock);

  if (procedure != nullptr) {
    AcquireSpinLock(&record->StateLock);
    SharedStore(&record->State, static_cast<UINT32>(CpuStateBusy));
    ReleaseSpinLock(&record->StateLock);

    procedure(argument);

    number = FindOwnProcessorNumber();
    record = &MpData->CpuRecord[number];
    AcquireSpinLock(&record->ProcedureLock);
    record->Procedure = 0;
    ReleaseSpinLock(&record->ProcedureLock);
    AcquireSpinLock(&record->StateLock);
    SharedStore(&record->State, static_cast<UINT32>(CpuStateFinished));
    ReleaseSpinLock(&record->StateLock);
  }

  const auto* exchange = reinterpret_cast<const AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
  AP_MAILBOX* mailbox = MailboxOf(number);
  switch (SharedLoad(&exchange->ApIdleMode)) {
    case ApIdleHlt:
      mailbox->HltRunCount++;
      break;
    case ApIdleMwait:
      mailbox->MwaitRunCount++;
      break;
    case ApIdlePoll:
      mailbox->PollRunCount++;
      break;
    default:
      break;
  }
  SharedStore(&mailbox->RunSignal, UINT64{0});
}
