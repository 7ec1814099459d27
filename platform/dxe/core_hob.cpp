// The HOB list as the earlier boot phase would have left it: the phase
// hand-off table first, a resource descriptor per configured memory region,
// the GUID-extension HOBs of the configuration, and the end-of-list HOB.
#include "platform/dxe/core_private.h"

namespace dxe {

namespace {

constexpr UINT32 kTestedRam =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
constexpr UINT32 kDeviceMemory =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE;

class HobWriter {
 public:
  // Reserves a HOB of `length` bytes (rounded up to 8, as every HOB is) with
  // its generic header filled; NULL when the list is full.
  void* Append(UINT16 type, UINTN length) {
    length = (length + 7) & ~static_cast<UINTN>(7);
    if (length > 0xFFF8 || used_ + length > kDxeHobListSize) {
      return nullptr;
    }
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(gCore.HobList + used_);
    FillBytes(header, length, 0);
    header->HobType = type;
    header->HobLength = static_cast<UINT16>(length);
    used_ += length;
    return header;
  }

 private:
  UINTN used_ = 0;
};

bool AppendResource(HobWriter& writer, const DxeMemoryRegion& region) {
  UINT32 type = EFI_RESOURCE_MEMORY_RESERVED;
  UINT32 attributes = kDeviceMemory;
  switch (region.GcdType) {
    case EfiGcdMemoryTypeNonExistent:
      return true;
    case EfiGcdMemoryTypeSystemMemory:
      type = EFI_RESOURCE_SYSTEM_MEMORY;
      attributes = kTestedRam;
      break;
    case EfiGcdMemoryTypeMemoryMappedIo:
      type = EFI_RESOURCE_MEMORY_MAPPED_IO;
      break;
    default:
      break;
  }
  auto* hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
      writer.Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (hob == nullptr) {
    return false;
  }
  hob->ResourceType = type;
  hob->ResourceAttribute = attributes;
  hob->PhysicalStart = region.Base;
  hob->ResourceLength = region.Length;
  return true;
}

}  // namespace

bool BuildHobList() {
  const DxeCoreConfig& config = gCore.Config;
  HobWriter writer;
  auto* phit =
      static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(writer.Append(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = config.BootMode;
  for (UINTN index = 0; index < config.RegionCount; ++index) {
    if (!AppendResource(writer, config.Regions[index])) {
      return false;
    }
  }
  for (UINTN index = 0; index < config.GuidHobCount; ++index) {
    const DxeGuidHob& source = config.GuidHobs[index];
    if (source.Size != 0 && source.Data == nullptr) {
      return false;
    }
    auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(
        writer.Append(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + source.Size));
    if (hob == nullptr) {
      return false;
    }
    hob->Name = source.Name;
    CopyBytes(hob + 1, source.Data, source.Size);
  }
  auto* end = writer.Append(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  if (end == nullptr) {
    return false;
  }
  // The HOB list's own memory is what the hand-off table describes.
  const auto bottom = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(gCore.HobList);
  phit->EfiMemoryBottom = bottom;
  phit->EfiMemoryTop = bottom + kDxeHobListSize;
  phit->EfiFreeMemoryBottom = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(end) + sizeof(EFI_HOB_GENERIC_HEADER);
  phit->EfiFreeMemoryTop = bottom + kDxeHobListSize;
  phit->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(end);
  return true;
}

}  // namespace dxe
