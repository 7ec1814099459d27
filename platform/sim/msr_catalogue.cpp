// The register catalogue of a simulated processor: one entry per MSR it has,
// with its reset value, the bits a write changes, the read-only bits a write
// leaves alone and the rule a write follows. Every bit outside writable and
// ignored is reserved: a WRMSR that sets one faults, as on the processor.
#include "platform/sim/msr_catalogue.h"

#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "msr/system.h"
#include "platform/sim/cpuid_model.h"
#include "platform/sim/machine.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

namespace sim {
namespace {

using enum CpuidRegister;

// The catalogue never lets a write set a bit the register header declares
// reserved.
static_assert((IA32_APIC_BASE_RESERVED_LOW & (IA32_APIC_BASE_BSP | IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD)) == 0);
static_assert((IA32_FEATURE_CONTROL_RESERVED &
               (IA32_FEATURE_CONTROL_LOCK | IA32_FEATURE_CONTROL_VMX_IN_SMX | IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX |
                IA32_FEATURE_CONTROL_SENTER_LOCALS | IA32_FEATURE_CONTROL_SENTER_ENABLE |
                IA32_FEATURE_CONTROL_SGX_LAUNCH_CONTROL | IA32_FEATURE_CONTROL_SGX_ENABLE)) == 0);
static_assert((IA32_MCG_STATUS_RESERVED & (IA32_MCG_STATUS_RIPV | IA32_MCG_STATUS_EIPV | IA32_MCG_STATUS_MCIP)) == 0);

// Collects the entries of one processor while the Add functions below run. Later decisions can ask
// it for CPUID features and for scenario overrides.
class Catalogue {
 public:
  explicit Catalogue(const MsrCatalogueInputs& inputs) : inputs_(inputs) {}

  bool Has(uint32_t leaf, CpuidRegister reg, uint32_t mask) const { return CpuidHas(inputs_.cpu, leaf, reg, mask); }
  // A second Add for the same index replaces the first entry whole.
  void Add(uint32_t index, const MsrEntry& entry) { msrs_[index] = entry; }
  // For registers whose value decides which other registers exist. BuildMsrCatalogue applies
  // overrides only at the end, too late for those decisions, so they must read the overridden
  // value here.
  uint64_t Override(uint32_t index, uint64_t value) const {
    auto it = inputs_.config.msrOverrides.find(index);
    return it != inputs_.config.msrOverrides.end() ? it->second : value;
  }
  // Moves the map out, so it is the last call on a catalogue.
  std::unordered_map<uint32_t, MsrEntry> Take() { return std::move(msrs_); }

 private:
  // Held by reference: the inputs must outlive the catalogue.
  const MsrCatalogueInputs& inputs_;
  std::unordered_map<uint32_t, MsrEntry> msrs_;
};

// Bits 12 up to MAXPHYADDR - 1: a page address.
uint64_t PhysicalPageMask(unsigned physicalAddressBits) { return Bits64(physicalAddressBits - 1, 12); }

void AddArchitectural(Catalogue& c, const MsrCatalogueInputs& in) {
  // With 36 physical address bits this is 0xFFFFFF000. Address bits above the processor's width
  // stay outside the writable masks built from it, so setting one faults.
  const uint64_t pageMask = PhysicalPageMask(in.physicalAddressBits);
  const bool x2apic = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_X2APIC);
  const bool nx = c.Has(CPUID_LEAF_EXTENDED_FEATURES_1, kEdx, CPUID_80000001_EDX_NX);
  const bool longMode = c.Has(CPUID_LEAF_EXTENDED_FEATURES_1, kEdx, CPUID_80000001_EDX_LONG_MODE);
  const bool syscall = c.Has(CPUID_LEAF_EXTENDED_FEATURES_1, kEdx, CPUID_80000001_EDX_SYSCALL);

  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_TSC)) {
    c.Add(IA32_TIME_STAMP_COUNTER, {.writable = ~0ULL, .kind = MsrKind::kTsc});
  }
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_APIC)) {
    // Only the bootstrap processor starts with the BSP bit. EXTD is writable only with x2APIC;
    // without it the bit is reserved and a write that sets it faults. The mask only admits bits;
    // the kind adds the check of mode transitions.
    c.Add(IA32_APIC_BASE, {.value = kDefaultLocalApicBase | IA32_APIC_BASE_EN | (in.bsp ? IA32_APIC_BASE_BSP : 0),
                           .writable = IA32_APIC_BASE_BSP | IA32_APIC_BASE_EN | (x2apic ? IA32_APIC_BASE_EXTD : 0) |
                                       ApicBaseAddressMask(in.physicalAddressBits),
                           .kind = MsrKind::kApicBase});
  }
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_SEP)) {
    c.Add(IA32_SYSENTER_CS, {.writable = IA32_SYSENTER_CS_SELECTOR});
    c.Add(IA32_SYSENTER_ESP, {.writable = ~0ULL});
    c.Add(IA32_SYSENTER_EIP, {.writable = ~0ULL});
  }
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_MCA)) {
    // The banks follow IA32_MCG_CAP, which a scenario may override.
    const uint64_t capability =
        c.Override(IA32_MCG_CAP, IA32_MCG_CAP_MCG_CTL_P | (in.config.machineCheckBanks & IA32_MCG_CAP_COUNT_MASK));
    c.Add(IA32_MCG_CAP, {.value = capability, .access = MsrAccess::kReadOnly});
    c.Add(IA32_MCG_STATUS, {.writable = IA32_MCG_STATUS_RIPV | IA32_MCG_STATUS_EIPV | IA32_MCG_STATUS_MCIP});
    // Exists only while the capability value announces it, so an override that clears the bit also
    // removes this register.
    if ((capability & IA32_MCG_CAP_MCG_CTL_P) != 0) c.Add(IA32_MCG_CTL, {.writable = ~0ULL});
    // The count comes from the capability value, not from the configuration: an override with a
    // count of 4 gives banks 0 to 3 whatever machineCheckBanks says.
    for (uint32_t bank = 0; bank < (capability & IA32_MCG_CAP_COUNT_MASK); ++bank) {
      c.Add(McBankCtl(bank), {.writable = ~0ULL});
      // The mask lets every bit through so that the kind alone decides, and it accepts only 0.
      c.Add(McBankStatus(bank), {.writable = ~0ULL, .kind = MsrKind::kMachineCheckStatus});
      c.Add(McBankAddr(bank), {.writable = ~0ULL});
      c.Add(McBankMisc(bank), {.writable = ~0ULL});
    }
  }
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_MTRR)) {
    const uint64_t variableCount = in.config.mtrrVariableCount;
    c.Add(IA32_MTRRCAP, {.value = (variableCount & IA32_MTRRCAP_VCNT_MASK) | IA32_MTRRCAP_FIX | IA32_MTRRCAP_WC,
                         .access = MsrAccess::kReadOnly});
    c.Add(IA32_MTRR_DEF_TYPE, {.writable = ~IA32_MTRR_DEF_TYPE_RESERVED, .kind = MsrKind::kMtrr});
    // Base and mask registers alternate, hence the step of 2: pair 3 has its base at PHYSBASE0 + 6
    // and its mask at PHYSMASK0 + 6.
    for (uint32_t pair = 0; pair < variableCount; ++pair) {
      c.Add(IA32_MTRR_PHYSBASE0 + 2 * pair,
            {.writable = pageMask | IA32_MTRR_PHYSBASE_TYPE_MASK, .kind = MsrKind::kMtrr});
      c.Add(IA32_MTRR_PHYSMASK0 + 2 * pair, {.writable = pageMask | IA32_MTRR_PHYSMASK_VALID, .kind = MsrKind::kMtrr});
    }
    for (uint32_t fixed : {IA32_MTRR_FIX64K_00000, IA32_MTRR_FIX16K_80000, IA32_MTRR_FIX16K_A0000}) {
      c.Add(fixed, {.writable = ~0ULL, .kind = MsrKind::kMtrr});
    }
    for (uint32_t fixed = IA32_MTRR_FIX4K_C0000; fixed <= IA32_MTRR_FIX4K_F8000; ++fixed) {
      c.Add(fixed, {.writable = ~0ULL, .kind = MsrKind::kMtrr});
    }
  }
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_PAT))
    c.Add(IA32_PAT, {.value = IA32_PAT_POWER_ON, .writable = ~0ULL});
  if (c.Has(CPUID_LEAF_THERMAL_POWER, kEcx, CPUID_06_ECX_HARDWARE_FEEDBACK)) {
    c.Add(IA32_MPERF, {.writable = ~0ULL});
    c.Add(IA32_APERF, {.writable = ~0ULL});
  }
  // Any one of the three features brings the register into being, but each contributes only its
  // own enable bit. With NX alone, NXE is writable, and setting SCE or LME faults. LMA is ignored
  // rather than reserved, so software can write back a value it has read without a fault.
  if (longMode || nx || syscall) {
    // LMA reads as the mode the processor is in; a write leaves it.
    c.Add(IA32_EFER,
          {.value = longMode ? (IA32_EFER_LME | IA32_EFER_LMA) : 0,
           .writable = (syscall ? IA32_EFER_SCE : 0) | (longMode ? IA32_EFER_LME : 0) | (nx ? IA32_EFER_NXE : 0),
           .ignored = IA32_EFER_LMA});
  }
  if (syscall) {
    for (uint32_t msr : {IA32_STAR, IA32_LSTAR, IA32_CSTAR, IA32_FMASK}) c.Add(msr, {.writable = ~0ULL});
  }
  if (longMode) {
    for (uint32_t msr : {IA32_FS_BASE, IA32_GS_BASE, IA32_KERNEL_GS_BASE}) c.Add(msr, {.writable = ~0ULL});
  }
  if (c.Has(CPUID_LEAF_EXTENDED_FEATURES_1, kEdx, CPUID_80000001_EDX_RDTSCP)) {
    c.Add(IA32_TSC_AUX, {.writable = IA32_TSC_AUX_FIELDS});
  }
}

// The model-specific registers of Intel parts the driver programs, as the
// processor of the profile has them.
void AddIntelModelSpecific(Catalogue& c, const MsrCatalogueInputs& in) {
  const Profile& profile = in.config.profile;
  // Cut to 8 bits so that it stays in its field. The same shifted value serves the platform
  // information, the performance status and the performance control, which therefore agree at
  // reset.
  const uint64_t ratio = static_cast<uint64_t>(profile.ratio & 0xFF) << MSR_PLATFORM_INFO_RATIO_SHIFT;
  const CpuidLeaf* leaf1 = in.cpu.Find(CPUID_LEAF_FEATURES);
  // A missing leaf counts as 0: the signature then goes as 0 into the model checks, and a highest
  // basic leaf of 0 makes the CPUID limit bit reserved.
  const uint32_t signature = leaf1 != nullptr ? leaf1->eax : 0;
  const CpuidLeaf* leaf0 = in.cpu.Find(CPUID_LEAF_VENDOR);
  const uint32_t maxBasicLeaf = leaf0 != nullptr ? leaf0->eax : 0;
  const bool nehalem = HasNehalemModelSpecificMsrs(signature);
  const bool vmx = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_VMX);
  const bool smx = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_SMX);
  const bool nx = c.Has(CPUID_LEAF_EXTENDED_FEATURES_1, kEdx, CPUID_80000001_EDX_NX);
  const bool eist = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_EIST);
  const bool tm2 = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_TM2);

  // Masked to three bits, the width of the field, so a larger configured value cannot spill into
  // its neighbours.
  c.Add(IA32_PLATFORM_ID, {.value = static_cast<uint64_t>(in.config.platformId & 7) << IA32_PLATFORM_ID_SHIFT,
                           .access = MsrAccess::kReadOnly});
  if (nehalem) {
    // Both counts are those of the package this processor sits in, so packages of different sizes
    // report different values.
    c.Add(MSR_CORE_THREAD_COUNT, {.value = (static_cast<uint64_t>(profile.CoresInPackage(in.cpu.package))
                                            << MSR_CORE_THREAD_COUNT_CORES_SHIFT) |
                                           profile.ThreadsInPackage(in.cpu.package),
                                  .access = MsrAccess::kReadOnly});
    c.Add(MSR_PIC_MSG_CONTROL, {.writable = MSR_PIC_MSG_CONTROL_BIT10});
    // Bit 16 of the platform information says the baseline control is
    // there; a scenario sets it through an override.
    const uint64_t platformInfo = c.Override(MSR_PLATFORM_INFO, ratio);
    c.Add(MSR_PLATFORM_INFO, {.value = platformInfo, .access = MsrAccess::kReadOnly});
    // Must test the overridden value: the configured ratio alone does not set this bit, so without
    // the lookup above the baseline control would not appear even when the scenario asks for it.
    if ((platformInfo & MSR_PLATFORM_INFO_BASELINE_CONTROL) != 0) {
      c.Add(MSR_BASELINE_CONTROL, {.writable = MSR_BASELINE_CONTROL_FIELDS});
    }
    c.Add(MSR_MISC_FEATURE_CONTROL, {.writable = MSR_MISC_FEATURE_CONTROL_FIELDS});
  }
  if (vmx || smx) {
    // The enables of a feature the processor lacks are reserved. Some Ivy
    // Bridge steppings read reserved bits as set that a write must not set.
    const uint64_t quirk = FeatureControlReadsReservedBits(signature) ? IA32_FEATURE_CONTROL_QUIRK_BITS : 0;
    // The quirk bits are in the reset value but in neither writable nor ignored. A driver that
    // writes back what it read therefore faults unless it clears them first. VMX inside SMX needs
    // both features, and a processor with the quirk gets no SGX enables even if its CPUID reports
    // SGX.
    c.Add(IA32_FEATURE_CONTROL,
          {.value = quirk,
           .writable = IA32_FEATURE_CONTROL_LOCK | (vmx && smx ? IA32_FEATURE_CONTROL_VMX_IN_SMX : 0) |
                       (vmx ? IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX : 0) |
                       (smx ? IA32_FEATURE_CONTROL_SENTER_LOCALS | IA32_FEATURE_CONTROL_SENTER_ENABLE : 0) |
                       (!quirk && c.Has(CPUID_LEAF_EXTENDED_FEATURES, kEbx, CPUID_07_EBX_SGX)
                            ? IA32_FEATURE_CONTROL_SGX_LAUNCH_CONTROL | IA32_FEATURE_CONTROL_SGX_ENABLE
                            : 0),
           .kind = MsrKind::kFeatureControl});
  }
  // All bits are writable because the value is an address for the update hook, not a set of
  // fields; whether the update is acceptable is decided there, without a fault.
  c.Add(IA32_BIOS_UPDT_TRIG, {.writable = ~0ULL, .kind = MsrKind::kBiosUpdateTrigger});
  // The revision half is writable so that software can clear it and then see what CPUID leaf 1
  // loads. The input is 64 bits wide, so the shift into the upper half loses nothing.
  c.Add(IA32_BIOS_SIGN_ID, {.value = in.microcodeRevision << IA32_BIOS_SIGN_ID_REVISION_SHIFT,
                            .writable = IA32_BIOS_SIGN_ID_REVISION,
                            .ignored = IA32_BIOS_SIGN_ID_IGNORED,
                            .kind = MsrKind::kBiosSignId});
  if (c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_AES)) {
    // One configuration per core, shared by its threads.
    c.Add(IA32_AES_CONFIG, {.writable = IA32_AES_CONFIG_LOCK | IA32_AES_CONFIG_DISABLE,
                            .kind = MsrKind::kAesConfig,
                            .scope = MsrScope::kCore});
  }
  // Present whether or not the processor has EIST, unlike the control register below, which would
  // have nothing to control without it.
  c.Add(IA32_PERF_STATUS,
        {.value = ratio | (static_cast<uint64_t>(in.config.coreVoltage & 0xFFFF) << IA32_PERF_STATUS_VOLTAGE_SHIFT),
         .access = MsrAccess::kReadOnly});
  if (eist) c.Add(IA32_PERF_CTL, {.value = ratio, .writable = IA32_PERF_CTL_TURBO_DISENGAGE | IA32_PERF_CTL_TARGET});
  if (c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_ACPI)) {
    c.Add(IA32_THERM_INTERRUPT, {.writable = IA32_THERM_INTERRUPT_FIELDS});
  }
  if (tm2) c.Add(MSR_MISC_PWR_MGMT, {.writable = MSR_MISC_PWR_MGMT_FIELDS});

  // IA32_MISC_ENABLE: fast strings, automatic thermal control, EIST and
  // MONITOR/MWAIT on as an earlier boot phase leaves them; performance
  // monitoring available and BTS/PEBS unavailable read only. The bit of a
  // feature the processor lacks is reserved; so is the CPUID limit on a
  // processor whose highest basic leaf is below 3.
  const bool tm = c.Has(CPUID_LEAF_FEATURES, kEdx, CPUID_01_EDX_TM);
  const bool monitor = c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_MONITOR);
  const bool turbo = c.Has(CPUID_LEAF_THERMAL_POWER, kEax, CPUID_06_EAX_TURBO);
  // This set is used twice below: in the reset value, so the bits read as 1, and in the ignored
  // mask, so a write that clears or sets them neither changes them nor faults.
  const uint64_t readOnly =
      IA32_MISC_ENABLE_PERFMON_AVAILABLE | IA32_MISC_ENABLE_BTS_UNAVAILABLE | IA32_MISC_ENABLE_PEBS_UNAVAILABLE;
  // Wider than the reset value: the CPUID limit, xTPR disable, XD disable and turbo disable can be
  // written but start at 0, so CPUID is reported in full until software sets them.
  const uint64_t writable = IA32_MISC_ENABLE_FAST_STRINGS | (tm ? IA32_MISC_ENABLE_TM1 : 0) |
                            (eist ? IA32_MISC_ENABLE_EIST : 0) | (monitor ? IA32_MISC_ENABLE_MONITOR : 0) |
                            (maxBasicLeaf >= 3 ? IA32_MISC_ENABLE_LIMIT_CPUID : 0) | IA32_MISC_ENABLE_XTPR_DISABLE |
                            (nx ? IA32_MISC_ENABLE_XD_DISABLE : 0) | (turbo ? IA32_MISC_ENABLE_TURBO_DISABLE : 0);
  // Checks the union of all bits, including those that depend on a feature, so the check holds for
  // every profile at compile time.
  static_assert(((IA32_MISC_ENABLE_FAST_STRINGS | IA32_MISC_ENABLE_TM1 | IA32_MISC_ENABLE_EIST |
                  IA32_MISC_ENABLE_MONITOR | IA32_MISC_ENABLE_LIMIT_CPUID | IA32_MISC_ENABLE_XTPR_DISABLE |
                  IA32_MISC_ENABLE_XD_DISABLE | IA32_MISC_ENABLE_TURBO_DISABLE | IA32_MISC_ENABLE_PERFMON_AVAILABLE |
                  IA32_MISC_ENABLE_BTS_UNAVAILABLE | IA32_MISC_ENABLE_PEBS_UNAVAILABLE) &
                 IA32_MISC_ENABLE_RESERVED) == 0);
  c.Add(IA32_MISC_ENABLE, {.value = IA32_MISC_ENABLE_FAST_STRINGS | (tm ? IA32_MISC_ENABLE_TM1 : 0) | readOnly |
                                    (eist ? IA32_MISC_ENABLE_EIST : 0) | (monitor ? IA32_MISC_ENABLE_MONITOR : 0),
                           .writable = writable,
                           .ignored = readOnly,
                           .kind = MsrKind::kMiscEnable});
  if (c.Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_DCA)) {
    c.Add(IA32_PLATFORM_DCA_CAP, {.writable = IA32_PLATFORM_DCA_CAP_ENABLE});
    c.Add(IA32_CPU_DCA_CAP, {.value = IA32_CPU_DCA_CAP_TYPE0, .access = MsrAccess::kReadOnly});
    c.Add(IA32_DCA_0_CAP, {.writable = IA32_DCA_0_CAP_FIELDS});
  }
}

}  // namespace

// The order is fixed: entries first, then removals, then overrides. An index that is both removed
// and overridden thus comes back as a plain register with every bit writable. Processors that are
// not Intel stop at the architectural set plus the scenario's changes.
std::unordered_map<uint32_t, MsrEntry> BuildMsrCatalogue(const MsrCatalogueInputs& inputs) {
  Catalogue catalogue(inputs);
  AddArchitectural(catalogue, inputs);
  if (inputs.intel) AddIntelModelSpecific(catalogue, inputs);
  std::unordered_map<uint32_t, MsrEntry> msrs = catalogue.Take();
  // Erasing an index that is not in the map does nothing, so a scenario may list registers this
  // processor lacks.
  for (uint32_t index : inputs.config.removedMsrs) msrs.erase(index);
  for (const auto& [index, value] : inputs.config.msrOverrides) {
    auto it = msrs.find(index);
    if (it == msrs.end()) {
      // The remaining fields keep their defaults: read-write, one copy per thread and no special
      // write rule.
      msrs[index] = {.value = value, .writable = ~0ULL};
    } else {
      // Only the reset value changes. The masks, kind, access and scope stay, so an overridden
      // read-only register still faults on a write.
      it->second.value = value;
    }
  }
  return msrs;
}

}  // namespace sim
