// The processor model's registers: construction and INIT, MSR accesses with
// their rules, control and descriptor-table registers, caches and FPU state,
// and the Peek/Populate access of tests.
#include "platform/sim/processor.h"

#include <cinttypes>
#include <cstring>

#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/mtrr_model.h"
#include "platform/sim/text_format.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"
#include "x86/local_apic.h"

namespace sim {
namespace {

using enum CpuidRegister;

// The base and mask registers of the variable pairs alternate, so a processor with 8 pairs owns 16
// indices, 0x200 to 0x20F. IA32_MTRRCAP is not matched. WriteMsr uses the answer to record
// unbracketed writes and PowerOnReset uses it to pick what to zero.
bool IsMtrr(uint32_t index, unsigned variableCount) {
  if (index >= IA32_MTRR_PHYSBASE0 && index < IA32_MTRR_PHYSBASE0 + 2 * variableCount) return true;
  return index == IA32_MTRR_FIX64K_00000 || index == IA32_MTRR_FIX16K_80000 || index == IA32_MTRR_FIX16K_A0000 ||
         (index >= IA32_MTRR_FIX4K_C0000 && index <= IA32_MTRR_FIX4K_F8000) || index == IA32_MTRR_DEF_TYPE;
}

}  // namespace

// The machine and the profile entry are kept by reference, so both must outlive the processor. The
// address width and vendor are read from the profile once and stay fixed, because the CR3 and EFER
// rules depend on them.
Processor::Processor(MachineState& machine, unsigned index, const ProfileCpu& cpu)
    : machine_(machine),
      cpu_(cpu),
      apic_(cpu.apicId),
      index_(index),
      apicId_(cpu.apicId),
      physicalAddressBits_(machine.config.profile.MaxPhysicalAddressBits()),
      intel_(machine.config.profile.IsIntel()) {
  // Set before the catalogue is built, since the revision is one of the catalogue's inputs.
  microcodeRevision_ = machine.config.microcodeRevision;
  // The descriptor tables and selectors the earlier boot phase left.
  gdtr_ = {static_cast<UINT16>(sizeof(machine.firmwareGdt) - 1), reinterpret_cast<UINT64>(machine.firmwareGdt)};
  cs_ = machine.config.firmwareCodeSelector;
  dataSelector_ = machine.config.firmwareDataSelector;
  msrs_ = BuildMsrCatalogue({.config = machine.config,
                             .cpu = cpu,
                             .bsp = index == 0,
                             .intel = intel_,
                             .physicalAddressBits = physicalAddressBits_,
                             .microcodeRevision = microcodeRevision_});
}

// Of the MSRs in msrs_ only IA32_EFER is changed directly here; MTRRs and the other entries keep
// their values, as do CR3, the FPU control word and MXCSR. PowerOnReset, by contrast, rebuilds the
// whole MSR file. The wake mutex is taken while mutex_ is held, so code that needs both must use
// this order.
void Processor::InitReset() {
  DisarmLineWatch();
  std::lock_guard<std::mutex> lock(mutex_);
  // With caching disabled, CR0 = 0xC0010033 becomes 0x40000010: CD and ET stay, while PG and PE
  // go, which leaves the processor in real mode.
  cr0_ = (cr0_ & (CR0_CD | CR0_NW)) | CR0_ET;  // CD and NW survive INIT
  cr2_ = 0;
  cr4_ = 0;
  auto efer = msrs_.find(IA32_EFER);
  // This also drops LMA, so the 64-bit mode checks in WriteControlRegister no longer apply until
  // it is set again.
  if (efer != msrs_.end()) efer->second.value = 0;
  gdtr_ = {0xFFFF, 0};
  idtr_ = {0xFFFF, 0};
  cs_ = 0;
  dataSelector_ = 0;
  apic_.Reset();
  interruptFlag_.store(false, std::memory_order_relaxed);
  directionFlag_.store(false, std::memory_order_relaxed);
  // The local APIC's reset drops what its IRR held.
  std::lock_guard<std::mutex> wakeLock(wakeMutex_);
  // Four 64-bit words hold one bit for each of the 256 vectors. The flag below is cleared under
  // the same lock so that it agrees with the words.
  for (uint64_t& word : irr_) word = 0;
  hasIrr_.store(false, std::memory_order_relaxed);
}

// Values written or populated since construction are lost here, including lock bits, because the
// MSR file is built anew from the configuration. The two mutexes are taken one after the other,
// not nested as in InitReset.
void Processor::PowerOnReset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Falls back to the configured revision, so one set later through PopulateMsr does not survive
    // the reset. It must precede the catalogue, which takes it as input.
    microcodeRevision_ = machine_.config.microcodeRevision;
    msrs_ = BuildMsrCatalogue({.config = machine_.config,
                               .cpu = cpu_,
                               .bsp = index_ == 0,
                               .intel = intel_,
                               .physicalAddressBits = physicalAddressBits_,
                               .microcodeRevision = microcodeRevision_});
    // A reset clears the valid bits of the variable MTRRs and the enables of
    // IA32_MTRR_DEF_TYPE; the rest is undefined, modelled as 0. What the
    // earlier boot phase programmed is firmware's work, not the reset's.
    for (auto& [index, entry] : msrs_) {
      // IA32_MTRRCAP keeps its catalogue value, so the pair count and write-combining support that
      // later writes are checked against are still known.
      if (IsMtrr(index, machine_.config.mtrrVariableCount)) entry.value = 0;
    }
    // These are the values the members start with in processor.h: paging and protection are
    // already on, as the resume firmware finds them, rather than the real-mode state that
    // InitReset leaves.
    cr0_ = CR0_PG | CR0_WP | CR0_NE | CR0_ET | CR0_MP | CR0_PE;
    cr2_ = 0;
    cr3_ = 0x1000;
    cr4_ = CR4_OSXMMEXCPT | CR4_OSFXSR | CR4_PGE | CR4_PAE;
    // The resume firmware runs on the same GDT and selectors as the boot's
    // earlier phase did.
    gdtr_ = {static_cast<UINT16>(sizeof(machine_.firmwareGdt) - 1), reinterpret_cast<UINT64>(machine_.firmwareGdt)};
    idtr_ = {0, 0};
    cs_ = machine_.config.firmwareCodeSelector;
    dataSelector_ = machine_.config.firmwareDataSelector;
    fpuControl_ = 0x037F;
    mxcsr_ = 0x1F80;
    apic_.Reset();
    interruptFlag_.store(false, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> wake(wakeMutex_);
  // Drops an exception or wake-up raised before the reset, which would otherwise reach the code
  // that runs after it. The flag is cleared while the lock is held, so it matches the emptied
  // slot.
  pending_.reset();
  hasPending_.store(false, std::memory_order_release);
  wakePending_ = false;
}

// Stores the selectors alone; no descriptor is read and no fault can arise here.
void Processor::LoadSegments(uint16_t codeSelector, uint16_t dataSelector) {
  std::lock_guard<std::mutex> lock(mutex_);
  cs_ = codeSelector;
  dataSelector_ = dataSelector;
}

std::string Processor::Name() const { return Format("processor %u (APIC ID 0x%X)", index_, apicId_); }

// ---- MSRs ----

bool Processor::InX2ApicMode() const {
  // Called with mutex_ held. Both bits must be set: EN alone means xAPIC mode, and a processor
  // without the MSR counts as not being in x2APIC mode.
  auto it = msrs_.find(IA32_APIC_BASE);
  if (it == msrs_.end()) return false;
  return (it->second.value & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD)) == (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD);
}

// Returns the first rule broken, as a #GP (vector 13), and changes nothing itself. The general
// rules come first, then those of the register's kind. The caller holds mutex_ and, for a
// core-scoped register, has already copied the core's value into the entry, because the lock-bit
// rules test that value.
std::optional<Processor::FaultInfo> Processor::CheckMsrWrite(uint32_t index, uint64_t value, MsrEntry* entry) {
  // The message is built only for a fault: this runs on every WRMSR.
  struct Op {
    uint32_t index;
    uint64_t value;
    operator std::string() const { return Format("WRMSR 0x%X value 0x%" PRIX64, index, value); }
    std::string operator+(const std::string& tail) const { return std::string(*this) + tail; }
    std::string operator+(const char* tail) const { return std::string(*this) + tail; }
  } const op{index, value};
  if (entry->access == MsrAccess::kReadOnly) return FaultInfo{13, op + Format(": MSR 0x%X is read-only", index)};
  // Ignored bits pass this check but are not stored, as WriteMsr merges only writable ones. With
  // writable 0xFF and ignored 0x100, writing 0x1FF is accepted and stores 0xFF in the low byte,
  // while 0x200 faults.
  const uint64_t reserved = ~(entry->writable | entry->ignored);
  if ((value & reserved) != 0) {
    return FaultInfo{13, op + Format(": reserved bits 0x%" PRIX64 " of MSR 0x%X set", value & reserved, index)};
  }
  // With IA32_MISC_ENABLE[34] set the processor has no execute-disable:
  // EFER.NXE is then a reserved bit.
  if (index == IA32_EFER && (value & IA32_EFER_NXE) != 0 && intel_ &&
      (MiscEnable() & IA32_MISC_ENABLE_XD_DISABLE) != 0) {
    return FaultInfo{13, op + ": EFER.NXE while IA32_MISC_ENABLE[34] disables execute-disable"};
  }
  switch (entry->kind) {
    case MsrKind::kApicBase: {
      // The accepted path is disabled, xAPIC, x2APIC and back to disabled; xAPIC may also be
      // disabled directly. Writing the mode already in force passes, so other fields such as the
      // base can be changed without a mode switch.
      const uint64_t modeBits = IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD;
      const uint64_t from = entry->value & modeBits;
      const uint64_t to = value & modeBits;
      if (to == IA32_APIC_BASE_EXTD) return FaultInfo{13, op + ": x2APIC mode with the APIC disabled is invalid"};
      if (from == modeBits && to == IA32_APIC_BASE_EN) {
        return FaultInfo{13, op + ": x2APIC mode cannot go back to xAPIC mode except through the disabled state"};
      }
      if (from == 0 && to == modeBits) {
        return FaultInfo{13, op + ": a disabled APIC cannot enter x2APIC mode without xAPIC mode first"};
      }
      break;
    }
    case MsrKind::kFeatureControl:
      // The stored value is tested, not the new one, so the write that sets the lock bit is itself
      // accepted and the next one faults, even if it repeats the same value.
      if ((entry->value & IA32_FEATURE_CONTROL_LOCK) != 0) {
        return FaultInfo{13, op + ": IA32_FEATURE_CONTROL is locked"};
      }
      break;
    case MsrKind::kAesConfig:
      if ((entry->value & IA32_AES_CONFIG_LOCK) != 0) return FaultInfo{13, op + ": the AES configuration is locked"};
      break;
    case MsrKind::kMachineCheckStatus:
      if (value != 0) return FaultInfo{13, op + ": only 0 may be written to a machine-check status register"};
      break;
    case MsrKind::kMtrr: {
      // Without IA32_MTRRCAP a capability of 0 is passed on. Its bit 10 is then clear, so
      // write-combining is refused.
      const auto capabilities = msrs_.find(IA32_MTRRCAP);
      const std::optional<std::string> why =
          CheckMtrrWrite(index, value, capabilities != msrs_.end() ? capabilities->second.value : 0);
      if (why) return FaultInfo{13, op + ": " + *why};
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

// The first access by any thread of the core seeds the shared copy from that thread's own entry;
// later calls find the copy and ignore the entry's value. The reference points into the shared
// map, so use it only while the core store's mutex is held.
uint64_t& Processor::CoreValueLocked(uint32_t index, const MsrEntry& entry) {
  auto [it, inserted] = machine_.coreMsrs.values.try_emplace({cpu_.package, cpu_.core, index}, entry.value);
  return it->second;
}

uint64_t Processor::ReadMsr(uint32_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before any check, so a read that faults is included.
  ++counters_.msrReads[index];
  uint64_t value = 0;
  std::optional<FaultInfo> fault;
  if (index >= X2APIC_MSR_BASE && index <= X2APIC_MSR_LAST) {
    fault = X2ApicAccess(index, false, &value);
  } else {
    auto it = msrs_.find(index);
    if (it == msrs_.end()) {
      fault = FaultInfo{13, Format("RDMSR 0x%X: the processor has no MSR 0x%X", index, index)};
    } else if (it->second.kind == MsrKind::kTsc) {
      // The sum is unsigned and wraps modulo 2^64, so a negative offset works as a subtraction.
      value = machine_.clock.Tsc() + static_cast<uint64_t>(tscOffset_);
    } else if (it->second.scope == MsrScope::kCore) {
      std::lock_guard<std::mutex> coreLock(machine_.coreMsrs.mutex);
      value = CoreValueLocked(index, it->second);
    } else {
      value = it->second.value;
    }
  }
  // Released before logging and raising the fault: delivery runs a handler that may access
  // registers itself, and this mutex is not recursive.
  lock.unlock();
  Log(AccessKind::kReadMsr, index, value, fault.has_value());
  if (fault) {
    RaiseFault(fault->vector, fault->what);
    return 0;  // the handler skipped the instruction
  }
  return value;
}

// The register changes under mutex_, while the effects that reach outside the processor (log,
// fault, MTRR record, hooks, IPI) follow once it is released. The local flags carry the decisions
// across that point.
void Processor::WriteMsr(uint32_t index, uint64_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counters_.msrWrites[index];
  std::optional<FaultInfo> fault;
  bool microcodeUpdate = false;
  bool sendIpi = false;
  std::optional<UnbracketedMtrrWrite> unbracketed;
  if (index >= X2APIC_MSR_BASE && index <= X2APIC_MSR_LAST) {
    fault = X2ApicAccess(index, true, &value);
    sendIpi = !fault && index == IA32_X2APIC_ICR;
  } else {
    auto it = msrs_.find(index);
    if (it == msrs_.end()) {
      fault =
          FaultInfo{13, Format("WRMSR 0x%X value 0x%" PRIX64 ": the processor has no MSR 0x%X", index, value, index)};
    } else {
      MsrEntry& entry = it->second;
      // A core-scoped register: the rules apply to the core's copy, and the
      // write lands there for every thread of the core.
      std::unique_lock<std::mutex> coreLock;
      if (entry.scope == MsrScope::kCore) {
        coreLock = std::unique_lock<std::mutex>(machine_.coreMsrs.mutex);
        // Brings in what a sibling thread may have written. Without it a lock bit set by the other
        // thread would go unseen, and the merge below would start from an old value.
        entry.value = CoreValueLocked(index, entry);
      }
      fault = CheckMsrWrite(index, value, &entry);
      if (!fault) {
        switch (entry.kind) {
          case MsrKind::kTsc:
            // Only the distance from the machine clock is kept. Writing 0 when the clock reads
            // 1000 gives -1000, and a read at 1500 then returns 500.
            tscOffset_ = static_cast<int64_t>(value - machine_.clock.Tsc());
            break;
          case MsrKind::kMachineCheckStatus:
            // The check has let only 0 through, so the whole register is cleared, including bits
            // outside the writable mask.
            entry.value = 0;
            break;
          case MsrKind::kApicBase: {
            // Worked out before the entry is overwritten, since it compares the old and new EN
            // bits. Only leaving the disabled state resets the APIC registers; going from xAPIC to
            // x2APIC mode keeps them.
            const bool enabling = (entry.value & IA32_APIC_BASE_EN) == 0 && (value & IA32_APIC_BASE_EN) != 0;
            entry.value = (entry.value & ~entry.writable) | (value & entry.writable);
            if (enabling) apic_.Reset();
            break;
          }
          default:
            entry.value = (entry.value & ~entry.writable) | (value & entry.writable);
            break;
        }
        microcodeUpdate = entry.kind == MsrKind::kBiosUpdateTrigger;
        // The write has already taken effect; this merely notes that it happened with caching
        // enabled or interrupts open. It passes unrecorded only with CD set and IF clear.
        if (IsMtrr(index, machine_.config.mtrrVariableCount) && ((cr0_ & CR0_CD) == 0 || InterruptFlag())) {
          unbracketed = UnbracketedMtrrWrite{index_, index, value, (cr0_ & CR0_CD) != 0, InterruptFlag()};
        }
        // Publishes the merged value to the core. A sibling's own entry may stay old, which does
        // no harm because reads and writes of core-scoped registers go through the shared copy.
        if (coreLock) CoreValueLocked(index, entry) = entry.value;
      }
    }
  }
  lock.unlock();
  Log(AccessKind::kWriteMsr, index, value, fault.has_value());
  if (fault) {
    RaiseFault(fault->vector, fault->what);
    return;  // a faulted WRMSR writes nothing
  }
  if (unbracketed) {
    std::lock_guard<std::mutex> machineLock(machine_.mutex);
    machine_.unbracketedMtrrWrites.push_back(*unbracketed);
  }
  if (microcodeUpdate || sendIpi) {
    // The hook is copied under the machine's mutex and called without it, so the callback can use
    // the machine without deadlocking.
    std::function<void(unsigned, uint64_t)> hook;
    {
      std::lock_guard<std::mutex> machineLock(machine_.mutex);
      hook = microcodeUpdate ? machine_.onMicrocodeUpdate : machine_.onIpi;
    }
    if (hook) hook(index_, value);
    // The IPI goes out after the hook has run. A faulted ICR write never gets here, and this flag
    // is set only for x2APIC writes.
    if (sendIpi && machine_.apStartup) machine_.apStartup->Send(index_, value, true);
  }
}
std::optional<Processor::FaultInfo> Processor::X2ApicAccess(uint32_t index, bool write, uint64_t* value) {
  // Kept because value is passed on to the APIC model by pointer; the fault text must show what
  // the instruction wrote.
  const uint64_t written = *value;
  auto fault = [&](const std::string& why) {
    return FaultInfo{
        13, (write ? Format("WRMSR 0x%X value 0x%" PRIX64, index, written) : Format("RDMSR 0x%X", index)) + why};
  };
  if (!InX2ApicMode()) return fault(": x2APIC register MSRs exist only in x2APIC mode");
  std::optional<std::string> why = apic_.X2ApicAccess(index, write, value);
  if (why) return fault(*why);
  return std::nullopt;
}

// ---- Control and descriptor-table registers ----

uint64_t Processor::CodeSegment() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cs_;
}

uint64_t Processor::ReadControlRegister(ControlRegister reg) {
  uint64_t value = PeekControlRegister(reg);
  // Indexed by the enumerator's number, so this order must match the declaration order of
  // ControlRegister.
  static constexpr AccessKind kKinds[] = {AccessKind::kReadCr0, AccessKind::kReadCr2, AccessKind::kReadCr3,
                                          AccessKind::kReadCr4};
  Log(kKinds[static_cast<int>(reg)], 0, value);
  return value;
}

// A faulting write leaves the register as it was but is still logged, marked as faulted. The fault
// is raised last, with the mutex free for the handler.
void Processor::WriteControlRegister(ControlRegister reg, uint64_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<FaultInfo> fault;
  auto efer = msrs_.find(IA32_EFER);
  const bool longMode = efer != msrs_.end() && (efer->second.value & IA32_EFER_LMA) != 0;
  AccessKind kind = AccessKind::kWriteCr0;
  switch (reg) {
    case ControlRegister::kCr0: {
      auto op = [value] { return Format("MOV CR0, 0x%" PRIX64, value); };
      if ((value & CR0_RESERVED_HIGH) != 0) {
        fault = FaultInfo{13, op() + ": bits 63:32 are reserved"};
      } else if ((value & CR0_NW) != 0 && (value & CR0_CD) == 0) {
        fault = FaultInfo{13, op() + ": NW=1 with CD=0 is invalid"};
      } else if (longMode && (value & CR0_PG) == 0) {
        fault = FaultInfo{13, op() + ": paging cannot be turned off in 64-bit mode"};
      } else if ((value & CR0_PG) != 0 && (value & CR0_PE) == 0) {
        fault = FaultInfo{13, op() + ": PG=1 with PE=0 is invalid"};
      } else {
        cr0_ = value;
      }
      break;
    }
    case ControlRegister::kCr2:
      kind = AccessKind::kReadCr2;
      cr2_ = value;
      break;
    case ControlRegister::kCr3: {
      kind = AccessKind::kWriteCr3;
      // For a 39-bit width the mask covers bits 39 to 62. Bit 63 is exempt because with PCIDs it
      // is a request to keep TLB entries, not part of the address. Widths of 63 and up take the
      // other branch, which also avoids an undefined shift by 64.
      const uint64_t reservedHigh =
          physicalAddressBits_ >= 63 ? 0 : ~((1ULL << physicalAddressBits_) - 1) & ~(1ULL << 63);
      if ((value & reservedHigh) != 0) {
        fault = FaultInfo{13, Format("MOV CR3, 0x%" PRIX64 ": bits beyond the physical address width", value)};
      } else {
        cr3_ = value;
      }
      break;
    }
    case ControlRegister::kCr4: {
      kind = AccessKind::kWriteCr4;
      // The bits beyond the base set exist with the CPUID feature of each.
      static constexpr struct {
        uint32_t leaf;
        CpuidRegister reg;
        uint32_t feature;
        uint64_t bit;
      } kCr4Features[] = {
          {CPUID_LEAF_EXTENDED_FEATURES, kEcx, CPUID_07_ECX_UMIP, CR4_UMIP},
          {CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_VMX, CR4_VMXE},
          {CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_SMX, CR4_SMXE},
          {CPUID_LEAF_EXTENDED_FEATURES, kEbx, CPUID_07_EBX_FSGSBASE, CR4_FSGSBASE},
          {CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_PCID, CR4_PCIDE},
          {CPUID_LEAF_FEATURES, kEcx, CPUID_01_ECX_XSAVE, CR4_OSXSAVE},
          {CPUID_LEAF_EXTENDED_FEATURES, kEbx, CPUID_07_EBX_SMEP, CR4_SMEP},
          {CPUID_LEAF_EXTENDED_FEATURES, kEbx, CPUID_07_EBX_SMAP, CR4_SMAP},
          {CPUID_LEAF_EXTENDED_FEATURES, kEcx, CPUID_07_ECX_PKU, CR4_PKE},
      };
      // Starts from the bits granted to every modelled processor and grows by one for each CPUID
      // feature found. Without UMIP, for instance, bit 11 stays out and setting it is reported as
      // reserved bits 0x800.
      uint64_t allowed = CR4_BASE_BITS;
      for (const auto& feature : kCr4Features) {
        if (Has(feature.leaf, feature.reg, feature.feature)) allowed |= feature.bit;
      }
      auto op = [value] { return Format("MOV CR4, 0x%" PRIX64, value); };
      if ((value & ~allowed) != 0) {
        fault = FaultInfo{13, op() + Format(": reserved bits 0x%" PRIX64 " set", value & ~allowed)};
      } else if (longMode && (value & CR4_PAE) == 0) {
        fault = FaultInfo{13, op() + ": PAE cannot be cleared in 64-bit mode"};
      } else {
        cr4_ = value;
      }
      break;
    }
  }
  lock.unlock();
  Log(kind, 0, value, fault.has_value());
  if (fault) RaiseFault(fault->vector, fault->what);
}

// The descriptor is taken as it is; the table it points to is not read here. The log carries the
// limit as the index and the base as the value.
void Processor::LoadGdtr(const PSEUDO_DESCRIPTOR& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gdtr_ = value;
  }
  Log(AccessKind::kLoadGdtr, value.Limit, value.Base);
}

void Processor::LoadIdtr(const PSEUDO_DESCRIPTOR& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idtr_ = value;
  }
  Log(AccessKind::kLoadIdtr, value.Limit, value.Base);
}

// Storing goes through the Peek methods, so unlike a control register read it leaves no log entry.
PSEUDO_DESCRIPTOR Processor::StoreGdtr() { return PeekGdtr(); }
PSEUDO_DESCRIPTOR Processor::StoreIdtr() { return PeekIdtr(); }

// ---- Caches and FPU ----

void Processor::WriteBackInvalidate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Within the model the instruction amounts to this count and a log entry; no cache contents
    // change.
    ++counters_.wbinvd;
  }
  Log(AccessKind::kWbinvd, 0, 0);
}

void Processor::Invalidate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.invd;
  }
  Log(AccessKind::kInvd, 0, 0);
}

void Processor::InitializeX87() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Differs from the FNINIT default in the precision field, bits 9:8: 53-bit instead of 64-bit
  // significands. Exceptions stay masked.
  fpuControl_ = 0x027F;  // FNINIT gives 0x037F, then FLDCW
}

void Processor::LoadMxcsr(uint32_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<FaultInfo> fault;
  // Tested before the value, so #UD (vector 6) wins over #GP. After InitReset CR4 is 0, so code
  // must set OSFXSR before its first LDMXCSR.
  if ((cr4_ & CR4_OSFXSR) == 0) {
    fault = FaultInfo{6, Format("LDMXCSR 0x%X with CR4.OSFXSR clear", value)};
  } else if ((value & ~0xFFFFU) != 0) {
    fault = FaultInfo{13, Format("LDMXCSR 0x%X: reserved bits set", value)};
  } else {
    mxcsr_ = value;
  }
  lock.unlock();
  if (fault) RaiseFault(fault->vector, fault->what);
}

void Processor::SetDispatchTable(EFI_CPU_INTERRUPT_HANDLER* table) {
  // The table is shared by the whole machine, so the last processor to set it decides for all. The
  // release order lets a thread that loads the pointer with acquire also see the table's contents.
  machine_.dispatchTable.store(table, std::memory_order_release);
}

// ---- Peek and Populate ----

std::optional<uint64_t> Processor::PeekMsr(uint32_t index) {
  // Unlike ReadMsr this neither counts, logs nor faults: an absent register gives nullopt. The
  // x2APIC range gets no special path and is looked up in the MSR file like any other index.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) return std::nullopt;
  if (it->second.kind == MsrKind::kTsc) return machine_.clock.Tsc() + static_cast<uint64_t>(tscOffset_);
  if (it->second.scope == MsrScope::kCore) {
    std::lock_guard<std::mutex> coreLock(machine_.coreMsrs.mutex);
    // Even a peek can create the core's shared copy, seeded from this thread's entry.
    return CoreValueLocked(index, it->second);
  }
  return it->second.value;
}

// Bypasses the checks of WriteMsr, so tests can set read-only registers and reserved bits, and
// none of that method's side effects follow.
void Processor::PopulateMsr(uint32_t index, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    // A register the catalogue lacks is added with every bit writable, so later writes to it meet
    // no reserved bits.
    msrs_[index] = {.value = value, .writable = ~0ULL};
  } else {
    it->second.value = value;
    if (it->second.scope == MsrScope::kCore) {
      std::lock_guard<std::mutex> coreLock(machine_.coreMsrs.mutex);
      CoreValueLocked(index, it->second) = value;
    }
  }
  // The revision sits in the upper half of the register: 0x2A00000000 gives 0x2A. The separate
  // field has to follow, or it would disagree with the MSR.
  if (index == IA32_BIOS_SIGN_ID) microcodeRevision_ = value >> IA32_BIOS_SIGN_ID_REVISION_SHIFT;
}

uint64_t Processor::PeekControlRegister(ControlRegister reg) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case ControlRegister::kCr0:
      return cr0_;
    case ControlRegister::kCr2:
      return cr2_;
    case ControlRegister::kCr3:
      return cr3_;
    case ControlRegister::kCr4:
      return cr4_;
  }
  // Reached only with a value that is none of the enumerators.
  return 0;
}

// Applies no rules, so a test can set up a state that WriteControlRegister refuses, such as NW
// without CD.
void Processor::PopulateControlRegister(ControlRegister reg, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (reg) {
    case ControlRegister::kCr0:
      cr0_ = value;
      break;
    case ControlRegister::kCr2:
      cr2_ = value;
      break;
    case ControlRegister::kCr3:
      cr3_ = value;
      break;
    case ControlRegister::kCr4:
      cr4_ = value;
      break;
  }
}

PSEUDO_DESCRIPTOR Processor::PeekIdtr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return idtr_;
}

PSEUDO_DESCRIPTOR Processor::PeekGdtr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gdtr_;
}

uint32_t Processor::PeekMxcsr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mxcsr_;
}

ProcessorCounters Processor::Counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  ProcessorCounters counters = counters_;
  // Pauses are counted in an atomic outside the mutex, so the snapshot has to merge them in. They
  // are read separately and may be slightly newer than the other counts.
  counters.pauses = pauses_.load(std::memory_order_relaxed);
  return counters;
}

void Processor::ResetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_ = ProcessorCounters();
  // The pause count lives outside the structure and needs its own reset, or the next snapshot
  // would still report the old total.
  pauses_.store(0, std::memory_order_relaxed);
}

}  // namespace sim
