// What the base's entry (boot.S) sets up, shared by the assembly and the C++
// (kernel_entry.cpp ties the values to the driver's and the processor's
// definitions with static_asserts). Only #defines: the assembler reads this
// file too.
#pragma once

// GDT selectors, laid out as the driver's own GDT: when the driver loads its
// GDT without reloading the segment registers, or the AP start-up code uses
// the selectors, they name the same flat segments. 0x08 and 0x10 are data and
// 32-bit code as well; 0x28 is null.
#define BOOT_SELECTOR_DATA32 0x18
#define BOOT_SELECTOR_CODE32 0x20
#define BOOT_SELECTOR_DATA64 0x30
#define BOOT_SELECTOR_CODE64 0x38
#define BOOT_GDT_ENTRY_COUNT 9

// Control-register and EFER bits the entry sets on the way to long mode (and
// CR0.EM, which it clears so SSE instructions execute), as the assembler
// needs them; kernel_entry.cpp proves them equal to x86/control_registers.h.
#define BOOT_CR0_MP 0x00000002         /* bit 1 */
#define BOOT_CR0_EM 0x00000004         /* bit 2 */
#define BOOT_CR0_NE 0x00000020         /* bit 5 */
#define BOOT_CR0_PG 0x80000000         /* bit 31 */
#define BOOT_CR4_PAE 0x00000020        /* bit 5 */
#define BOOT_CR4_OSFXSR 0x00000200     /* bit 9 */
#define BOOT_CR4_OSXMMEXCPT 0x00000400 /* bit 10 */
#define BOOT_MSR_EFER 0xC0000080
#define BOOT_EFER_LME 0x00000100 /* bit 8 */

// The identity map: one PML4, one PDPT and four page directories of 512
// 2 MiB pages each cover the first 4 GiB.
#define BOOT_PAGE_TABLE_PAGES 6
#define BOOT_PAGE_DIRECTORIES 4

// Each early interrupt stub: 16 bytes, stub v at EarlyInterruptStubs + 16v.
#define BOOT_EARLY_STUB_SIZE 16

#define BOOT_STACK_SIZE (256 * 1024)
