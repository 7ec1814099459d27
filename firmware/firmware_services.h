// Thin helpers over the firmware services: the pointers to the firmware's
// tables, status-code reporting, event creation, allocation with the driver's
// memory types, and searches of the configuration table and the HOB list.
#pragma once

#include "uefi/base.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"

// Set once by the entry point before anything else runs.
extern EFI_HANDLE FirmwareImageHandle;
extern EFI_SYSTEM_TABLE* FirmwareSystemTable;
extern EFI_BOOT_SERVICES* FirmwareBootServices;
extern EFI_RUNTIME_SERVICES* FirmwareRuntimeServices;
extern EFI_DXE_SERVICES* FirmwareDxeServices;  // NULL when the configuration table lacks it
extern void* FirmwareHobList;                  // NULL when the configuration table lacks it
// NULL until the first report finds the protocol; then kept for good.
extern EFI_STATUS_CODE_RUNTIME_PROTOCOL* FirmwareStatusCode;

// Captures the firmware pointers from the entry point's arguments.
void InitializeFirmwareGlobals(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System);

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, void** Table);
// From Start (examined first), the first GUID-extension HOB named Guid, or
// NULL at the end of the list or at a malformed HOB. The walk stays inside
// the list the hand-off table of FirmwareHobList bounds, so a HOB it
// returns lies wholly inside that list; a Start outside it finds nothing.
void* FindNextGuidHob(const EFI_GUID* Guid, const void* Start);
void* FindFirstGuidHob(const EFI_GUID* Guid);

// Reports through the status-code protocol with instance 0 and the driver's
// caller ID; EFI_UNSUPPORTED when no status-code protocol exists yet.
EFI_STATUS ReportCpuStatusCode(UINT32 Type, UINT32 Value, const EFI_STATUS_CODE_DATA* Data);

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    void* Context, void** Registration);
EFI_STATUS CreateLegacyBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* Context, EFI_EVENT* Event);

// Reserved pages below 4 GB: *Address receives the address value whatever
// the status; only the status says whether it is valid.
EFI_STATUS AllocateReservedBelow4G(UINTN Size, EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS AllocateAlignedReservedBelow4G(UINTN Size, UINTN Alignment, EFI_PHYSICAL_ADDRESS* Address);

// Boot-service Stall; the status is not examined.
void Stall(UINTN Microseconds);

void* AllocateBootPool(UINTN Size);
void* AllocateZeroBootPool(UINTN Size);
void* AllocateCopyBootPool(UINTN Size, const void* Source);
void FreeBootPool(void* Buffer);

// Load-time values of this file's state, for hosts that start the image
// several times in one process.
void ResetFirmwareServicesState();
