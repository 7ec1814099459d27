// The shared MP data: the descriptor-table copies the APs load, MpData filled
// from the policy, the BIST list of the earlier boot phase and each
// processor's record.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"

// The MP block's head (set by the start-up sequence when it allocates the
// block) and the MpData right behind it (set by InitializeMpData); both live
// for the whole boot.
extern MP_HEADER* MpHeaderBlock;
extern MP_DATA* MpData;

// Stores SGDT/SIDT in two static areas and returns them.
void GetCurrentDescriptorTables(PSEUDO_DESCRIPTOR** Gdtr, PSEUDO_DESCRIPTOR** Idtr);
// Copies of the BSP's GDT and IDT for the APs, with the machine-check gate
// of the IDT copy pointing at an IRETQ.
EFI_STATUS CopyDescriptorTablesForAps(PSEUDO_DESCRIPTOR* Gdtr, PSEUDO_DESCRIPTOR* Idtr);
EFI_STATUS InitializeMpData(UINT64 WakeupBuffer, UINT64 StackBase, UINTN MaxCpus);
// EFI_NOT_FOUND when there is no usable CPU_BIST_HOB (the list stays empty).
EFI_STATUS LoadCpuBistList(MP_DATA* Data);
// Runs on the processor whose record it fills. EFI_NOT_FOUND when an AP
// finds no number of its own in the APIC ID table (nothing is written).
EFI_STATUS InitializeCpuRecord(MP_DATA* Data, BOOLEAN IsBsp, UINT32 Bist);

// The calling AP's processor number from the APIC ID table of the current
// wake-up page, or 0 when it has none it may use: an APIC ID beyond the
// table, no number (never reported, reported late, or beyond the stack
// slots), a number outside 1 .. NumberOfCpus - 1, or one the BSP gave to
// another APIC ID.
UINTN FindOwnApNumber();

void ResetMpRecordsState();
