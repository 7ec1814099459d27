// PLATFORM_CPU_POLICY_PROTOCOL: the platform's configuration of the driver and
// its source of microcode patches. The offsets are part of the interface.
#pragma once

#include "uefi/base.h"

// FeatureFlags byte 0.
constexpr UINT8 kPolicyHyperThreading = 1U << 0;  // secondary threads reported enabled
constexpr UINT8 kPolicyLimitCpuidMaxVal = 1U << 1;
constexpr UINT8 kPolicyDca = 1U << 2;
constexpr UINT8 kPolicyExecuteDisable = 1U << 3;
constexpr UINT8 kPolicyVmx = 1U << 4;
constexpr UINT8 kPolicySmx = 1U << 5;
constexpr UINT8 kPolicyFastStrings = 1U << 6;
constexpr UINT8 kPolicyMachineCheck = 1U << 7;
// FeatureFlags byte 1.
constexpr UINT8 kPolicyMonitorMwait = 1U << 0;
constexpr UINT8 kPolicyX2Apic = 1U << 1;
constexpr UINT8 kPolicyClearAllMcBanksLogged = 1U << 2;
constexpr UINT8 kPolicyClearMcBanks0To4 = 1U << 3;  // unlogged; used when the logged clear is off
constexpr UINT8 kPolicyKeepL2Prefetcher = 1U << 4;
constexpr UINT8 kPolicyKeepAdjacentLinePrefetcher = 1U << 5;

// BspSelectionMode value that hands the BSP role to the selected processor.
constexpr UINT32 kBspSelectionBySelection = 16;

struct PLATFORM_CPU_SETTINGS {
  UINT32 BspSelectionMode;
  UINT32 PolicyValue1;     // copied into the MP data, read by nothing else
  UINT32 S3PlatformValue;  // non-zero: ExtINT through I/O APIC pin 0
  UINT8 Reserved[8];       // 0x0C-0x13: filler before the SMI command byte
  UINT8 SmiCommand;
  UINT8 Pad[3];
};
static_assert(offsetof(PLATFORM_CPU_SETTINGS, BspSelectionMode) == 0x00);
static_assert(offsetof(PLATFORM_CPU_SETTINGS, PolicyValue1) == 0x04);
static_assert(offsetof(PLATFORM_CPU_SETTINGS, S3PlatformValue) == 0x08);
static_assert(offsetof(PLATFORM_CPU_SETTINGS, SmiCommand) == 0x14);

// Per-processor data exchanged with GetPlatformProcessorInfo (72 bytes).
struct PLATFORM_PROCESSOR_INFO {
  UINT64 ApicId;  // in
  UINT32 Unused08;
  UINT32 SocketType;                // out
  UINT16 SocketNameStringId;        // out
  UINT16 MaxCoreFrequencyValue;     // out
  UINT16 MaxCoreFrequencyExponent;  // out (power of ten)
  UINT16 MaxFsbFrequencyValue;      // out
  UINT16 MaxFsbFrequencyExponent;   // out (power of ten)
  UINT8 Unused26[6];
  UINT64 CoreFrequencyList;  // out
  UINT64 FsbFrequencyList;   // out
  UINT16 AssetTagStringId;   // out
  UINT8 Unused50[6];
  UINT64 HiiHandle;             // in: the driver's HII package list
  UINT16 SerialNumberStringId;  // out
  UINT16 PartNumberStringId;    // out
  UINT8 Unused68[4];
};
static_assert(sizeof(PLATFORM_PROCESSOR_INFO) == 72);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, SocketType) == 12);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, SocketNameStringId) == 16);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, MaxCoreFrequencyValue) == 18);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, MaxFsbFrequencyValue) == 22);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, CoreFrequencyList) == 32);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, FsbFrequencyList) == 40);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, AssetTagStringId) == 48);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, HiiHandle) == 56);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, SerialNumberStringId) == 64);
static_assert(offsetof(PLATFORM_PROCESSOR_INFO, PartNumberStringId) == 66);

// Where a processor sits: package, (unused) 0, core, thread.
struct PLATFORM_PROCESSOR_LOCATION {
  UINT32 Package;
  UINT32 Reserved;
  UINT32 Core;
  UINT32 Thread;
};
static_assert(sizeof(PLATFORM_PROCESSOR_LOCATION) == 16);

struct PLATFORM_CPU_POLICY_PROTOCOL;

// Yields the next patch after *Patch (NULL on the first call); EFI_NOT_FOUND
// after the last one.
using PLATFORM_CPU_GET_NEXT_MICROCODE_PATCH = EFI_STATUS(EFIAPI*)(PLATFORM_CPU_POLICY_PROTOCOL* This, void** Patch);
// The 32-bit product of the four factors is the processor limit.
using PLATFORM_CPU_GET_MAX_PROCESSOR_FACTORS = EFI_STATUS(EFIAPI*)(PLATFORM_CPU_POLICY_PROTOCOL* This, UINT32* Factor1,
                                                                   UINT32* Factor2, UINT32* Factor3, UINT32* Factor4);
using PLATFORM_CPU_GET_PLATFORM_PROCESSOR_INFO = EFI_STATUS(EFIAPI*)(PLATFORM_CPU_POLICY_PROTOCOL* This,
                                                                     PLATFORM_PROCESSOR_LOCATION* Location,
                                                                     PLATFORM_PROCESSOR_INFO* Info);

struct PLATFORM_CPU_POLICY_PROTOCOL {
  UINT8 Revision;
  UINT8 Reserved[7];
  UINT8* FeatureFlags;  // two bytes
  PLATFORM_CPU_SETTINGS* Settings;
  PLATFORM_CPU_GET_NEXT_MICROCODE_PATCH GetNextMicrocodePatch;
  PLATFORM_CPU_GET_MAX_PROCESSOR_FACTORS GetMaxProcessorFactors;
  PLATFORM_CPU_GET_PLATFORM_PROCESSOR_INFO GetPlatformProcessorInfo;
};
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, Revision) == 0x00);
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, FeatureFlags) == 0x08);
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, Settings) == 0x10);
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, GetNextMicrocodePatch) == 0x18);
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, GetMaxProcessorFactors) == 0x20);
static_assert(offsetof(PLATFORM_CPU_POLICY_PROTOCOL, GetPlatformProcessorInfo) == 0x28);
