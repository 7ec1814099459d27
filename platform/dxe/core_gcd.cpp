// The GCD memory-space map and the DXE services table.
//
// The map is a sorted array of descriptors covering [0, 2^PhysicalAddressBits)
// without gaps: the configured regions, and non-existent holes between them.
// Changing attributes or capabilities splits descriptors at the range ends and
// merges equal neighbours again.
#include "platform/dxe/core_private.h"

namespace dxe {

namespace {

// Masks the offset within a page; a value is page aligned when none of these bits is set.
constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;

// True when b starts exactly where a ends and every other field matches, so extending a's length
// loses no information. The order of the arguments matters: a must be the lower descriptor.
bool SameDescriptor(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& a, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& b) {
  return a.BaseAddress + a.Length == b.BaseAddress && a.GcdMemoryType == b.GcdMemoryType &&
         a.Capabilities == b.Capabilities && a.Attributes == b.Attributes && a.ImageHandle == b.ImageHandle &&
         a.DeviceHandle == b.DeviceHandle;
}

// Adds a descriptor after the last one without looking at its neighbours, so the caller must
// append in address order and leave no gap. Returns false, with the map unchanged, once the array
// is full.
bool AppendDescriptor(UINT64 base, UINT64 length, EFI_GCD_MEMORY_TYPE type, UINT64 capabilities, UINT64 attributes) {
  if (gCore.GcdCount == kDxeMaxGcdDescriptors) {
    return false;
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor = gCore.Gcd[gCore.GcdCount++];
  // Clearing the slot gives ImageHandle and DeviceHandle the same value in every appended
  // descriptor; SameDescriptor compares both, so stale bytes here would block merges.
  FillBytes(&descriptor, sizeof(descriptor), 0);
  descriptor.BaseAddress = base;
  descriptor.Length = length;
  descriptor.Capabilities = capabilities;
  descriptor.Attributes = attributes;
  descriptor.GcdMemoryType = type;
  return true;
}

// Makes address a descriptor boundary. An address that is already a boundary, or is the end of the
// map, changes nothing because both comparisons are strict. There is no capacity check here: a
// split takes one extra slot, which UpdateRange makes sure of beforehand.
void SplitAt(UINT64 address) {
  for (UINTN index = 0; index < gCore.GcdCount; ++index) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor = gCore.Gcd[index];
    const UINT64 end = descriptor.BaseAddress + descriptor.Length;
    if (descriptor.BaseAddress < address && address < end) {
      // Shifts the tail up from the end so no entry is overwritten before it has been copied. The
      // entry at index stays in place, which keeps the descriptor reference valid.
      for (UINTN move = gCore.GcdCount; move > index + 1; --move) {
        gCore.Gcd[move] = gCore.Gcd[move - 1];
      }
      ++gCore.GcdCount;
      // The upper part starts as a full copy, so it inherits type, capabilities, attributes and
      // handles. For example, splitting [0, 0x4000) at 0x1000 leaves [0, 0x1000) and adds base
      // 0x1000 with length 0x3000.
      gCore.Gcd[index + 1] = descriptor;
      gCore.Gcd[index + 1].BaseAddress = address;
      gCore.Gcd[index + 1].Length = end - address;
      descriptor.Length = address - descriptor.BaseAddress;
      return;
    }
  }
}

// Joins equal neighbours over the whole map, not only around the range last changed, so adjacent
// equal regions that BuildGcdMap kept apart are also joined at the first update.
void MergeNeighbours() {
  for (UINTN index = 1; index < gCore.GcdCount;) {
    if (SameDescriptor(gCore.Gcd[index - 1], gCore.Gcd[index])) {
      // The index stays put after a merge, so the grown descriptor is compared with its new
      // neighbour next; a run of three equal descriptors therefore collapses to one in a single
      // pass.
      gCore.Gcd[index - 1].Length += gCore.Gcd[index].Length;
      for (UINTN move = index + 1; move < gCore.GcdCount; ++move) {
        gCore.Gcd[move - 1] = gCore.Gcd[move];
      }
      --gCore.GcdCount;
    } else {
      ++index;
    }
  }
}

// Validates a range for an update: non-zero, page aligned, inside the map.
EFI_STATUS CheckRange(UINT64 base, UINT64 length) {
  // One OR tests both values: base 0x1000 with length 0x800 gives 0x1800, whose low bits are not
  // zero, so the range is rejected.
  if (length == 0 || ((base | length) & kPageMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The first comparison catches a sum that wraps past 64 bits, which would otherwise look like a
  // small end address. A range ending exactly at MaxAddress is accepted.
  if (base + length < base || base + length > gCore.MaxAddress) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Both ranges are half-open, so ranges that merely touch do not overlap. The sum base + length
// must not wrap, which CheckRange establishes for the update paths.
bool Overlaps(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor, UINT64 base, UINT64 length) {
  return descriptor.BaseAddress < base + length && base < descriptor.BaseAddress + descriptor.Length;
}

// Applies `change` to the descriptors of [base, base + length), split to the
// range first.
template <typename Change>
EFI_STATUS UpdateRange(UINT64 base, UINT64 length, Change change) {
  // Each of the two splits can add one descriptor. Testing for both before the first split means a
  // failure leaves the map untouched, though it also refuses an update that would have needed no
  // split.
  if (gCore.GcdCount + 2 > kDxeMaxGcdDescriptors) {
    return EFI_OUT_OF_RESOURCES;
  }
  SplitAt(base);
  SplitAt(base + length);
  // After the splits no descriptor straddles either end of the range, so each one that overlaps
  // lies wholly inside it and can be changed as a unit.
  for (UINTN index = 0; index < gCore.GcdCount; ++index) {
    if (Overlaps(gCore.Gcd[index], base, length)) {
      change(gCore.Gcd[index]);
    }
  }
  MergeNeighbours();
  return EFI_SUCCESS;
}

// ---- DXE services ----

EFI_STATUS EFIAPI CoreAddMemorySpace(EFI_GCD_MEMORY_TYPE GcdMemoryType, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                     UINT64 Capabilities) {
  // Turning space back into a hole is not possible through this call.
  if (GcdMemoryType == EfiGcdMemoryTypeNonExistent || GcdMemoryType >= EfiGcdMemoryTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS status = CheckRange(BaseAddress, Length);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Held until the update is done, so no notification at this level or below can alter the map
  // between the check and the change.
  TplLock lock(TPL_NOTIFY);
  // The whole range must currently be a hole; a single descriptor of another type refuses the
  // request before anything is changed.
  for (UINTN index = 0; index < gCore.GcdCount; ++index) {
    if (Overlaps(gCore.Gcd[index], BaseAddress, Length) &&
        gCore.Gcd[index].GcdMemoryType != EfiGcdMemoryTypeNonExistent) {
      return EFI_ACCESS_DENIED;
    }
  }
  // The page allocator keeps to the RAM of the configuration; added memory
  // space is only described here.
  return UpdateRange(BaseAddress, Length, [&](EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor) {
    descriptor.GcdMemoryType = GcdMemoryType;
    descriptor.Capabilities = Capabilities;
    descriptor.Attributes = 0;
  });
}

EFI_STATUS EFIAPI CoreGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                               EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  for (UINTN index = 0; index < gCore.GcdCount; ++index) {
    // Looks up a single byte. Descriptors do not overlap, so at most one can match; an address at
    // or above the end of the map matches none and yields EFI_NOT_FOUND.
    if (Overlaps(gCore.Gcd[index], BaseAddress, 1)) {
      *Descriptor = gCore.Gcd[index];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI CoreSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  EFI_STATUS status = CheckRange(BaseAddress, Length);
  if (EFI_ERROR(status)) {
    return status;
  }
  {
    // This lock covers only the validation and is released at the end of the block, before the CPU
    // protocol is called.
    TplLock lock(TPL_NOTIFY);
    for (UINTN index = 0; index < gCore.GcdCount; ++index) {
      const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor = gCore.Gcd[index];
      if (!Overlaps(descriptor, BaseAddress, Length)) {
        continue;
      }
      // Every requested bit must be among the capabilities of every descriptor touched: with
      // capabilities 0xF, a request of 0x10 leaves 0x10 after masking and is refused.
      if (descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent || (Attributes & ~descriptor.Capabilities) != 0) {
        return EFI_UNSUPPORTED;
      }
    }
  }
  // The processor's view changes first; the map only records what the CPU
  // protocol accepted. It runs without the lock, as it may dispatch work to
  // other processors and wait for them.
  EFI_CPU_ARCH_PROTOCOL* cpu = gCore.Cpu;
  // Only the cache type bits go to the processor; the other attribute bits are just recorded in
  // the map.
  const UINT64 cacheType = Attributes & EFI_MEMORY_CACHETYPE_MASK;
  // Without a CPU protocol, or with no cache type requested, the attributes are recorded and the
  // processor is not asked to change anything.
  if (cpu != nullptr && cacheType != 0) {
    status = cpu->SetMemoryAttributes(cpu, BaseAddress, Length, cacheType);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  TplLock lock(TPL_NOTIFY);
  // The new value replaces the old attributes entirely, so bits absent from Attributes are dropped
  // from the map.
  return UpdateRange(BaseAddress, Length,
                     [&](EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor) { descriptor.Attributes = Attributes; });
}

EFI_STATUS EFIAPI CoreSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Capabilities) {
  const EFI_STATUS status = CheckRange(BaseAddress, Length);
  if (EFI_ERROR(status)) {
    return status;
  }
  TplLock lock(TPL_NOTIFY);
  for (UINTN index = 0; index < gCore.GcdCount; ++index) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor = gCore.Gcd[index];
    if (!Overlaps(descriptor, BaseAddress, Length)) {
      continue;
    }
    // The current attributes must stay possible.
    if (descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent || (descriptor.Attributes & ~Capabilities) != 0) {
      return EFI_UNSUPPORTED;
    }
  }
  return UpdateRange(BaseAddress, Length,
                     [&](EFI_GCD_MEMORY_SPACE_DESCRIPTOR& descriptor) { descriptor.Capabilities = Capabilities; });
}

// Hands out a snapshot in a newly allocated pool buffer that belongs to the caller; later map
// changes do not show in it. The outputs are written only on success.
EFI_STATUS EFIAPI CoreGetMemorySpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The lock spans the allocation and the copy, so GcdCount is the same when the buffer is sized,
  // filled and reported.
  TplLock lock(TPL_NOTIFY);
  void* buffer = nullptr;
  if (EFI_ERROR(AllocatePoolInternal(EfiBootServicesData, gCore.GcdCount * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR),
                                     &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(buffer, gCore.Gcd, gCore.GcdCount * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  *NumberOfDescriptors = gCore.GcdCount;
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buffer);
  return EFI_SUCCESS;
}

// This and the following stubs fill the table entries for services that are not offered, so a
// caller gets EFI_UNSUPPORTED instead of jumping through an unset pointer. They ignore their
// arguments.
EFI_STATUS EFIAPI UnsupportedAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                                 EFI_PHYSICAL_ADDRESS*, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedFreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedRemoveMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64,
                                             EFI_PHYSICAL_ADDRESS*, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedRemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedGetIoSpaceMap(UINTN*, EFI_GCD_IO_SPACE_DESCRIPTOR**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedDispatch() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedSchedule(EFI_HANDLE, const EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedTrust(EFI_HANDLE, const EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedProcessFirmwareVolume(const void*, UINTN, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

}  // namespace

// Sorts pointers to the configured regions, then walks them once, appending each region and a hole
// before it where needed. Config and MaxAddress must be set and the map empty beforehand, since
// descriptors are appended to whatever is there. False means a region is invalid or overlapping,
// or the array is too small.
bool BuildGcdMap() {
  const DxeCoreConfig& config = gCore.Config;
  // Regions in address order; the configuration need not be sorted.
  const DxeMemoryRegion* sorted[kDxeMaxGcdDescriptors];
  // Bounds the sorted array only. Holes take descriptors as well, so a configuration that passes
  // here can still fail in AppendDescriptor.
  if (config.RegionCount > kDxeMaxGcdDescriptors) {
    return false;
  }
  UINTN count = 0;
  for (UINTN index = 0; index < config.RegionCount; ++index) {
    const DxeMemoryRegion* region = &config.Regions[index];
    if (region->Length == 0) {
      continue;
    }
    if (region->Base + region->Length < region->Base || region->Base + region->Length > gCore.MaxAddress ||
        region->GcdType >= EfiGcdMemoryTypeMaximum) {
      return false;
    }
    UINTN position = count++;
    // Insertion sort by base address. Regions with equal bases end up adjacent, and the overlap
    // test below then rejects them because empty regions were skipped.
    while (position > 0 && sorted[position - 1]->Base > region->Base) {
      sorted[position] = sorted[position - 1];
      --position;
    }
    sorted[position] = region;
  }
  // First address not yet described. With regions [0, 0xA0000) and one at 0x100000, the cursor
  // stands at 0xA0000 when the second is reached, so a hole of length 0x60000 is appended first.
  UINT64 cursor = 0;
  for (UINTN index = 0; index < count; ++index) {
    const DxeMemoryRegion& region = *sorted[index];
    if (region.Base < cursor) {
      return false;  // overlaps the previous region
    }
    if (region.Base > cursor && !AppendDescriptor(cursor, region.Base - cursor, EfiGcdMemoryTypeNonExistent, 0, 0)) {
      return false;
    }
    if (!AppendDescriptor(region.Base, region.Length, region.GcdType, region.Capabilities, region.Attributes)) {
      return false;
    }
    cursor = region.Base + region.Length;
  }
  // Closes the map with a hole up to MaxAddress; with no regions at all, this one hole is the
  // entire map.
  if (cursor < gCore.MaxAddress &&
      !AppendDescriptor(cursor, gCore.MaxAddress - cursor, EfiGcdMemoryTypeNonExistent, 0, 0)) {
    return false;
  }
  return true;
}

// Sets only the service pointers; other fields of the table are left as they are.
void InstallDxeServices(EFI_DXE_SERVICES& ds) {
  ds.AddMemorySpace = CoreAddMemorySpace;
  ds.AllocateMemorySpace = UnsupportedAllocateMemorySpace;
  ds.FreeMemorySpace = UnsupportedFreeMemorySpace;
  ds.RemoveMemorySpace = UnsupportedRemoveMemorySpace;
  ds.GetMemorySpaceDescriptor = CoreGetMemorySpaceDescriptor;
  ds.SetMemorySpaceAttributes = CoreSetMemorySpaceAttributes;
  ds.GetMemorySpaceMap = CoreGetMemorySpaceMap;
  ds.AddIoSpace = UnsupportedAddIoSpace;
  ds.AllocateIoSpace = UnsupportedAllocateIoSpace;
  ds.FreeIoSpace = UnsupportedFreeIoSpace;
  ds.RemoveIoSpace = UnsupportedRemoveIoSpace;
  ds.GetIoSpaceDescriptor = UnsupportedGetIoSpaceDescriptor;
  ds.GetIoSpaceMap = UnsupportedGetIoSpaceMap;
  ds.Dispatch = UnsupportedDispatch;
  ds.Schedule = UnsupportedSchedule;
  ds.Trust = UnsupportedTrust;
  ds.ProcessFirmwareVolume = UnsupportedProcessFirmwareVolume;
  ds.SetMemorySpaceCapabilities = CoreSetMemorySpaceCapabilities;
}

}  // namespace dxe
