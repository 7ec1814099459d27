// Loading microcode updates on every processor, and the counter the
// processors of one pass meet at.
#pragma once

#include "microcode_format.h"
#include "uefi/base.h"

// Processors that finished their attempt in the current pass.
extern UINT32 MicrocodeLoadCounter;
// 1 once the start-up pass and the APs' initialisation are over: from then on
// a patch must be newer than the running revision.
extern UINT32 ApInitComplete;
// Attempts a secondary hardware thread waits for in the current pass; set by
// the BSP before the pass (SetMicrocodeWaitParticipants).
extern UINT32 MicrocodeWaitThreshold;
// TSC value past which a secondary thread stops waiting for its core
// (kNoMicrocodeWaitDeadline: it waits as long as it takes).
extern UINT64 MicrocodeWaitDeadline;
constexpr UINT64 kNoMicrocodeWaitDeadline = ~0ULL;
// The BSP's own result of the start-up pass (its attempt is not reported).
extern EFI_STATUS BspMicrocodeLoadStatus;
extern UINT32 BspMicrocodeLoadRevision;

// The calling processor's microcode revision (IA32_BIOS_SIGN_ID after CPUID
// leaf 1).
UINT32 GetMicrocodeRevision();
// Bits 52:50 of IA32_PLATFORM_ID: the platform ID 0 to 7.
UINT32 GetMicrocodePlatformId();

EFI_STATUS CheckMicrocodeRevision(const MICROCODE_HEADER* Patch, UINT32 CurrentRevision);
BOOLEAN IsMatchingMicrocodePatch(UINT32 Signature, const void* Patch, UINT32 CurrentRevision);
// The first patch of the list (at most 11 slots, ended by a NULL slot) that
// matches; NULL when none does or PatchList is NULL.
const void* FindMicrocodePatch(UINT32 Signature, const UINT64* PatchList, UINT32 CurrentRevision);
// Triggers the load and reads the revision back: EFI_LOAD_ERROR when it did
// not change.
EFI_STATUS LoadMicrocodePatch(const void* Patch, UINT32 PreviousRevision);

// The whole attempt on the calling processor; counts it in
// MicrocodeLoadCounter whatever the result. EFI_NOT_FOUND when no patch of
// the list is acceptable. Revision may be NULL.
EFI_STATUS LoadMicrocodeOnThisProcessor(const UINT64* PatchList, UINT32* Revision);
// A secondary hardware thread waits until the primary threads of the pass
// have made their attempt, or until MicrocodeWaitDeadline; the BSP and
// primary threads never wait.
void WaitForCoreMicrocodeLoad();
EFI_STATUS ReportMicrocodeStatus(EFI_STATUS Status, UINT32 Revision);

// The pre-boot pass: the BSP, then every idle AP; the BSP reports every
// result. Returns the BSP's report status (an error keeps the APs out).
EFI_STATUS ReloadMicrocodeOnAllProcessors();

void ResetMicrocodeLoadCounter();
// Bounds the wait of secondary threads in the pass about to start.
void SetMicrocodeWaitDeadline(UINT64 Deadline);
void SetApInitComplete();
// On the BSP before a pass: the APIC IDs of every processor that makes an
// attempt in it, the BSP's own included. Sets MicrocodeWaitThreshold to
// min(CoreCount, primary threads among them), plus one when the BSP is a
// secondary thread (it counts without waiting).
void SetMicrocodeWaitParticipants(const UINT32* ApicIds, UINTN Count);
// For reports: the start-up result of processor ProcessorNumber (the BSP's
// own for 0) and its APIC ID; FALSE when there is no such processor.
BOOLEAN GetMicrocodeStartupResult(UINTN ProcessorNumber, UINT32* ApicId, EFI_STATUS* Status);
void ResetMicrocodeLoadState();
