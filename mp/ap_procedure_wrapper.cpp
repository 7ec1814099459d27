// Finding and parking the calling processor; the wrapper itself lives with
// the dispatch code.
#include "mp/ap_procedure_wrapper.h"

#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"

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
