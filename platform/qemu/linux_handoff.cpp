// The OS loader of the QEMU firmware: a Linux kernel through the x86 boot
// protocol's 64-bit entry.
#include "platform/qemu/linux_handoff.h"

#include "hw/hw.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/kernel.h"
#include "platform/qemu/dxe_platform.h"
#include "platform/qemu/e820_map.h"
#include "platform/qemu/legacy_timer.h"
#include "platform/qemu/linux_boot_protocol.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"

namespace {

// The identity map of the firmware covers the first 4 GiB: everything the
// kernel's entry touches (its code, the zero page, the command line, the
// initrd) must lie below.
constexpr UINT64 kIdentityMapEnd = 1ULL << 32;

// A flat 64-bit code segment (L = 1) and a flat data segment, accessed bits
// set so loading them writes nothing.
alignas(16) constinit UINT64 LinuxBootGdt[LINUX_BOOT_GDT_ENTRY_COUNT] = {0, 0, 0x00AF9B000000FFFFULL,
                                                                         0x00CF93000000FFFFULL};
static_assert(LINUX_BOOT_SELECTOR_CODE == 2 * 8 && LINUX_BOOT_SELECTOR_DATA == 3 * 8);

// The final maps, kept in the firmware's own (reserved) data: taking pool
// for them would change the memory map they describe.
constexpr UINTN kMaxGcdDescriptors = 256;
EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdMap[kMaxGcdDescriptors];
alignas(8) UINT8 MemoryMapBuffer[64 * 1024];

UINT64 PageDown(UINT64 Value) { return Value & ~(EFI_PAGE_SIZE - 1); }
UINT64 PageUp(UINT64 Value) { return PageDown(Value + EFI_PAGE_SIZE - 1); }

const char* E820TypeName(UINT32 Type) {
  switch (Type) {
    case E820Usable:
      return "usable";
    case E820Reserved:
      return "reserved";
    case E820AcpiReclaimable:
      return "ACPI data";
    case E820AcpiNvs:
      return "ACPI NVS";
    case E820Unusable:
      return "unusable";
    case E820Persistent:
      return "persistent";
  }
  return "?";
}

EFI_DXE_SERVICES* FindDxeServices(EFI_SYSTEM_TABLE* System) {
  for (UINTN i = 0; i < System->NumberOfTableEntries; ++i) {
    if (GuidEquals(System->ConfigurationTable[i].VendorGuid, EFI_DXE_SERVICES_TABLE_GUID)) {
      return static_cast<EFI_DXE_SERVICES*>(System->ConfigurationTable[i].VendorTable);
    }
  }
  return nullptr;
}

// The kernel's command line: the module's string after the file name.
const char* KernelCommandLine(const BootModule& Kernel) {
  const char* text = Kernel.CommandLine;
  while (*text != '\0' && *text != ' ') ++text;
  while (*text == ' ') ++text;
  return text;
}

// The protected-mode code where the kernel wants it: at its preferred
// address when that is free, else (a relocatable kernel) anywhere below
// 4 GiB on its alignment. The kernel works in [load, load + init_size)
// before it moves itself, so all of that is taken.
bool PlaceKernel(EFI_BOOT_SERVICES* Bs, const LINUX_SETUP_HEADER& Header, UINT64 CodeSize, UINT64* Load) {
  UINT64 size = Header.InitSize > CodeSize ? Header.InitSize : CodeSize;
  UINTN pages = EfiSizeToPages(size);
  EFI_PHYSICAL_ADDRESS address = Header.PreferredAddress;
  if (address + size <= kIdentityMapEnd &&
      !EFI_ERROR(Bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address))) {
    *Load = address;
    return true;
  }
  UINT64 alignment = Header.KernelAlignment;
  if (Header.RelocatableKernel == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
  UINTN slack = alignment > EFI_PAGE_SIZE ? EfiSizeToPages(alignment) - 1 : 0;
  address = kIdentityMapEnd - 1;
  if (EFI_ERROR(Bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages + slack, &address))) return false;
  *Load = (address + alignment - 1) & ~(alignment - 1);
  return true;
}

// Leaves boot services with the memory map it was left on. The GCD map is
// taken first: its pool changes the memory map.
bool ExitBootServicesWithMaps(EFI_SYSTEM_TABLE* System, EFI_HANDLE ImageHandle, UINTN* GcdCount, UINTN* MemoryMapSize,
                              UINTN* DescriptorSize) {
  EFI_BOOT_SERVICES* bs = System->BootServices;
  EFI_DXE_SERVICES* ds = FindDxeServices(System);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  UINTN count = 0;
  if (ds == nullptr || EFI_ERROR(ds->GetMemorySpaceMap(&count, &map)) || count > kMaxGcdDescriptors) {
    ConsolePrint("linux: no GCD memory-space map\n");
    return false;
  }
  CopyMemory(GcdMap, map, count * sizeof(GcdMap[0]));
  bs->FreePool(map);
  *GcdCount = count;
  // A notification of the exit may allocate and so change the map: once,
  // as loaders do, the map is taken again and the exit retried.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UINTN size = sizeof(MemoryMapBuffer);
    UINTN key = 0;
    UINT32 version = 0;
    if (EFI_ERROR(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(MemoryMapBuffer), &key,
                                   DescriptorSize, &version))) {
      ConsolePrint("linux: GetMemoryMap failed\n");
      return false;
    }
    *MemoryMapSize = size;
    if (!EFI_ERROR(bs->ExitBootServices(ImageHandle, key))) return true;
  }
  ConsolePrint("linux: ExitBootServices refused the memory map twice\n");
  return false;
}

}  // namespace

bool LinuxKernelGiven(const BootInformation& Boot) { return Boot.ModuleCount != 0; }

bool ClaimBootModules(EFI_SYSTEM_TABLE* System, const BootInformation& Boot) {
  for (UINTN i = 0; i < Boot.ModuleCount; ++i) {
    const BootModule& module = Boot.Modules[i];
    EFI_PHYSICAL_ADDRESS base = PageDown(module.Start);
    UINTN pages = EfiSizeToPages(PageUp(module.End) - base);
    if (pages != 0 && EFI_ERROR(System->BootServices->AllocatePages(AllocateAddress, EfiLoaderData, pages, &base))) {
      ConsolePrint("linux: module %lu at 0x%lx-0x%lx is not free RAM\n", i, module.Start, module.End);
      return false;
    }
  }
  return true;
}

void BootLinux(EFI_SYSTEM_TABLE* System, const BootInformation& Boot) {
  EFI_BOOT_SERVICES* bs = System->BootServices;
  const BootModule& kernel = Boot.Modules[0];
  const auto* file = reinterpret_cast<const UINT8*>(kernel.Start);
  UINTN fileSize = static_cast<UINTN>(kernel.End - kernel.Start);
  UINTN codeOffset = 0;
  LinuxImageStatus image = InspectLinuxImage(file, fileSize, &codeOffset);
  if (image != LinuxImageStatus::Usable) {
    ConsolePrint("linux: the first module (%lu bytes) is %s\n", fileSize, LinuxImageStatusName(image));
    return;
  }
  const auto& header = *reinterpret_cast<const LINUX_SETUP_HEADER*>(file + kLinuxSetupHeaderOffset);

  UINT64 load = 0;
  if (!PlaceKernel(bs, header, fileSize - codeOffset, &load)) {
    ConsolePrint("linux: no room for the kernel (init_size 0x%x)\n", header.InitSize);
    return;
  }
  CopyMemory(reinterpret_cast<void*>(load), file + codeOffset, fileSize - codeOffset);

  // The zero page and, in the page after it, the command line.
  EFI_PHYSICAL_ADDRESS pages = kIdentityMapEnd - 1;
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &pages))) {
    ConsolePrint("linux: no page for the zero page\n");
    return;
  }
  auto* params = reinterpret_cast<LINUX_BOOT_PARAMS*>(pages);
  char* commandLine = reinterpret_cast<char*>(pages + EFI_PAGE_SIZE);
  ZeroMemory(params, 2 * EFI_PAGE_SIZE);
  // The header as the image has it, up to its own end, and not past the
  // fields this loader knows.
  UINTN headerEnd = 0x202 + file[kLinuxHeaderEndByteOffset];
  UINTN headerBytes = headerEnd - kLinuxSetupHeaderOffset;
  if (headerBytes > sizeof(LINUX_SETUP_HEADER)) headerBytes = sizeof(LINUX_SETUP_HEADER);
  CopyMemory(&params->Header, &header, headerBytes);
  params->Header.TypeOfLoader = kLinuxLoaderUndefined;
  params->Header.LoadFlags |= kLinuxLoadedHigh;
  params->Header.Code32Start = static_cast<UINT32>(load);

  const char* text = KernelCommandLine(kernel);
  UINTN length = 0;
  while (text[length] != '\0') ++length;
  if (length > header.CommandLineSize || length >= EFI_PAGE_SIZE) {
    ConsolePrint("linux: the command line has %lu characters, the kernel takes %u\n", length, header.CommandLineSize);
    return;
  }
  CopyMemory(commandLine, text, length);
  params->Header.CommandLinePointer = static_cast<UINT32>(reinterpret_cast<UINT64>(commandLine));
  params->ExtendedCommandLinePointer = static_cast<UINT32>(reinterpret_cast<UINT64>(commandLine) >> 32);

  if (Boot.ModuleCount > 1) {
    const BootModule& initrd = Boot.Modules[1];
    UINT64 size = initrd.End - initrd.Start;
    UINT64 limit = (header.ExtendedLoadFlags & kLinuxXlfCanBeLoadedAbove4G) != 0 ? ~0ULL : header.InitrdAddressMax;
    if (size == 0 || initrd.End - 1 > limit || initrd.End > kIdentityMapEnd) {
      ConsolePrint("linux: the initrd at 0x%lx-0x%lx ends beyond 0x%lx\n", initrd.Start, initrd.End, limit);
      return;
    }
    params->Header.RamdiskImage = static_cast<UINT32>(initrd.Start);
    params->ExtendedRamdiskImage = static_cast<UINT32>(initrd.Start >> 32);
    params->Header.RamdiskSize = static_cast<UINT32>(size);
    params->ExtendedRamdiskSize = static_cast<UINT32>(size >> 32);
  }
  ConsolePrint("linux: kernel %u.%u protocol, code at 0x%lx (init_size 0x%x), zero page 0x%lx, initrd %lu bytes\n",
               header.Version >> 8, header.Version & 0xFF, load, header.InitSize, pages,
               Boot.ModuleCount > 1 ? Boot.Modules[1].End - Boot.Modules[1].Start : 0);
  ConsolePrint("linux: command line '%s'\n", commandLine);

  // The platform's SMM is set up: the processor driver prepares the APs and
  // its S3 data for the hand-off in its notification.
  EFI_HANDLE smmReady = nullptr;
  EFI_STATUS status =
      bs->InstallProtocolInterface(&smmReady, &SMM_READY_NOTIFY_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, nullptr);
  ConsolePrint("linux: SMM_READY_NOTIFY_PROTOCOL installed: 0x%lx\n", status);

  // The loader's own image handle, which ExitBootServices takes.
  EFI_HANDLE loader = CreateDriverImageHandle(KernelImageStart, static_cast<UINT64>(KernelImageEnd - KernelImageStart));
  UINTN gcdCount = 0;
  UINTN memoryMapSize = 0;
  UINTN descriptorSize = 0;
  if (!ExitBootServicesWithMaps(System, loader, &gcdCount, &memoryMapSize, &descriptorSize)) return;
  // No boot service from here on; the firmware's timer stops ticking.
  ClearInterruptFlag();
  MaskLegacyTimerInterrupt();

  UINTN entries = BuildE820Map(MemoryMapBuffer, memoryMapSize, descriptorSize, GcdMap, gcdCount, params->E820Table,
                               kLinuxMaxE820Entries);
  if (entries == 0) {
    ConsolePrint("linux: the memory map does not fit the zero page's %lu E820 entries\n", kLinuxMaxE820Entries);
    return;
  }
  params->E820EntryCount = static_cast<UINT8>(entries);
  for (UINTN i = 0; i < entries; ++i) {
    const E820_ENTRY& e = params->E820Table[i];
    ConsolePrint("linux: e820 0x%09lx-0x%09lx %s\n", e.Address, e.Address + e.Size - 1, E820TypeName(e.Type));
  }
  ConsolePrint("linux: entering the kernel at 0x%lx\n", load + kLinuxEntry64Offset);
  PSEUDO_DESCRIPTOR gdtr = {sizeof(LinuxBootGdt) - 1, reinterpret_cast<UINT64>(LinuxBootGdt)};
  EnterLinux64(load + kLinuxEntry64Offset, pages, &gdtr);
}
