// The driver handle with its device path, and the HII package list of the
// driver's strings.
#pragma once

#include "uefi/base.h"
#include "uefi/hii.h"

// String packages: a u32 with the length of the whole array (itself
// included), then the packages.
extern const UINT8 ProcessorStrings[];

// Fixed string ids of the driver's package.
constexpr EFI_STRING_ID kStringLanguageName = 1;
constexpr EFI_STRING_ID kStringGenuineProcessor = 2;
constexpr EFI_STRING_ID kStringUnknown = 3;
constexpr EFI_STRING_ID kStringManufacturer = 4;
constexpr EFI_STRING_ID kStringL1Cache = 5;
constexpr EFI_STRING_ID kStringL2Cache = 6;
constexpr EFI_STRING_ID kStringL3Cache = 7;

// Installs a copy of the driver's vendor device path, made unique per
// instance, on a new handle.
EFI_STATUS CreateHiiDriverHandle(EFI_HANDLE* Handle);
// A package list of the given GUID holding the packages of every array (each
// array without its leading length), closed by an end package; NULL when
// memory is short.
EFI_HII_PACKAGE_LIST_HEADER* BuildHiiPackageList(UINTN ArrayCount, const EFI_GUID* Guid, const UINT8* const* Arrays);
// The package list of ProcessorStrings under the producer GUID.
EFI_HII_PACKAGE_LIST_HEADER* BuildProcessorPackageList();
