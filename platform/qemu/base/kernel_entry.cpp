// From the long-mode entry of boot.S to the kernel's KernelMain.
#include "cpuarch/descriptor_tables.h"
#include "hw/hw.h"
#include "msr/misc.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/base/kernel.h"

// The selectors boot.S loads are the driver's, and the bits it sets are the
// ones the access layer names.
static_assert(BOOT_SELECTOR_CODE64 == kGdtSelectorLongModeCode);
static_assert(BOOT_SELECTOR_DATA64 == kGdtSelectorLongModeData);
static_assert(BOOT_GDT_ENTRY_COUNT == kDriverGdtEntryCount);
static_assert(static_cast<UINT64>(BOOT_CR4_OSFXSR) == CR4_OSFXSR);
static_assert(BOOT_MSR_EFER == IA32_EFER);

extern "C" {
extern void (*const KernelInitArrayStart[])();
extern void (*const KernelInitArrayEnd[])();
}

extern "C" [[noreturn]] void KernelEntry(UINT32 MultibootMagic, UINT32 MultibootInfo) {
  ConsoleInitialize();
  InstallEarlyIdt();
  // Kernels are written without global constructors; one that slipped in
  // runs here rather than leaving its object zero.
  for (auto* init = KernelInitArrayStart; init != KernelInitArrayEnd; ++init) (*init)();
  KernelMain(MultibootMagic, MultibootInfo);
}
