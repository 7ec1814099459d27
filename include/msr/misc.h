// Identification, microcode and miscellaneous control MSRs.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_TIME_STAMP_COUNTER = 0x10;  // TSC
constexpr UINT32 IA32_PLATFORM_ID = 0x17;         // platform ID in bits 52:50
constexpr UINT64 IA32_PLATFORM_ID_SHIFT = 50;
constexpr UINT64 IA32_PLATFORM_ID_MASK = 0x7ULL << 50;
constexpr UINT32 MSR_PIC_MSG_CONTROL = 0x2E;    // bit 10: PIC message control
constexpr UINT32 MSR_CORE_THREAD_COUNT = 0x35;  // 31:16 cores, 15:0 threads per package (read only)
constexpr UINT32 IA32_BIOS_UPDT_TRIG = 0x79;    // microcode update trigger: linear address of the update data
constexpr UINT32 IA32_BIOS_SIGN_ID = 0x8B;      // 63:32 microcode revision, set by CPUID leaf 1
constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;      // 15:8 maximum non-turbo ratio
constexpr UINT64 MSR_PLATFORM_INFO_RATIO_MASK = 0xFF00ULL;
constexpr UINT32 IA32_PERF_STATUS = 0x198;      // 47:32 current performance state
constexpr UINT32 IA32_PERF_CTL = 0x199;         // performance state target
constexpr UINT32 IA32_THERM_INTERRUPT = 0x19B;  // thermal interrupt enables
constexpr UINT32 IA32_MISC_ENABLE = 0x1A0;      // miscellaneous feature enables
constexpr UINT64 IA32_MISC_ENABLE_FAST_STRINGS = 1ULL << 0;
constexpr UINT64 IA32_MISC_ENABLE_TM1 = 1ULL << 3;
constexpr UINT64 IA32_MISC_ENABLE_EIST = 1ULL << 16;
constexpr UINT64 IA32_MISC_ENABLE_MONITOR = 1ULL << 18;      // MONITOR/MWAIT enabled
constexpr UINT64 IA32_MISC_ENABLE_LIMIT_CPUID = 1ULL << 22;  // CPUID leaf 0 reports at most 3
constexpr UINT64 IA32_MISC_ENABLE_XD_DISABLE = 1ULL << 34;
constexpr UINT32 MSR_MISC_FEATURE_CONTROL = 0x1A4;  // prefetcher disables (bits 0, 1)
constexpr UINT32 MSR_MISC_PWR_MGMT = 0x1AA;         // bit 22: thermal interrupt coordination
constexpr UINT32 IA32_AES_CONFIG = 0x13C;           // bit 0 lock, bit 1 AES disabled
constexpr UINT32 IA32_PLATFORM_DCA_CAP = 0x1F8;     // bit 0 DCA enable
constexpr UINT32 IA32_CPU_DCA_CAP = 0x1F9;          // DCA capability
constexpr UINT32 IA32_DCA_0_CAP = 0x1FA;            // DCA type 0 configuration
constexpr UINT32 MSR_3E = 0x3E;                     // model-specific control read by the feature set-up
constexpr UINT32 IA32_EFER = 0xC0000080;            // extended feature enables
constexpr UINT64 IA32_EFER_NXE = 1ULL << 11;
