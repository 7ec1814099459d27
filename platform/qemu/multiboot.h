// What the multiboot loader tells the firmware: the physical memory map, the
// command line and the modules. QEMU leaves its information block and the
// strings in low memory (near 0x9500), which the firmware later hands out, so
// they are copied first thing; the modules' contents stay where the loader put
// them (page aligned, after the firmware image).
#pragma once

#include "uefi/base.h"

constexpr UINT32 kMultibootLoaderMagic = 0x2BADB002;
constexpr UINT32 kMultibootMemoryAvailable = 1;

struct BootMemoryRegion {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;  // 1 available, 3 ACPI reclaimable, 4 ACPI NVS, others reserved
};

struct BootModule {
  static constexpr UINTN kMaxCommandLine = 512;
  UINT64 Start;
  UINT64 End;  // exclusive
  // The loader's string for the module: QEMU passes "file arguments" as given.
  char CommandLine[kMaxCommandLine];
};

struct BootInformation {
  static constexpr UINTN kMaxRegions = 32;
  static constexpr UINTN kMaxModules = 4;
  BootMemoryRegion Regions[kMaxRegions];
  UINTN RegionCount;
  char CommandLine[256];
  BootModule Modules[kMaxModules];
  UINTN ModuleCount;
};

// False when the magic is wrong or the loader gave no memory map.
bool CaptureBootInformation(UINT32 Magic, UINT64 InfoAddress, BootInformation* Boot);

// The value of "key=value" on the command line, copied into Value; false when
// the key is absent.
bool FindCommandLineValue(const BootInformation& Boot, const char* Key, char* Value, UINTN ValueSize);
