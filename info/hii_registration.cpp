// The driver handle with its device path, and the HII package list of the
// driver's strings.
#include "info/hii_registration.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "uefi/device_path.h"
#include "uefi/guids.h"

namespace {

#pragma pack(push, 1)
// Packed so that the nodes lie back to back as a device path walker expects: a 4-byte header and
// 16-byte GUID, then UniqueNumber at 20, Reserved at 24 and the end node at 36.
struct PROCESSOR_HII_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 UniqueNumber;
  UINT8 Reserved[12];
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(PROCESSOR_HII_DEVICE_PATH) == 40);
static_assert(offsetof(PROCESSOR_HII_DEVICE_PATH, UniqueNumber) == 20);
static_assert(offsetof(PROCESSOR_HII_DEVICE_PATH, End) == 36);

// The vendor node's length of 36 takes in UniqueNumber and Reserved, so a walker steps from offset
// 0 straight to End.
constexpr PROCESSOR_HII_DEVICE_PATH kDevicePathTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {36, 0}}, PROCESSOR_HII_VENDOR_GUID},
    0,
    {},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

constexpr UINT32 kEndPackageHeader = 0xDF000004;  // length 4, type 0xDF

// Copies bytewise because a UINT8 array need not be aligned for a UINT32 read.
UINT32 ReadU32(const UINT8* bytes) {
  UINT32 value;
  CopyMemory(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

EFI_STATUS CreateHiiDriverHandle(EFI_HANDLE* Handle) {
  auto* path =
      static_cast<PROCESSOR_HII_DEVICE_PATH*>(AllocateCopyBootPool(sizeof(kDevicePathTemplate), &kDevicePathTemplate));
  if (path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 count = 0;
  (void)FirmwareBootServices->GetNextMonotonicCount(&count);
  // Only the low 32 bits of the count are kept; the number stays 0 if the call leaves count
  // untouched.
  path->UniqueNumber = static_cast<UINT32>(count);
  *Handle = nullptr;
  // A null *Handle makes the firmware create a new handle. It keeps the pointer to path, not a
  // copy, so the pool must stay allocated while the protocol is installed.
  EFI_STATUS status = FirmwareBootServices->InstallProtocolInterface(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                     EFI_NATIVE_INTERFACE, path);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}

// Sizes the list in a first pass and fills it in a second; both must subtract the same 4-byte
// prefix. One array with a leading length of 104 gives 20 + 100 + 4 = 124 bytes, with the end
// package at offset 120. Every leading length must be at least 4, or the subtraction wraps.
EFI_HII_PACKAGE_LIST_HEADER* BuildHiiPackageList(UINTN ArrayCount, const EFI_GUID* Guid, const UINT8* const* Arrays) {
  UINT32 total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(kEndPackageHeader);
  for (UINTN i = 0; i < ArrayCount; ++i) {
    total += ReadU32(Arrays[i]) - sizeof(UINT32);
  }
  auto* list = static_cast<UINT8*>(AllocateZeroBootPool(total));
  if (list == nullptr) {
    return nullptr;
  }
  auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  header->PackageListGuid = *Guid;
  header->PackageLength = total;
  UINT8* cursor = list + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN i = 0; i < ArrayCount; ++i) {
    UINT32 length = ReadU32(Arrays[i]) - sizeof(UINT32);
    CopyMemory(cursor, Arrays[i] + sizeof(UINT32), length);
    cursor += length;
  }
  CopyMemory(cursor, &kEndPackageHeader, sizeof(kEndPackageHeader));
  return header;
}

EFI_HII_PACKAGE_LIST_HEADER* BuildProcessorPackageList() {
  const UINT8* arrays[] = {ProcessorStrings};
  return BuildHiiPackageList(1, &PROCESSOR_PRODUCER_GUID, arrays);
}
