// One-time synchronisation of the GCD memory-space attributes with the MTRRs.
#include "mtrr/gcd_sync.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mtrr/mtrr_state.h"
#include "mtrr/set_memory_attributes.h"
#include "uefi/system_table.h"

namespace {

// The write for one descriptor: the attribute where the descriptor is capable
// of it (otherwise no cache attribute at all), every non-cache attribute of
// the snapshot kept. The GCD's answer is not needed: a refused write leaves
// the descriptor as it was, which is all that can be done.
void WriteGcdAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor, UINT64 Base, UINT64 Length,
                       UINT64 Attribute) {
  const UINT64 attributes = (Descriptor.Capabilities & Attribute) | (Descriptor.Attributes & ~kGcdCacheAttributeBits);
  (void)FirmwareDxeServices->SetMemorySpaceAttributes(Base, Length, attributes);
}

}  // namespace

UINT64 MtrrTypeToEfiAttribute(UINT64 Type) {
  switch (Type) {
    case kMtrrTypeUncacheable:
      return EFI_MEMORY_UC;
    case kMtrrTypeWriteCombining:
      return EFI_MEMORY_WC;
    case kMtrrTypeWriteThrough:
      return EFI_MEMORY_WT;
    case kMtrrTypeWriteProtected:
      return EFI_MEMORY_WP;
    case kMtrrTypeWriteBack:
      return EFI_MEMORY_WB;
    default:
      return 0;
  }
}

EFI_STATUS FindGcdDescriptorRange(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count, UINT64 Base, UINT64 Length,
                                  UINTN* First, UINTN* Last) {
  *First = 0;
  *Last = 0;
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  const UINT64 lastByte = Base + Length - 1;
  for (UINTN index = 0; index < Count; ++index) {
    const UINT64 start = Map[index].BaseAddress;
    const UINT64 end = start + Map[index].Length - 1;
    if (Base >= start && Base <= end) {
      *First = index;
    }
    if (lastByte >= start && lastByte <= end) {
      *Last = index;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ApplyGcdCacheAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count, UINT64 Base, UINT64 Length,
                                  UINT64 Attribute) {
  if (Length == 0) {
    return EFI_SUCCESS;
  }
  UINTN first = 0;
  UINTN last = 0;
  const EFI_STATUS status = FindGcdDescriptorRange(Map, Count, Base, Length, &first, &last);
  if (EFI_ERROR(status)) {
    return status;
  }
  if (first > last) {
    return EFI_SUCCESS;
  }
  const UINT64 rangeEnd = Base + Length;  // exclusive
  for (UINTN index = first; index <= last; ++index) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor = Map[index];
    if (descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      continue;
    }
    const UINT64 descriptorEnd = descriptor.BaseAddress + descriptor.Length;
    const UINT64 start = descriptor.BaseAddress > Base ? descriptor.BaseAddress : Base;
    const UINT64 end = descriptorEnd < rangeEnd ? descriptorEnd : rangeEnd;
    // When the base lies in no descriptor the walk starts at index 0, and
    // descriptors wholly below the range have nothing in common with it.
    if (end <= start) {
      continue;
    }
    WriteGcdAttribute(descriptor, start, end - start, Attribute);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SyncGcdAttributesWithMtrrs() {
  // The GCD lives in the DXE services table; without it there is nothing to
  // bring in line, and the platform is not one this driver can run on.
  if (FirmwareDxeServices == nullptr) {
    return EFI_NOT_FOUND;
  }
  RefreshVariableMtrrShadow();

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  const EFI_STATUS status = FirmwareDxeServices->GetMemorySpaceMap(&count, &map);
  if (EFI_ERROR(status)) {
    return status;
  }

  // Every write below is computed from this snapshot, so a write never
  // depends on the ones before it.
  const UINT64 defaultAttribute = MtrrTypeToEfiAttribute(DefaultMemoryType);
  for (UINTN index = 0; index < count; ++index) {
    if (map[index].GcdMemoryType != EfiGcdMemoryTypeNonExistent) {
      WriteGcdAttribute(map[index], map[index].BaseAddress, map[index].Length, defaultAttribute);
    }
  }

  // WB first, then the others over it: UC and WT win over WB in the
  // processor too.
  for (const VARIABLE_MTRR_SHADOW& entry : VariableMtrrShadow) {
    if (entry.Valid != 0 && entry.Type == kMtrrTypeWriteBack) {
      (void)ApplyGcdCacheAttribute(map, count, entry.Base, entry.Length, EFI_MEMORY_WB);
    }
  }
  for (const VARIABLE_MTRR_SHADOW& entry : VariableMtrrShadow) {
    if (entry.Valid != 0 && entry.Type != kMtrrTypeWriteBack) {
      (void)ApplyGcdCacheAttribute(map, count, entry.Base, entry.Length, MtrrTypeToEfiAttribute(entry.Type));
    }
  }

  // The fixed ranges take precedence below 1 MiB, so they come last, as runs
  // of sub-ranges with the same attribute.
  UINT64 runBase = 0;
  UINT64 runAttribute = 0;
  bool runOpen = false;
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    const FIXED_MTRR_RANGE& range = FixedMtrrTable[k];
    const UINT64 value = ReadMsr64(range.MsrIndex);
    for (UINT32 j = 0; j < 8; ++j) {
      const UINT64 address = range.BaseAddress + static_cast<UINT64>(j) * range.SubRangeSize;
      const UINT64 attribute = MtrrTypeToEfiAttribute((value >> (8 * j)) & 0xFF);
      if (runOpen && attribute != runAttribute) {
        (void)ApplyGcdCacheAttribute(map, count, runBase, address - runBase, runAttribute);
        runOpen = false;
      }
      if (!runOpen) {
        runBase = address;
        runAttribute = attribute;
        runOpen = true;
      }
    }
  }
  (void)ApplyGcdCacheAttribute(map, count, runBase, kMtrrFixedRangesEnd - runBase, runAttribute);

  FreeBootPool(map);
  return status;
}
