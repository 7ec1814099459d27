// The driver image the firmware carries (procinit.efi, embedded at build
// time) and its start as the DXE dispatcher would do it: loaded into pages
// of the DXE core, given an image handle with EFI_LOADED_IMAGE_PROTOCOL by
// the core, and its entry point called with the Microsoft x64 convention.
#pragma once

#include "platform/qemu/pe_loader.h"
#include "platform/qemu/sha256.h"
#include "uefi/system_table.h"

struct DriverImage {
  const UINT8* File;
  UINTN FileSize;
  UINT8 Sha256[kSha256DigestSize];
  PeLoadStatus LoadStatus;
  LoadedPeImage Loaded;
  EFI_HANDLE ImageHandle;
  bool EntryCalled;
  EFI_STATUS EntryStatus;
  // TSC when the entry point was called and when it returned, and when the
  // PI MP services protocol was installed (0: not installed).
  UINT64 EntryStartTsc;
  UINT64 EntryEndTsc;
  UINT64 MpServicesInstalledTsc;
};

// Hashes the embedded file and loads it; false (with LoadStatus or a NULL
// ImageHandle saying why) when it cannot be started.
bool LoadDriverImage(EFI_SYSTEM_TABLE* System, DriverImage* Image);
// Calls CpuDriverEntry(ImageHandle, SystemTable) and records its status and
// timing.
void StartDriverImage(EFI_SYSTEM_TABLE* System, DriverImage* Image);
