// The configuration audit's checks.
#include "platform/scenario/audit.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "mp_data.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/sim/machine.h"
#include "platform_cpu_policy.h"
#include "x86/cpuid.h"

namespace scenario {
namespace {

// A processor the driver numbered and did not disable: the one its
// configuration steps reached.
struct Configured {
  // The machine's index for the processor, taken by PeekMsr, Counters and the profile's cpus. The
  // driver's own number is only carried into the findings.
  unsigned index;
  unsigned number;
  uint32_t apicId;
  bool bsp;
};

// Keeps the report's order. An entry without a driver number is left out, and so is one whose
// state is known to be disabled. A numbered entry with no state recorded stays in.
std::vector<Configured> ConfiguredProcessors(const BootReport& report) {
  std::vector<Configured> processors;
  for (const ProcessorEntry& p : report.processors) {
    if (!p.number || (p.state && *p.state == CpuStateDisabled)) continue;
    processors.push_back({p.index, *p.number, p.apicId, p.bsp});
  }
  return processors;
}

// The BSP first: every "identical on all processors" check compares with it.
std::vector<Configured> BspFirst(std::vector<Configured> processors) {
  // The partition is stable, so the other processors stay in report order and the findings come
  // out in a repeatable order. If no entry is marked as the BSP, the first configured processor
  // comes first.
  std::stable_partition(processors.begin(), processors.end(), [](const Configured& p) { return p.bsp; });
  return processors;
}

// The longest text is "0x", sixteen digits and the terminator, 19 bytes, so the buffer never
// truncates a 64-bit value.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string MsrName(uint32_t msr) { return "MSR " + Hex(msr); }

// The braces fill AuditFinding in its field order, driver number before machine index, the reverse
// of Configured. Swapping the two would still compile, because both come from an unsigned.
AuditFinding Finding(const char* check, const Configured& p, const std::string& reg, const std::string& expected,
                     const std::string& found) {
  return {check, p.number, p.index, p.apicId, reg, expected, found};
}

// Gives EAX of the feature leaf, or 0 when the profile lacks that leaf. The index must be one the
// profile has, since at() throws otherwise.
uint32_t SignatureOf(const sim::Machine& machine, unsigned index) {
  const sim::CpuidLeaf* leaf = machine.Config().profile.cpus.at(index).Find(CPUID_LEAF_FEATURES);
  return leaf != nullptr ? leaf->eax : 0;
}

// IA32_FEATURE_CONTROL without the bits some processors read back but
// refuse to take: the part of it a write sets.
uint64_t FeatureControlValue(const sim::Machine& machine, unsigned index, uint64_t value) {
  return FeatureControlReadsReservedBits(SignatureOf(machine, index)) ? value & ~IA32_FEATURE_CONTROL_QUIRK_BITS
                                                                      : value;
}

// Makes two separate tests per processor: the lock bit on its own value, and equality with the
// first processor that has the register. When no configured processor has it, nothing is reported.
void CheckFeatureControl(const AuditInput& in, std::vector<AuditFinding>* findings) {
  constexpr const char* kName = "feature-control";
  const sim::Machine& machine = in.platform.Machine();
  std::optional<uint64_t> reference;
  for (const Configured& p : BspFirst(ConfiguredProcessors(in.report))) {
    const std::optional<uint64_t> raw = machine.PeekMsr(p.index, IA32_FEATURE_CONTROL);
    if (!raw) {
      if (reference) findings->push_back(Finding(kName, p, MsrName(IA32_FEATURE_CONTROL), Hex(*reference), "absent"));
      continue;
    }
    // Both tests use the masked value, so bits that only read back on some processors cannot make
    // two equal settings look different.
    const uint64_t value = FeatureControlValue(machine, p.index, *raw);
    if ((value & IA32_FEATURE_CONTROL_LOCK) == 0) {
      // The expected value is the processor's own with just the lock bit added: a value of 0x4 is
      // reported as expected 0x5, found 0x4.
      findings->push_back(
          Finding(kName, p, MsrName(IA32_FEATURE_CONTROL), Hex(value | IA32_FEATURE_CONTROL_LOCK), Hex(value)));
    }
    // An unlocked value still becomes the reference. A later processor can therefore get two
    // findings: with a reference of 0x5, one that reads 0x4 is reported as unlocked and again as
    // different.
    if (!reference) {
      reference = value;
    } else if (value != *reference) {
      findings->push_back(Finding(kName, p, MsrName(IA32_FEATURE_CONTROL), Hex(*reference), Hex(value)));
    }
  }
}

// Each processor is judged alone here, with no reference, so two locked processors with different
// AES settings both pass.
void CheckAesLocked(const AuditInput& in, std::vector<AuditFinding>* findings) {
  const sim::Machine& machine = in.platform.Machine();
  for (const Configured& p : ConfiguredProcessors(in.report)) {
    const sim::CpuidLeaf* leaf = machine.Config().profile.cpus.at(p.index).Find(CPUID_LEAF_FEATURES);
    const std::optional<uint64_t> value = machine.PeekMsr(p.index, IA32_AES_CONFIG);
    // A processor is passed over when its profile has no feature leaf, when the leaf shows no AES,
    // or when the register is absent: there is nothing to lock in these cases.
    if (leaf == nullptr || (leaf->ecx & CPUID_01_ECX_AES) == 0 || !value) continue;
    if ((*value & IA32_AES_CONFIG_LOCK) == 0) {
      findings->push_back(
          Finding("aes-locked", p, MsrName(IA32_AES_CONFIG), Hex(*value | IA32_AES_CONFIG_LOCK), Hex(*value)));
    }
  }
}

void CheckExecuteDisable(const AuditInput& in, std::vector<AuditFinding>* findings) {
  const sim::Machine& machine = in.platform.Machine();
  std::optional<uint64_t> reference;
  for (const Configured& p : BspFirst(ConfiguredProcessors(in.report))) {
    const std::optional<uint64_t> misc = machine.PeekMsr(p.index, IA32_MISC_ENABLE);
    if (!misc) continue;
    // Only this bit is compared, so other differences in IA32_MISC_ENABLE are ignored. It stays in
    // its position: a set bit is reported as 0x400000000 and a clear one as 0x0.
    const uint64_t bit = *misc & IA32_MISC_ENABLE_XD_DISABLE;
    if (!reference) {
      reference = bit;
    } else if (bit != *reference) {
      findings->push_back(
          Finding("execute-disable", p, MsrName(IA32_MISC_ENABLE) + " bit 34", Hex(*reference), Hex(bit)));
    }
  }
}

// The MSRs the resume path restores from the log: the writes of the feature
// and baseline set-up that must be repeated. The status of banks 0 to 4 is
// cleared without a record unless the policy asks for the logged clear of
// every bank; IA32_MISC_ENABLE is logged whole once the pre-boot preparation
// has run.
bool RestoredFromLog(uint32_t msr, uint32_t banks, bool clearAllBanksLogged, bool miscEnableLogged) {
  switch (msr) {
    case MSR_PIC_MSG_CONTROL:
    case IA32_FEATURE_CONTROL:
    case MSR_BASELINE_CONTROL:
    case IA32_AES_CONFIG:
    case IA32_PLATFORM_DCA_CAP:
    case IA32_DCA_0_CAP:
      return true;
    case IA32_MISC_ENABLE:
      return miscEnableLogged;
    default:
      break;
  }
  // McBankCtl(banks) is one past the last bank's registers. With a count of 0 the range is empty
  // and no bank register is expected in the log.
  if (msr < IA32_MC0_CTL || msr >= McBankCtl(banks)) return false;
  // Each bank has four consecutive registers: control, status, address and miscellaneous. MSR
  // 0x415 is 0x15 past 0x400, so it is in bank 5 and equals that bank's status register, which is
  // expected in the log. The status of bank 4, 0x411, is expected only with clearAllBanksLogged.
  // Address and miscellaneous registers never are.
  const uint32_t bank = (msr - IA32_MC0_CTL) / 4;
  if (msr == McBankCtl(bank)) return true;
  return msr == McBankStatus(bank) && (clearAllBanksLogged || bank >= 5);
}

// Compares the current value of each MSR a processor wrote with the last record logged for its
// APIC ID. The findings go to a local list first, because a full log turns them into a single one
// at the end.
void CheckRestoreLog(const AuditInput& in, std::vector<AuditFinding>* out) {
  constexpr const char* kName = "restore-log";
  const sim::Machine& machine = in.platform.Machine();
  std::vector<AuditFinding> perProcessor;
  std::vector<AuditFinding>* findings = &perProcessor;
  const bool clearAll = (in.platform.ScenarioOptions().featureFlags[1] & kPolicyClearAllMcBanksLogged) != 0;
  // This is asked of the whole log, not per processor: one IA32_MISC_ENABLE record from any
  // processor makes a record necessary for every configured processor that wrote the register.
  const bool miscLogged = std::any_of(in.report.msrLog.begin(), in.report.msrLog.end(),
                                      [](const MsrLogRecord& r) { return r.msr == IA32_MISC_ENABLE; });
  for (const Configured& p : ConfiguredProcessors(in.report)) {
    // The last value logged for each MSR this processor's writes went to.
    std::map<uint32_t, uint64_t> logged;
    for (const MsrLogRecord& record : in.report.msrLog) {
      // A later record replaces an earlier one for the same MSR, so the comparison is with the
      // value that replaying the log in order would leave.
      if (record.apicId == p.apicId) logged[record.msr] = record.value;
    }
    // Without IA32_MCG_CAP the count is 0, which keeps all machine-check bank registers out of the
    // comparison.
    const auto banks =
        static_cast<uint32_t>(machine.PeekMsr(p.index, IA32_MCG_CAP).value_or(0) & IA32_MCG_CAP_COUNT_MASK);
    for (const auto& [msr, writes] : machine.Counters(p.index).msrWrites) {
      // The write counters decide what is looked up, so a register this processor never wrote
      // needs no record, even if another processor logged it.
      if (writes == 0 || !RestoredFromLog(msr, banks, clearAll, miscLogged)) continue;
      const std::optional<uint64_t> raw = machine.PeekMsr(p.index, msr);
      if (!raw) continue;
      // The bits that read back but cannot be written are removed here too, or they would count as
      // a difference from the record.
      const uint64_t value = msr == IA32_FEATURE_CONTROL ? FeatureControlValue(machine, p.index, *raw) : *raw;
      auto record = logged.find(msr);
      if (record == logged.end()) {
        findings->push_back(Finding(kName, p, MsrName(msr) + " in the restore log", Hex(value), "no record"));
      } else if (record->second != value) {
        findings->push_back(Finding(kName, p, MsrName(msr) + " in the restore log", Hex(value), Hex(record->second)));
      }
    }
  }
  // A full log has dropped the rest (the driver reports it once): one finding
  // for what it could not hold rather than one per register.
  if (in.report.msrLog.size() < kMsrRestoreLogCapacity || perProcessor.empty()) {
    // Reached when the log still had room or when nothing differed, so a log that is exactly full
    // but holds every value gives no finding.
    out->insert(out->end(), perProcessor.begin(), perProcessor.end());
    return;
  }
  // Counts distinct processors, since one can have several findings: findings for indexes 2, 2 and
  // 5 give three register values of two processors.
  std::vector<unsigned> processors;
  for (const AuditFinding& f : perProcessor) {
    if (std::find(processors.begin(), processors.end(), f.index) == processors.end()) processors.push_back(f.index);
  }
  // A copy of the first finding keeps its check name and processor fields. The original must stay
  // unchanged, because its register name is still read for the text below.
  AuditFinding full = perProcessor.front();
  full.reg = "MSR restore log";
  full.expected = "room for every write to repeat on resume";
  full.found = "full at " + std::to_string(kMsrRestoreLogCapacity) +
               " records: " + std::to_string(perProcessor.size()) + " register values of " +
               std::to_string(processors.size()) + " processors not held (the first: " + perProcessor.front().reg +
               " of processor " + std::to_string(perProcessor.front().index) + ")";
  out->push_back(full);
}

// The first processor's IA32_MTRRCAP sets how many variable pairs are compared, and its values are
// the reference for every register.
void CheckMtrrs(const AuditInput& in, std::vector<AuditFinding>* findings) {
  const sim::Machine& machine = in.platform.Machine();
  const std::vector<Configured> processors = BspFirst(ConfiguredProcessors(in.report));
  if (processors.empty()) return;
  const std::optional<uint64_t> capabilities = machine.PeekMsr(processors[0].index, IA32_MTRRCAP);
  if (!capabilities) return;
  std::vector<uint32_t> indexes = {IA32_MTRR_DEF_TYPE, IA32_MTRR_FIX64K_00000, IA32_MTRR_FIX16K_80000,
                                   IA32_MTRR_FIX16K_A0000};
  // The 4 KB fixed-range registers are consecutive, and the last one belongs to the range, hence
  // the inclusive bound.
  for (uint32_t fixed = IA32_MTRR_FIX4K_C0000; fixed <= IA32_MTRR_FIX4K_F8000; ++fixed) indexes.push_back(fixed);
  // Base and mask registers alternate, so each pair is two MSRs further on: pair 3 is 0x206 and
  // 0x207.
  for (uint32_t pair = 0; pair < (*capabilities & IA32_MTRRCAP_VCNT_MASK); ++pair) {
    indexes.push_back(IA32_MTRR_PHYSBASE0 + 2 * pair);
    indexes.push_back(IA32_MTRR_PHYSMASK0 + 2 * pair);
  }
  for (uint32_t index : indexes) {
    const std::optional<uint64_t> reference = machine.PeekMsr(processors[0].index, index);
    for (const Configured& p : processors) {
      const std::optional<uint64_t> value = machine.PeekMsr(p.index, index);
      // The optionals are compared, not only the values: a register absent on both sides is equal,
      // and one present on one side only is a finding. The reference processor always equals
      // itself.
      if (value == reference) continue;
      findings->push_back(
          Finding("mtrrs", p, MsrName(index), reference ? Hex(*reference) : "absent", value ? Hex(*value) : "absent"));
    }
  }
}

void CheckMicrocode(const AuditInput& in, std::vector<AuditFinding>* findings) {
  // The first revision met for a signature is the one expected of later processors with that
  // signature. Revisions of different signatures are never compared.
  std::map<uint32_t, uint32_t> revisionOfSignature;
  const std::vector<Configured> processors = ConfiguredProcessors(in.report);
  for (const MicrocodeEntry& entry : in.report.microcode) {
    auto p =
        std::find_if(processors.begin(), processors.end(), [&](const Configured& c) { return c.index == entry.index; });
    // An entry for a processor that is not configured is dropped before the map is touched, so it
    // can neither set the expected revision nor cause a finding.
    if (p == processors.end()) continue;
    // try_emplace leaves an existing entry alone, so known still holds the first revision when
    // inserted is false.
    auto [known, inserted] = revisionOfSignature.try_emplace(entry.signature, entry.revision);
    if (!inserted && known->second != entry.revision) {
      findings->push_back(Finding("microcode", *p, "IA32_BIOS_SIGN_ID revision of signature " + Hex(entry.signature),
                                  Hex(known->second), Hex(entry.revision)));
    }
  }
}

}  // namespace

// Built on the first call and kept, so the reference stays valid. Each check writes its name into
// its findings from its own literal, so a name changed here must be changed there as well.
const std::vector<NamedAuditCheck>& AuditChecks() {
  static const std::vector<NamedAuditCheck> checks = {
      {"feature-control", "IA32_FEATURE_CONTROL locked and identical on every processor", CheckFeatureControl},
      {"aes-locked", "the AES configuration locked on every core that has AES", CheckAesLocked},
      {"execute-disable", "IA32_MISC_ENABLE execute-disable bit identical on every processor", CheckExecuteDisable},
      {"restore-log", "the S3 restore log holds the value of every MSR write it must repeat", CheckRestoreLog},
      {"mtrrs", "identical MTRRs on every processor", CheckMtrrs},
      {"microcode", "one microcode revision per processor signature", CheckMicrocode},
  };
  return checks;
}

std::vector<AuditFinding> RunAudit(Platform& platform, const BootReport& report) {
  std::vector<AuditFinding> findings;
  // The status counts only if the entry point returned, so that is tested first. The finding made
  // here leaves the driver number unset and the index and APIC ID at 0: it concerns no particular
  // processor.
  if (!report.entryReturned || EFI_ERROR(report.entryStatus)) {
    AuditFinding boot;
    boot.check = "boot";
    boot.reg = "entry status";
    boot.expected = "EFI_SUCCESS";
    boot.found = report.entryReturned ? Hex(report.entryStatus) : "the boot processor stopped";
    findings.push_back(boot);
    return findings;
  }
  const AuditInput input{platform, report};
  // All checks append to the same list, so a finding in one does not keep the later ones from
  // running.
  for (const NamedAuditCheck& check : AuditChecks()) check.check(input, &findings);
  return findings;
}

}  // namespace scenario
