// Microcode loading. Until patch validation and loading exist, an attempt
// finds no acceptable patch and a report says nothing.
#include "microcode/microcode_load.h"

#include "hw/hw.h"

UINT32 MicrocodeLoadCounter = 0;
UINT32 ApInitComplete = 0;

EFI_STATUS LoadMicrocodeOnThisProcessor(const UINT64* PatchList, UINT32* Revision) {
  if (Revision != nullptr) *Revision = 0;
  (void)InterlockedIncrement32(&MicrocodeLoadCounter);
  return EFI_NOT_FOUND;
}

EFI_STATUS ReportMicrocodeStatus(EFI_STATUS Status, UINT32 Revision) { return EFI_SUCCESS; }

void ResetMicrocodeLoadCounter() { SharedStore(&MicrocodeLoadCounter, 0U); }

void SetApInitComplete() { SharedStore(&ApInitComplete, 1U); }

void ResetMicrocodeLoadState() {
  MicrocodeLoadCounter = 0;
  ApInitComplete = 0;
}
