// The DXE environment the QEMU test firmware gives the driver: the DXE core
// with its platform protocols, set up from what the loader and the legacy
// timer hardware report.
#pragma once

#include "platform/qemu/multiboot.h"
#include "uefi/system_table.h"

struct QemuPlatformConfig {
  const BootInformation* Boot;
  UINT64 TscFrequency;   // ticks per second
  UINT64 FirmwareStart;  // the firmware's own image (code, data, stacks)
  UINT64 FirmwareEnd;
  UINT32 MaxCpus;  // the policy's processor limit; 0 for the platform protocols' default
};

// Brings the DXE core up and returns its system table, or NULL.
EFI_SYSTEM_TABLE* StartDxePlatform(const QemuPlatformConfig& Config);

// A new handle with EFI_LOADED_IMAGE_PROTOCOL for an image loaded at ImageBase;
// NULL when the core has no room.
EFI_HANDLE CreateDriverImageHandle(void* ImageBase, UINT64 ImageSize);

// The status codes the platform's status-code protocol received, in order.
struct ReportedStatusCode {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  UINT16 DataSize;  // Size of the data header; 0 without data
};
UINTN ReportedStatusCodeCount();
ReportedStatusCode ReportedStatusCodeAt(UINTN Index);
