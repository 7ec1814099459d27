// The page allocator over the configured RAM, the pool on top of it, and the
// UEFI memory map.
//
// RAM is a sorted array of ranges, each free (EfiConventionalMemory) or
// allocated with a memory type; allocations split ranges, frees merge them.
// Pages are taken top-down, as firmware does, and page 0 is never handed out
// unless asked for by address, so no allocation can look like NULL.
//
// Pool chunks carry a 16-byte header {signature, memory type, size}. Small
// requests come from power-of-two chunks (32 to 2048 bytes) carved from whole
// pages of the pool's memory type; larger ones get pages of their own. A free
// chunk's signature changes, so a second FreePool of it is refused.
#include "platform/dxe/core_private.h"

namespace dxe {

namespace {

// Serves page and pool allocation and the memory map from gCore.Ranges, which BuildMemoryMap must
// have filled first. Page calls check their arguments, raise the TPL, find or verify a span, and
// let Retype split, relabel and merge the ranges. Pool calls take their backing pages the same way
// but mark them as pool, which keeps the two kinds of free apart. Once CountAllocations is set,
// allocation calls are also counted, can be made to fail by ordinal, and are logged with their
// outcome.
constexpr UINT32 kPoolSignature = 0x30646870;      // "phd0"
constexpr UINT32 kPoolFreeSignature = 0x30657266;  // "fre0"
constexpr UINT64 kPageMask = EFI_PAGE_SIZE - 1;
// Half the pages a 64-bit address space holds, so that pages << EFI_PAGE_SHIFT cannot overflow:
// with 4 KiB pages this is 2^51 pages, or 2^63 bytes.
constexpr UINT64 kMaxPages = 1ULL << (64 - EFI_PAGE_SHIFT - 1);

struct PoolHeader {
  UINT32 Signature;
  UINT32 MemoryType;
  UINT64 Size;
};
static_assert(sizeof(PoolHeader) == kPoolHeaderSize);

bool ValidAllocationType(UINT32 type) {
  if (type >= 0x70000000U) {
    return true;  // OEM and operating-system types
  }
  // EfiConventionalMemory must be refused because it marks a range as free: pages allocated under
  // that type could be handed out again at once. Values from EfiMaxMemoryType up to 0x6FFFFFFF are
  // refused too.
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

bool IsRuntimeType(UINT32 type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

// The counter is advanced before the comparison, so ordinals start at 1 and failAt 0 means no
// failure. With failAt 3 the third counted call fails and the fourth goes through again.
bool FaultInjected(UINTN* counter, UINTN failAt) {
  if (!gCore.CountAllocations) {
    return false;
  }
  ++*counter;
  return failAt != 0 && *counter == failAt;
}

// The log entry of a call, or nullptr when none is kept (during the core's
// own set-up, or once the log is full: the count goes on).
DxeMemoryCallRecord* RecordCall(DxeMemoryCall call, UINTN ordinal) {
  if (!gCore.CountAllocations) {
    return nullptr;
  }
  const UINTN index = gCore.MemoryCallCount++;
  if (index >= kDxeMaxMemoryCallRecords) {
    return nullptr;
  }
  DxeMemoryCallRecord* record = &gCore.MemoryCalls[index];
  FillBytes(record, sizeof(*record), 0);
  record->Call = call;
  record->Ordinal = ordinal;
  return record;
}

// True when [start, end) is covered without gaps by ranges that all satisfy
// the predicate.
template <typename Predicate>
bool RangeCoveredBy(UINT64 start, UINT64 end, Predicate predicate) {
  // The cursor is the first address not yet shown to be covered, and the walk relies on the ranges
  // being sorted. For [0x1000, 0x4000) over [0x1000, 0x2000) and [0x2000, 0x5000) it moves to
  // 0x2000 and then 0x5000, which is past the end. A range starting above the cursor means a gap.
  UINT64 cursor = start;
  for (UINTN index = 0; index < gCore.RangeCount && cursor < end; ++index) {
    const MemoryRange& range = gCore.Ranges[index];
    if (range.End <= cursor) {
      continue;
    }
    if (range.Start > cursor || !predicate(range)) {
      return false;
    }
    cursor = range.End;
  }
  return cursor >= end;
}

// The caller must have made sure that a slot is free. Entries are shifted from the top down so
// that none is overwritten before it has been moved.
void InsertRange(UINTN position, const MemoryRange& range) {
  for (UINTN index = gCore.RangeCount; index > position; --index) {
    gCore.Ranges[index] = gCore.Ranges[index - 1];
  }
  gCore.Ranges[position] = range;
  ++gCore.RangeCount;
}

void RemoveRange(UINTN position) {
  for (UINTN index = position + 1; index < gCore.RangeCount; ++index) {
    gCore.Ranges[index - 1] = gCore.Ranges[index];
  }
  --gCore.RangeCount;
}

// Pool is compared as well, so pool pages never merge with plain pages of the same type; FreePages
// and FreePool tell them apart by that flag.
bool SameKind(const MemoryRange& a, const MemoryRange& b) {
  return a.End == b.Start && a.Type == b.Type && a.Pool == b.Pool && a.Attribute == b.Attribute;
}

void SplitAt(UINT64 address) {
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    MemoryRange& range = gCore.Ranges[index];
    // An address on an existing boundary needs no split, and both comparisons exclude it.
    if (range.Start < address && address < range.End) {
      // The copy has to be taken before range.End is cut, since the upper part keeps the old end.
      MemoryRange upper = range;
      upper.Start = address;
      range.End = address;
      InsertRange(index + 1, upper);
      return;
    }
  }
}

// Gives [start, end) a new type; the range must be covered (RangeCoveredBy).
EFI_STATUS Retype(UINT64 start, UINT64 end, UINT32 type, bool pool) {
  // Each of the two splits can add one range. Checking for both slots beforehand means a failure
  // leaves the array untouched, but it also means that a free can fail when the array is nearly
  // full.
  if (gCore.RangeCount + 2 > kDxeMaxMemoryRanges) {
    return EFI_OUT_OF_RESOURCES;
  }
  SplitAt(start);
  SplitAt(end);
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    MemoryRange& range = gCore.Ranges[index];
    // After the splits no range straddles start or end, so each one lies wholly inside or wholly
    // outside the span.
    if (range.Start >= start && range.End <= end) {
      range.Type = type;
      range.Pool = pool;
    }
  }
  for (UINTN index = 1; index < gCore.RangeCount;) {
    // The index stays put after a merge, so the grown range is compared with its next neighbour
    // too. Freeing a page between two free ranges thus ends as a single range.
    if (SameKind(gCore.Ranges[index - 1], gCore.Ranges[index])) {
      gCore.Ranges[index - 1].End = gCore.Ranges[index].End;
      RemoveRange(index);
    } else {
      ++index;
    }
  }
  // A memory map fetched earlier is now out of date, and CoreExitBootServices will refuse its key.
  ++gCore.MapKey;
  return EFI_SUCCESS;
}

bool IsFree(const MemoryRange& range) { return range.Type == EfiConventionalMemory; }

// The highest free block of `pages` pages whose last byte is at most
// `maxAddress`; 0 when there is none (page 0 is never chosen).
UINT64 FindTopDown(UINT64 pages, UINT64 maxAddress) {
  const UINT64 size = pages << EFI_PAGE_SHIFT;
  // The limit is exclusive and page aligned. A maxAddress of 0x1FFFF gives 0x20000, while 0x1FFFE
  // gives 0x1F000 because the last page would not fit whole. All ones is handled apart, as adding
  // 1 would wrap to 0.
  const UINT64 limit = maxAddress == ~0ULL ? ~kPageMask : (maxAddress + 1) & ~kPageMask;
  for (UINTN index = gCore.RangeCount; index > 0; --index) {
    const MemoryRange& range = gCore.Ranges[index - 1];
    if (!IsFree(range)) {
      continue;
    }
    const UINT64 top = range.End < limit ? range.End : limit;
    const UINT64 bottom = range.Start < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : range.Start;
    // The first comparison guards the subtraction: a range wholly above the limit has top below
    // bottom, and the unsigned difference would look huge.
    if (top > bottom && top - bottom >= size) {
      return top - size;
    }
  }
  return 0;
}

EFI_STATUS AllocatePagesInternal(EFI_ALLOCATE_TYPE type, UINT32 memoryType, UINT64 pages, bool pool,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  if (pages == 0 || pages > kMaxPages) {
    // The status follows the allocation type, matching what a failed search returns further down:
    // a fixed address is not found, any other request is out of resources.
    return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  const UINT64 size = pages << EFI_PAGE_SHIFT;
  UINT64 address = 0;
  if (type == AllocateAddress) {
    address = *memory;
    // The sum is tested for wrapping before it is used as the end of the span. Address 0 is
    // acceptable on this path, since the caller named it.
    if ((address & kPageMask) != 0 || address + size < address || !RangeCoveredBy(address, address + size, IsFree)) {
      return EFI_NOT_FOUND;
    }
  } else {
    address = FindTopDown(pages, type == AllocateMaxAddress ? *memory : ~0ULL);
    if (address == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // The caller's address is written only after this succeeds, so a failed call leaves it as it
  // was.
  const EFI_STATUS status = Retype(address, address + size, memoryType, pool);
  if (EFI_ERROR(status)) {
    return status;
  }
  *memory = address;
  return EFI_SUCCESS;
}

// Rounds up to the next chunk size. A 50-byte request with its 16-byte header needs 66 bytes, so
// the chunk grows from 32 to 64 to 128 and the class is 2. Callers keep the total at or below
// kPoolLargestChunk, which bounds the index.
UINTN PoolClass(UINT64 totalSize) {
  UINTN chunk = kPoolSmallestChunk;
  UINTN poolClass = 0;
  while (chunk < totalSize) {
    chunk <<= 1;
    ++poolClass;
  }
  return poolClass;
}

UINTN PoolChunkSize(UINTN poolClass) { return kPoolSmallestChunk << poolClass; }

const MemoryRange* RangeContaining(UINT64 address) {
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    const MemoryRange& range = gCore.Ranges[index];
    if (range.Start <= address && address < range.End) {
      return &range;
    }
  }
  return nullptr;
}

// ---- Boot services ----

EFI_STATUS EFIAPI CoreAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidAllocationType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  // Only direct calls are counted here. Pages that back the pool come from AllocatePagesInternal
  // and do not shift the ordinals.
  const bool injected = FaultInjected(&gCore.PageAllocations, gCore.Config.FailPageAllocation);
  DxeMemoryCallRecord* record = RecordCall(DxeMemoryCall::AllocatePages, gCore.PageAllocations);
  // Saved for the log because a successful allocation overwrites *Memory.
  const UINT64 requested = *Memory;
  const EFI_STATUS status =
      injected ? EFI_OUT_OF_RESOURCES : AllocatePagesInternal(Type, MemoryType, Pages, false, Memory);
  if (record != nullptr) {
    record->Type = Type;
    record->MemoryType = MemoryType;
    record->Size = Pages;
    record->Requested = Type == AllocateAnyPages ? 0 : requested;
    record->Address = EFI_ERROR(status) ? 0 : *Memory;
    record->Status = status;
    record->Injected = injected;
  }
  return status;
}

EFI_STATUS EFIAPI CoreFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & kPageMask) != 0 || Pages == 0 || Pages > kMaxPages) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 end = Memory + (Pages << EFI_PAGE_SHIFT);
  if (end < Memory) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  const EFI_STATUS status =
      RangeCoveredBy(Memory, end, [](const MemoryRange& range) { return !IsFree(range) && !range.Pool; })
          ? Retype(Memory, end, EfiConventionalMemory, false)
          : EFI_NOT_FOUND;
  DxeMemoryCallRecord* record = RecordCall(DxeMemoryCall::FreePages, 0);
  if (record != nullptr) {
    record->Size = Pages;
    record->Address = Memory;
    record->Status = status;
  }
  return status;
}

EFI_STATUS EFIAPI CoreGetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                   UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DescriptorSize != nullptr) {
    *DescriptorSize = kDxeMemoryDescriptorSize;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  TplLock lock(TPL_NOTIFY);
  // Adjacent ranges of one type are one descriptor, whether pool or not.
  UINTN count = 0;
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    const MemoryRange& range = gCore.Ranges[index];
    // Must group ranges exactly as the second loop does; otherwise the size computed here would
    // not match what is written.
    const bool continues = index > 0 && gCore.Ranges[index - 1].End == range.Start &&
                           gCore.Ranges[index - 1].Type == range.Type &&
                           gCore.Ranges[index - 1].Attribute == range.Attribute;
    count += continues ? 0 : 1;
  }
  const UINTN needed = count * kDxeMemoryDescriptorSize;
  // Comes before the null check on MemoryMap, so a caller can pass size 0 and no buffer to learn
  // the size needed. MapKey is not written in that case.
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto* cursor = reinterpret_cast<UINT8*>(MemoryMap);
  EFI_MEMORY_DESCRIPTOR* current = nullptr;
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    const MemoryRange& range = gCore.Ranges[index];
    const UINT64 pages = (range.End - range.Start) >> EFI_PAGE_SHIFT;
    // The attribute is compared with the previous range and not with the descriptor, whose copy
    // may carry EFI_MEMORY_RUNTIME in addition. Index - 1 is valid because current is set only
    // after the first range.
    if (current != nullptr && current->PhysicalStart + (current->NumberOfPages << EFI_PAGE_SHIFT) == range.Start &&
        current->Type == range.Type && gCore.Ranges[index - 1].Attribute == range.Attribute) {
      current->NumberOfPages += pages;
      continue;
    }
    FillBytes(cursor, kDxeMemoryDescriptorSize, 0);
    current = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(cursor);
    current->Type = range.Type;
    current->PhysicalStart = range.Start;
    current->NumberOfPages = pages;
    current->Attribute = range.Attribute | (IsRuntimeType(range.Type) ? EFI_MEMORY_RUNTIME : 0);
    cursor += kDxeMemoryDescriptorSize;
  }
  *MemoryMapSize = needed;
  if (MapKey != nullptr) {
    *MapKey = gCore.MapKey;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  return AllocatePoolInternal(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI CoreFreePool(void* Buffer) { return FreePoolInternal(Buffer); }

}  // namespace

bool BuildMemoryMap() {
  for (UINTN index = 0; index < gCore.Config.RegionCount; ++index) {
    const DxeMemoryRegion& region = gCore.Config.Regions[index];
    if (region.GcdType != EfiGcdMemoryTypeSystemMemory) {
      continue;
    }
    // Only whole pages of RAM can be handed out.
    const UINT64 start = (region.Base + kPageMask) & ~kPageMask;
    // The start is rounded up and the end down. A region at 0x1800 of length 0x2000 ends at 0x3800
    // and yields only the page from 0x2000 to 0x3000; a region without a whole page is skipped.
    const UINT64 end = (region.Base + region.Length) & ~kPageMask;
    if (end <= start) {
      continue;
    }
    if (gCore.RangeCount == kDxeMaxMemoryRanges) {
      return false;
    }
    UINTN position = 0;
    // Finds the sorted position, so the regions may be configured in any order. Neighbouring
    // regions stay separate ranges here and are merged by the first Retype if they are of the same
    // kind.
    while (position < gCore.RangeCount && gCore.Ranges[position].Start < start) {
      ++position;
    }
    InsertRange(position, MemoryRange{start, end, EfiConventionalMemory, false, region.Capabilities});
  }
  return true;
}

EFI_STATUS AllocatePoolInternal(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  if (buffer == nullptr || !ValidAllocationType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  // Guarantees that adding the header size below cannot wrap. Such a request is neither counted
  // nor logged.
  if (size > (kMaxPages << EFI_PAGE_SHIFT)) {
    return EFI_OUT_OF_RESOURCES;
  }
  TplLock lock(TPL_NOTIFY);
  const bool injected = FaultInjected(&gCore.PoolAllocations, gCore.Config.FailPoolAllocation);
  DxeMemoryCallRecord* record = RecordCall(DxeMemoryCall::AllocatePool, gCore.PoolAllocations);
  if (record != nullptr) {
    record->MemoryType = type;
    record->Size = size;
    // Filled in ahead of time, so each failing return below leaves a correct entry; success
    // overwrites it at the end.
    record->Status = EFI_OUT_OF_RESOURCES;
    record->Injected = injected;
  }
  if (injected) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT64 total = size + kPoolHeaderSize;
  UINT64 chunk = 0;
  // The free lists are indexed by memory type, so types from EfiMaxMemoryType up get whole pages
  // even for small sizes. With a 16-byte header, 2032 bytes is the largest request that fits a
  // 2048-byte chunk.
  if (total <= kPoolLargestChunk && type < EfiMaxMemoryType) {
    const UINTN poolClass = PoolClass(total);
    UINT64& freeList = gCore.PoolFreeLists[type][poolClass];
    if (freeList == 0) {
      EFI_PHYSICAL_ADDRESS page = 0;
      const EFI_STATUS status = AllocatePagesInternal(AllocateAnyPages, type, 1, true, &page);
      if (EFI_ERROR(status)) {
        return EFI_OUT_OF_RESOURCES;
      }
      const UINTN chunkSize = PoolChunkSize(poolClass);
      // Carves from the top of the page down, so the lowest chunk is pushed last and handed out
      // first. The list link is stored just behind the header, in bytes that belong to the caller
      // once the chunk is allocated.
      for (UINT64 offset = EFI_PAGE_SIZE; offset > 0; offset -= chunkSize) {
        const UINT64 address = page + offset - chunkSize;
        auto* header = PhysicalPointer<PoolHeader>(address);
        header->Signature = kPoolFreeSignature;
        header->MemoryType = type;
        *PhysicalPointer<UINT64>(address + kPoolHeaderSize) = freeList;
        freeList = address;
      }
    }
    chunk = freeList;
    // The link must be read before the chunk goes to the caller, who may overwrite it.
    freeList = *PhysicalPointer<UINT64>(chunk + kPoolHeaderSize);
  } else {
    EFI_PHYSICAL_ADDRESS pages = 0;
    const EFI_STATUS status = AllocatePagesInternal(AllocateAnyPages, type, EfiSizeToPages(total), true, &pages);
    if (EFI_ERROR(status)) {
      return EFI_OUT_OF_RESOURCES;
    }
    chunk = pages;
  }
  auto* header = PhysicalPointer<PoolHeader>(chunk);
  header->Signature = kPoolSignature;
  header->MemoryType = type;
  header->Size = size;
  // Counts the requested bytes, without header or rounding. Types outside the array are not
  // counted.
  if (type < EfiMaxMemoryType) {
    gCore.PoolBytesInUse[type] += size;
  }
  *buffer = PhysicalPointer(chunk + kPoolHeaderSize);
  if (record != nullptr) {
    record->Address = chunk + kPoolHeaderSize;
    record->Status = EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS FreePoolChunk(void* buffer) {
  const auto address = reinterpret_cast<UINT64>(buffer);
  if (buffer == nullptr || (address & (kPoolHeaderSize - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The buffer is at least 16 here, being non-null and aligned to 16, so the subtraction cannot
  // wrap.
  const UINT64 chunk = address - kPoolHeaderSize;
  TplLock lock(TPL_NOTIFY);
  // Only pool pages are read, so a stray pointer is refused without being
  // dereferenced.
  const MemoryRange* range = RangeContaining(chunk);
  if (range == nullptr || !range->Pool) {
    return EFI_INVALID_PARAMETER;
  }
  auto* header = PhysicalPointer<PoolHeader>(chunk);
  // The type in the header must agree with the range, since it selects the free list the chunk
  // goes to.
  if (header->Signature != kPoolSignature || header->MemoryType != range->Type) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 type = header->MemoryType;
  const UINT64 total = header->Size + kPoolHeaderSize;
  if (total <= kPoolLargestChunk && type < EfiMaxMemoryType) {
    const UINTN poolClass = PoolClass(total);
    // Chunks are cut from page-aligned memory at multiples of their size, so a genuine 128-byte
    // chunk starts at a multiple of 128. A header found elsewhere is not one of them.
    if ((chunk & (PoolChunkSize(poolClass) - 1)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    header->Signature = kPoolFreeSignature;
    UINT64& freeList = gCore.PoolFreeLists[type][poolClass];
    *PhysicalPointer<UINT64>(chunk + kPoolHeaderSize) = freeList;
    // The chunk goes back to the list of its class, not to the page allocator, so its page stays
    // allocated to the pool.
    freeList = chunk;
  } else {
    const UINT64 end = chunk + (EfiSizeToPages(total) << EFI_PAGE_SHIFT);
    // A block with pages of its own starts on a page boundary, and the size in its header must not
    // reach beyond pool pages of its type.
    if ((chunk & kPageMask) != 0 ||
        !RangeCoveredBy(chunk, end, [type](const MemoryRange& r) { return r.Pool && r.Type == type; })) {
      return EFI_INVALID_PARAMETER;
    }
    header->Signature = kPoolFreeSignature;
    if (EFI_ERROR(Retype(chunk, end, EfiConventionalMemory, false))) {
      // The block is still allocated when Retype fails, so its mark is restored and a later
      // FreePool can try again.
      header->Signature = kPoolSignature;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (type < EfiMaxMemoryType) {
    gCore.PoolBytesInUse[type] -= header->Size;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FreePoolInternal(void* buffer) {
  // Held across both the free and its log entry; FreePoolChunk takes the same lock again inside
  // it.
  TplLock lock(TPL_NOTIFY);
  const EFI_STATUS status = FreePoolChunk(buffer);
  DxeMemoryCallRecord* record = RecordCall(DxeMemoryCall::FreePool, 0);
  if (record != nullptr) {
    record->Address = reinterpret_cast<UINT64>(buffer);
    record->Status = status;
  }
  return status;
}

void InstallMemoryServices(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePages = CoreAllocatePages;
  bs.FreePages = CoreFreePages;
  bs.GetMemoryMap = CoreGetMemoryMap;
  bs.AllocatePool = CoreAllocatePool;
  bs.FreePool = CoreFreePool;
}

}  // namespace dxe

using namespace dxe;

// Includes the pages behind the pool, even where all their chunks are free. Free memory is not an
// allocation, so EfiConventionalMemory gives 0.
UINT64 DxeCoreAllocatedPages(EFI_MEMORY_TYPE type) {
  UINT64 pages = 0;
  for (UINTN index = 0; index < gCore.RangeCount; ++index) {
    const MemoryRange& range = gCore.Ranges[index];
    if (range.Type == type && type != EfiConventionalMemory) {
      pages += (range.End - range.Start) >> EFI_PAGE_SHIFT;
    }
  }
  return pages;
}

UINT64 DxeCorePoolBytesInUse(EFI_MEMORY_TYPE type) { return type < EfiMaxMemoryType ? gCore.PoolBytesInUse[type] : 0; }

UINTN DxeCorePageAllocationCount() { return gCore.PageAllocations; }
UINTN DxeCorePoolAllocationCount() { return gCore.PoolAllocations; }

// The count may exceed the number of stored entries, because calls are still counted once the log
// is full. A reader must stop at kDxeMaxMemoryCallRecords.
const DxeMemoryCallRecord* DxeCoreMemoryCalls(UINTN* count) {
  *count = gCore.MemoryCallCount;
  return gCore.MemoryCalls;
}
