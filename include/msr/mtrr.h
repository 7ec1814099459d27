// Memory type range registers and the page attribute table.
#pragma once

#include "register_field.h"

constexpr UINT32 IA32_MTRRCAP = 0xFE;                    // capabilities (read only)
constexpr UINT64 IA32_MTRRCAP_VCNT_MASK = Bits64(7, 0);  // number of variable pairs
constexpr UINT64 IA32_MTRRCAP_FIX = Bit64(8);            // fixed ranges supported
constexpr UINT64 IA32_MTRRCAP_WC = Bit64(10);            // write-combining supported
constexpr UINT64 IA32_MTRRCAP_SMRR = Bit64(11);

constexpr UINT32 IA32_MTRR_DEF_TYPE = 0x2FF;                   // default type and enables
constexpr UINT64 IA32_MTRR_DEF_TYPE_TYPE_MASK = Bits64(7, 0);  // default memory type
constexpr UINT64 IA32_MTRR_DEF_TYPE_FE = Bit64(10);            // fixed ranges enabled
constexpr UINT64 IA32_MTRR_DEF_TYPE_E = Bit64(11);             // MTRRs enabled
constexpr UINT64 IA32_MTRR_DEF_TYPE_RESERVED = Bits64(63, 12) | Bits64(9, 8);

constexpr UINT32 IA32_MTRR_PHYSBASE0 = 0x200;  // PHYSBASEn = 0x200 + 2n
constexpr UINT32 IA32_MTRR_PHYSMASK0 = 0x201;  // PHYSMASKn = 0x201 + 2n
constexpr UINT64 IA32_MTRR_PHYSMASK_VALID = Bit64(11);

constexpr UINT32 IA32_MTRR_FIX64K_00000 = 0x250;
constexpr UINT32 IA32_MTRR_FIX16K_80000 = 0x258;
constexpr UINT32 IA32_MTRR_FIX16K_A0000 = 0x259;
constexpr UINT32 IA32_MTRR_FIX4K_C0000 = 0x268;  // 0x268-0x26F: 4K ranges from 0xC0000 to 0xFFFFF
constexpr UINT32 IA32_MTRR_FIX4K_F8000 = 0x26F;

// Memory types.
constexpr UINT8 kMtrrTypeUncacheable = 0;
constexpr UINT8 kMtrrTypeWriteCombining = 1;
constexpr UINT8 kMtrrTypeWriteThrough = 4;
constexpr UINT8 kMtrrTypeWriteProtected = 5;
constexpr UINT8 kMtrrTypeWriteBack = 6;

// Variable-pair fields. PHYSBASE holds the type in 7:0 and the base from bit
// 12 up to MAXPHYADDR-1; PHYSMASK holds the valid bit and the mask from bit 12
// up to MAXPHYADDR-1. Everything else, including the bits at and above
// MAXPHYADDR, is reserved and faults when written as 1.
constexpr UINT64 IA32_MTRR_PHYSBASE_TYPE_MASK = Bits64(7, 0);  // memory type
constexpr UINT64 IA32_MTRR_PHYSBASE_RESERVED_LOW = Bits64(10, 8);
constexpr UINT64 IA32_MTRR_PHYSMASK_RESERVED_LOW = Bits64(10, 0);
constexpr UINT32 kMtrrFixedRegisterCount = 11;    // 0x250, 0x258, 0x259, 0x268-0x26F
constexpr UINT64 kMtrrFixedRangesEnd = 0x100000;  // the fixed ranges cover [0, 1 MiB)
// A fixed-range register holds eight type bytes; a byte that is no memory
// type faults.

// IA32_PAT: eight entries of 3 bits, one per byte; the power-on value.
constexpr UINT32 IA32_PAT = 0x277;
constexpr UINT64 IA32_PAT_POWER_ON = 0x0007040600070406ULL;  // WB, WT, UC-, UC repeated
