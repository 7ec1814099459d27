// The image entry point, the start-up sequence and the driver-wide state it
// owns.
#pragma once

#include "platform_cpu_policy.h"
#include "uefi/base.h"
#include "uefi/data_hub.h"
#include "uefi/hii.h"
#include "uefi/metronome.h"
#include "uefi/system_table.h"

struct EFI_SMM_BASE_PROTOCOL;

// While set, SetMemoryAttributes succeeds at once and changes nothing: the
// MTRRs the earlier boot phase programmed are the source the GCD is brought in
// line with. Cleared once, right after the GCD synchronisation.
extern UINT8 CpuInitInProgress;
extern PLATFORM_CPU_POLICY_PROTOCOL* CpuPolicy;
extern UINT8 SmiCommandValue;
extern EFI_DATA_HUB_PROTOCOL* DataHub;
extern EFI_METRONOME_ARCH_PROTOCOL* Metronome;
extern EFI_HII_DATABASE_PROTOCOL* HiiDatabase;
extern EFI_HANDLE DriverHandle;
extern EFI_HII_HANDLE HiiHandle;
// Kept current by SmmBaseNotify; NULL means "not in SMM" to the in-SMM test.
extern EFI_SMM_BASE_PROTOCOL* SmmBase;
extern void* SmmBaseRegistration;

extern "C" EFI_STATUS EFIAPI CpuDriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);
EFI_STATUS EFIAPI CpuDriverUnload(EFI_HANDLE Image);
EFI_STATUS InitializeCpu(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);
EFI_STATUS PrepareMpBlock(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);
void EFIAPI SmmBaseNotify(EFI_EVENT Event, void* Context);

// Puts every driver global back to its load-time value. A real load starts
// from the image's initialised data; a host that starts the image several
// times in one process calls this before each start.
void ResetDriverStateForLoad();
