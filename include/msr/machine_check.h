// Machine-check architecture MSRs.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_MCG_CAP = 0x179;  // 7:0 bank count
constexpr UINT64 IA32_MCG_CAP_COUNT_MASK = 0xFFULL;
constexpr UINT32 IA32_MCG_STATUS = 0x17A;
constexpr UINT32 IA32_MC0_CTL = 0x400;  // bank i: CTL 0x400 + 4i, STATUS +1, ADDR +2, MISC +3
constexpr UINT32 IA32_MC0_STATUS = 0x401;
constexpr UINT32 McBankCtl(UINT32 bank) { return IA32_MC0_CTL + 4 * bank; }
constexpr UINT32 McBankStatus(UINT32 bank) { return IA32_MC0_STATUS + 4 * bank; }
