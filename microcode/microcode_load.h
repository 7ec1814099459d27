// Loading microcode updates on every processor, and the counter the
// processors of one pass meet at.
#pragma once

#include "uefi/base.h"

// Processors that finished their attempt in the current pass.
extern UINT32 MicrocodeLoadCounter;
// 1 once the start-up pass and the APs' initialisation are over.
extern UINT32 ApInitComplete;

// The whole attempt on the calling processor; counts it in
// MicrocodeLoadCounter whatever the result. EFI_NOT_FOUND when no patch of
// the list is acceptable. Revision may be NULL.
EFI_STATUS LoadMicrocodeOnThisProcessor(const UINT64* PatchList, UINT32* Revision);
EFI_STATUS ReportMicrocodeStatus(EFI_STATUS Status, UINT32 Revision);
void ResetMicrocodeLoadCounter();
void SetApInitComplete();
void ResetMicrocodeLoadState();
