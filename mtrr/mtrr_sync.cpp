// MTRR_SYNC_PROTOCOL: set a range's type, clear, save and restore the MTRRs
// of the calling processor, and copy the saved image into the S3 data.
#include "mtrr/mtrr_sync.h"

#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp_header.h"
#include "mtrr/mtrr_state.h"

namespace {

constexpr UINT64 kPageOffsetMask = 0xFFF;
constexpr UINT32 kMaxPieces = 8;
constexpr UINT32 kS3RestoreInfoMtrrTableOffset = 4;  // u32 MtrrTableAddress

UINT64 AddressWidthMask() { return LeftShift64(1, GetPhysicalAddressWidth()) - 1; }

UINT32 SavedPairCount() {
  const UINT32 pairCount = GetVariableMtrrCount();
  return pairCount < kMaxVariableMtrrPairs ? pairCount : kMaxVariableMtrrPairs;
}

UINT64 SavedDefType() { return MtrrSettingsTable[kMtrrSettingsDefTypeEntry].Value; }

void WriteSavedFixedMtrrs() {
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    WriteMsr64(static_cast<UINT32>(MtrrSettingsTable[k].MsrIndex), MtrrSettingsTable[k].Value);
  }
}

// Replaces the bytes of fixed MTRR k that cover [From, To) by Pattern's.
// Both ends must fall on sub-range boundaries.
EFI_STATUS ProgramFixedMtrrPartially(UINT32 K, UINT64 From, UINT64 To, UINT64 Pattern) {
  const FIXED_MTRR_RANGE& range = FixedMtrrTable[K];
  const UINT64 offset = From - range.BaseAddress;
  if (offset % range.SubRangeSize != 0) {
    return EFI_DEVICE_ERROR;
  }
  const UINT32 first = static_cast<UINT32>(offset / range.SubRangeSize);
  UINT32 last = 8;
  const UINT64 rangeEnd = range.BaseAddress + 8ULL * range.SubRangeSize;
  if (To < rangeEnd) {
    const UINT64 endOffset = To - range.BaseAddress;
    if (endOffset % range.SubRangeSize != 0) {
      return EFI_DEVICE_ERROR;
    }
    last = static_cast<UINT32>(endOffset / range.SubRangeSize);
  }
  UINT64 selected = 0;
  for (UINT32 j = first; j < last; ++j) {
    selected |= 0xFFULL << (8 * j);
  }
  const UINT64 value = ReadMsr64(range.MsrIndex);
  WriteMsr64(range.MsrIndex, (value & ~selected) | (Pattern & selected));
  return EFI_SUCCESS;
}

UINT64 FixedRangeEnd(UINT32 K) {
  return K + 1 < kMtrrFixedRegisterCount ? FixedMtrrTable[K + 1].BaseAddress : kMtrrFixedRangesEnd;
}

// [Start, End) below 1 MiB gets Type in every fixed sub-range it covers.
EFI_STATUS ProgramFixedRange(UINT64 Start, UINT64 End, UINT32 Type) {
  const UINT64 pattern = 0x0101010101010101ULL * Type;
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();

  UINT32 k = 0;
  while (k < kMtrrFixedRegisterCount && FixedMtrrTable[k].BaseAddress < Start) {
    ++k;
  }
  const UINT64 baseOfK = k < kMtrrFixedRegisterCount ? FixedMtrrTable[k].BaseAddress : kMtrrFixedRangesEnd;
  if (k > 0 && Start < baseOfK) {
    const EFI_STATUS status = ProgramFixedMtrrPartially(k - 1, Start, End, pattern);
    if (EFI_ERROR(status)) {
      EndMtrrWrite(interruptsWereEnabled);
      return status;
    }
  }
  while (k < kMtrrFixedRegisterCount && End >= FixedRangeEnd(k)) {
    WriteMsr64(FixedMtrrTable[k].MsrIndex, pattern);
    ++k;
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (k < kMtrrFixedRegisterCount && End > FixedMtrrTable[k].BaseAddress) {
    status = ProgramFixedMtrrPartially(k, FixedMtrrTable[k].BaseAddress, End, pattern);
  }
  EndMtrrWrite(interruptsWereEnabled);
  return status;
}

}  // namespace

EFI_STATUS EFIAPI MtrrSyncSetMemoryType(UINT64 Base, UINT64 Length, UINT32 Type) {
  const UINT32 pairCount = GetVariableMtrrCount();
  const UINT64 addressMask = AddressWidthMask();
  const UINT64 pageMask = addressMask & ~kPageOffsetMask;
  // Types 2 and 3 are reserved, and WC exists only where IA32_MTRRCAP says
  // so: either would make the MTRR write itself fault.
  if ((Base & ~pageMask) != 0 || (Length & ~pageMask) != 0 || Type > kMtrrTypeWriteBack || Type == 2 || Type == 3) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == kMtrrTypeWriteCombining && (ReadMsr64(IA32_MTRRCAP) & IA32_MTRRCAP_WC) == 0) {
    return EFI_UNSUPPORTED;
  }
  // Both values fit the width, so the sum cannot wrap; a range running past
  // the top of the address space would be cut into a different block.
  if (Length > addressMask + 1 - Base) {
    return EFI_INVALID_PARAMETER;
  }
  if (Base + Length <= kMtrrFixedRangesEnd) {
    return ProgramFixedRange(Base, Base + Length, Type);
  }
  // The fixed ranges take precedence below 1 MiB, so a range starting right
  // at 1 MiB may as well start at 0 and save pairs.
  if (Base == kMtrrFixedRangesEnd) {
    Base = 0;
    Length += kMtrrFixedRangesEnd;
  }

  // One power-of-two piece per set bit of the length.
  UINT64 remaining[kMaxPieces];
  UINT32 remainingCount = 0;
  for (INTN bit = 63; bit >= 12; --bit) {
    const UINT64 piece = LeftShift64(1, static_cast<UINTN>(bit));
    if ((Length & piece) == 0) {
      continue;
    }
    if (remainingCount == kMaxPieces) {
      return EFI_LOAD_ERROR;
    }
    remaining[remainingCount++] = piece;
  }

  // A pair describes a naturally aligned block: at each address take the
  // largest remaining piece the address is a multiple of.
  UINT64 ordered[kMaxPieces];
  UINT32 orderedCount = 0;
  UINT64 address = Base;
  while (orderedCount < remainingCount) {
    UINT32 best = kMaxPieces;
    for (UINT32 i = 0; i < remainingCount; ++i) {
      if (remaining[i] != 0 && (address & (remaining[i] - 1)) == 0 &&
          (best == kMaxPieces || remaining[i] > remaining[best])) {
        best = i;
      }
    }
    if (best == kMaxPieces) {
      return EFI_LOAD_ERROR;
    }
    ordered[orderedCount++] = remaining[best];
    address += remaining[best];
    remaining[best] = 0;
  }

  const UINT64 defaultType = ReadMsr64(IA32_MTRR_DEF_TYPE) & IA32_MTRR_DEF_TYPE_TYPE_MASK;
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();
  EFI_STATUS status = EFI_SUCCESS;
  address = Base;
  for (UINT32 i = 0; i < orderedCount && !EFI_ERROR(status); ++i) {
    const UINT64 piece = ordered[i];
    const UINT64 wantedMask = (0 - piece) & pageMask;
    UINT32 exact = 0;
    UINT32 firstFree = 0;
    for (UINT32 n = 0; n < pairCount; ++n) {
      const UINT32 physBase = IA32_MTRR_PHYSBASE0 + 2 * n;
      const UINT64 mask = ReadMsr64(physBase + 1);
      if ((mask & IA32_MTRR_PHYSMASK_VALID) == 0) {
        if (firstFree == 0) {
          firstFree = physBase;
        }
        continue;
      }
      if (exact == 0 && (mask & pageMask) == wantedMask && (ReadMsr64(physBase) & pageMask) == (address & pageMask)) {
        exact = physBase;
      }
    }
    if (exact != 0) {
      const UINT64 currentType = ReadMsr64(exact) & IA32_MTRR_PHYSBASE_TYPE_MASK;
      if (currentType != Type) {
        if (Type == defaultType) {
          ClearVariableMtrrPair(exact);
        } else {
          ProgramVariableMtrrPair(exact, address, piece, Type, pageMask);
        }
      }
    } else if (firstFree != 0) {
      ProgramVariableMtrrPair(firstFree, address, piece, Type, pageMask);
    } else {
      status = EFI_LOAD_ERROR;
    }
    address += piece;
  }
  EndMtrrWrite(interruptsWereEnabled);
  return status;
}

EFI_STATUS EFIAPI MtrrSyncResetAll() {
  const UINT32 pairCount = GetVariableMtrrCount();
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    WriteMsr64(FixedMtrrTable[k].MsrIndex, 0);
  }
  for (UINT32 msr = IA32_MTRR_PHYSBASE0; msr < IA32_MTRR_PHYSBASE0 + 2 * pairCount; ++msr) {
    WriteMsr64(msr, 0);
  }
  EndMtrrWrite(interruptsWereEnabled);
  return EFI_SUCCESS;
}

void EFIAPI MtrrSyncSave() {
  const UINT32 pairCount = SavedPairCount();
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    MtrrSettingsTable[k].Value = ReadMsr64(static_cast<UINT32>(MtrrSettingsTable[k].MsrIndex));
  }
  MtrrSettingsTable[kMtrrSettingsDefTypeEntry].Value = ReadMsr64(IA32_MTRR_DEF_TYPE);
  for (UINT32 m = 0; m < 2 * pairCount; ++m) {
    MTRR_SETTING& setting = MtrrSettingsTable[kMtrrSettingsVariableEntry + m];
    setting.Value = ReadMsr64(static_cast<UINT32>(setting.MsrIndex));
  }
}

void EFIAPI MtrrSyncRestore(void* ProcedureArgument) {
  const UINT32 pairCount = SavedPairCount();
  // Application processors run with interrupts off; a caller on the boot
  // processor gets the same guarantee for the length of the reload.
  const BOOLEAN interruptsWereEnabled = GetInterruptFlag();
  ClearInterruptFlag();
  const UINT64 savedCr4 = BeginMtrrUpdate();
  // The image comes from the boot processor; values are cut to this
  // processor's own width, whose reserved bits fault when set.
  const UINT64 addressMask = AddressWidthMask();

  WriteMsr64(IA32_MTRR_DEF_TYPE, SavedDefType() & ~IA32_MTRR_DEF_TYPE_E);
  WriteSavedFixedMtrrs();
  WriteMsr64(IA32_MTRR_DEF_TYPE, SavedDefType());
  for (UINT32 n = 0; n < pairCount; ++n) {
    const MTRR_SETTING& physBase = MtrrSettingsTable[kMtrrSettingsVariableEntry + 2 * n];
    WriteMsr64(static_cast<UINT32>(physBase.MsrIndex), physBase.Value & addressMask);
  }
  for (UINT32 n = 0; n < pairCount; ++n) {
    const MTRR_SETTING& physMask = MtrrSettingsTable[kMtrrSettingsVariableEntry + 2 * n + 1];
    WriteMsr64(static_cast<UINT32>(physMask.MsrIndex), physMask.Value & addressMask);
  }

  EndMtrrUpdate(savedCr4);
  if (interruptsWereEnabled) {
    SetInterruptFlag();
  }
}

void EFIAPI MtrrSyncCopyToS3Table() {
  // The table lies in the MP data; the S3 restore descriptor the MP header
  // points to holds its address.
  if (MpHeaderBlock == nullptr || MpHeaderBlock->S3RestoreInfo == 0) {
    return;
  }
  const auto* restoreInfo = reinterpret_cast<const UINT8*>(MpHeaderBlock->S3RestoreInfo);
  UINT32 tableAddress = 0;
  CopyMemory(&tableAddress, restoreInfo + kS3RestoreInfoMtrrTableOffset, sizeof(tableAddress));
  if (tableAddress == 0) {
    return;
  }
  FillMtrrS3Table(reinterpret_cast<MTRR_S3_TABLE*>(static_cast<UINTN>(tableAddress)));
}

void EFIAPI MtrrSyncProgramFixed() {
  WriteMsr64(IA32_MTRR_DEF_TYPE, SavedDefType() & ~IA32_MTRR_DEF_TYPE_E);
  WriteSavedFixedMtrrs();
  WriteMsr64(IA32_MTRR_DEF_TYPE, SavedDefType());
}

const MTRR_SYNC_PROTOCOL MtrrSyncProtocol = {
    .MtrrSyncSetMemoryType = MtrrSyncSetMemoryType,
    .MtrrSyncResetAll = MtrrSyncResetAll,
    .MtrrSyncSave = MtrrSyncSave,
    .MtrrSyncRestore = MtrrSyncRestore,
    .MtrrSyncCopyToS3Table = MtrrSyncCopyToS3Table,
    .MtrrSyncProgramFixed = MtrrSyncProgramFixed,
};
