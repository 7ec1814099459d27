// What the 64-bit entry of the Linux boot protocol expects from the loader's
// last instructions (linux_entry.S): a GDT with flat segments at these
// selectors, CS and DS/ES/SS loaded from it, interrupts off, and RSI naming
// the zero page. Only #defines: the assembler reads this file too.
#pragma once

#define LINUX_BOOT_SELECTOR_CODE 0x10 /* __BOOT_CS: 64-bit code */
#define LINUX_BOOT_SELECTOR_DATA 0x18 /* __BOOT_DS: flat data */
#define LINUX_BOOT_GDT_ENTRY_COUNT 4

#ifndef __ASSEMBLER__
#include "pseudo_descriptor.h"
#include "uefi/base.h"

extern "C" {
// Loads Gdtr, moves onto its selectors and jumps to Entry with RSI =
// BootParams. The caller has left boot services and disabled interrupts.
[[noreturn]] void EnterLinux64(UINT64 Entry, UINT64 BootParams, const PSEUDO_DESCRIPTOR* Gdtr);
}
#endif
