// The base every bare-metal kernel on QEMU links: the multiboot entry to long
// mode (boot.S), the serial console and the end of a run (console.h), the
// early IDT and the gate builder (early_idt.h), PASS/FAIL checks (checks.h),
// a few instructions the access layer has no operation for (processor.h),
// and the real access layer itself (hw/hw.h, built from hw/x64).
#pragma once

#include "platform/qemu/base/boot_layout.h"
#include "uefi/base.h"

// The long-mode selectors in force when KernelMain is called.
constexpr UINT16 kKernelCodeSelector = BOOT_SELECTOR_CODE64;
constexpr UINT16 kKernelDataSelector = BOOT_SELECTOR_DATA64;

extern "C" {

// The kernel's own start, called once on the BSP in long mode with the
// serial console initialised and the early IDT loaded. The arguments are
// what the multiboot loader passed in EAX and EBX.
[[noreturn]] void KernelMain(UINT32 MultibootMagic, UINT32 MultibootInfo);

// The loaded kernel, page aligned.
extern UINT8 KernelImageStart[];
extern UINT8 KernelImageEnd[];

}  // extern "C"
