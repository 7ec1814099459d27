// A firmware whose GDT is not laid out like the driver's: with "gdt=cs08" on
// the command line the test firmware runs, and enters the driver, on a GDT of
// its own with 64-bit code at 0x08 and flat data at 0x10 (a common firmware
// layout), where the driver's table holds 32-bit data and 32-bit code.
#pragma once

#include "uefi/base.h"

constexpr UINT16 kFirmwareGdtCodeSelector = 0x08;
constexpr UINT16 kFirmwareGdtDataSelector = 0x10;

// Loads that GDT, reloads every segment register from it and rebuilds the
// early IDT through the new code selector. Interrupts must be off.
void EnterFirmwareGdt();
