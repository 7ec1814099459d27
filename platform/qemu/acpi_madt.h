// The processors QEMU describes to the operating system: the local APIC
// entries of the ACPI MADT the loader (SeaBIOS) installed, found through the
// RSDP in the BIOS area.
#pragma once

#include "uefi/base.h"

// The APIC IDs of the enabled processors (local APIC and local x2APIC
// entries), in table order, at most Capacity of them; 0 without a MADT.
UINTN ReadMadtApicIds(UINT32* ApicIds, UINTN Capacity);
