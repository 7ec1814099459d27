// Installation of the platform protocols the configuration asks for.
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_private.h"

namespace platform {

// Keeps the configuration that the protocol sources read at run time, and brings those protocols
// up in two passes: every reset first, then the wanted installers. The byte helpers and
// InstallOnNewHandle are shared with the other sources.
constinit PlatformProtocolsConfig gConfig{};

EFI_STATUS InstallOnNewHandle(const EFI_GUID& protocol, void* interface) {
  EFI_SYSTEM_TABLE* systemTable = DxeCoreSystemTable();
  if (systemTable == nullptr) {
    return EFI_NOT_READY;
  }
  // A null handle makes the boot service create a new one, so no two protocols share a handle.
  EFI_HANDLE handle = nullptr;
  return systemTable->BootServices->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, interface);
}

void CopyBytes(void* destination, const void* source, UINTN length) {
  auto* to = static_cast<UINT8*>(destination);
  const auto* from = static_cast<const UINT8*>(source);
  // Copies upwards, so a destination overlapping the source from above would read bytes already
  // overwritten.
  for (UINTN index = 0; index < length; ++index) {
    to[index] = from[index];
  }
}

void ZeroBytes(void* buffer, UINTN length) {
  auto* bytes = static_cast<UINT8*>(buffer);
  for (UINTN index = 0; index < length; ++index) {
    bytes[index] = 0;
  }
}

}  // namespace platform

using namespace platform;

EFI_STATUS InstallPlatformProtocols(const PlatformProtocolsConfig& config) {
  // Must precede the resets: ResetMetronome takes its tick period from gConfig. Pointers in the
  // configuration are copied as pointers, so what they refer to must outlive this call.
  gConfig = config;
  ResetStatusCode();
  ResetMetronome();
  ResetDataHub();
  ResetHii();
  ResetMemoryTest();
  ResetCpuPolicy();
  ResetTcg();
  ResetSmm();
  // SMM and legacy BIOS state is cleared here too, though their protocols have separate install
  // functions and no entry below.
  ResetLegacyBios();

  struct Installer {
    bool Wanted;
    EFI_STATUS (*Install)();
  };
  const Installer installers[] = {
      {config.StatusCode, InstallStatusCode},   {config.Metronome, InstallMetronome},
      {config.MemoryTest, InstallMemoryTest},   {config.DataHub, InstallDataHub},
      {config.HiiDatabase, InstallHiiDatabase}, {config.HiiString, InstallHiiString},
      {config.CpuPolicy, InstallCpuPolicy},     {config.Tcg, InstallTcgProtocol},
  };
  EFI_STATUS result = EFI_SUCCESS;
  for (const Installer& installer : installers) {
    if (!installer.Wanted) {
      continue;
    }
    const EFI_STATUS status = installer.Install();
    // Later installers still run after a failure; only the first error is kept.
    if (EFI_ERROR(status) && !EFI_ERROR(result)) {
      result = status;
    }
  }
  return result;
}
