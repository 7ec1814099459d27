// The local APIC registers: offsets from the APIC base in xAPIC mode (each
// register a 32-bit word at a 16-byte boundary) and their fields. In x2APIC
// mode the same register is MSR 0x800 + offset / 16 (msr/apic.h names them).
#pragma once

#include "register_field.h"

// ---- Register offsets ----
constexpr UINT32 XAPIC_ID_OFFSET = 0x020;
constexpr UINT32 XAPIC_VERSION_OFFSET = 0x030;
constexpr UINT32 XAPIC_TPR_OFFSET = 0x080;  // task priority
constexpr UINT32 XAPIC_APR_OFFSET = 0x090;  // arbitration priority
constexpr UINT32 XAPIC_PPR_OFFSET = 0x0A0;  // processor priority
constexpr UINT32 XAPIC_EOI_OFFSET = 0x0B0;
constexpr UINT32 XAPIC_LDR_OFFSET = 0x0D0;   // logical destination
constexpr UINT32 XAPIC_DFR_OFFSET = 0x0E0;   // destination format
constexpr UINT32 XAPIC_SVR_OFFSET = 0x0F0;   // spurious interrupt vector
constexpr UINT32 XAPIC_ISR0_OFFSET = 0x100;  // in-service, 8 registers
constexpr UINT32 XAPIC_TMR0_OFFSET = 0x180;  // trigger mode, 8 registers
constexpr UINT32 XAPIC_IRR0_OFFSET = 0x200;  // interrupt request, 8 registers
constexpr UINT32 XAPIC_ESR_OFFSET = 0x280;   // error status
constexpr UINT32 XAPIC_LVT_CMCI_OFFSET = 0x2F0;
constexpr UINT32 XAPIC_ICR_LOW_OFFSET = 0x300;   // interrupt command 31:0; writing it sends
constexpr UINT32 XAPIC_ICR_HIGH_OFFSET = 0x310;  // interrupt command 63:32
constexpr UINT32 XAPIC_LVT_TIMER_OFFSET = 0x320;
constexpr UINT32 XAPIC_LVT_THERMAL_OFFSET = 0x330;
constexpr UINT32 XAPIC_LVT_PERFORMANCE_OFFSET = 0x340;
constexpr UINT32 XAPIC_LVT_LINT0_OFFSET = 0x350;
constexpr UINT32 XAPIC_LVT_LINT1_OFFSET = 0x360;
constexpr UINT32 XAPIC_LVT_ERROR_OFFSET = 0x370;
constexpr UINT32 XAPIC_TIMER_INITIAL_COUNT_OFFSET = 0x380;
constexpr UINT32 XAPIC_TIMER_CURRENT_COUNT_OFFSET = 0x390;
constexpr UINT32 XAPIC_TIMER_DIVIDE_OFFSET = 0x3E0;
constexpr UINT32 XAPIC_REGISTER_SPACE = 0x400;  // the registers' page holds 64 registers

// The MSR of a register in x2APIC mode.
constexpr UINT32 X2APIC_MSR_BASE = 0x800;
constexpr UINT32 X2APIC_MSR_LAST = 0x8FF;
constexpr UINT32 X2ApicMsrOfRegister(UINT32 Offset) { return X2APIC_MSR_BASE + (Offset >> 4); }

// ---- ID and version ----
constexpr UINT32 XAPIC_ID_SHIFT = 24;  // xAPIC ID in 31:24
constexpr UINT32 XAPIC_ID_MASK = Bits32(31, 24);
constexpr UINT32 APIC_VERSION_VERSION = Bits32(7, 0);
constexpr UINT32 APIC_VERSION_MAX_LVT = Bits32(23, 16);  // number of LVT entries - 1
constexpr UINT32 APIC_VERSION_MAX_LVT_SHIFT = 16;

// ---- Spurious interrupt vector ----
constexpr UINT32 APIC_SVR_VECTOR = Bits32(7, 0);
constexpr UINT32 APIC_SVR_SOFTWARE_ENABLE = Bit32(8);
constexpr UINT32 APIC_SVR_FOCUS_CHECK_DISABLE = Bit32(9);
constexpr UINT32 APIC_SVR_EOI_BROADCAST_SUPPRESSION = Bit32(12);

// ---- Local vector table entries ----
constexpr UINT32 APIC_LVT_VECTOR = Bits32(7, 0);
constexpr UINT32 APIC_LVT_DELIVERY_MODE = Bits32(10, 8);
constexpr UINT32 APIC_LVT_DELIVERY_STATUS = Bit32(12);  // read only
constexpr UINT32 APIC_LVT_INPUT_POLARITY = Bit32(13);   // LINT0/LINT1
constexpr UINT32 APIC_LVT_REMOTE_IRR = Bit32(14);       // read only
constexpr UINT32 APIC_LVT_TRIGGER_MODE = Bit32(15);     // LINT0/LINT1
constexpr UINT32 APIC_LVT_MASKED = Bit32(16);
constexpr UINT32 APIC_LVT_TIMER_MODE = Bits32(18, 17);  // timer entry only

// ---- Interrupt command ----
constexpr UINT32 APIC_ICR_VECTOR = Bits32(7, 0);
constexpr UINT32 APIC_ICR_DELIVERY_MODE = Bits32(10, 8);
constexpr UINT32 APIC_ICR_DELIVERY_MODE_SHIFT = 8;
constexpr UINT32 APIC_ICR_DESTINATION_LOGICAL = Bit32(11);
constexpr UINT32 APIC_ICR_DELIVERY_STATUS = Bit32(12);  // xAPIC only: send pending
constexpr UINT32 APIC_ICR_LEVEL_ASSERT = Bit32(14);
constexpr UINT32 APIC_ICR_TRIGGER_LEVEL = Bit32(15);
constexpr UINT32 APIC_ICR_SHORTHAND = Bits32(19, 18);
constexpr UINT32 APIC_ICR_SHORTHAND_SHIFT = 18;
constexpr UINT32 APIC_ICR_SHORTHAND_NONE = 0U << 18;
constexpr UINT32 APIC_ICR_SHORTHAND_SELF = 1U << 18;
constexpr UINT32 APIC_ICR_SHORTHAND_ALL_INCLUDING_SELF = 2U << 18;
constexpr UINT32 APIC_ICR_SHORTHAND_ALL_EXCLUDING_SELF = 3U << 18;
// The destination: xAPIC 63:56 (31:24 of the high register), x2APIC 63:32.
constexpr UINT32 XAPIC_ICR_HIGH_DESTINATION = Bits32(31, 24);
constexpr UINT32 XAPIC_ICR_HIGH_DESTINATION_SHIFT = 24;
constexpr UINT32 X2APIC_ICR_DESTINATION_SHIFT = 32;

// Delivery modes of LVT entries and interrupt commands (10:8).
constexpr UINT32 APIC_DELIVERY_FIXED = 0;
constexpr UINT32 APIC_DELIVERY_LOWEST_PRIORITY = 1;
constexpr UINT32 APIC_DELIVERY_SMI = 2;
constexpr UINT32 APIC_DELIVERY_NMI = 4;
constexpr UINT32 APIC_DELIVERY_INIT = 5;
constexpr UINT32 APIC_DELIVERY_STARTUP = 6;
constexpr UINT32 APIC_DELIVERY_EXTINT = 7;
constexpr UINT32 ApicDeliveryMode(UINT32 Mode) { return Mode << APIC_ICR_DELIVERY_MODE_SHIFT; }

// ---- Timer divide configuration ----
constexpr UINT32 APIC_TIMER_DIVIDE_VALUE = Bit32(3) | Bits32(1, 0);
