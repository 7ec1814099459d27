// The hand-off of the machine to a Linux kernel, as a firmware's OS loader
// does it once the processor driver and the platform are done: the kernel
// (a bzImage) and an initramfs come as multiboot modules, the first with the
// kernel's command line after its file name ("vmlinuz console=ttyS0 ...").
//
// While boot services run, the loader keeps the modules as loader data,
// copies the kernel's protected-mode code to where it wants to run, fills
// the zero page, and tells the platform's SMM is ready (so the driver makes
// its pre-boot preparation). It then takes the final memory map, leaves boot
// services, derives the E820 map from that memory map and the GCD map, and
// enters the kernel's 64-bit entry on the boot processor. The APs stay where
// the driver left them, for the kernel to start with INIT and start-up IPIs.
// The ACPI and MP tables are the machine's own (SeaBIOS built them from
// QEMU's description); the kernel finds them in the BIOS areas.
#pragma once

#include "platform/qemu/multiboot.h"
#include "uefi/system_table.h"

// True when the loader gave a module to boot.
bool LinuxKernelGiven(const BootInformation& Boot);

// Keeps every module's pages as EfiLoaderData, so the DXE core hands none of
// them out; to be called before anything allocates. False (said on the
// console) when a module lies outside the core's free RAM.
bool ClaimBootModules(EFI_SYSTEM_TABLE* System, const BootInformation& Boot);

// Loads the kernel and hands the machine over; returns only when that could
// not be done, after saying why on the console (boot services may be gone).
void BootLinux(EFI_SYSTEM_TABLE* System, const BootInformation& Boot);
