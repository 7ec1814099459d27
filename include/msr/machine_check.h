// Machine-check architecture MSRs.
#pragma once

#include "register_field.h"

constexpr UINT32 IA32_MCG_CAP = 0x179;                    // read only: a write faults
constexpr UINT64 IA32_MCG_CAP_COUNT_MASK = Bits64(7, 0);  // number of banks
constexpr UINT64 IA32_MCG_CAP_MCG_CTL_P = Bit64(8);       // IA32_MCG_CTL is present
constexpr UINT64 IA32_MCG_CAP_RESERVED = Bits64(63, 29) | Bit64(25) | Bits64(15, 12);

constexpr UINT32 IA32_MCG_STATUS = 0x17A;
constexpr UINT64 IA32_MCG_STATUS_RIPV = Bit64(0);    // restart IP valid
constexpr UINT64 IA32_MCG_STATUS_EIPV = Bit64(1);    // error IP valid
constexpr UINT64 IA32_MCG_STATUS_MCIP = Bit64(2);    // machine check in progress
constexpr UINT64 IA32_MCG_STATUS_LMCE_S = Bit64(3);  // local machine check (with LMCE only)
constexpr UINT64 IA32_MCG_STATUS_RESERVED = Bits64(63, 4);

constexpr UINT32 IA32_MCG_CTL = 0x17B;  // present when IA32_MCG_CAP.MCG_CTL_P

// Bank i: CTL 0x400 + 4i, STATUS +1, ADDR +2, MISC +3. A status register
// takes only 0; any other value faults.
constexpr UINT32 IA32_MC0_CTL = 0x400;
constexpr UINT32 IA32_MC0_STATUS = 0x401;
constexpr UINT32 IA32_MC0_ADDR = 0x402;
constexpr UINT32 IA32_MC0_MISC = 0x403;
constexpr UINT32 McBankCtl(UINT32 bank) { return IA32_MC0_CTL + 4 * bank; }
constexpr UINT32 McBankStatus(UINT32 bank) { return IA32_MC0_STATUS + 4 * bank; }
constexpr UINT32 McBankAddr(UINT32 bank) { return IA32_MC0_ADDR + 4 * bank; }
constexpr UINT32 McBankMisc(UINT32 bank) { return IA32_MC0_MISC + 4 * bank; }
