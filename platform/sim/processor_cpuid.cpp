// CPUID of the processor model: the profile's recorded answers with what the
// processor changes at run time (IA32_MISC_ENABLE's CPUID limit, MONITOR and
// XD bits, CR4.OSXSAVE, the APIC enable, the microcode revision load).
#include <algorithm>

#include "msr/apic.h"
#include "msr/misc.h"
#include "platform/sim/cpuid_model.h"
#include "platform/sim/processor.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

namespace sim {

using enum CpuidRegister;

bool CpuidHas(const ProfileCpu& cpu, uint32_t leaf, CpuidRegister reg, uint32_t mask) {
  const CpuidLeaf* range = cpu.Find(leaf >= CPUID_LEAF_EXTENDED_MAX ? CPUID_LEAF_EXTENDED_MAX : CPUID_LEAF_VENDOR);
  if (range == nullptr || leaf > range->eax) return false;
  const CpuidLeaf* entry = cpu.Find(leaf, 0);
  if (entry == nullptr) return false;
  const uint32_t value = reg == kEax ? entry->eax : reg == kEbx ? entry->ebx : reg == kEcx ? entry->ecx : entry->edx;
  return (value & mask) != 0;
}

uint64_t Processor::MiscEnable() const {
  auto it = msrs_.find(IA32_MISC_ENABLE);
  return it != msrs_.end() ? it->second.value : 0;
}

bool Processor::MonitorSupported() const {
  return Has(CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_MONITOR) &&
         (!intel_ || (MiscEnable() & IA32_MISC_ENABLE_MONITOR) != 0);
}

void Processor::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counters_.cpuid;
  const uint64_t misc = intel_ ? MiscEnable() : 0;
  const CpuidLeaf* basic = cpu_.Find(CPUID_LEAF_VENDOR);
  uint32_t maxBasic = basic->eax;
  // Limit CPUID maxval: leaf 0 reports at most 2 and higher leaves then
  // behave as leaves beyond the maximum (leaf 4 answers with leaf 2's data).
  if ((misc & IA32_MISC_ENABLE_LIMIT_CPUID) != 0) maxBasic = std::min<uint32_t>(maxBasic, 2);
  const CpuidLeaf* extended = cpu_.Find(CPUID_LEAF_EXTENDED_MAX);
  const uint32_t maxExtended = extended != nullptr ? extended->eax : 0;
  const bool valid = leaf < CPUID_LEAF_EXTENDED_MAX ? leaf <= maxBasic
                                                    : (maxExtended >= CPUID_LEAF_EXTENDED_MAX && leaf <= maxExtended);
  out[0] = out[1] = out[2] = out[3] = 0;
  uint32_t effective = leaf;
  if (!valid) {
    // Intel processors answer a leaf beyond the maximum with the highest
    // basic leaf; other vendors return zeros.
    if (!intel_) return;
    effective = maxBasic;
  }
  const uint32_t sub = LeafHasSubLeaves(effective) ? subLeaf : 0;
  const CpuidLeaf* entry = cpu_.Find(effective, sub);
  if (entry != nullptr) {
    out[0] = entry->eax;
    out[1] = entry->ebx;
    out[2] = entry->ecx;
    out[3] = entry->edx;
  } else if (effective == CPUID_LEAF_TOPOLOGY || effective == CPUID_LEAF_TOPOLOGY_V2) {
    // Beyond the last level: an invalid level that still reports the
    // sub-leaf and the x2APIC ID.
    out[2] = sub & CPUID_0B_ECX_LEVEL_NUMBER;
    out[3] = apicId_;
  }
  switch (effective) {
    case CPUID_LEAF_VENDOR:
      out[0] = maxBasic;
      break;
    case CPUID_LEAF_FEATURES: {
      if ((cr4_ & CR4_OSXSAVE) != 0) {
        out[2] |= CPUID_01_ECX_OSXSAVE;
      } else {
        out[2] &= ~CPUID_01_ECX_OSXSAVE;
      }
      if (intel_ && (misc & IA32_MISC_ENABLE_MONITOR) == 0) out[2] &= ~CPUID_01_ECX_MONITOR;
      auto apicBase = msrs_.find(IA32_APIC_BASE);
      if (apicBase != msrs_.end() && (apicBase->second.value & IA32_APIC_BASE_EN) == 0) out[3] &= ~CPUID_01_EDX_APIC;
      // CPUID leaf 1 is what loads the microcode revision into
      // IA32_BIOS_SIGN_ID[63:32].
      auto signId = msrs_.find(IA32_BIOS_SIGN_ID);
      if (intel_ && signId != msrs_.end()) {
        signId->second.value = (signId->second.value & IA32_BIOS_SIGN_ID_IGNORED) |
                               (microcodeRevision_ << IA32_BIOS_SIGN_ID_REVISION_SHIFT);
      }
      break;
    }
    case CPUID_LEAF_EXTENDED_FEATURES_1:
      if ((misc & IA32_MISC_ENABLE_XD_DISABLE) != 0) out[3] &= ~CPUID_80000001_EDX_NX;
      break;
    default:
      break;
  }
  lock.unlock();
  Log(AccessKind::kCpuid, leaf, (uint64_t{out[1]} << 32) | out[0]);
}

}  // namespace sim
