// The processor model: CPUID, MSRs, control registers, MONITOR/MWAIT, HLT,
// fixed-address accesses and interrupt delivery through the IDT.
#include "platform/sim/processor.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "msr/apic.h"
#include "x86/control_registers.h"
#include "x86/io_apic.h"
#include "x86/local_apic.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/mtrr_model.h"

namespace sim {
namespace {

enum Reg { kEax = 0, kEbx = 1, kEcx = 2, kEdx = 3 };

constexpr uint64_t kCr0Pe = 1ULL << 0;
constexpr uint64_t kCr0Nw = 1ULL << 29;
constexpr uint64_t kCr0Cd = 1ULL << 30;
constexpr uint64_t kCr0Pg = 1ULL << 31;
constexpr uint64_t kCr4Pae = 1ULL << 5;
constexpr uint64_t kCr4De = 1ULL << 3;
constexpr uint64_t kCr4Osfxsr = 1ULL << 9;
constexpr uint64_t kCr4Osxsave = 1ULL << 18;
constexpr uint64_t kRflagsInterrupt = 1ULL << 9;
constexpr uint64_t kEferLme = 1ULL << 8;
constexpr uint64_t kEferLma = 1ULL << 10;

// Vectors whose exceptions push an error code.
constexpr uint32_t kErrorCodeVectors = 0x00027D00;

constexpr uint32_t kIdtGatePresent = 0x80;
constexpr uint8_t kStubCall = 0xE8;
constexpr uint8_t kStubNop = 0x90;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

const char* VectorName(unsigned vector) {
  static const char* const kNames[32] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#CSO", "#TS",
                                         "#NP", "#SS", "#GP", "#PF", "#15", "#MF", "#AC", "#MC", "#XM", "#VE",  "#CP"};
  if (vector < 32 && kNames[vector] != nullptr) return kNames[vector];
  return "interrupt";
}

bool HasErrorCode(unsigned vector) { return vector < 32 && ((kErrorCodeVectors >> vector) & 1) != 0; }

std::string VectorText(unsigned vector, std::optional<uint32_t> errorCode) {
  std::string text = Format("%s (vector %u", VectorName(vector), vector);
  if (errorCode && HasErrorCode(vector)) text += Format(", error code 0x%X", *errorCode);
  return text + ")";
}

bool IsMtrr(uint32_t index, unsigned variableCount) {
  if (index >= IA32_MTRR_PHYSBASE0 && index < IA32_MTRR_PHYSBASE0 + 2 * variableCount) return true;
  return index == IA32_MTRR_FIX64K_00000 || index == IA32_MTRR_FIX16K_80000 || index == IA32_MTRR_FIX16K_A0000 ||
         (index >= IA32_MTRR_FIX4K_C0000 && index <= IA32_MTRR_FIX4K_F8000) || index == IA32_MTRR_DEF_TYPE;
}

// Above 4 GiB, what is not RAM of the machine is memory of the host build
// itself (its stacks, the driver image): the address is used as it is. Below
// 4 GiB an address outside RAM and the modelled pages decodes to nothing.
bool IsHostAddress(uint64_t address) { return address >= 0x100000000ULL; }

}  // namespace

Processor::Processor(MachineState& machine, unsigned index, const ProfileCpu& cpu)
    : machine_(machine),
      cpu_(cpu),
      index_(index),
      apicId_(cpu.apicId),
      physicalAddressBits_(machine.config.profile.MaxPhysicalAddressBits()),
      intel_(machine.config.profile.IsIntel()) {
  microcodeRevision_ = machine.config.microcodeRevision;
  BuildMsrFile();
  ResetLocalApicLocked();
}

// The local APIC's power-on state, which INIT and enabling a disabled APIC
// also give: the ID stays, every other register is back to its reset value.
void Processor::ResetLocalApicLocked() {
  for (uint32_t& reg : apic_) reg = 0;
  apic_[XAPIC_ID_OFFSET >> 4] = apicId_ << 24;
  apic_[XAPIC_VERSION_OFFSET >> 4] = 0x00050014;  // version 0x14, six LVT entries
  apic_[0xE0 >> 4] = 0xFFFFFFFF;                  // destination format: flat
  apic_[XAPIC_SVR_OFFSET >> 4] = 0xFF;            // software-disabled, spurious vector 0xFF
  for (uint32_t lvt : {0x2F0U, 0x320U, 0x330U, 0x340U, 0x350U, 0x360U, 0x370U}) apic_[lvt >> 4] = 0x10000;  // masked
  icrBusyUntilNs_ = 0;
}

void Processor::InitReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  cr0_ = (cr0_ & (kCr0Cd | kCr0Nw)) | 0x10;  // ET; CD and NW survive INIT
  cr2_ = 0;
  cr4_ = 0;
  auto efer = msrs_.find(IA32_EFER);
  if (efer != msrs_.end()) efer->second.value = 0;
  gdtr_ = {0xFFFF, 0};
  idtr_ = {0xFFFF, 0};
  cs_ = 0;
  dataSelector_ = 0;
  ResetLocalApicLocked();
  interruptFlag_.store(false, std::memory_order_relaxed);
}

void Processor::LoadSegments(uint16_t codeSelector, uint16_t dataSelector) {
  std::lock_guard<std::mutex> lock(mutex_);
  cs_ = codeSelector;
  dataSelector_ = dataSelector;
}

std::string Processor::Name() const { return Format("processor %u (APIC ID 0x%X)", index_, apicId_); }

bool Processor::Has(uint32_t leaf, uint32_t subLeaf, int reg, int bit) const {
  const CpuidLeaf* l0 = cpu_.Find(leaf >= 0x80000000 ? 0x80000000 : 0);
  if (l0 == nullptr || leaf > l0->eax) return false;
  const CpuidLeaf* entry = cpu_.Find(leaf, subLeaf);
  if (entry == nullptr) return false;
  uint32_t value = reg == kEax ? entry->eax : reg == kEbx ? entry->ebx : reg == kEcx ? entry->ecx : entry->edx;
  return ((value >> bit) & 1) != 0;
}

void Processor::AddMsr(uint32_t index, uint64_t value, uint64_t writable, MsrKind kind, uint64_t ignored,
                       bool readOnly) {
  MsrEntry& entry = msrs_[index];
  entry.value = value;
  entry.writable = writable;
  entry.ignored = ignored;
  entry.kind = kind;
  entry.readOnly = readOnly;
}

// The MSRs this processor has: the architectural ones its CPUID advertises,
// and on Intel parts the model-specific ones the driver programs.
void Processor::BuildMsrFile() {
  const MachineConfig& config = machine_.config;
  const uint64_t physicalMask = (physicalAddressBits_ >= 64 ? ~0ULL : (1ULL << physicalAddressBits_) - 1);
  const uint64_t pageMask = physicalMask & ~0xFFFULL;
  const bool vmx = Has(1, 0, kEcx, 5);
  const bool smx = Has(1, 0, kEcx, 6);
  const bool x2apic = Has(1, 0, kEcx, 21);
  const bool nx = Has(0x80000001, 0, kEdx, 20);
  const bool longMode = Has(0x80000001, 0, kEdx, 29);
  const bool syscall = Has(0x80000001, 0, kEdx, 11);
  const auto override = [&](uint32_t index, uint64_t value) {
    auto it = config.msrOverrides.find(index);
    return it != config.msrOverrides.end() ? it->second : value;
  };

  if (Has(1, 0, kEdx, 4)) AddMsr(IA32_TIME_STAMP_COUNTER, 0, ~0ULL, MsrKind::kTsc);
  if (Has(1, 0, kEdx, 9)) {
    uint64_t value = kDefaultLocalApicBase | IA32_APIC_BASE_EN | (index_ == 0 ? IA32_APIC_BASE_BSP : 0);
    uint64_t writable = IA32_APIC_BASE_BSP | IA32_APIC_BASE_EN | (x2apic ? IA32_APIC_BASE_EXTD : 0) | pageMask;
    AddMsr(IA32_APIC_BASE, value, writable, MsrKind::kApicBase);
  }
  if (Has(1, 0, kEdx, 11)) {
    AddMsr(0x174, 0, 0xFFFF);  // IA32_SYSENTER_CS
    AddMsr(0x175, 0, ~0ULL);   // IA32_SYSENTER_ESP
    AddMsr(0x176, 0, ~0ULL);   // IA32_SYSENTER_EIP
  }
  if (Has(1, 0, kEdx, 14)) {
    // Machine-check architecture; the banks follow IA32_MCG_CAP.
    uint64_t capability = override(IA32_MCG_CAP, (1ULL << 8) | (config.machineCheckBanks & 0xFF));
    AddMsr(IA32_MCG_CAP, capability, 0, MsrKind::kPlain, 0, true);
    AddMsr(IA32_MCG_STATUS, 0, 0x7);
    if ((capability & (1ULL << 8)) != 0) AddMsr(0x17B, 0, ~0ULL);  // IA32_MCG_CTL
    for (uint32_t bank = 0; bank < (capability & IA32_MCG_CAP_COUNT_MASK); ++bank) {
      AddMsr(McBankCtl(bank), 0, ~0ULL);
      AddMsr(McBankStatus(bank), 0, ~0ULL, MsrKind::kMachineCheckStatus);
      AddMsr(McBankCtl(bank) + 2, 0, ~0ULL);  // ADDR
      AddMsr(McBankCtl(bank) + 3, 0, ~0ULL);  // MISC
    }
  }
  if (Has(1, 0, kEdx, 12)) {
    const bool writeCombining = true;
    AddMsr(
        IA32_MTRRCAP,
        (config.mtrrVariableCount & IA32_MTRRCAP_VCNT_MASK) | IA32_MTRRCAP_FIX | (writeCombining ? IA32_MTRRCAP_WC : 0),
        0, MsrKind::kPlain, 0, true);
    AddMsr(IA32_MTRR_DEF_TYPE, 0, ~IA32_MTRR_DEF_TYPE_RESERVED, MsrKind::kMtrr);
    for (uint32_t pair = 0; pair < config.mtrrVariableCount; ++pair) {
      AddMsr(IA32_MTRR_PHYSBASE0 + 2 * pair, 0, pageMask | 0xFF, MsrKind::kMtrr);
      AddMsr(IA32_MTRR_PHYSMASK0 + 2 * pair, 0, pageMask | IA32_MTRR_PHYSMASK_VALID, MsrKind::kMtrr);
    }
    for (uint32_t fixed : {IA32_MTRR_FIX64K_00000, IA32_MTRR_FIX16K_80000, IA32_MTRR_FIX16K_A0000}) {
      AddMsr(fixed, 0, ~0ULL, MsrKind::kMtrr);
    }
    for (uint32_t fixed = IA32_MTRR_FIX4K_C0000; fixed <= IA32_MTRR_FIX4K_F8000; ++fixed) {
      AddMsr(fixed, 0, ~0ULL, MsrKind::kMtrr);
    }
  }
  if (Has(1, 0, kEdx, 16)) AddMsr(0x277, 0x0007040600070406ULL, ~0ULL);  // IA32_PAT
  if (Has(6, 0, kEcx, 0)) {
    AddMsr(0xE7, 0, ~0ULL);  // IA32_MPERF
    AddMsr(0xE8, 0, ~0ULL);  // IA32_APERF
  }
  if (longMode || nx || syscall) {
    uint64_t writable = (syscall ? 1ULL : 0) | (longMode ? kEferLme : 0) | (nx ? IA32_EFER_NXE : 0);
    AddMsr(IA32_EFER, longMode ? (kEferLme | kEferLma) : 0, writable, MsrKind::kPlain, kEferLma);
  }
  if (syscall) {
    for (uint32_t msr = 0xC0000081; msr <= 0xC0000084; ++msr) AddMsr(msr, 0, ~0ULL);  // STAR, LSTAR, CSTAR, FMASK
  }
  if (longMode) {
    for (uint32_t msr = 0xC0000100; msr <= 0xC0000102; ++msr) AddMsr(msr, 0, ~0ULL);  // FS, GS, kernel GS base
  }
  if (Has(0x80000001, 0, kEdx, 27)) AddMsr(0xC0000103, 0, 0xFFFFFFFF);  // IA32_TSC_AUX

  if (intel_) {
    const ProfileCpu& self = cpu_;
    const Profile& profile = config.profile;
    AddMsr(IA32_PLATFORM_ID, static_cast<uint64_t>(config.platformId & 7) << IA32_PLATFORM_ID_SHIFT, 0, MsrKind::kPlain,
           0, true);
    AddMsr(MSR_PIC_MSG_CONTROL, 0, 1ULL << 10);
    AddMsr(MSR_CORE_THREAD_COUNT,
           (static_cast<uint64_t>(profile.CoresInPackage(self.package)) << 16) | profile.ThreadsInPackage(self.package),
           0, MsrKind::kPlain, 0, true);
    AddMsr(MSR_BASELINE_CONTROL, 0, 0x3);
    if (vmx || smx) {
      uint64_t writable = IA32_FEATURE_CONTROL_LOCK | (vmx && smx ? IA32_FEATURE_CONTROL_VMX_IN_SMX : 0) |
                          (vmx ? IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX : 0) |
                          (smx ? IA32_FEATURE_CONTROL_SENTER_LOCALS | IA32_FEATURE_CONTROL_SENTER_ENABLE : 0) |
                          (Has(7, 0, kEbx, 2) ? (3ULL << 17) : 0);  // SGX launch control and enable
      AddMsr(IA32_FEATURE_CONTROL, 0, writable, MsrKind::kFeatureControl);
    }
    AddMsr(IA32_BIOS_UPDT_TRIG, 0, ~0ULL, MsrKind::kBiosUpdateTrigger);
    AddMsr(IA32_BIOS_SIGN_ID, microcodeRevision_ << 32, 0xFFFFFFFF00000000ULL, MsrKind::kBiosSignId, 0xFFFFFFFFULL);
    AddMsr(MSR_PLATFORM_INFO, static_cast<uint64_t>(profile.ratio & 0xFF) << 8, 0, MsrKind::kPlain, 0, true);
    if (Has(1, 0, kEcx, 25)) AddMsr(IA32_AES_CONFIG, 0, 0x3, MsrKind::kAesConfig);
    AddMsr(IA32_PERF_STATUS, static_cast<uint64_t>(profile.ratio & 0xFF) << 8, 0, MsrKind::kPlain, 0, true);
    AddMsr(IA32_PERF_CTL, static_cast<uint64_t>(profile.ratio & 0xFF) << 8, 0x10000FFFFULL);
    AddMsr(IA32_THERM_INTERRUPT, 0, 0x01FFFF1FULL);

    // IA32_MISC_ENABLE: fast strings, automatic thermal control, EIST and
    // MONITOR/MWAIT on as an earlier boot phase leaves them; bit 7 (performance
    // monitoring available) and bits 11/12 (BTS/PEBS unavailable) read only.
    const bool eist = Has(1, 0, kEcx, 7);
    const bool monitor = Has(1, 0, kEcx, 3);
    const bool turbo = Has(6, 0, kEax, 1);
    uint64_t misc = IA32_MISC_ENABLE_FAST_STRINGS | (Has(1, 0, kEdx, 29) ? IA32_MISC_ENABLE_TM1 : 0) | (1ULL << 7) |
                    (1ULL << 11) | (1ULL << 12) | (eist ? IA32_MISC_ENABLE_EIST : 0) |
                    (monitor ? IA32_MISC_ENABLE_MONITOR : 0);
    uint64_t writable = IA32_MISC_ENABLE_FAST_STRINGS | IA32_MISC_ENABLE_TM1 | (eist ? IA32_MISC_ENABLE_EIST : 0) |
                        (monitor ? IA32_MISC_ENABLE_MONITOR : 0) | IA32_MISC_ENABLE_LIMIT_CPUID | (1ULL << 23) |
                        (nx ? IA32_MISC_ENABLE_XD_DISABLE : 0) | (turbo ? (1ULL << 38) : 0);
    AddMsr(IA32_MISC_ENABLE, misc, writable, MsrKind::kMiscEnable, (1ULL << 7) | (1ULL << 11) | (1ULL << 12));
    AddMsr(MSR_MISC_FEATURE_CONTROL, 0, 0xF);
    AddMsr(MSR_MISC_PWR_MGMT, 0, 0x1ULL | 0x2ULL | 0x40ULL | (1ULL << 22));
    if (Has(1, 0, kEcx, 18)) {
      AddMsr(IA32_PLATFORM_DCA_CAP, 0, 0x1);
      AddMsr(IA32_CPU_DCA_CAP, 0x1, 0, MsrKind::kPlain, 0, true);
      AddMsr(IA32_DCA_0_CAP, 0, 0x07FFFFFFULL);
    }
  }

  for (uint32_t index : config.removedMsrs) msrs_.erase(index);
  for (const auto& [index, value] : config.msrOverrides) {
    auto it = msrs_.find(index);
    if (it == msrs_.end()) {
      AddMsr(index, value, ~0ULL);
    } else {
      it->second.value = value;
    }
  }
}

// ---- Entry, faults and stops ----

Processor* Processor::Current() { return CurrentThread().processor; }

Processor& Processor::Enter(void* rip) {
  ThreadContext& thread = CurrentThread();
  Processor* processor = thread.processor;
  if (processor == nullptr) {
    std::fprintf(stderr,
                 "procsim: a hw/ primitive was called on a host thread that is no simulated processor "
                 "(use Machine::RunOnBsp or StartProcessor)\n");
    std::abort();
  }
  if (processor->machine_.shutdown.load(std::memory_order_acquire) ||
      (thread.slot != nullptr && thread.slot->abandoned.load(std::memory_order_acquire))) {
    ParkCurrentThread();
  }
  thread.rip = rip;
  if (processor->hasPending_.load(std::memory_order_acquire)) {
    std::optional<PendingException> pending;
    {
      std::lock_guard<std::mutex> lock(processor->wakeMutex_);
      pending.swap(processor->pending_);
      processor->hasPending_.store(false, std::memory_order_relaxed);
    }
    if (pending) {
      processor->Deliver(pending->vector, pending->errorCode, pending->vector < 32,
                         Format("%s raised from outside", VectorText(pending->vector, pending->errorCode).c_str()));
    }
  }
  if (thread.slot != nullptr && thread.slot->isBspThread) processor->CheckTimer();
  return *processor;
}

void Processor::CheckTimer() {
  uint64_t period = machine_.timerPeriodNs.load(std::memory_order_relaxed);
  if (period == 0 || !InterruptFlag()) return;
  uint64_t now = machine_.clock.NowNs();
  uint64_t due = machine_.nextTickNs.load(std::memory_order_relaxed);
  if (now < due) return;
  // An on-time tick keeps the period's phase. Ticks missed while interrupts
  // were off are one pending interrupt, not a burst: the next one comes a
  // whole period after this delivery.
  machine_.nextTickNs.store(now - due < period ? due + period : now + period, std::memory_order_relaxed);
  Deliver(machine_.timerVector.load(std::memory_order_relaxed), std::nullopt, false, "timer interrupt");
}

void Processor::Raise(uint8_t vector, std::optional<uint32_t> errorCode) {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    pending_ = PendingException{vector, errorCode};
    hasPending_.store(true, std::memory_order_release);
    wakePending_ = true;
  }
  wakeCondition_.notify_all();
}

void Processor::Wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    wakePending_ = true;
  }
  wakeCondition_.notify_all();
}

void Processor::RaiseFault(uint8_t vector, const std::string& what) {
  Deliver(vector, HasErrorCode(vector) ? std::optional<uint32_t>(0) : std::nullopt, true, what);
}

[[noreturn]] void Processor::Stop(int vector, std::optional<uint32_t> errorCode, const std::string& message) {
  StopRecord record{index_, apicId_, vector, errorCode, Name() + " stopped: " + message};
  machine_.RecordStop(record, this);
  ParkCurrentThread();
}

void Processor::Deliver(uint8_t vector, std::optional<uint32_t> errorCode, bool isException, const std::string& what) {
  PSEUDO_DESCRIPTOR idtr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idtr = idtr_;
  }
  const std::string head = what + ": " + VectorText(vector, errorCode);
  const std::optional<uint32_t> recordedError = HasErrorCode(vector) ? errorCode : std::nullopt;
  if (16U * vector + 15 > idtr.Limit) {
    Stop(vector, recordedError,
         head + Format("; the IDT (base 0x%" PRIX64 ", limit 0x%X) has no gate for it", idtr.Base, idtr.Limit));
  }
  uint8_t gate[16];
  const uint64_t gateAddress = idtr.Base + 16ULL * vector;
  if (!machine_.ReadLinear(gateAddress, gate, sizeof(gate))) {
    Stop(vector, recordedError, head + Format("; its IDT gate at 0x%" PRIX64 " cannot be read", gateAddress));
  }
  if ((gate[5] & kIdtGatePresent) == 0) {
    Stop(vector, recordedError, head + Format("; its IDT gate at 0x%" PRIX64 " is not present", gateAddress));
  }
  uint32_t high;
  std::memcpy(&high, gate + 8, 4);
  const uint64_t stubAddress = gate[0] | (uint64_t{gate[1]} << 8) | (uint64_t{gate[6]} << 16) |
                               (uint64_t{gate[7]} << 24) | (uint64_t{high} << 32);
  // The driver's stubs are 8-byte records: CALL rel32 to the common entry,
  // the vector as a u16, NOP. Anything else cannot be run by the model.
  uint8_t stub[8];
  if (!machine_.ReadLinear(stubAddress, stub, sizeof(stub)) || stub[0] != kStubCall || stub[7] != kStubNop) {
    Stop(vector, recordedError,
         head + Format("; its IDT gate points at 0x%" PRIX64 ", which is no interrupt stub", stubAddress));
  }
  const uint16_t stubVector = static_cast<uint16_t>(stub[5] | (stub[6] << 8));
  if (stubVector != vector) {
    Stop(vector, recordedError,
         head + Format("; its IDT gate points at the stub of vector %u (0x%" PRIX64 ")", stubVector, stubAddress));
  }
  if (!isException && vector == machine_.timerVector.load(std::memory_order_relaxed)) {
    machine_.timerTicks.fetch_add(1, std::memory_order_relaxed);
  }
  EFI_CPU_INTERRUPT_HANDLER* table = machine_.dispatchTable.load(std::memory_order_acquire);
  EFI_CPU_INTERRUPT_HANDLER handler =
      table != nullptr ? __atomic_load_n(&table[stubVector], __ATOMIC_ACQUIRE) : nullptr;
  Log(AccessKind::kInterrupt, vector, errorCode.value_or(0));
  if (handler == nullptr) {
    if (isException) {
      Stop(vector, recordedError,
           head + "; no handler is registered for it, so the instruction would fault again for ever");
    }
    return;  // the common entry returns at once
  }

  EFI_SYSTEM_CONTEXT_X64 context;
  std::memset(&context, 0, sizeof(context));
  context.ExceptionData = HasErrorCode(vector) ? errorCode.value_or(0) : 0;
  bool savedInterruptFlag;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.interrupts;
    // The common entry sets DE and OSFXSR in CR4 before saving it.
    cr4_ |= kCr4De | kCr4Osfxsr;
    std::memcpy(context.FxSaveState.Buffer + 0, &fpuControl_, 2);
    std::memcpy(context.FxSaveState.Buffer + 24, &mxcsr_, 4);
    const uint32_t mxcsrMask = 0xFFFF;
    std::memcpy(context.FxSaveState.Buffer + 28, &mxcsrMask, 4);
    context.Cr0 = cr0_;
    context.Cr2 = cr2_;
    context.Cr3 = cr3_;
    context.Cr4 = cr4_;
    savedInterruptFlag = InterruptFlag();
    context.Rflags = 0x2 | (savedInterruptFlag ? kRflagsInterrupt : 0);
    std::memcpy(context.Gdtr, &gdtr_, sizeof(gdtr_));
    std::memcpy(context.Idtr, &idtr_, sizeof(idtr_));
    context.Cs = cs_;
    context.Ss = context.Ds = context.Es = context.Fs = context.Gs = dataSelector_;
  }
  ThreadContext& thread = CurrentThread();
  void* const faultingRip = thread.rip;
  context.Rip = reinterpret_cast<uint64_t>(faultingRip);
  context.Rsp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // An interrupt gate clears IF for the handler.
  interruptFlag_.store(false, std::memory_order_relaxed);
  thread.handlers.push_back({vector, recordedError, isException, machine_.clock.NowNs(), head});
  EFI_SYSTEM_CONTEXT systemContext;
  systemContext.SystemContextX64 = &context;
  handler(static_cast<EFI_EXCEPTION_TYPE>(stubVector), systemContext);
  thread.handlers.pop_back();
  thread.rip = faultingRip;
  {
    // IRETQ and the entry's restore: what the handler changed takes effect.
    std::lock_guard<std::mutex> lock(mutex_);
    cr0_ = context.Cr0;
    cr2_ = context.Cr2;
    cr3_ = context.Cr3;
    cr4_ = context.Cr4;
    cs_ = static_cast<uint16_t>(context.Cs);
    std::memcpy(&fpuControl_, context.FxSaveState.Buffer + 0, 2);
    std::memcpy(&mxcsr_, context.FxSaveState.Buffer + 24, 4);
  }
  interruptFlag_.store((context.Rflags & kRflagsInterrupt) != 0, std::memory_order_relaxed);
  if (isException && context.Rip == reinterpret_cast<uint64_t>(faultingRip)) {
    Stop(vector, recordedError,
         head + "; its handler returned to the faulting instruction, which would fault again for ever");
  }
}

void Processor::Log(AccessKind kind, uint32_t index, uint64_t value, bool faulted) {
  if (!machine_.logEnabled.load(std::memory_order_relaxed)) return;
  machine_.RecordAccess(Access{index_, kind, index, value, faulted});
}

// ---- CPUID ----

uint64_t Processor::MiscEnable() const {
  auto it = msrs_.find(IA32_MISC_ENABLE);
  return it != msrs_.end() ? it->second.value : 0;
}

bool Processor::MonitorSupported() const {
  return Has(1, 0, kEcx, 3) && (!intel_ || (MiscEnable() & IA32_MISC_ENABLE_MONITOR) != 0);
}

void Processor::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counters_.cpuid;
  const uint64_t misc = intel_ ? MiscEnable() : 0;
  const CpuidLeaf* basic = cpu_.Find(0);
  uint32_t maxBasic = basic->eax;
  // Limit CPUID maxval: leaf 0 reports at most 3 and higher leaves then
  // behave as leaves beyond the maximum.
  if ((misc & IA32_MISC_ENABLE_LIMIT_CPUID) != 0) maxBasic = std::min<uint32_t>(maxBasic, 3);
  const CpuidLeaf* extended = cpu_.Find(0x80000000);
  const uint32_t maxExtended = extended != nullptr ? extended->eax : 0;
  const bool valid = leaf < 0x80000000 ? leaf <= maxBasic : (maxExtended >= 0x80000000 && leaf <= maxExtended);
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
  } else if (effective == 0xB || effective == 0x1F) {
    // Beyond the last level: an invalid level that still reports the
    // sub-leaf and the x2APIC ID.
    out[2] = sub & 0xFF;
    out[3] = apicId_;
  }
  switch (effective) {
    case 0:
      out[0] = maxBasic;
      break;
    case 1: {
      if ((cr4_ & kCr4Osxsave) != 0) {
        out[2] |= 1U << 27;
      } else {
        out[2] &= ~(1U << 27);
      }
      if (intel_ && (misc & IA32_MISC_ENABLE_MONITOR) == 0) out[2] &= ~(1U << 3);
      auto apicBase = msrs_.find(IA32_APIC_BASE);
      if (apicBase != msrs_.end() && (apicBase->second.value & IA32_APIC_BASE_EN) == 0) out[3] &= ~(1U << 9);
      // CPUID leaf 1 is what loads the microcode revision into
      // IA32_BIOS_SIGN_ID[63:32].
      auto signId = msrs_.find(IA32_BIOS_SIGN_ID);
      if (intel_ && signId != msrs_.end()) {
        signId->second.value = (signId->second.value & 0xFFFFFFFFULL) | (microcodeRevision_ << 32);
      }
      break;
    }
    case 0x80000001:
      if ((misc & IA32_MISC_ENABLE_XD_DISABLE) != 0) out[3] &= ~(1U << 20);
      break;
    default:
      break;
  }
  lock.unlock();
  Log(AccessKind::kCpuid, leaf, (uint64_t{out[1]} << 32) | out[0]);
}

// ---- MSRs ----

bool Processor::InX2ApicMode() const {
  auto it = msrs_.find(IA32_APIC_BASE);
  if (it == msrs_.end()) return false;
  return (it->second.value & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD)) == (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD);
}

std::optional<Processor::FaultInfo> Processor::CheckMsrWrite(uint32_t index, uint64_t value, MsrEntry* entry) {
  // The message is built only for a fault: this runs on every WRMSR.
  struct Op {
    uint32_t index;
    uint64_t value;
    operator std::string() const { return Format("WRMSR 0x%X value 0x%" PRIX64, index, value); }
    std::string operator+(const std::string& tail) const { return std::string(*this) + tail; }
    std::string operator+(const char* tail) const { return std::string(*this) + tail; }
  } const op{index, value};
  if (entry->readOnly) return FaultInfo{13, op + Format(": MSR 0x%X is read-only", index)};
  const uint64_t reserved = ~(entry->writable | entry->ignored);
  if ((value & reserved) != 0) {
    return FaultInfo{13, op + Format(": reserved bits 0x%" PRIX64 " of MSR 0x%X set", value & reserved, index)};
  }
  switch (entry->kind) {
    case MsrKind::kApicBase: {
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
      if ((entry->value & IA32_FEATURE_CONTROL_LOCK) != 0) {
        return FaultInfo{13, op + ": IA32_FEATURE_CONTROL is locked"};
      }
      break;
    case MsrKind::kAesConfig:
      if ((entry->value & 1) != 0) return FaultInfo{13, op + ": the AES configuration is locked"};
      break;
    case MsrKind::kMachineCheckStatus:
      if (value != 0) return FaultInfo{13, op + ": only 0 may be written to a machine-check status register"};
      break;
    case MsrKind::kMtrr: {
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

uint64_t Processor::ReadMsr(uint32_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counters_.msrReads[index];
  uint64_t value = 0;
  std::optional<FaultInfo> fault;
  if (index >= 0x800 && index <= 0x8FF) {
    fault = X2ApicAccess(index, false, &value);
  } else {
    auto it = msrs_.find(index);
    if (it == msrs_.end()) {
      fault = FaultInfo{13, Format("RDMSR 0x%X: the processor has no MSR 0x%X", index, index)};
    } else if (it->second.kind == MsrKind::kTsc) {
      value = machine_.clock.Tsc() + static_cast<uint64_t>(tscOffset_);
    } else {
      value = it->second.value;
    }
  }
  lock.unlock();
  Log(AccessKind::kReadMsr, index, value, fault.has_value());
  if (fault) {
    RaiseFault(fault->vector, fault->what);
    return 0;  // the handler skipped the instruction
  }
  return value;
}

void Processor::WriteMsr(uint32_t index, uint64_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++counters_.msrWrites[index];
  std::optional<FaultInfo> fault;
  bool microcodeUpdate = false;
  bool sendIpi = false;
  std::optional<UnbracketedMtrrWrite> unbracketed;
  if (index >= 0x800 && index <= 0x8FF) {
    fault = X2ApicAccess(index, true, &value);
    sendIpi = !fault && index == IA32_X2APIC_ICR;
  } else {
    auto it = msrs_.find(index);
    if (it == msrs_.end()) {
      fault =
          FaultInfo{13, Format("WRMSR 0x%X value 0x%" PRIX64 ": the processor has no MSR 0x%X", index, value, index)};
    } else {
      MsrEntry& entry = it->second;
      fault = CheckMsrWrite(index, value, &entry);
      if (!fault) {
        switch (entry.kind) {
          case MsrKind::kTsc:
            tscOffset_ = static_cast<int64_t>(value - machine_.clock.Tsc());
            break;
          case MsrKind::kMachineCheckStatus:
            entry.value = 0;
            break;
          case MsrKind::kApicBase: {
            const bool enabling = (entry.value & IA32_APIC_BASE_EN) == 0 && (value & IA32_APIC_BASE_EN) != 0;
            entry.value = (entry.value & ~entry.writable) | (value & entry.writable);
            if (enabling) ResetLocalApicLocked();
            break;
          }
          default:
            entry.value = (entry.value & ~entry.writable) | (value & entry.writable);
            break;
        }
        microcodeUpdate = entry.kind == MsrKind::kBiosUpdateTrigger;
        if (IsMtrr(index, machine_.config.mtrrVariableCount) && ((cr0_ & kCr0Cd) == 0 || InterruptFlag())) {
          unbracketed = UnbracketedMtrrWrite{index_, index, value, (cr0_ & kCr0Cd) != 0, InterruptFlag()};
        }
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
    std::function<void(unsigned, uint64_t)> hook;
    {
      std::lock_guard<std::mutex> machineLock(machine_.mutex);
      hook = microcodeUpdate ? machine_.onMicrocodeUpdate : machine_.onIpi;
    }
    if (hook) hook(index_, value);
    if (sendIpi && machine_.apStartup) machine_.apStartup->Send(index_, value, true);
  }
}

// The x2APIC registers as MSRs 0x800 + offset / 16; they exist only in x2APIC
// mode. Called with mutex_ held.
std::optional<Processor::FaultInfo> Processor::X2ApicAccess(uint32_t index, bool write, uint64_t* value) {
  const uint64_t written = *value;
  struct Op {
    bool write;
    uint32_t index;
    uint64_t value;
    std::string operator+(const char* tail) const {
      return (write ? Format("WRMSR 0x%X value 0x%" PRIX64, index, value) : Format("RDMSR 0x%X", index)) + tail;
    }
  } const op{write, index, written};
  if (!InX2ApicMode()) return FaultInfo{13, op + ": x2APIC register MSRs exist only in x2APIC mode"};
  const uint32_t reg = index - 0x800;
  auto readOnly = [&]() -> std::optional<FaultInfo> {
    if (write) return FaultInfo{13, op + ": read-only x2APIC register"};
    return std::nullopt;
  };
  auto writeOnlyZero = [&]() -> std::optional<FaultInfo> {
    if (!write) return FaultInfo{13, op + ": write-only x2APIC register"};
    if (*value != 0) return FaultInfo{13, op + ": only 0 may be written"};
    return std::nullopt;
  };
  auto readWrite = [&](uint64_t writable) -> std::optional<FaultInfo> {
    if (write) {
      if ((*value & ~writable) != 0) return FaultInfo{13, op + ": reserved bits set"};
      apic_[reg] = static_cast<uint32_t>(*value);
    } else {
      *value = apic_[reg];
    }
    return std::nullopt;
  };
  switch (index) {
    case IA32_X2APIC_APICID:
      if (!write) *value = apicId_;
      return readOnly();
    case IA32_X2APIC_VERSION:
      if (!write) *value = apic_[reg];
      return readOnly();
    case 0x808:  // TPR
      return readWrite(0xFF);
    case 0x80A:  // PPR
      if (!write) *value = 0;
      return readOnly();
    case IA32_X2APIC_EOI:
      return writeOnlyZero();
    case 0x80D:  // LDR: cluster in 31:16, one bit of the 16 in the cluster
      if (!write) *value = ((apicId_ >> 4) << 16) | (1U << (apicId_ & 0xF));
      return readOnly();
    case IA32_X2APIC_SIVR:
      return readWrite(0x11FF);
    case 0x828:  // ESR
      if (!write) {
        *value = 0;
        return std::nullopt;
      }
      return writeOnlyZero();
    case IA32_X2APIC_ICR:
      if (write) {
        constexpr uint64_t kWritable = 0xFFFFFFFF000CCFFFULL;
        if ((*value & ~kWritable) != 0) return FaultInfo{13, op + ": reserved bits of the interrupt command set"};
        apic_[XAPIC_ICR_LOW_OFFSET >> 4] = static_cast<uint32_t>(*value);
        apic_[XAPIC_ICR_HIGH_OFFSET >> 4] = static_cast<uint32_t>(*value >> 32);
      } else {
        *value = (uint64_t{apic_[XAPIC_ICR_HIGH_OFFSET >> 4]} << 32) | apic_[XAPIC_ICR_LOW_OFFSET >> 4];
      }
      return std::nullopt;
    case 0x82F:
    case 0x832:
    case 0x833:
    case 0x834:
    case IA32_X2APIC_LVT_LINT0:
    case IA32_X2APIC_LVT_LINT1:
    case 0x837:
      return readWrite(0x7AFFF);
    case 0x838:  // initial count
      return readWrite(0xFFFFFFFF);
    case 0x839:  // current count
      if (!write) *value = 0;
      return readOnly();
    case 0x83E:  // divide configuration
      return readWrite(0xB);
    case 0x83F:  // self IPI
      if (!write) return FaultInfo{13, op + ": write-only x2APIC register"};
      if ((*value & ~0xFFULL) != 0) return FaultInfo{13, op + ": reserved bits set"};
      return std::nullopt;
    default:
      if (reg >= 0x10 && reg <= 0x27) {  // ISR, TMR, IRR
        if (!write) *value = 0;
        return readOnly();
      }
      return FaultInfo{13, op + ": no such x2APIC register"};
  }
}

// ---- Time, idle, interrupts ----

uint64_t Processor::ReadTsc() {
  int64_t offset;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    offset = tscOffset_;
  }
  return machine_.clock.Tsc() + static_cast<uint64_t>(offset);
}

void Processor::Pause() {
  ThreadContext& thread = CurrentThread();
  if (!thread.handlers.empty() && thread.handlers.back().isException) {
    const ActiveHandler& active = thread.handlers.back();
    const uint64_t limit = machine_.config.exceptionHandlerSpinLimitNs;
    if (limit != 0 && machine_.clock.NowNs() - active.startNs > limit) {
      Stop(active.vector, active.errorCode,
           active.cause +
               Format("; its handler has not returned after %" PRIu64 " ms: it spins for ever", limit / 1000000));
    }
  }
  // PAUSE itself, and now and then the host core for the other processors'
  // threads: spin loops must make progress when processors outnumber cores.
  __builtin_ia32_pause();
  if ((++thread.pauses & 7) == 0) std::this_thread::yield();
}

// Waits until Wake, an exception raised from outside, shutdown, or (with
// forInterrupt on the BSP thread) the next timer tick.
void Processor::WaitForWake(bool forInterrupt) {
  const bool timerWakes = forInterrupt && CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread &&
                          machine_.timerPeriodNs.load(std::memory_order_relaxed) != 0;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  for (;;) {
    if (machine_.shutdown.load(std::memory_order_acquire) ||
        (CurrentThread().slot != nullptr && CurrentThread().slot->abandoned.load(std::memory_order_acquire))) {
      lock.unlock();
      ParkCurrentThread();
    }
    if (wakePending_ || hasPending_.load(std::memory_order_relaxed)) {
      wakePending_ = false;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (timerWakes) {
      auto tick = machine_.clock.HostTimeAt(machine_.nextTickNs.load(std::memory_order_relaxed));
      if (tick <= std::chrono::steady_clock::now()) return;
      deadline = std::min(deadline, tick);
    }
    wakeCondition_.wait_until(lock, deadline);
  }
}

void Processor::Halt() {
  Log(AccessKind::kHalt, 0, 0);
  const bool bspThread = CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread;
  const std::vector<ActiveHandler>& handlers = CurrentThread().handlers;
  if (!InterruptFlag()) {
    if (!handlers.empty() && handlers.back().isException) {
      const ActiveHandler& active = handlers.back();
      Stop(active.vector, active.errorCode, active.cause + "; its handler halted with interrupts disabled");
    }
    if (bspThread) Stop(-1, std::nullopt, "HLT with interrupts disabled: nothing can wake the boot processor");
    WaitForWake(false);  // an AP waits for INIT or a wake-up
    return;
  }
  WaitForWake(true);
  if (bspThread) CheckTimer();
}

void Processor::Monitor(const void* address, uint32_t extensions, uint32_t hints) {
  bool supported;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    supported = MonitorSupported();
  }
  Log(AccessKind::kMonitor, extensions, reinterpret_cast<uint64_t>(address));
  const std::string op = Format("MONITOR 0x%" PRIXPTR, reinterpret_cast<uintptr_t>(address));
  if (!supported) {
    RaiseFault(6, op + ": MONITOR/MWAIT is not enabled (CPUID.1:ECX[3] or IA32_MISC_ENABLE[18] clear)");
    return;
  }
  if (extensions != 0) {
    RaiseFault(13, op + Format(": reserved extensions 0x%X", extensions));
    return;
  }
  (void)hints;
  ThreadContext& thread = CurrentThread();
  thread.monitorLine = reinterpret_cast<uint64_t>(address) & ~63ULL;
  if (!machine_.ReadLinear(thread.monitorLine, thread.monitorSnapshot, sizeof(thread.monitorSnapshot))) {
    std::memset(thread.monitorSnapshot, 0, sizeof(thread.monitorSnapshot));
  }
  thread.monitorArmed = true;
}

void Processor::Mwait(uint32_t hints, uint32_t extensions) {
  bool supported;
  bool interruptBreak;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    supported = MonitorSupported();
    interruptBreak = Has(5, 0, kEcx, 1);
  }
  Log(AccessKind::kMwait, extensions, hints);
  const std::string op = Format("MWAIT hints 0x%X extensions 0x%X", hints, extensions);
  if (!supported) {
    RaiseFault(6, op + ": MONITOR/MWAIT is not enabled (CPUID.1:ECX[3] or IA32_MISC_ENABLE[18] clear)");
    return;
  }
  if ((extensions & ~1U) != 0 || ((extensions & 1U) != 0 && !interruptBreak)) {
    RaiseFault(13, op + ": reserved extensions");
    return;
  }
  ThreadContext& thread = CurrentThread();
  if (!thread.monitorArmed) return;  // no armed monitor: MWAIT falls through
  thread.monitorArmed = false;
  const bool bspThread = CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  for (;;) {
    // A store to the monitored line ends the wait; MWAIT may also end for
    // no visible reason, which the bounded wait uses.
    uint64_t line[8];
    if (machine_.ReadLinear(thread.monitorLine, line, sizeof(line)) &&
        std::memcmp(line, thread.monitorSnapshot, sizeof(line)) != 0) {
      return;
    }
    if (bspThread && machine_.timerPeriodNs.load(std::memory_order_relaxed) != 0 &&
        (InterruptFlag() || (extensions & 1U) != 0) &&
        machine_.clock.NowNs() >= machine_.nextTickNs.load(std::memory_order_relaxed)) {
      if (InterruptFlag()) CheckTimer();
      return;
    }
    {
      std::unique_lock<std::mutex> lock(wakeMutex_);
      if (machine_.shutdown.load(std::memory_order_acquire) ||
          (CurrentThread().slot != nullptr && CurrentThread().slot->abandoned.load(std::memory_order_acquire))) {
        lock.unlock();
        ParkCurrentThread();
      }
      if (wakePending_ || hasPending_.load(std::memory_order_relaxed)) {
        wakePending_ = false;
        return;
      }
      wakeCondition_.wait_for(lock, std::chrono::microseconds(50));
    }
    if (std::chrono::steady_clock::now() >= giveUp) return;
  }
}

void Processor::ClearInterrupts() {
  interruptFlag_.store(false, std::memory_order_relaxed);
  Log(AccessKind::kCli, 0, 0);
}

void Processor::SetInterrupts() {
  interruptFlag_.store(true, std::memory_order_relaxed);
  Log(AccessKind::kSti, 0, 0);
}

// ---- I/O ports ----

void Processor::PortWrite(uint16_t port, uint8_t value) {
  Log(AccessKind::kPortWrite, port, value);
  std::function<void(uint16_t, uint8_t)> hook;
  {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    if (machine_.portWrites.size() < 65536) machine_.portWrites.push_back({index_, port, value});
    hook = machine_.onPortWrite;
  }
  if (hook) hook(port, value);
}

uint8_t Processor::PortRead(uint16_t port) {
  std::function<std::optional<uint8_t>(uint16_t)> hook;
  {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    hook = machine_.onPortRead;
  }
  std::optional<uint8_t> value = hook ? hook(port) : std::nullopt;
  Log(AccessKind::kPortRead, port, value.value_or(0xFF));
  return value.value_or(0xFF);  // nothing decodes the port
}

// ---- Control and descriptor-table registers ----

uint64_t Processor::CodeSegment() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cs_;
}

uint64_t Processor::ReadControlRegister(ControlRegister reg) {
  uint64_t value = PeekControlRegister(reg);
  static constexpr AccessKind kKinds[] = {AccessKind::kReadCr0, AccessKind::kReadCr2, AccessKind::kReadCr3,
                                          AccessKind::kReadCr4};
  Log(kKinds[static_cast<int>(reg)], 0, value);
  return value;
}

void Processor::WriteControlRegister(ControlRegister reg, uint64_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<FaultInfo> fault;
  auto efer = msrs_.find(IA32_EFER);
  const bool longMode = efer != msrs_.end() && (efer->second.value & kEferLma) != 0;
  AccessKind kind = AccessKind::kWriteCr0;
  switch (reg) {
    case ControlRegister::kCr0: {
      auto op = [value] { return Format("MOV CR0, 0x%" PRIX64, value); };
      if ((value >> 32) != 0) {
        fault = FaultInfo{13, op() + ": bits 63:32 are reserved"};
      } else if ((value & kCr0Nw) != 0 && (value & kCr0Cd) == 0) {
        fault = FaultInfo{13, op() + ": NW=1 with CD=0 is invalid"};
      } else if (longMode && (value & kCr0Pg) == 0) {
        fault = FaultInfo{13, op() + ": paging cannot be turned off in 64-bit mode"};
      } else if ((value & kCr0Pg) != 0 && (value & kCr0Pe) == 0) {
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
      uint64_t allowed = 0x7FF;                        // VME..OSXMMEXCPT
      if (Has(7, 0, kEcx, 2)) allowed |= 1ULL << 11;   // UMIP
      if (Has(1, 0, kEcx, 5)) allowed |= 1ULL << 13;   // VMXE
      if (Has(1, 0, kEcx, 6)) allowed |= 1ULL << 14;   // SMXE
      if (Has(7, 0, kEbx, 0)) allowed |= 1ULL << 16;   // FSGSBASE
      if (Has(1, 0, kEcx, 17)) allowed |= 1ULL << 17;  // PCIDE
      if (Has(1, 0, kEcx, 26)) allowed |= 1ULL << 18;  // OSXSAVE
      if (Has(7, 0, kEbx, 7)) allowed |= 1ULL << 20;   // SMEP
      if (Has(7, 0, kEbx, 20)) allowed |= 1ULL << 21;  // SMAP
      if (Has(7, 0, kEcx, 3)) allowed |= 1ULL << 22;   // PKE
      auto op = [value] { return Format("MOV CR4, 0x%" PRIX64, value); };
      if ((value & ~allowed) != 0) {
        fault = FaultInfo{13, op() + Format(": reserved bits 0x%" PRIX64 " set", value & ~allowed)};
      } else if (longMode && (value & kCr4Pae) == 0) {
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

PSEUDO_DESCRIPTOR Processor::StoreGdtr() { return PeekGdtr(); }
PSEUDO_DESCRIPTOR Processor::StoreIdtr() { return PeekIdtr(); }

// ---- Caches and FPU ----

void Processor::WriteBackInvalidate() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  fpuControl_ = 0x027F;  // FNINIT gives 0x037F, then FLDCW
}

void Processor::LoadMxcsr(uint32_t value) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<FaultInfo> fault;
  if ((cr4_ & kCr4Osfxsr) == 0) {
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
  machine_.dispatchTable.store(table, std::memory_order_release);
}

// ---- Fixed physical addresses ----

bool Processor::XapicDecodes(uint64_t address) const {
  auto it = msrs_.find(IA32_APIC_BASE);
  if (it == msrs_.end()) return false;
  const uint64_t base = it->second.value;
  if ((base & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD)) != IA32_APIC_BASE_EN) return false;
  return (address & ~0xFFFULL) == (base & ApicBaseAddressMask(physicalAddressBits_));
}

uint32_t Processor::ApicRegisterRead(uint32_t offset) {
  const uint32_t reg = (offset >> 4) & 0x3F;
  switch (offset & ~0xFU) {
    case 0x90:
    case 0xA0:
    case 0xB0:  // APR, PPR, EOI
      return 0;
    case XAPIC_ICR_LOW_OFFSET:
      // Send pending for the configured time after the command.
      return (apic_[reg] & ~APIC_ICR_DELIVERY_STATUS) |
             (machine_.clock.NowNs() < icrBusyUntilNs_ ? APIC_ICR_DELIVERY_STATUS : 0);
    default:
      return apic_[reg];
  }
}

void Processor::ApicRegisterWrite(uint32_t offset, uint32_t value, bool* sendIpi) {
  const uint32_t reg = (offset >> 4) & 0x3F;
  switch (offset & ~0xFU) {
    case 0x80:
      apic_[reg] = value & 0xFF;
      break;  // TPR
    case 0xD0:
      apic_[reg] = value & 0xFF000000;
      break;  // LDR
    case 0xE0:
      apic_[reg] = value | 0x0FFFFFFF;
      break;  // DFR
    case XAPIC_SVR_OFFSET:
      apic_[reg] = value & 0x13FF;
      break;
    case 0x2F0:
    case 0x320:
    case 0x330:
    case 0x340:
    case XAPIC_LVT_LINT0_OFFSET:
    case XAPIC_LVT_LINT1_OFFSET:
    case 0x370:
      apic_[reg] = value & 0x7AFFF;
      break;
    case XAPIC_ICR_LOW_OFFSET:
      apic_[reg] = value & 0x000CCFFF;
      icrBusyUntilNs_ = machine_.clock.NowNs() + machine_.config.apStartup.ipiDeliveryNs;
      *sendIpi = true;
      break;
    case XAPIC_ICR_HIGH_OFFSET:
      apic_[reg] = value & 0xFF000000;
      break;
    case 0x380:
      apic_[reg] = value;
      break;  // initial count
    case 0x3E0:
      apic_[reg] = value & 0xB;
      break;  // divide configuration
    default:
      break;  // read-only or unused
  }
}

uint64_t Processor::MmioRead(uint64_t address, unsigned size) {
  uint64_t value = 0;
  if (address < 0x1000) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    for (unsigned i = 0; i < size && address + i < 0x1000; ++i)
      value |= uint64_t{machine_.page0[address + i]} << (8 * i);
    return value;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (XapicDecodes(address)) {
      uint32_t reg = ApicRegisterRead(static_cast<uint32_t>(address & 0xFF0));
      return (reg >> (8 * (address & 3))) & (size >= 4 ? 0xFFFFFFFFULL : (1ULL << (8 * size)) - 1);
    }
  }
  if ((address & ~0xFFFULL) == kIoApicBase) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    if ((address & 0xFF) == IOAPIC_INDEX_OFFSET) return machine_.ioApic.Index();
    if ((address & 0xFF) == IOAPIC_DATA_OFFSET) return machine_.ioApic.ReadData();
    return 0;
  }
  if (IsHostAddress(address) || machine_.memory.IsRam(address, size)) {
    switch (size) {
      case 1:
        return __atomic_load_n(reinterpret_cast<uint8_t*>(address), __ATOMIC_ACQUIRE);
      case 2:
        return __atomic_load_n(reinterpret_cast<uint16_t*>(address), __ATOMIC_ACQUIRE);
      default:
        return __atomic_load_n(reinterpret_cast<uint32_t*>(address), __ATOMIC_ACQUIRE);
    }
  }
  return size >= 4 ? 0xFFFFFFFFULL : (1ULL << (8 * size)) - 1;  // nothing decodes the address
}

void Processor::MmioWrite(uint64_t address, unsigned size, uint64_t value) {
  if (address < 0x1000) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    for (unsigned i = 0; i < size && address + i < 0x1000; ++i) {
      machine_.page0[address + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return;
  }
  bool sendIpi = false;
  uint64_t command = 0;
  bool apic = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (XapicDecodes(address)) {
      apic = true;
      ApicRegisterWrite(static_cast<uint32_t>(address & 0xFF0), static_cast<uint32_t>(value), &sendIpi);
      command = (uint64_t{apic_[XAPIC_ICR_HIGH_OFFSET >> 4]} << 32) | apic_[XAPIC_ICR_LOW_OFFSET >> 4];
    }
  }
  if (apic) {
    if (sendIpi) {
      std::function<void(unsigned, uint64_t)> hook;
      {
        std::lock_guard<std::mutex> lock(machine_.mutex);
        hook = machine_.onIpi;
      }
      if (hook) hook(index_, command);
      if (machine_.apStartup) machine_.apStartup->Send(index_, command, false);
    }
    return;
  }
  if ((address & ~0xFFFULL) == kIoApicBase) {
    std::lock_guard<std::mutex> lock(machine_.mutex);
    if ((address & 0xFF) == IOAPIC_INDEX_OFFSET) machine_.ioApic.WriteIndex(static_cast<uint8_t>(value));
    if ((address & 0xFF) == IOAPIC_DATA_OFFSET) machine_.ioApic.WriteData(static_cast<uint32_t>(value));
    return;
  }
  if (IsHostAddress(address) || machine_.memory.IsRam(address, size)) {
    switch (size) {
      case 1:
        __atomic_store_n(reinterpret_cast<uint8_t*>(address), static_cast<uint8_t>(value), __ATOMIC_RELEASE);
        break;
      case 2:
        __atomic_store_n(reinterpret_cast<uint16_t*>(address), static_cast<uint16_t>(value), __ATOMIC_RELEASE);
        break;
      default:
        __atomic_store_n(reinterpret_cast<uint32_t*>(address), static_cast<uint32_t>(value), __ATOMIC_RELEASE);
        break;
    }
  }
  // Writes nothing decodes are dropped.
}

// ---- Peek and Populate ----

std::optional<uint64_t> Processor::PeekMsr(uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) return std::nullopt;
  if (it->second.kind == MsrKind::kTsc) return machine_.clock.Tsc() + static_cast<uint64_t>(tscOffset_);
  return it->second.value;
}

void Processor::PopulateMsr(uint32_t index, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = msrs_.find(index);
  if (it == msrs_.end()) {
    AddMsr(index, value, ~0ULL);
  } else {
    it->second.value = value;
  }
  if (index == IA32_BIOS_SIGN_ID) microcodeRevision_ = value >> 32;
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
  return 0;
}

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
  return counters_;
}

void Processor::ResetCounters() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_ = ProcessorCounters();
}

}  // namespace sim
