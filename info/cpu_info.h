// The per-processor information block: what the driver reports about each
// processor, collected on that processor from CPUID, MSRs and its local APIC.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"

// ProcessorStatus bits (bits 2:0 and 6 as in the SMBIOS processor status).
constexpr UINT32 kProcessorStatusEnabled = 1;
constexpr UINT32 kProcessorStatusDisabledByUser = 2;
constexpr UINT32 kProcessorStatusDisabledByFirmware = 3;  // POST error
constexpr UINT32 kProcessorStatusOther = 7;
constexpr UINT32 kProcessorStatusSocketPopulated = 1U << 6;
constexpr UINT32 kProcessorStatusApicEnabled = 1U << 8;
constexpr UINT32 kProcessorStatusBsp = 1U << 9;

// SMBIOS processor family codes.
constexpr UINT32 kProcessorFamilyOther = 1;
constexpr UINT32 kProcessorFamilyCoreI7 = 0xC6;

// Indices into CPU_INFO_BLOCK.Location.
constexpr UINTN kLocationPackage = 0;
constexpr UINTN kLocationCore = 2;
constexpr UINTN kLocationThread = 3;

// Length of the CPUID brand string (leaves 0x80000002-0x80000004).
constexpr UINTN kBrandStringBytes = 48;

struct BRAND_PREFIX_ENTRY {
  CHAR8 Prefix[48];  // at most 47 characters and the terminator
  UINT16 FamilyCode;
};
constexpr UINTN kBrandPrefixCount = 6;
extern const BRAND_PREFIX_ENTRY BrandPrefixTable[kBrandPrefixCount];

// Fills the block of processor Number; runs on that processor. Always
// EFI_SUCCESS.
EFI_STATUS CollectCpuInfo(UINTN Number, CPU_INFO_BLOCK* Info);
// Status word of processor Number from the MP data; runs on any processor.
UINT32 GetProcessorStatus(UINTN Number);
// CPUID leaf 0 names "GenuineIntel".
BOOLEAN IsGenuineIntelCpu();
// Display family, model, stepping and type of the calling processor; each
// output is written only when its pointer is not NULL.
void GetCpuFamilyModelStepping(UINT16* Family, UINT8* Model, UINT8* Stepping, UINT8* Type);
// The same decode of a CPUID leaf 1 EAX value.
void DecodeFamilyModelStepping(UINT32 Signature, UINT16* Family, UINT8* Model, UINT8* Stepping, UINT8* Type);
// Location words of the calling processor: package, 0, core within the
// package, thread within the core.
void GetCpuTopology(UINT32 Location[4]);
// BrandStringValid, BrandString and VersionStringId of the block.
void GetBrandString(CPU_INFO_BLOCK* Info);
UINT16 GetManufacturerStringId();
// SMBIOS processor family code from the brand string (BrandPrefixTable).
UINT32 GetProcessorFamilyCode();
// Current core voltage in millivolts (IA32_PERF_STATUS).
UINT16 GetCoreVoltage();
