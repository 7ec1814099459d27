// What the dispatch code and the two protocols share inside the MP services.
#pragma once

#include "mp/ap_procedure_wrapper.h"
#include "mp/mp_services.h"

namespace mp_services {

// A Framework all-AP operation: the APs it selected and how far each got.
// Kept apart from the PI bookkeeping in MpData so that neither collects or
// counts the other's processors.
struct FRAMEWORK_ALL_APS {
  UINT8 Selected[kMaxCpus];  // takes part and has not been collected
  UINT8 Handed[kMaxCpus];    // its procedure was handed over (IPIs sent once)
  UINTN StartCount;
  UINTN FinishedCount;
  UINT64 Procedure;
  UINT64 Argument;
  BOOLEAN SingleThread;
};

extern ALL_APS_OWNER AllApsOwner;
extern FRAMEWORK_ALL_APS FrameworkAllAps;
// The event of a timed-out Framework StartupThisAP (MpData.WaitEvent may
// belong to an all-AP operation at the same time).
extern EFI_EVENT ThisApWaitEvent;
extern BOOLEAN ThisApContinuationActive;

AP_EXCHANGE_INFO* ExchangeInfo();
UINT32 IdleMode();
AP_MAILBOX* MailboxOfRecord(const CPU_RECORD* Record);
UINT32 ReadState(CPU_RECORD* Record);
void WriteState(CPU_RECORD* Record, UINT32 State);
// Sets State when it holds Expected; TRUE when it did.
BOOLEAN CompareAndSetState(CPU_RECORD* Record, UINT32 Expected, UINT32 State);
void Signal(EFI_EVENT Event);
void BringMtrrsUpToDate(UINTN Number);
// One pass over a Framework all-AP operation; TRUE when every selected AP
// has finished.
BOOLEAN AdvanceFrameworkAllAps(FRAMEWORK_ALL_APS* Operation);
void ResetDispatchState();

}  // namespace mp_services
