// Local APIC base MSR and the x2APIC register MSRs.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_APIC_BASE = 0x1B;                                // local APIC base and mode
constexpr UINT64 IA32_APIC_BASE_BSP = 1ULL << 8;                       // this processor is the BSP
constexpr UINT64 IA32_APIC_BASE_EXTD = 1ULL << 10;                     // x2APIC mode
constexpr UINT64 IA32_APIC_BASE_EN = 1ULL << 11;                       // APIC globally enabled
constexpr UINT64 IA32_APIC_BASE_ADDRESS_MASK = 0xFFFFFFFFFFFFF000ULL;  // 35:12, up to MAXPHYADDR
constexpr UINT64 IA32_APIC_BASE_RESERVED_LOW = 0x2FFULL;               // bits 9 and 7:0
constexpr UINT64 kDefaultLocalApicBase = 0xFEE00000ULL;

constexpr UINT32 IA32_X2APIC_APICID = 0x802;   // x2APIC ID
constexpr UINT32 IA32_X2APIC_VERSION = 0x803;  // version, max LVT
constexpr UINT32 IA32_X2APIC_SIVR = 0x80F;     // spurious interrupt vector
constexpr UINT32 IA32_X2APIC_EOI = 0x80B;      // end of interrupt
constexpr UINT32 IA32_X2APIC_ICR = 0x830;      // interrupt command (64-bit)
constexpr UINT32 IA32_X2APIC_LVT_LINT0 = 0x835;
constexpr UINT32 IA32_X2APIC_LVT_LINT1 = 0x836;

// xAPIC register offsets from the APIC base.
constexpr UINT32 XAPIC_ID_OFFSET = 0x20;
constexpr UINT32 XAPIC_VERSION_OFFSET = 0x30;
constexpr UINT32 XAPIC_EOI_OFFSET = 0xB0;
constexpr UINT32 XAPIC_SVR_OFFSET = 0xF0;
constexpr UINT32 XAPIC_ICR_LOW_OFFSET = 0x300;
constexpr UINT32 XAPIC_ICR_HIGH_OFFSET = 0x310;
constexpr UINT32 XAPIC_LVT_LINT0_OFFSET = 0x350;
constexpr UINT32 XAPIC_LVT_LINT1_OFFSET = 0x360;
constexpr UINT32 XAPIC_ICR_DELIVERY_STATUS = 1U << 12;  // send pending

constexpr UINT64 kIoApicBase = 0xFEC00000ULL;
constexpr UINT32 IOAPIC_INDEX_OFFSET = 0x00;
constexpr UINT32 IOAPIC_DATA_OFFSET = 0x10;
