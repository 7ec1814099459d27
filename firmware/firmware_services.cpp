// Firmware service helpers.
#include "firmware/firmware_services.h"

#include "uefi/guids.h"

EFI_HANDLE FirmwareImageHandle = nullptr;
EFI_SYSTEM_TABLE* FirmwareSystemTable = nullptr;
EFI_BOOT_SERVICES* FirmwareBootServices = nullptr;
EFI_RUNTIME_SERVICES* FirmwareRuntimeServices = nullptr;
EFI_DXE_SERVICES* FirmwareDxeServices = nullptr;
void* FirmwareHobList = nullptr;
EFI_STATUS_CODE_RUNTIME_PROTOCOL* FirmwareStatusCode = nullptr;

void ResetFirmwareServicesState() {
  FirmwareImageHandle = nullptr;
  FirmwareSystemTable = nullptr;
  FirmwareBootServices = nullptr;
  FirmwareRuntimeServices = nullptr;
  FirmwareDxeServices = nullptr;
  FirmwareHobList = nullptr;
  FirmwareStatusCode = nullptr;
}

void InitializeFirmwareGlobals(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  FirmwareImageHandle = Image;
  FirmwareSystemTable = System;
  FirmwareBootServices = System->BootServices;
  FirmwareRuntimeServices = System->RuntimeServices;
  // A missing table leaves its pointer NULL; the users of each table check it.
  void* table = nullptr;
  (void)FindConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table);
  FirmwareDxeServices = static_cast<EFI_DXE_SERVICES*>(table);
  (void)FindConfigurationTable(&EFI_HOB_LIST_GUID, &FirmwareHobList);
}

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, void** Table) {
  *Table = nullptr;
  if (FirmwareSystemTable == nullptr || FirmwareSystemTable->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN i = 0; i < FirmwareSystemTable->NumberOfTableEntries; ++i) {
    if (GuidEquals(FirmwareSystemTable->ConfigurationTable[i].VendorGuid, *Guid)) {
      *Table = FirmwareSystemTable->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

namespace {

constexpr UINTN kHobAlignment = 8;

// The end of the HOB list: the first byte after the end-of-list HOB that the
// phase hand-off table (always the first HOB) names. 0 when the first HOB is
// no usable hand-off table: without one the list has no known end.
UINTN HobListEnd() {
  const auto start = reinterpret_cast<UINTN>(FirmwareHobList);
  if (start == 0 || start % kHobAlignment != 0) {
    return 0;
  }
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(FirmwareHobList);
  if (handoff->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      handoff->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return 0;
  }
  // The end HOB lies behind the hand-off table, on a HOB boundary, and its
  // header does not wrap the address space.
  const UINT64 endHob = handoff->EfiEndOfHobList;
  if (endHob < start || endHob - start < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) || endHob % kHobAlignment != 0 ||
      endHob > ~UINTN{0} - sizeof(EFI_HOB_GENERIC_HEADER)) {
    return 0;
  }
  return endHob + sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

void* FindNextGuidHob(const EFI_GUID* Guid, const void* Start) {
  const UINTN listStart = reinterpret_cast<UINTN>(FirmwareHobList);
  const UINTN listEnd = HobListEnd();
  UINTN hob = reinterpret_cast<UINTN>(Start);
  if (listEnd == 0 || hob < listStart || hob > listEnd || hob % kHobAlignment != 0) {
    return nullptr;
  }
  // Every step stays inside the list: a header or a HOB that would reach
  // past its end, a length that is not a whole number of 8-byte units (the
  // next header would be misaligned) or that would stand still, and a GUID
  // HOB too short for its name all mean the list is malformed from there on.
  while (listEnd - hob >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return nullptr;
    }
    const UINTN length = header->HobLength;
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length % kHobAlignment != 0 || length > listEnd - hob) {
      return nullptr;
    }
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (length < sizeof(EFI_HOB_GUID_TYPE)) {
        return nullptr;
      }
      if (GuidEquals(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name, *Guid)) {
        return reinterpret_cast<void*>(hob);
      }
    }
    hob += length;
  }
  return nullptr;
}

void* FindFirstGuidHob(const EFI_GUID* Guid) { return FindNextGuidHob(Guid, FirmwareHobList); }

EFI_STATUS ReportCpuStatusCode(UINT32 Type, UINT32 Value, const EFI_STATUS_CODE_DATA* Data) {
  if (FirmwareStatusCode == nullptr) {
    void* protocol = nullptr;
    EFI_STATUS status =
        FirmwareBootServices->LocateProtocol(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, nullptr, &protocol);
    if (EFI_ERROR(status) || protocol == nullptr) {
      // Dropped; the next report looks again.
      return EFI_UNSUPPORTED;
    }
    FirmwareStatusCode = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(protocol);
  }
  return FirmwareStatusCode->ReportStatusCode(Type, Value, 0, &CPU_STATUS_CODE_CALLER_ID_GUID, Data);
}

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    void* Context, void** Registration) {
  EFI_EVENT event = nullptr;
  (void)FirmwareBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, Context, &event);
  (void)FirmwareBootServices->RegisterProtocolNotify(Protocol, event, Registration);
  // Signalled once so the function also sees a protocol installed before the
  // registration.
  (void)FirmwareBootServices->SignalEvent(event);
  return event;
}

static void EFIAPI EmptyNotify(EFI_EVENT Event, void* Context) {}

EFI_STATUS CreateLegacyBootEvent(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* Context, EFI_EVENT* Event) {
  if (NotifyFunction == nullptr) {
    NotifyFunction = EmptyNotify;
  }
  return FirmwareBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, Context,
                                             &EFI_EVENT_LEGACY_BOOT_GUID, Event);
}

EFI_STATUS AllocateReservedBelow4G(UINTN Size, EFI_PHYSICAL_ADDRESS* Address) {
  EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
  EFI_STATUS status =
      FirmwareBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, EfiSizeToPages(Size), &address);
  *Address = address;
  return status;
}

EFI_STATUS AllocateAlignedReservedBelow4G(UINTN Size, UINTN Alignment, EFI_PHYSICAL_ADDRESS* Address) {
  EFI_STATUS status = AllocateReservedBelow4G(Size + Alignment - 1, Address);
  if (EFI_ERROR(status)) {
    return status;
  }
  // The slack before and after the aligned block stays allocated.
  *Address = ((*Address + Alignment - 1) / Alignment) * Alignment;
  return EFI_SUCCESS;
}

void Stall(UINTN Microseconds) { (void)FirmwareBootServices->Stall(Microseconds); }

void* AllocateBootPool(UINTN Size) {
  void* buffer = nullptr;
  if (EFI_ERROR(FirmwareBootServices->AllocatePool(EfiBootServicesData, Size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

void* AllocateZeroBootPool(UINTN Size) {
  void* buffer = AllocateBootPool(Size);
  if (buffer != nullptr) {
    FirmwareBootServices->SetMem(buffer, Size, 0);
  }
  return buffer;
}

void* AllocateCopyBootPool(UINTN Size, const void* Source) {
  void* buffer = AllocateBootPool(Size);
  if (buffer != nullptr) {
    FirmwareBootServices->CopyMem(buffer, Source, Size);
  }
  return buffer;
}

void FreeBootPool(void* Buffer) { (void)FirmwareBootServices->FreePool(Buffer); }
