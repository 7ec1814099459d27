// The local APIC base MSR and the x2APIC register MSRs.
#pragma once

#include "register_field.h"

// IA32_APIC_BASE: where the xAPIC registers decode, the APIC mode and the BSP flag.
constexpr UINT32 IA32_APIC_BASE = 0x1B;
constexpr UINT64 IA32_APIC_BASE_BSP = Bit64(8);    // this processor is the BSP (read only on most models)
constexpr UINT64 IA32_APIC_BASE_EXTD = Bit64(10);  // x2APIC mode
constexpr UINT64 IA32_APIC_BASE_EN = Bit64(11);    // APIC globally enabled
// The base address field runs from bit 12 to MAXPHYADDR - 1; the driver takes
// it as bits 35:12, the width of the processors it was written for.
constexpr UINT64 IA32_APIC_BASE_ADDRESS_MASK = Bits64(35, 12);
constexpr UINT64 ApicBaseAddressMask(UINT32 MaxPhysicalAddressBits) { return Bits64(MaxPhysicalAddressBits - 1, 12); }
// Reserved: 7:0, 9 and MAXPHYADDR and up; a write with any of them set faults.
constexpr UINT64 IA32_APIC_BASE_RESERVED_LOW = Bits64(7, 0) | Bit64(9);
constexpr UINT64 kDefaultLocalApicBase = 0xFEE00000ULL;

// The x2APIC registers, MSR 0x800 + xAPIC offset / 16; they exist only in
// x2APIC mode and fault otherwise.
constexpr UINT32 IA32_X2APIC_APICID = 0x802;   // x2APIC ID (read only)
constexpr UINT32 IA32_X2APIC_VERSION = 0x803;  // version, max LVT entry (read only)
constexpr UINT32 IA32_X2APIC_TPR = 0x808;      // task priority
constexpr UINT32 IA32_X2APIC_PPR = 0x80A;      // processor priority (read only)
constexpr UINT32 IA32_X2APIC_EOI = 0x80B;      // end of interrupt (write only, 0)
constexpr UINT32 IA32_X2APIC_LDR = 0x80D;      // logical destination (read only)
constexpr UINT32 IA32_X2APIC_SIVR = 0x80F;     // spurious interrupt vector
constexpr UINT32 IA32_X2APIC_ISR0 = 0x810;     // in-service 0x810-0x817 (read only)
constexpr UINT32 IA32_X2APIC_TMR0 = 0x818;     // trigger mode 0x818-0x81F (read only)
constexpr UINT32 IA32_X2APIC_IRR0 = 0x820;     // interrupt request 0x820-0x827 (read only)
constexpr UINT32 IA32_X2APIC_IRR7 = 0x827;
constexpr UINT32 IA32_X2APIC_ESR = 0x828;       // error status (write 0)
constexpr UINT32 IA32_X2APIC_LVT_CMCI = 0x82F;  // corrected machine-check interrupt
constexpr UINT32 IA32_X2APIC_ICR = 0x830;       // interrupt command, one 64-bit write sends
constexpr UINT32 IA32_X2APIC_LVT_TIMER = 0x832;
constexpr UINT32 IA32_X2APIC_LVT_THERMAL = 0x833;
constexpr UINT32 IA32_X2APIC_LVT_PMI = 0x834;
constexpr UINT32 IA32_X2APIC_LVT_LINT0 = 0x835;
constexpr UINT32 IA32_X2APIC_LVT_LINT1 = 0x836;
constexpr UINT32 IA32_X2APIC_LVT_ERROR = 0x837;
constexpr UINT32 IA32_X2APIC_INIT_COUNT = 0x838;  // timer initial count
constexpr UINT32 IA32_X2APIC_CUR_COUNT = 0x839;   // timer current count (read only)
constexpr UINT32 IA32_X2APIC_DIV_CONF = 0x83E;    // timer divide configuration
constexpr UINT32 IA32_X2APIC_SELF_IPI = 0x83F;    // write only: vector in 7:0
// The x2APIC ICR has no delivery-status bit; its reserved bits fault.
constexpr UINT64 IA32_X2APIC_ICR_RESERVED = ~(Bits64(63, 32) | Bits64(19, 18) | Bits64(15, 14) | Bits64(11, 0));
