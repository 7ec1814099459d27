// Memory cache attributes programmed into the MTRRs.
#include "mtrr/set_memory_attributes.h"

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "framework_mp_services.h"
#include "hw/hw.h"
#include "mp/mp_services.h"
#include "mtrr/mtrr_state.h"
#include "mtrr/mtrr_sync.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

UINT8 VariableMtrrsChanged = 0;
UINT8 FixedMtrrsChanged = 0;

namespace {

// Attribute values accepted by SetMemoryAttributes and their MTRR types.
struct ATTRIBUTE_TYPE {
  UINT64 Attribute;
  UINT8 Type;
};
constexpr ATTRIBUTE_TYPE kAttributeTypes[] = {
    {EFI_MEMORY_UC, kMtrrTypeUncacheable},    {EFI_MEMORY_WC, kMtrrTypeWriteCombining},
    {EFI_MEMORY_WT, kMtrrTypeWriteThrough},   {EFI_MEMORY_WB, kMtrrTypeWriteBack},
    {EFI_MEMORY_WP, kMtrrTypeWriteProtected},
};

// Number of naturally aligned blocks that tile [Base, Base + Length).
UINT32 CountAlignedBlocks(UINT64 Base, UINT64 Length) {
  UINT32 count = 0;
  while (Length != 0) {
    const UINT64 block = LargestAlignedBlock(Base, Length);
    Base += block;
    Length -= block;
    ++count;
  }
  return count;
}

// Overlaps of another type that the processor resolves: UC wins over every
// type and WT over WB, so the pair may stay and the winner shows through.
bool OverlapIsAllowed(UINT8 Requested, UINT64 Existing) {
  if (Requested == kMtrrTypeUncacheable) {
    return true;
  }
  const bool requestIsWtOrWb = Requested == kMtrrTypeWriteThrough || Requested == kMtrrTypeWriteBack;
  if (!requestIsWtOrWb) {
    return false;
  }
  return Existing == kMtrrTypeUncacheable || Existing == kMtrrTypeWriteThrough || Existing == kMtrrTypeWriteBack;
}

// The lowest free pair at or above the PHYSBASE index From; 0 when none.
UINT32 FindFreeVariableMtrr(UINT32 From, UINT32 PairCount) {
  for (UINT32 physBase = From; physBase < IA32_MTRR_PHYSBASE0 + 2 * PairCount; physBase += 2) {
    if ((ReadMsr64(physBase + 1) & IA32_MTRR_PHYSMASK_VALID) == 0) {
      return physBase;
    }
  }
  return 0;
}

// Programs the tiling of [Base, Base + Length) with Type into free pairs,
// starting the search at *NextPair. False when the pairs run out.
bool ProgramAlignedBlocks(UINT64 Base, UINT64 Length, UINT8 Type, UINT32 PairCount, UINT32* NextPair) {
  while (Length != 0) {
    const UINT32 physBase = FindFreeVariableMtrr(*NextPair, PairCount);
    if (physBase == 0) {
      return false;
    }
    const UINT64 block = LargestAlignedBlock(Base, Length);
    ProgramVariableMtrr(physBase, Base, block, Type);
    *NextPair = physBase + 2;
    Base += block;
    Length -= block;
  }
  return true;
}

// The final step: the application processors take over the boot
// processor's image when anything was programmed. Once the driver's own MP
// services run, they also make APs that are busy now take the image before
// their next procedure; before that, any MP services protocol found is used.
EFI_STATUS PropagateMtrrs(EFI_STATUS Status) {
  if (VariableMtrrsChanged == 0 && FixedMtrrsChanged == 0) {
    return Status;
  }
  if (MpServicesHandle() != nullptr) {
    PublishMtrrImage();
    PropagateMtrrImageToAps();
    return Status;
  }
  void* interface = nullptr;
  const EFI_STATUS located =
      FirmwareBootServices->LocateProtocol(&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(located) || interface == nullptr) {
    return Status;
  }
  auto* mp = static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(interface);
  MtrrSyncSave();
  (void)mp->StartupAllAPs(mp, MtrrSyncRestore, FALSE, nullptr, 0, nullptr, nullptr);
  return Status;
}

}  // namespace

UINT64 PowerOfTwoFloor64(UINT64 Value) {
  const auto upper = static_cast<UINT32>(RightShift64(Value, 32));
  if (upper != 0) {
    return LeftShift64(PowerOfTwoFloor32(upper), 32);
  }
  return PowerOfTwoFloor32(static_cast<UINT32>(Value));
}

UINT64 LargestAlignedBlock(UINT64 Base, UINT64 Length) {
  UINT64 block = PowerOfTwoFloor64(Length);
  if (Base != 0) {
    const UINT64 alignment = Base & (0 - Base);  // lowest set bit
    if (alignment < block) {
      block = alignment;
    }
  }
  return block;
}

EFI_STATUS UpdateFixedMtrrShadow(UINT8 Type, UINT64* Base, UINT64* Length) {
  UINT32 k = 0;
  while (k < kMtrrFixedRegisterCount &&
         !(*Base >= FixedMtrrTable[k].BaseAddress &&
           *Base < FixedMtrrTable[k].BaseAddress + 8ULL * FixedMtrrTable[k].SubRangeSize)) {
    ++k;
  }
  if (k == kMtrrFixedRegisterCount) {
    return EFI_UNSUPPORTED;
  }
  const FIXED_MTRR_RANGE& range = FixedMtrrTable[k];
  const UINT64 offset = *Base - range.BaseAddress;
  if (offset % range.SubRangeSize != 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 j = static_cast<UINT32>(offset / range.SubRangeSize);
  UINT64 assigned = 0;
  while (j < 8 && *Length >= range.SubRangeSize) {
    assigned |= 0xFFULL << (8 * j);
    *Base += range.SubRangeSize;
    *Length -= range.SubRangeSize;
    FixedMtrrsChanged = 1;
    ++j;
  }
  if (j < 8 && *Length != 0) {
    return EFI_UNSUPPORTED;
  }
  const UINT64 pattern = 0x0101010101010101ULL * Type;
  FixedMtrrShadow[k].PendingValue = (ReadMsr64(range.MsrIndex) & ~assigned) | (pattern & assigned);
  FixedMtrrShadow[k].Dirty = 1;
  return EFI_SUCCESS;
}

void FlushFixedMtrrShadow() {
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    if (FixedMtrrShadow[k].Dirty != 0) {
      WriteMsr64(FixedMtrrTable[k].MsrIndex, FixedMtrrShadow[k].PendingValue);
      FixedMtrrShadow[k].Dirty = 0;
    }
  }
  EndMtrrWrite(interruptsWereEnabled);
}

void RefreshVariableMtrrShadow() {
  const UINT32 pairCount = GetVariableMtrrCount();
  DefaultMemoryType = static_cast<UINT8>(ReadMsr64(IA32_MTRR_DEF_TYPE) & IA32_MTRR_DEF_TYPE_TYPE_MASK);
  ZeroMemory(VariableMtrrShadow, sizeof(VariableMtrrShadow));
  VariableMtrrCount = 0;
  for (UINT32 n = 0; n < pairCount && VariableMtrrCount < kMaxVariableMtrrPairs; ++n) {
    const UINT32 physBase = IA32_MTRR_PHYSBASE0 + 2 * n;
    const UINT64 mask = ReadMsr64(physBase + 1);
    if ((mask & IA32_MTRR_PHYSMASK_VALID) == 0) {
      continue;
    }
    const UINT64 base = ReadMsr64(physBase);
    VARIABLE_MTRR_SHADOW& entry = VariableMtrrShadow[VariableMtrrCount++];
    entry.Base = base & PhysicalPageMask;
    entry.Length = (~(mask & PhysicalPageMask) & PhysicalAddressMask) + 1;
    entry.Type = base & IA32_MTRR_PHYSBASE_TYPE_MASK;
    entry.PhysBaseMsr = physBase;
    entry.Valid = 1;
  }
}

BOOLEAN OverlapsVariableMtrr(UINT64 First, UINT64 Last) {
  for (const VARIABLE_MTRR_SHADOW& entry : VariableMtrrShadow) {
    if (entry.Valid != 0 && entry.Base <= Last && entry.Base + entry.Length - 1 >= First) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS CombineWithVariableMtrrs(UINT8 Type, UINT64* Base, UINT64* Length, UINT8 Replaced[]) {
  // The request as asked, and the range it grows to by merging with pairs of
  // its own type.
  const UINT64 requestFirst = *Base;
  const UINT64 requestLast = *Base + *Length - 1;
  UINT64 first = requestFirst;
  UINT64 last = requestLast;
  UINT32 i = 0;
  while (i < kMaxVariableMtrrPairs) {
    const VARIABLE_MTRR_SHADOW& entry = VariableMtrrShadow[i];
    const UINT64 entryFirst = entry.Base;
    const UINT64 entryLast = entry.Base + entry.Length - 1;
    if (Replaced[i] != 0 || entry.Valid == 0 || entryFirst > last || entryLast < first) {
      ++i;
      continue;
    }
    const bool insideRequest = entryFirst >= requestFirst && entryLast <= requestLast;
    const bool insideUnion = entryFirst >= first && entryLast <= last;
    if (insideRequest || (insideUnion && entry.Type == Type)) {
      Replaced[i] = 1;
      ++i;
      continue;
    }
    // A pair of another type that reaches only the part added by a merge
    // overlaps the merged pair already; replacing it would change memory
    // outside the request (a UC hole inside a WB pair would become WB).
    if (entry.Type != Type && (entryFirst > requestLast || entryLast < requestFirst)) {
      ++i;
      continue;
    }
    if (entry.Type == Type) {
      if (entryFirst <= first && entryLast >= last) {
        *Length = 0;
        return EFI_SUCCESS;
      }
      // The union is one range of this type; it may now reach pairs the
      // scan has already passed.
      Replaced[i] = 1;
      first = entryFirst < first ? entryFirst : first;
      last = entryLast > last ? entryLast : last;
      i = 0;
      continue;
    }
    if (!OverlapIsAllowed(Type, entry.Type)) {
      return EFI_ACCESS_DENIED;
    }
    ++i;
  }
  *Base = first;
  *Length = last - first + 1;
  return EFI_SUCCESS;
}

void CountVariableMtrrs(UINT64 Base, UINT64 Length, UINT64 AddressLimit, UINT32* Count, VARIABLE_MTRR_METHOD* Method) {
  const UINT32 additive = CountAlignedBlocks(Base, Length);
  *Count = additive;
  *Method = VariableMtrrMethodAdditive;
  // The covering block must itself be naturally aligned at the base and lie
  // inside the address space; otherwise the method does not apply.
  const UINT64 cover = PowerOfTwoFloor64(2 * Length);
  if ((Base & (cover - 1)) != 0 || cover > AddressLimit - Base) {
    return;
  }
  const UINT32 subtractive = 1 + CountAlignedBlocks(Base + Length, cover - Length);
  if (subtractive < additive) {
    *Count = subtractive;
    *Method = VariableMtrrMethodSubtractive;
  }
}

void ProgramVariableMtrr(UINT32 PhysBaseMsr, UINT64 Base, UINT64 Length, UINT64 Type) {
  WriteMsr64(PhysBaseMsr, (Base & PhysicalPageMask) | Type);
  WriteMsr64(PhysBaseMsr + 1, (~(Length - 1) & PhysicalPageMask) | IA32_MTRR_PHYSMASK_VALID);
  VariableMtrrsChanged = 1;
}

void FreeVariableMtrr(UINT32 PhysBaseMsr, VARIABLE_MTRR_SHADOW* Entry) {
  Entry->Valid = 0;
  ClearVariableMtrrPair(PhysBaseMsr);
  --VariableMtrrCount;
}

EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes) {
  VariableMtrrsChanged = 0;
  FixedMtrrsChanged = 0;
  const UINT32 pairCount = GetVariableMtrrCount();
  const UINT32 budget = pairCount < kMaxVariableMtrrPairs ? pairCount : kMaxVariableMtrrPairs;

  // Until the GCD has been brought in line with the MTRRs, the MTRRs found at
  // start-up are the source and must not change.
  if (CpuInitInProgress != 0) {
    return EFI_SUCCESS;
  }

  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((BaseAddress & ~PhysicalPageMask) != 0 || (Length & ~PhysicalPageMask) != 0) {
    return EFI_UNSUPPORTED;
  }
  // Both values fit the width, so the sum cannot wrap; a range that runs past
  // the top of the address space would be cut to a wrapped one.
  const UINT64 addressLimit = PhysicalAddressMask + 1;
  if (Length > addressLimit - BaseAddress) {
    return EFI_UNSUPPORTED;
  }
  UINT8 type = 0;
  bool known = false;
  for (const ATTRIBUTE_TYPE& entry : kAttributeTypes) {
    if (entry.Attribute == Attributes) {
      type = entry.Type;
      known = true;
    }
  }
  if (!known) {
    return EFI_UNSUPPORTED;
  }
  // Memory type 1 in a fixed or variable MTRR of a processor without WC
  // faults the write itself, inside the bracket that has the MTRRs turned
  // off: refuse it before anything is written.
  if (type == kMtrrTypeWriteCombining && (ReadMsr64(IA32_MTRRCAP) & IA32_MTRRCAP_WC) == 0) {
    return EFI_UNSUPPORTED;
  }

  // Fixed part: every fixed MTRR the range touches, with both ends on
  // sub-range boundaries, or nothing at all.
  UINT64 base = BaseAddress;
  UINT64 length = Length;
  while (base < kMtrrFixedRangesEnd && length != 0) {
    const EFI_STATUS status = UpdateFixedMtrrShadow(type, &base, &length);
    if (EFI_ERROR(status)) {
      for (FIXED_MTRR_SHADOW& entry : FixedMtrrShadow) {
        entry.Dirty = 0;
      }
      return status;
    }
  }
  if (FixedMtrrsChanged != 0) {
    FlushFixedMtrrShadow();
  }
  if (length == 0) {
    return PropagateMtrrs(EFI_SUCCESS);
  }
  // The fixed ranges take precedence below 1 MiB: a range starting at 1 MiB
  // may start at 0, which often saves pairs.
  if (base == kMtrrFixedRangesEnd) {
    base = 0;
    length += kMtrrFixedRangesEnd;
  }

  RefreshVariableMtrrShadow();
  UINT8 replaced[kMaxVariableMtrrPairs] = {};
  if (OverlapsVariableMtrr(base, base + length - 1)) {
    const EFI_STATUS status = CombineWithVariableMtrrs(type, &base, &length, replaced);
    if (EFI_ERROR(status)) {
      return PropagateMtrrs(status);
    }
    if (length == 0) {
      return PropagateMtrrs(EFI_SUCCESS);
    }
  } else if (type == kMtrrTypeUncacheable && DefaultMemoryType == kMtrrTypeUncacheable) {
    // Nothing describes the range, so it already has the default type.
    return PropagateMtrrs(EFI_SUCCESS);
  }

  // The budget is checked with the replaced pairs already counted as free, and
  // before anything is freed: a request that does not fit changes no pair.
  UINT32 replacedCount = 0;
  for (UINT8 mark : replaced) {
    replacedCount += mark;
  }
  UINT32 needed = 0;
  VARIABLE_MTRR_METHOD method = VariableMtrrMethodAdditive;
  CountVariableMtrrs(base, length, addressLimit, &needed, &method);
  if (VariableMtrrCount - replacedCount + needed > budget) {
    return PropagateMtrrs(EFI_OUT_OF_RESOURCES);
  }

  // One bracket for the whole change: with caching on between pairs, the
  // old and new pairs would briefly give parts of the range (or of the
  // excess) a type nobody asked for.
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();
  for (UINT32 i = 0; i < kMaxVariableMtrrPairs; ++i) {
    if (replaced[i] != 0) {
      FreeVariableMtrr(VariableMtrrShadow[i].PhysBaseMsr, &VariableMtrrShadow[i]);
    }
  }
  UINT32 nextPair = IA32_MTRR_PHYSBASE0;
  bool placed;
  if (method == VariableMtrrMethodSubtractive) {
    const UINT64 cover = PowerOfTwoFloor64(2 * length);
    const UINT32 physBase = FindFreeVariableMtrr(nextPair, pairCount);
    placed = physBase != 0;
    if (placed) {
      ProgramVariableMtrr(physBase, base, cover, type);
      nextPair = physBase + 2;
      placed = ProgramAlignedBlocks(base + length, cover - length, kMtrrTypeUncacheable, pairCount, &nextPair);
    }
  } else {
    placed = ProgramAlignedBlocks(base, length, type, pairCount, &nextPair);
  }
  EndMtrrWrite(interruptsWereEnabled);
  return PropagateMtrrs(placed ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
}
