// The HOB walk and the CPU_BIST_HOB reader over HOB lists made of the input.
//
// The input is the list itself, from its phase hand-off table on. It is
// placed in a heap block of exactly its size (rounded up to whole 8-byte
// units, and at least a hand-off table and an end HOB), so that
// AddressSanitizer reports any read past it, and the hand-off table's
// EfiEndOfHobList is set to the block's last 8 bytes: the firmware vouches
// for the memory up to there and for nothing beyond it. Two things the walk
// never reads choose what is searched for besides CPU_BIST_HOB:
//   - the 16 bytes at offset 16 (EfiMemoryTop, EfiMemoryBottom): a GUID;
//   - the hand-off header's Reserved word: where a search starts inside the
//     list.
// Whatever the bytes, every HOB found must lie inside the list and carry the
// name searched for, every search must end, and the BIST list copied must be
// exactly the data of the HOB the search finds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "firmware/firmware_services.h"
#include "mp/mp_records.h"
#include "mp_data.h"
#include "uefi/guids.h"
#include "uefi/hob.h"
#include "uefi/system_table.h"

namespace {

constexpr size_t kMinimumList = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
constexpr size_t kGuidOffset = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop);
constexpr size_t kStartOffset = offsetof(EFI_HOB_GENERIC_HEADER, Reserved);

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

void Check(bool Holds) {
  if (!Holds) __builtin_trap();
}

// A HOB the walk returned: wholly inside the list, on the 8-byte grid, a
// GUID-extension HOB long enough for its name, and named Guid.
void CheckFound(const UINT8* List, size_t Size, const void* Found, const EFI_GUID& Guid) {
  const auto* hob = static_cast<const UINT8*>(Found);
  Check(hob >= List && hob < List + Size && (hob - List) % 8 == 0);
  const size_t room = static_cast<size_t>(List + Size - hob);
  Check(room >= sizeof(EFI_HOB_GUID_TYPE));
  const auto* guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
  Check(guidHob->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION);
  Check(guidHob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) && guidHob->Header.HobLength % 8 == 0);
  Check(guidHob->Header.HobLength <= room);
  Check(GuidEquals(guidHob->Name, Guid));
}

// Every HOB named Guid from Start on, each search going on behind the last
// one found; a list of Size bytes holds at most Size / 24 of them.
void FindAll(const UINT8* List, size_t Size, const EFI_GUID& Guid, const void* Start) {
  const void* hob = FindNextGuidHob(&Guid, Start);
  for (size_t found = 0; hob != nullptr; ++found) {
    Check(found < Size / sizeof(EFI_HOB_GUID_TYPE));
    CheckFound(List, Size, hob, Guid);
    const UINT16 length = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobLength;
    hob = FindNextGuidHob(&Guid, static_cast<const UINT8*>(hob) + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  size_t size = (Size + 7) & ~size_t{7};
  if (size < kMinimumList) size = kMinimumList;
  // new[] gives the 16-byte alignment a HOB list has; the block holds the
  // list and nothing else.
  std::unique_ptr<UINT8[]> block(new UINT8[size]());
  UINT8* list = block.get();
  if (Size != 0) std::memcpy(list, Data, Size);
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  handoff->EfiEndOfHobList = reinterpret_cast<UINT64>(list + size - sizeof(EFI_HOB_GENERIC_HEADER));
  EFI_GUID other;
  std::memcpy(&other, list + kGuidOffset, sizeof(other));
  UINT32 startChoice = 0;
  std::memcpy(&startChoice, list + kStartOffset, sizeof(startChoice));

  EFI_BOOT_SERVICES boot{};
  boot.AllocatePool = AllocatePool;
  FirmwareBootServices = &boot;
  FirmwareHobList = list;

  FindAll(list, size, CPU_BIST_HOB_GUID, list);
  FindAll(list, size, other, list);
  FindAll(list, size, other, list + startChoice % size);

  // The BIST reader copies the data of the HOB the search finds, in whole
  // entries, and nothing else.
  const auto* bistHob = static_cast<const EFI_HOB_GUID_TYPE*>(FindFirstGuidHob(&CPU_BIST_HOB_GUID));
  static MP_DATA data;
  data = {};
  const EFI_STATUS status = LoadCpuBistList(&data);
  if (bistHob == nullptr) {
    Check(status == EFI_NOT_FOUND && data.BistList == nullptr && data.BistListSize == 0);
  } else {
    const size_t entries = (bistHob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)) / sizeof(CPU_BIST_ENTRY);
    Check(status == EFI_SUCCESS && data.BistListSize == entries * sizeof(CPU_BIST_ENTRY));
    Check(data.BistListSize == 0 || std::memcmp(data.BistList, bistHob + 1, data.BistListSize) == 0);
  }
  std::free(data.BistList);

  FirmwareHobList = nullptr;
  FirmwareBootServices = nullptr;
  return 0;
}
