// Shared by the sources of the platform protocols.
#pragma once

#include "platform/dxe/platform_protocols.h"

namespace platform {

// The configuration of the last InstallPlatformProtocols.
// constinit: constant-initialised, never by a constructor at start-up.
extern constinit PlatformProtocolsConfig gConfig;  // NOLINT(bugprone-dynamic-static-initializers)

// Each protocol resets its state, and installs itself on a new handle.
void ResetStatusCode();
EFI_STATUS InstallStatusCode();
void ResetMetronome();
EFI_STATUS InstallMetronome();
void ResetDataHub();
EFI_STATUS InstallDataHub();
void ResetHii();
EFI_STATUS InstallHiiDatabase();
EFI_STATUS InstallHiiString();
void ResetMemoryTest();
EFI_STATUS InstallMemoryTest();
void ResetCpuPolicy();
EFI_STATUS InstallCpuPolicy();
void ResetTcg();
void ResetSmm();
void ResetLegacyBios();

EFI_STATUS InstallOnNewHandle(const EFI_GUID& protocol, void* interface);
void CopyBytes(void* destination, const void* source, UINTN length);
void ZeroBytes(void* buffer, UINTN length);

}  // namespace platform
