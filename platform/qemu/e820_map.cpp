// The E820 map from the UEFI and GCD memory maps.
#include "platform/qemu/e820_map.h"

namespace {

struct TypedRange {
  UINT64 Base;
  UINT64 End;  // exclusive
  E820_TYPE Type;
};

// Enough for every descriptor the DXE core can describe (its memory map and
// its GCD map), with room to spare.
constexpr UINTN kMaxRanges = 1024;
TypedRange Ranges[kMaxRanges];
UINT64 Boundaries[2 * kMaxRanges];

// Where inputs overlap, the type that keeps the OS away wins.
UINT32 Restriction(E820_TYPE Type) {
  switch (Type) {
    case E820Usable:
      return 0;
    case E820Persistent:
      return 1;
    case E820AcpiReclaimable:
      return 2;
    case E820AcpiNvs:
      return 3;
    case E820Unusable:
      return 4;
    case E820Reserved:
      break;
  }
  return 5;
}

bool AddRange(UINTN* Count, UINT64 Base, UINT64 Length, E820_TYPE Type) {
  if (Length == 0) return true;
  if (Base + Length < Base || *Count == kMaxRanges) return false;
  Ranges[(*Count)++] = {Base, Base + Length, Type};
  return true;
}

void SortBoundaries(UINTN Count) {
  for (UINTN i = 1; i < Count; ++i) {
    UINT64 value = Boundaries[i];
    UINTN j = i;
    for (; j > 0 && Boundaries[j - 1] > value; --j) Boundaries[j] = Boundaries[j - 1];
    Boundaries[j] = value;
  }
}

}  // namespace

E820_TYPE E820TypeOfMemoryType(UINT32 MemoryType) {
  switch (MemoryType) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return E820Usable;
    case EfiUnusableMemory:
      return E820Unusable;
    case EfiACPIReclaimMemory:
      return E820AcpiReclaimable;
    case EfiACPIMemoryNVS:
      return E820AcpiNvs;
    case EfiPersistentMemory:
      return E820Persistent;
    default:
      // Reserved, runtime services, MMIO, PAL code, and the OEM and OS types
      // whose meaning the OS cannot know.
      return E820Reserved;
  }
}

UINTN BuildE820Map(const void* MemoryMap, UINTN MemoryMapSize, UINTN DescriptorSize,
                   const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Gcd, UINTN GcdCount, E820_ENTRY* Entries, UINTN Capacity) {
  if (DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || (MemoryMapSize != 0 && MemoryMap == nullptr) ||
      (GcdCount != 0 && Gcd == nullptr)) {
    return 0;
  }
  UINTN count = 0;
  const auto* bytes = static_cast<const UINT8*>(MemoryMap);
  for (UINTN offset = 0; offset + DescriptorSize <= MemoryMapSize; offset += DescriptorSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(bytes + offset);
    if (d->NumberOfPages > (~0ULL >> EFI_PAGE_SHIFT)) return 0;
    if (!AddRange(&count, d->PhysicalStart, d->NumberOfPages << EFI_PAGE_SHIFT, E820TypeOfMemoryType(d->Type))) {
      return 0;
    }
  }
  for (UINTN i = 0; i < GcdCount; ++i) {
    E820_TYPE type;
    switch (Gcd[i].GcdMemoryType) {
      case EfiGcdMemoryTypeReserved:
      case EfiGcdMemoryTypeMemoryMappedIo:
        type = E820Reserved;
        break;
      case EfiGcdMemoryTypePersistent:
        type = E820Persistent;
        break;
      default:
        continue;  // holes, and RAM the memory map describes
    }
    if (!AddRange(&count, Gcd[i].BaseAddress, Gcd[i].Length, type)) return 0;
  }

  // Every piece between two consecutive boundaries lies wholly inside or
  // outside each range: it takes the most restrictive type covering it.
  for (UINTN i = 0; i < count; ++i) {
    Boundaries[2 * i] = Ranges[i].Base;
    Boundaries[2 * i + 1] = Ranges[i].End;
  }
  SortBoundaries(2 * count);
  UINTN entries = 0;
  for (UINTN b = 0; b + 1 < 2 * count; ++b) {
    UINT64 base = Boundaries[b];
    UINT64 end = Boundaries[b + 1];
    if (base == end) continue;
    bool covered = false;
    E820_TYPE type = E820Usable;
    for (UINTN i = 0; i < count; ++i) {
      if (Ranges[i].Base > base || Ranges[i].End < end) continue;
      if (!covered || Restriction(Ranges[i].Type) > Restriction(type)) type = Ranges[i].Type;
      covered = true;
    }
    if (!covered) continue;
    if (entries != 0) {
      E820_ENTRY& last = Entries[entries - 1];
      if (last.Type == type && last.Address + last.Size == base) {
        last.Size += end - base;
        continue;
      }
    }
    if (entries == Capacity) return 0;
    Entries[entries++] = {base, end - base, type};
  }
  return entries;
}
