// The hand-off before the operating system takes over: the EBDA moved down
// to free a page for the AP start-up code, and, once the platform's SMM is
// ready, the one-shot preparation that moves the start-up code there, fixes
// how idle APs wait, applies the CPUID limit and saves the S3 data.
#pragma once

#include "uefi/base.h"

// The page kept free above the moved EBDA and reserved in the memory map; 0
// until an EBDA move succeeded.
extern UINT64 EbdaReservedPage;
// Set by the first SMM-ready notification that finds the protocol.
extern UINT8 PrepareForBootDone;

// Notification on EFI_LEGACY_BIOS_PROTOCOL: moves the EBDA down (when the
// BIOS data area describes one that can move) and keeps the page it frees.
void EFIAPI ReserveEbdaPage(EFI_EVENT Event, void* Context);
// Notification on SMM_READY_NOTIFY_PROTOCOL: the pre-boot preparation, once.
void EFIAPI PrepareForBoot(EFI_EVENT Event, void* Context);

// The MWAIT hint for CPUID leaf 5: the deepest sub-state of the deepest
// C-state with sub-states, C4 first and C0 last; FALSE when the extensions
// are not enumerated or no C-state has sub-states.
BOOLEAN FindMwaitHint(UINT32 Leaf5Ecx, UINT32 Leaf5Edx, UINT32* Hint);

// The MP start-up's registrations: the EBDA reservation before the MP
// services are installed (it runs at once when a legacy BIOS is there), the
// preparation after (it uses them, and runs at once when SMM is ready).
void RegisterEbdaReservation();
void RegisterPreBootPreparation();

void ResetPreBootState();
