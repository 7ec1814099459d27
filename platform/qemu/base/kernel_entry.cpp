// From the long-mode entry of boot.S to the kernel's KernelMain.
#include "cpuarch/descriptor_tables.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/base/kernel.h"
#include "x86/control_registers.h"

// The selectors boot.S loads are the driver's, and the bits it sets are the
// processor's as the register headers name them.
static_assert(BOOT_SELECTOR_CODE64 == kGdtSelectorLongModeCode);
static_assert(BOOT_SELECTOR_DATA64 == kGdtSelectorLongModeData);
static_assert(BOOT_GDT_ENTRY_COUNT == kDriverGdtEntryCount);
static_assert(BOOT_CR0_MP == CR0_MP);
static_assert(BOOT_CR0_EM == CR0_EM);
static_assert(BOOT_CR0_NE == CR0_NE);
static_assert(BOOT_CR0_PG == CR0_PG);
static_assert(BOOT_CR4_PAE == CR4_PAE);
static_assert(BOOT_CR4_OSFXSR == CR4_OSFXSR);
static_assert(BOOT_CR4_OSXMMEXCPT == CR4_OSXMMEXCPT);
static_assert(BOOT_MSR_EFER == IA32_EFER);
static_assert(BOOT_EFER_LME == IA32_EFER_LME);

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
