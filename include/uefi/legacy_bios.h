// EFI_LEGACY_BIOS_PROTOCOL of the compatibility support module. The driver
// uses one member, CopyLegacyRegion; the others are declared for their place
// in the table only.
#pragma once

#include "uefi/base.h"

struct EFI_LEGACY_BIOS_PROTOCOL;

// A member the driver never calls: only its slot matters.
using EFI_LEGACY_BIOS_UNUSED_MEMBER = EFI_STATUS(EFIAPI*)(EFI_LEGACY_BIOS_PROTOCOL* This);

struct EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_UNUSED_MEMBER Int86;
  EFI_LEGACY_BIOS_UNUSED_MEMBER FarCall86;
  EFI_LEGACY_BIOS_UNUSED_MEMBER CheckPciRom;
  EFI_LEGACY_BIOS_UNUSED_MEMBER InstallPciRom;
  EFI_LEGACY_BIOS_UNUSED_MEMBER LegacyBoot;
  EFI_LEGACY_BIOS_UNUSED_MEMBER UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_UNUSED_MEMBER GetBbsInfo;
  EFI_LEGACY_BIOS_UNUSED_MEMBER ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_UNUSED_MEMBER PrepareToBootEfi;
  EFI_LEGACY_BIOS_UNUSED_MEMBER GetLegacyRegion;
  // Copies LegacyMemorySize bytes from LegacyMemorySourceAddress to
  // LegacyMemoryAddress below 1 MiB, opening the legacy region for the write
  // where the chipset shadows it.
  EFI_STATUS(EFIAPI* CopyLegacyRegion)
  (EFI_LEGACY_BIOS_PROTOCOL* This, UINTN LegacyMemorySize, void* LegacyMemoryAddress, void* LegacyMemorySourceAddress);
  EFI_LEGACY_BIOS_UNUSED_MEMBER BootUnconventionalDevice;
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, CopyLegacyRegion) == 80);
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 96);
