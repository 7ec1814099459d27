// Moving the BSP role, once during the MP start-up, to the processor of the
// lowest version (family, model, stepping); among equals the lowest APIC ID
// wins, the current BSP included.
#pragma once

#include "framework_mp_services.h"
#include "spin_lock.h"
#include "uefi/base.h"

struct BSP_CANDIDATE {
  UINT64 ProcessorNumber;  // Framework processor number
  UINT32 ApicId;
  UINT32 VersionKey;  // Family * 65536 + Model * 256 + Stepping
};

extern BSP_CANDIDATE BspCandidate;
// Guards BspCandidate while the APs compare.
extern SPIN_LOCK8 BspSelectionLock;

// The calling processor's record under ProcessorNumber.
void MakeBspCandidate(UINT64 ProcessorNumber, BSP_CANDIDATE* Record);
// Processor procedure of every AP; the argument is the Framework protocol.
void EFIAPI CompareBootProcessorCandidate(void* MpServices);
// On the BSP: asks every AP to compare itself with the BSP (100 ms at
// most), then hands the role to the best candidate when the policy's BSP
// selection mode asks for it. The status of the comparison or of SwitchBSP;
// after a time-out the role stays where it is.
EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices);

void ResetBspSelectionState();
