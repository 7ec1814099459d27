// Detection and programming of the optional processor features.
#include "features/feature_programming.h"

#include "features/msr_log.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "uefi/guids.h"
#include "x86/cpuid.h"

UINT64 FeatureCapability = ~0ULL;
UINT64 FeatureEnableMask = ~0ULL;
SPIN_LOCK8 FeatureLock = kSpinLockFree;
CPU_INFO_PROTOCOL CpuInfoProtocol = {
    .Revision = kCpuInfoProtocolRevision, .Reserved = {}, .Version = kCpuInfoProtocolVersion, .Features = 0};

namespace {

constexpr UINT64 kSenterEnables = IA32_FEATURE_CONTROL_SENTER_LOCALS | IA32_FEATURE_CONTROL_SENTER_ENABLE;
static_assert(kSenterEnables == 0xFF00);

// xAPIC mode addresses 8-bit APIC IDs only.
constexpr UINT32 kXapicIdLimit = 256;

EFI_HANDLE CpuInfoHandle = nullptr;

BOOLEAN Has(UINT64 Features, UINT64 Feature) { return (Features & Feature) != 0 ? TRUE : FALSE; }

UINT32 Signature() {
  UINT32 eax = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, &eax, nullptr, nullptr, nullptr);
  return eax;
}

// VMX and SMX enables of the policy on the value read.
void ConfigureFeatureControl(UINT64 Capability, UINT64 Enabled) {
  const UINT64 read = ReadFeatureControl();
  UINT64 value = read;
  if (Has(Capability, kFeatureVmx)) {
    value = Has(Enabled, kFeatureVmx) ? (value | IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX)
                                      : (value & ~IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX);
  }
  if (Has(Capability, kFeatureSmx)) {
    if (Has(Enabled, kFeatureSmx)) {
      value |= kSenterEnables;
      if (Has(Capability, kFeatureVmx)) value |= IA32_FEATURE_CONTROL_VMX_IN_SMX;
    } else {
      value &= ~(kSenterEnables | IA32_FEATURE_CONTROL_VMX_IN_SMX);
    }
  }
  // A locked register faults on any write until reset; the resume path gets
  // the configuration all the same, with the lock still to be set.
  if ((read & IA32_FEATURE_CONTROL_LOCK) != 0) {
    LogMsrWrite(IA32_FEATURE_CONTROL, value & ~IA32_FEATURE_CONTROL_LOCK);
  } else {
    WriteMsrAndLog(IA32_FEATURE_CONTROL, value);
  }
}

void LockFeatureControl() {
  const UINT64 value = ReadFeatureControl();
  if ((value & IA32_FEATURE_CONTROL_LOCK) == 0) {
    WriteMsrAndLog(IA32_FEATURE_CONTROL, value | IA32_FEATURE_CONTROL_LOCK);
  } else {
    LogMsrWrite(IA32_FEATURE_CONTROL, value);
  }
}

void ProgramDca(BOOLEAN Enable) {
  if (Enable) {
    // A processor whose DCA type 0 is not there has nothing to enable.
    if ((ReadMsr64(IA32_CPU_DCA_CAP) & IA32_CPU_DCA_CAP_TYPE0) == 0) return;
    WriteMsrAndLog(IA32_PLATFORM_DCA_CAP, ReadMsr64(IA32_PLATFORM_DCA_CAP) | IA32_PLATFORM_DCA_CAP_ENABLE);
    WriteMsrAndLog(IA32_DCA_0_CAP, ReadMsr64(IA32_DCA_0_CAP) & ~IA32_DCA_0_CAP_SOFTWARE_BLOCK);
  } else {
    WriteMsrAndLog(IA32_DCA_0_CAP, ReadMsr64(IA32_DCA_0_CAP) | IA32_DCA_0_CAP_SOFTWARE_BLOCK);
    WriteMsrAndLog(IA32_PLATFORM_DCA_CAP, ReadMsr64(IA32_PLATFORM_DCA_CAP) & ~IA32_PLATFORM_DCA_CAP_ENABLE);
  }
}

// Every numbered processor's APIC ID fits xAPIC mode.
BOOLEAN AllApicIdsFitXapic() {
  const UINTN count = SharedLoad(&MpData->NumberOfCpus);
  for (UINTN n = 0; n < count; ++n) {
    if (MpData->CpuRecord[n].ApicId >= kXapicIdLimit) return FALSE;
  }
  return TRUE;
}

void ProgramApicMode(BOOLEAN X2Apic) {
  const UINT64 base = ReadMsr64(IA32_APIC_BASE);
  if ((base & IA32_APIC_BASE_EN) == 0) return;
  const BOOLEAN inX2Apic = (base & IA32_APIC_BASE_EXTD) != 0 ? TRUE : FALSE;
  if (X2Apic && !inX2Apic) {
    WriteMsr64(IA32_APIC_BASE, base | IA32_APIC_BASE_EXTD);
  } else if (!X2Apic && inX2Apic && AllApicIdsFitXapic()) {
    // Clearing EXTD alone is an invalid transition: the way back to xAPIC
    // mode leads through the disabled state, which resets the APIC's
    // registers (the caller programs them again). Processors with APIC IDs
    // beyond xAPIC's reach stay in x2APIC mode, all of them alike.
    const UINT64 disabled = base & ~(IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD);
    WriteMsr64(IA32_APIC_BASE, disabled);
    WriteMsr64(IA32_APIC_BASE, disabled | IA32_APIC_BASE_EN);
  }
}

// AES is never in the enable mask: the instructions end disabled and the
// setting locked. A locked configuration faults on a write; its value still
// goes to the resume path.
void LockAesConfiguration() {
  const UINT64 value = ReadMsr64(IA32_AES_CONFIG);
  if ((value & IA32_AES_CONFIG_LOCK) != 0) {
    LogMsrWrite(IA32_AES_CONFIG, value);
    return;
  }
  WriteMsrAndLog(IA32_AES_CONFIG, value | IA32_AES_CONFIG_DISABLE | IA32_AES_CONFIG_LOCK);
}

}  // namespace

void InitializeFeatureMasks(MP_DATA* Data) {
  FeatureLock = kSpinLockFree;
  FeatureCapability = ~0ULL;
  UINT64 mask = ~0ULL;
  if (Data->SmxEnabled == 0) mask &= ~kFeatureSmx;
  if (Data->VmxEnabled == 0) mask &= ~kFeatureVmx;
  if (Data->ExecuteDisableEnabled == 0) mask &= ~kFeatureExecuteDisable;
  if (Data->DcaEnabled == 0) mask &= ~kFeatureDca;
  if (Data->X2ApicEnabled == 0) mask &= ~kFeatureX2Apic;
  // No policy setting enables AES.
  mask &= ~kFeatureAes;
  FeatureEnableMask = mask;
}

UINT64 GetProcessorFeatures() {
  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  UINT64 features = 0;
  if ((ecx & CPUID_01_ECX_SMX) != 0) features |= kFeatureSmx;
  if ((ecx & CPUID_01_ECX_VMX) != 0) features |= kFeatureVmx;
  if ((ecx & CPUID_01_ECX_DCA) != 0) features |= kFeatureDca;
  if ((ecx & CPUID_01_ECX_AES) != 0) features |= kFeatureAes;
  if ((ecx & CPUID_01_ECX_X2APIC) != 0 && (ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_EN) != 0) {
    features |= kFeatureX2Apic;
  }

  UINT32 maxExtended = 0;
  ReadCpuid(CPUID_LEAF_EXTENDED_MAX, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended > CPUID_LEAF_EXTENDED_MAX) {
    UINT32 edx = 0;
    ReadCpuid(CPUID_LEAF_EXTENDED_FEATURES_1, nullptr, nullptr, nullptr, &edx);
    if ((edx & CPUID_80000001_EDX_NX) != 0) features |= kFeatureExecuteDisable;
  }

  // Asked without looking at the highest leaf: an Intel processor without
  // it answers with its highest basic leaf, whose EBX is no thread count.
  UINT32 ebx = 0;
  ReadCpuidEx(CPUID_LEAF_TOPOLOGY, 0, nullptr, &ebx, nullptr, nullptr);
  if ((ebx & CPUID_0B_EBX_THREADS_PER_CORE) == 2) features |= kFeatureHyperThreading;
  return features;
}

void EFIAPI DetectFeatureCapability(void* Context) {
  (void)Context;
  const UINT64 features = GetProcessorFeatures();
  AcquireSpinLock(&FeatureLock);
  FeatureCapability &= features;
  ReleaseSpinLock(&FeatureLock);
}

UINT64 ReadFeatureControl() {
  const UINT64 value = ReadMsr64(IA32_FEATURE_CONTROL);
  return FeatureControlReadsReservedBits(Signature()) ? (value & ~IA32_FEATURE_CONTROL_QUIRK_BITS) : value;
}

void EFIAPI ProgramFeatures(void* Context) {
  (void)Context;
  // Both words no longer change: every processor detected before any
  // programs.
  const UINT64 capability = FeatureCapability;
  const UINT64 enabled = FeatureEnableMask & capability;
  // IA32_MISC_ENABLE and the AES configuration are Intel registers, which
  // another vendor's processor with the same CPUID bits faults on.
  const BOOLEAN intel = IsGenuineIntel();
  // IA32_FEATURE_CONTROL exists only with VMX or SMX.
  const BOOLEAN featureControl = Has(capability, kFeatureVmx | kFeatureSmx);

  if (intel && Has(capability, kFeatureExecuteDisable)) {
    SetMiscEnableBits(Has(enabled, kFeatureExecuteDisable) ? FALSE : TRUE, IA32_MISC_ENABLE_XD_DISABLE);
  }
  if (featureControl) ConfigureFeatureControl(capability, enabled);
  if (Has(capability, kFeatureDca)) ProgramDca(Has(enabled, kFeatureDca));
  if (Has(capability, kFeatureX2Apic)) ProgramApicMode(Has(enabled, kFeatureX2Apic));
  // One AES configuration per core: the secondary thread shares its
  // primary's.
  if (intel && Has(capability, kFeatureAes) && !IsSecondaryThread()) LockAesConfiguration();
  if (featureControl) LockFeatureControl();
  // The mode change above may have reset the local APIC.
  ProgramLocalApic((ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_BSP) != 0 ? TRUE : FALSE);
}

EFI_STATUS InstallCpuInfoProtocol() {
  CpuInfoProtocol.Revision = kCpuInfoProtocolRevision;
  CpuInfoProtocol.Version = kCpuInfoProtocolVersion;
  CpuInfoProtocol.Features = FeatureCapability;
  CpuInfoHandle = nullptr;
  return FirmwareBootServices->InstallMultipleProtocolInterfaces(&CpuInfoHandle, &CPU_INFO_PROTOCOL_GUID,
                                                                 &CpuInfoProtocol, nullptr);
}

BOOLEAN GetFeatureReport(UINT64* Capability, UINT64* Enabled) {
  if (CpuInfoHandle == nullptr) return FALSE;
  *Capability = FeatureCapability;
  *Enabled = FeatureCapability & FeatureEnableMask;
  return TRUE;
}

void ResetFeatureProgrammingState() {
  FeatureCapability = ~0ULL;
  FeatureEnableMask = ~0ULL;
  FeatureLock = kSpinLockFree;
  CpuInfoProtocol = {
      .Revision = kCpuInfoProtocolRevision, .Reserved = {}, .Version = kCpuInfoProtocolVersion, .Features = 0};
  CpuInfoHandle = nullptr;
}
