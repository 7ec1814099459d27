// What the driver knows about the MTRRs: the register layout, the
// physical-address masks, the shadows SetMemoryAttributes works on, the saved
// image the boot processor hands to the other processors, the S3 table
// format, and the write bracket around every MTRR change.
#pragma once

#include "msr/mtrr.h"
#include "uefi/base.h"

// ---- Fixed-range registers ----

// One fixed-range MTRR: eight one-byte types for eight consecutive
// sub-ranges starting at BaseAddress.
struct FIXED_MTRR_RANGE {
  UINT32 MsrIndex;
  UINT32 BaseAddress;
  UINT32 SubRangeSize;
};
static_assert(sizeof(FIXED_MTRR_RANGE) == 12);

// The 11 fixed MTRRs in address order; together they cover [0, 1 MiB)
// without gaps, and each entry ends where the next begins.
extern const FIXED_MTRR_RANGE FixedMtrrTable[kMtrrFixedRegisterCount];

// ---- Saved image ----

struct MTRR_SETTING {
  UINT64 MsrIndex;
  UINT64 Value;
};
static_assert(sizeof(MTRR_SETTING) == 16);

constexpr UINT32 kMtrrSettingsCount = 32;
constexpr UINT32 kMtrrSettingsDefTypeEntry = 11;   // after the 11 fixed MTRRs
constexpr UINT32 kMtrrSettingsVariableEntry = 12;  // MSRs 0x200 to 0x213
// No more pairs than this are saved, restored or tracked in the shadow.
constexpr UINT32 kMaxVariableMtrrPairs = 10;

// The boot processor's MTRR image at the last MtrrSyncSave: the fixed MTRRs
// in FixedMtrrTable order, IA32_MTRR_DEF_TYPE, then 0x200 to 0x213. The MSR
// indexes never change; only the values are saved.
extern MTRR_SETTING MtrrSettingsTable[kMtrrSettingsCount];

// ---- S3 table ----

// The MTRR image the S3 resume path writes back: 32 entries of
// {MSR index, value}, 512 bytes, inside the MP data. Only the low 16 bits of
// an index are written; the rest keeps the zero of the freshly zeroed area.
// Order: the 11 fixed MTRRs, then 2 x min(VCNT, 10) variable MSRs from 0x200
// upward, then IA32_MTRR_DEF_TYPE. The entry after the last keeps index 0,
// which ends the table for the resume code when fewer than 10 pairs exist.
struct MTRR_S3_TABLE_ENTRY {
  UINT16 MsrIndex;
  UINT8 MsrIndexUpper[6];  // never written
  UINT64 Value;
};
static_assert(sizeof(MTRR_S3_TABLE_ENTRY) == 16);
constexpr UINT32 kMtrrS3TableEntries = 32;
struct MTRR_S3_TABLE {
  MTRR_S3_TABLE_ENTRY Entries[kMtrrS3TableEntries];
};
static_assert(sizeof(MTRR_S3_TABLE) == 512);

// Copies the last saved image into Table in the order above. Reads no MSR
// except IA32_MTRRCAP (for the pair count).
void FillMtrrS3Table(MTRR_S3_TABLE* Table);

// ---- Address masks ----

// (1 << width) - 1, and the same with bits 11:0 clear. Set once by
// InitializePhysicalAddressMask; 0 before that, which makes every range check
// fail, so nothing is programmed with an unknown width.
extern UINT64 PhysicalAddressMask;
extern UINT64 PhysicalPageMask;

// MAXPHYADDR: CPUID 0x80000008 EAX[7:0] when that leaf exists, otherwise 36.
UINT32 GetPhysicalAddressWidth();
// IA32_MTRRCAP[7:0] of the calling processor.
UINT32 GetVariableMtrrCount();

// Physical-address width and both masks; when the width is above 36 bits,
// widens every valid variable mask so that a mask the earlier boot phase
// wrote for 36 bits covers the whole address space. Boot processor only: the
// other processors receive the widened values with the saved image.
void InitializePhysicalAddressMask();

// ---- Shadows ----

struct VARIABLE_MTRR_SHADOW {
  UINT64 Base;
  UINT64 Length;
  UINT64 Type;
  UINT32 PhysBaseMsr;  // PHYSBASE index; PHYSMASK is the next MSR
  UINT8 Valid;
};

// The valid pairs found by the last refresh, packed from entry 0 in MSR
// order; the other entries are zero.
extern VARIABLE_MTRR_SHADOW VariableMtrrShadow[kMaxVariableMtrrPairs];
extern UINT32 VariableMtrrCount;
// IA32_MTRR_DEF_TYPE[7:0] at the last refresh.
extern UINT8 DefaultMemoryType;

struct FIXED_MTRR_SHADOW {
  UINT64 PendingValue;
  UINT8 Dirty;
};
// One per FixedMtrrTable entry: the value a fixed MTRR is to receive.
extern FIXED_MTRR_SHADOW FixedMtrrShadow[kMtrrFixedRegisterCount];

// ---- Write bracket ----

// Every MTRR change is made with caching off and the MTRRs disabled, so that
// no processor access sees a half-written layout, and with interrupts off, so
// that no notification runs driver code against the half-updated state.
//
// BeginMtrrWrite: saves RFLAGS.IF and clears it, DisableCaching, clears E and
// FE in IA32_MTRR_DEF_TYPE. Returns the saved IF for EndMtrrWrite.
BOOLEAN BeginMtrrWrite();
// Sets E and FE (whatever they were before), EnableCaching, and sets IF again
// when it was set at BeginMtrrWrite.
void EndMtrrWrite(BOOLEAN InterruptsWereEnabled);

// Writes one pair; only inside the write bracket. PHYSBASE = (base AND mask)
// OR type, PHYSMASK = ((0 - length) AND mask) OR valid. Length is a power of
// two and Base a multiple of it.
void ProgramVariableMtrrPair(UINT32 PhysBaseMsr, UINT64 Base, UINT64 Length, UINT64 Type, UINT64 AddressMask);
// Invalidates one pair; only inside the write bracket. The valid bit goes
// first: clearing PHYSBASE under a still-valid mask would describe a block at
// address 0 for a moment.
void ClearVariableMtrrPair(UINT32 PhysBaseMsr);

// Puts every global of this subsystem back to its load-time value, for hosts
// that start the image several times in one process.
void ResetMtrrState();
