// Identification, microcode, performance, thermal and miscellaneous control
// MSRs.
#pragma once

#include "register_field.h"
#include "x86/cpuid.h"

// MSR_PIC_MSG_CONTROL, MSR_CORE_THREAD_COUNT, MSR_PLATFORM_INFO and
// MSR_MISC_FEATURE_CONTROL exist
// on the family 6 processors of the Nehalem generation and later (display
// model 0x1A and up) other than the first Atom generation (Bonnell and
// Saltwell: models 0x1C, 0x26, 0x27, 0x35 and 0x36); the earlier ones, and
// every Pentium 4, fault on them.
constexpr bool HasNehalemModelSpecificMsrs(UINT32 Signature) {
  if (CpuidDisplayFamily(Signature) != 6) return false;
  const UINT32 model = CpuidDisplayModel(Signature);
  return model >= 0x1A && model != 0x1C && model != 0x26 && model != 0x27 && model != 0x35 && model != 0x36;
}
static_assert(HasNehalemModelSpecificMsrs(0x000106A2) && HasNehalemModelSpecificMsrs(0x00030679));
static_assert(!HasNehalemModelSpecificMsrs(0x00010676) && !HasNehalemModelSpecificMsrs(0x000106C2));
static_assert(!HasNehalemModelSpecificMsrs(0x00000F43));

constexpr UINT32 IA32_TIME_STAMP_COUNTER = 0x10;  // TSC; a write sets it
constexpr UINT32 IA32_PLATFORM_ID = 0x17;         // read only
constexpr UINT64 IA32_PLATFORM_ID_SHIFT = 50;
constexpr UINT64 IA32_PLATFORM_ID_MASK = Bits64(52, 50);  // platform ID the microcode matches

// Model-specific (see HasNehalemModelSpecificMsrs): the baseline set-up
// clears bit 10.
constexpr UINT32 MSR_PIC_MSG_CONTROL = 0x2E;
constexpr UINT64 MSR_PIC_MSG_CONTROL_BIT10 = Bit64(10);

constexpr UINT32 MSR_CORE_THREAD_COUNT = 0x35;                  // read only; see HasNehalemModelSpecificMsrs
constexpr UINT64 MSR_CORE_THREAD_COUNT_CORES = Bits64(31, 16);  // cores in the package
constexpr UINT64 MSR_CORE_THREAD_COUNT_CORES_SHIFT = 16;
constexpr UINT64 MSR_CORE_THREAD_COUNT_THREADS = Bits64(15, 0);  // threads in the package

// Model-specific control the baseline set-up sets bit 0 of, on processors
// whose MSR_PLATFORM_INFO[16] says it is there.
constexpr UINT32 MSR_BASELINE_CONTROL = 0x3E;
constexpr UINT64 MSR_BASELINE_CONTROL_BIT0 = Bit64(0);
constexpr UINT64 MSR_BASELINE_CONTROL_FIELDS = Bits64(1, 0);

constexpr UINT32 IA32_BIOS_UPDT_TRIG = 0x79;  // microcode update trigger: linear address of the update data
constexpr UINT32 IA32_BIOS_SIGN_ID = 0x8B;    // microcode revision, loaded by CPUID leaf 1
constexpr UINT64 IA32_BIOS_SIGN_ID_REVISION = Bits64(63, 32);
constexpr UINT64 IA32_BIOS_SIGN_ID_REVISION_SHIFT = 32;
constexpr UINT64 IA32_BIOS_SIGN_ID_IGNORED = Bits64(31, 0);  // written as anything, read back unchanged

constexpr UINT32 MSR_PLATFORM_INFO = 0xCE;                      // read only; see HasNehalemModelSpecificMsrs
constexpr UINT64 MSR_PLATFORM_INFO_RATIO_MASK = Bits64(15, 8);  // maximum non-turbo ratio
constexpr UINT64 MSR_PLATFORM_INFO_RATIO_SHIFT = 8;
constexpr UINT64 MSR_PLATFORM_INFO_BASELINE_CONTROL = Bit64(16);  // MSR_BASELINE_CONTROL is present

constexpr UINT32 IA32_MPERF = 0xE7;  // maximum-performance clock count
constexpr UINT32 IA32_APERF = 0xE8;  // actual-performance clock count

constexpr UINT32 IA32_AES_CONFIG = 0x13C;  // write-once after its lock
constexpr UINT64 IA32_AES_CONFIG_LOCK = Bit64(0);
constexpr UINT64 IA32_AES_CONFIG_DISABLE = Bit64(1);

constexpr UINT32 IA32_PERF_STATUS = 0x198;                   // read only
constexpr UINT64 IA32_PERF_STATUS_RATIO = Bits64(15, 8);     // current ratio
constexpr UINT64 IA32_PERF_STATUS_VOLTAGE = Bits64(47, 32);  // core voltage, 1/8192 V
constexpr UINT64 IA32_PERF_STATUS_VOLTAGE_SHIFT = 32;
constexpr UINT32 IA32_PERF_CTL = 0x199;  // performance state target; with EIST only
constexpr UINT64 IA32_PERF_CTL_TARGET = Bits64(15, 0);
constexpr UINT64 IA32_PERF_CTL_TURBO_DISENGAGE = Bit64(32);

constexpr UINT32 IA32_THERM_INTERRUPT = 0x19B;              // thermal interrupt enables (CPUID.01H:EDX.ACPI)
constexpr UINT64 IA32_THERM_INTERRUPT_CRITICAL = Bit64(4);  // critical temperature interrupt enable
// Writable: 4:0, 24:8 (thresholds and their enables, power limit notification).
constexpr UINT64 IA32_THERM_INTERRUPT_FIELDS = Bits64(24, 8) | Bits64(4, 0);

constexpr UINT32 IA32_MISC_ENABLE = 0x1A0;  // miscellaneous feature enables
constexpr UINT64 IA32_MISC_ENABLE_FAST_STRINGS = Bit64(0);
constexpr UINT64 IA32_MISC_ENABLE_TM1 = Bit64(3);                // automatic thermal control
constexpr UINT64 IA32_MISC_ENABLE_PERFMON_AVAILABLE = Bit64(7);  // read only
constexpr UINT64 IA32_MISC_ENABLE_BTS_UNAVAILABLE = Bit64(11);   // read only
constexpr UINT64 IA32_MISC_ENABLE_PEBS_UNAVAILABLE = Bit64(12);  // read only
constexpr UINT64 IA32_MISC_ENABLE_EIST = Bit64(16);              // enhanced SpeedStep
constexpr UINT64 IA32_MISC_ENABLE_MONITOR = Bit64(18);           // MONITOR/MWAIT enabled
constexpr UINT64 IA32_MISC_ENABLE_LIMIT_CPUID = Bit64(22);       // CPUID leaf 0 reports at most 2; needs leaf 3
constexpr UINT64 IA32_MISC_ENABLE_XTPR_DISABLE = Bit64(23);
constexpr UINT64 IA32_MISC_ENABLE_XD_DISABLE = Bit64(34);
constexpr UINT64 IA32_MISC_ENABLE_TURBO_DISABLE = Bit64(38);  // model-specific, with turbo only
// Reserved on every model; a write with any of them set faults.
constexpr UINT64 IA32_MISC_ENABLE_RESERVED = Bits64(2, 1) | Bits64(6, 4) | Bits64(10, 8) | Bits64(15, 13) | Bit64(17) |
                                             Bits64(21, 19) | Bits64(33, 24) | Bits64(37, 35) | Bits64(63, 39);

constexpr UINT32 MSR_MISC_FEATURE_CONTROL = 0x1A4;  // prefetcher disables; see HasNehalemModelSpecificMsrs
constexpr UINT64 MSR_MISC_FEATURE_CONTROL_L2_PREFETCH_DISABLE = Bit64(0);
constexpr UINT64 MSR_MISC_FEATURE_CONTROL_ADJACENT_LINE_DISABLE = Bit64(1);
constexpr UINT64 MSR_MISC_FEATURE_CONTROL_FIELDS = Bits64(3, 0);

constexpr UINT32 MSR_MISC_PWR_MGMT = 0x1AA;  // model-specific power management, on parts with TM2
constexpr UINT64 MSR_MISC_PWR_MGMT_THERMAL_INTERRUPT_COORDINATION = Bit64(22);
constexpr UINT64 MSR_MISC_PWR_MGMT_FIELDS = Bits64(1, 0) | Bit64(6) | Bit64(22);

constexpr UINT32 IA32_PLATFORM_DCA_CAP = 0x1F8;  // DCA enable
constexpr UINT64 IA32_PLATFORM_DCA_CAP_ENABLE = Bit64(0);
constexpr UINT32 IA32_CPU_DCA_CAP = 0x1F9;  // DCA capability (read only)
constexpr UINT64 IA32_CPU_DCA_CAP_TYPE0 = Bit64(0);
constexpr UINT32 IA32_DCA_0_CAP = 0x1FA;  // DCA type 0 configuration
constexpr UINT64 IA32_DCA_0_CAP_FIELDS = Bits64(26, 0);
constexpr UINT64 IA32_DCA_0_CAP_SOFTWARE_BLOCK = Bit64(24);  // DCA requests blocked
