// What the multiboot loader tells the firmware: the physical memory map and
// the command line. QEMU leaves its information block in low memory (near
// 0x9500), which the firmware later hands out, so it is copied first thing.
#pragma once

#include "uefi/base.h"

constexpr UINT32 kMultibootLoaderMagic = 0x2BADB002;
constexpr UINT32 kMultibootMemoryAvailable = 1;

struct BootMemoryRegion {
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;  // 1 available, 3 ACPI reclaimable, 4 ACPI NVS, others reserved
};

struct BootInformation {
  static constexpr UINTN kMaxRegions = 32;
  BootMemoryRegion Regions[kMaxRegions];
  UINTN RegionCount;
  char CommandLine[256];
};

// False when the magic is wrong or the loader gave no memory map.
bool CaptureBootInformation(UINT32 Magic, UINT64 InfoAddress, BootInformation* Boot);

// The value of "key=value" on the command line, copied into Value; false when
// the key is absent.
bool FindCommandLineValue(const BootInformation& Boot, const char* Key, char* Value, UINTN ValueSize);
