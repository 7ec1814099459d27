// The I/O APIC at its default address: an index register selects a register,
// the data register reads or writes it.
#pragma once

#include "register_field.h"

constexpr UINT64 kIoApicBase = 0xFEC00000ULL;
constexpr UINT32 IOAPIC_INDEX_OFFSET = 0x00;
constexpr UINT32 IOAPIC_DATA_OFFSET = 0x10;

// Registers behind the index.
constexpr UINT8 IOAPIC_ID = 0x00;
constexpr UINT8 IOAPIC_VERSION = 0x01;  // 23:16 entries - 1, 7:0 version
constexpr UINT8 IOAPIC_ARBITRATION = 0x02;
constexpr UINT32 IOAPIC_ID_MASK = Bits32(27, 24);

// Redirection entry n: low half at index 0x10 + 2n, high half at 0x11 + 2n.
constexpr UINT8 IOAPIC_REDIRECTION0_LOW = 0x10;
constexpr UINT8 IOAPIC_REDIRECTION0_HIGH = 0x11;
constexpr UINT32 IOAPIC_REDIRECTION_DELIVERY_MODE = Bits32(10, 8);  // as a local APIC's delivery modes
constexpr UINT32 IOAPIC_REDIRECTION_DELIVERY_STATUS = Bit32(12);    // read only
constexpr UINT32 IOAPIC_REDIRECTION_REMOTE_IRR = Bit32(14);         // read only
constexpr UINT32 IOAPIC_REDIRECTION_MASKED = Bit32(16);
constexpr UINT32 IOAPIC_REDIRECTION_HIGH_DESTINATION = Bits32(31, 24);
