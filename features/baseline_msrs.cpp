// The per-processor baseline MSR set-up.
#include "features/baseline_msrs.h"

#include "driver/driver_entry.h"
#include "features/msr_log.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "platform_cpu_policy.h"
#include "x86/cpuid.h"

namespace {

// Banks 0 to 4 keep the status recorded before this boot unless the policy
// asks; the ones above are always cleared.
constexpr UINT32 kFirstAlwaysClearedBank = 5;

UINT8 PolicyFlagByte1() {
  return CpuPolicy != nullptr && CpuPolicy->FeatureFlags != nullptr ? CpuPolicy->FeatureFlags[1] : 0;
}

// The model-specific registers of the baseline exist only on the Intel
// processors that have them; another processor faults on them.
BOOLEAN HasModelSpecificBaseline() { return HasNehalemGenerationMsrs(); }

BOOLEAN HasMachineCheckArchitecture() {
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, nullptr, &edx);
  const UINT32 both = CPUID_01_EDX_MCE | CPUID_01_EDX_MCA;
  return (edx & both) == both ? TRUE : FALSE;
}

BOOLEAN ReportsMonitor() {
  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  return (ecx & CPUID_01_ECX_MONITOR) != 0 ? TRUE : FALSE;
}

}  // namespace

void EFIAPI ProgramBaselineMsrs(void* Data) {
  const auto* data = static_cast<const MP_DATA*>(Data);
  const BOOLEAN intel = IsGenuineIntel();
  const BOOLEAN modelSpecific = HasModelSpecificBaseline();
  if (modelSpecific) {
    WriteMsrAndLog(MSR_PIC_MSG_CONTROL, ReadMsr64(MSR_PIC_MSG_CONTROL) & ~MSR_PIC_MSG_CONTROL_BIT10);
  }
  if (intel) {
    ProgramThermalMonitor();
    SetMiscEnableBits(data->FastStringsEnabled != 0 ? TRUE : FALSE, IA32_MISC_ENABLE_FAST_STRINGS);
    // The enable is reserved on a processor without MONITOR, and CPUID
    // shows MONITOR only while it is set: one that does not show it (absent,
    // or disabled by the earlier phase, which CPUID cannot tell apart) is
    // left as it is rather than made to fault.
    if (data->MonitorMwaitEnabled == 0) {
      SetMiscEnableBits(FALSE, IA32_MISC_ENABLE_MONITOR);
    } else if (ReportsMonitor()) {
      SetMiscEnableBits(TRUE, IA32_MISC_ENABLE_MONITOR);
    }
  }
  InitializeMachineCheck(data->MachineCheckEnabled);
  if (modelSpecific && (ReadMsr64(MSR_PLATFORM_INFO) & MSR_PLATFORM_INFO_BASELINE_CONTROL) != 0) {
    WriteMsrAndLog(MSR_BASELINE_CONTROL, ReadMsr64(MSR_BASELINE_CONTROL) | MSR_BASELINE_CONTROL_BIT0);
  }
}

void ProgramThermalMonitor() {
  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  if ((ecx & CPUID_01_ECX_TM2) == 0) return;
  SetMiscEnableBits(TRUE, IA32_MISC_ENABLE_TM1);
  WriteMsr64(MSR_MISC_PWR_MGMT, ReadMsr64(MSR_MISC_PWR_MGMT) | MSR_MISC_PWR_MGMT_THERMAL_INTERRUPT_COORDINATION);
  WriteMsr64(IA32_THERM_INTERRUPT, ReadMsr64(IA32_THERM_INTERRUPT) | IA32_THERM_INTERRUPT_CRITICAL);
}

void InitializeMachineCheck(UINT8 Enable) {
  if (Enable == 0 || !HasMachineCheckArchitecture()) return;
  const UINT8 flags = PolicyFlagByte1();
  const BOOLEAN clearAllLogged = (flags & kPolicyClearAllMcBanksLogged) != 0 ? TRUE : FALSE;
  const BOOLEAN clearLowUnlogged = (flags & kPolicyClearMcBanks0To4) != 0 ? TRUE : FALSE;
  const auto banks = static_cast<UINT32>(ReadMsr64(IA32_MCG_CAP) & IA32_MCG_CAP_COUNT_MASK);
  for (UINT32 bank = 0; bank < banks; ++bank) WriteMsrAndLog(McBankCtl(bank), ~0ULL);
  for (UINT32 bank = 0; bank < banks; ++bank) {
    if (clearAllLogged || bank >= kFirstAlwaysClearedBank) {
      WriteMsrAndLog(McBankStatus(bank), 0);
    } else if (clearLowUnlogged) {
      WriteMsr64(McBankStatus(bank), 0);
    }
  }
  EnableCr4MachineCheck();
}

void EnableMachineCheckOnWake(UINT8 Enable) {
  if (Enable == 1 && HasMachineCheckArchitecture()) EnableCr4MachineCheck();
}

void ProgramPrefetchers(BOOLEAN KeepL2Prefetcher, BOOLEAN KeepAdjacentLinePrefetcher) {
  if (!HasModelSpecificBaseline()) return;
  UINT64 value = ReadMsr64(MSR_MISC_FEATURE_CONTROL);
  if (!KeepL2Prefetcher) value |= MSR_MISC_FEATURE_CONTROL_L2_PREFETCH_DISABLE;
  if (!KeepAdjacentLinePrefetcher) value |= MSR_MISC_FEATURE_CONTROL_ADJACENT_LINE_DISABLE;
  const UINT64 disables = MSR_MISC_FEATURE_CONTROL_L2_PREFETCH_DISABLE | MSR_MISC_FEATURE_CONTROL_ADJACENT_LINE_DISABLE;
  if ((value & disables) != 0) WriteMsr64(MSR_MISC_FEATURE_CONTROL, value);
}

void EFIAPI ApplyCpuidLimit(void* Context) {
  (void)Context;
  if (!IsGenuineIntel()) return;
  SetMiscEnableBits(MpData->LimitCpuidMaxVal != 0 ? TRUE : FALSE, IA32_MISC_ENABLE_LIMIT_CPUID);
  // The whole register, once per processor: it carries every bit the
  // baseline and the features changed (execute disable, fast strings,
  // MONITOR, thermal control, the CPUID limit) to the resume path.
  WriteMsrAndLog(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE));
}
