// EFI_LEGACY_BIOS_PROTOCOL of the platform's compatibility support module:
// CopyLegacyRegion, which copies into memory below 1 MiB, and nothing else.
#include "uefi/legacy_bios.h"

#include "hw/hw.h"
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

constexpr UINT64 kLegacyMemoryEnd = 0x100000;

struct LegacyBiosState {
  UINTN CopyCount;
  LegacyRegionCopy Copies[kLegacyRegionCopyCapacity];
};

constinit LegacyBiosState gLegacy{};

EFI_STATUS EFIAPI LegacyUnsupported(EFI_LEGACY_BIOS_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI CopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN LegacyMemorySize, void* LegacyMemoryAddress,
                                   void* LegacyMemorySourceAddress) {
  const auto destination = reinterpret_cast<UINT64>(LegacyMemoryAddress);
  const auto source = reinterpret_cast<UINT64>(LegacyMemorySourceAddress);
  EFI_STATUS status = EFI_SUCCESS;
  if (This == nullptr || LegacyMemorySourceAddress == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (destination >= kLegacyMemoryEnd || LegacyMemorySize > kLegacyMemoryEnd - destination) {
    status = EFI_OUT_OF_RESOURCES;
  } else {
    // Byte by byte through the fixed-address accessors: the legacy region
    // includes the interrupt vectors and the BIOS data area, which the
    // platform serves at their own addresses. An overlap copies as memmove.
    if (destination <= source) {
      for (UINTN i = 0; i < LegacyMemorySize; ++i) MmioWrite8(destination + i, MmioRead8(source + i));
    } else {
      for (UINTN i = LegacyMemorySize; i > 0; --i) MmioWrite8(destination + i - 1, MmioRead8(source + i - 1));
    }
  }
  if (gLegacy.CopyCount < kLegacyRegionCopyCapacity) {
    gLegacy.Copies[gLegacy.CopyCount++] = {destination, source, LegacyMemorySize, status};
  }
  return status;
}

constinit EFI_LEGACY_BIOS_PROTOCOL gLegacyBios = {
    .Int86 = LegacyUnsupported,
    .FarCall86 = LegacyUnsupported,
    .CheckPciRom = LegacyUnsupported,
    .InstallPciRom = LegacyUnsupported,
    .LegacyBoot = LegacyUnsupported,
    .UpdateKeyboardLedStatus = LegacyUnsupported,
    .GetBbsInfo = LegacyUnsupported,
    .ShadowAllLegacyOproms = LegacyUnsupported,
    .PrepareToBootEfi = LegacyUnsupported,
    .GetLegacyRegion = LegacyUnsupported,
    .CopyLegacyRegion = CopyLegacyRegion,
    .BootUnconventionalDevice = LegacyUnsupported,
};

}  // namespace

void ResetLegacyBios() { ZeroBytes(&gLegacy, sizeof(gLegacy)); }

}  // namespace platform

using namespace platform;

EFI_STATUS InstallLegacyBiosProtocol() { return InstallOnNewHandle(EFI_LEGACY_BIOS_PROTOCOL_GUID, &gLegacyBios); }

const LegacyRegionCopy* LegacyRegionCopies(UINTN* count) {
  *count = gLegacy.CopyCount;
  return gLegacy.Copies;
}
