// Interrupt delivery of the processor model: the checks made before every
// instruction (machine shutdown, an exception raised from outside, the BSP's
// timer tick), delivery through the IDT to the driver's stubs and handler
// table, and stops.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sim/machine_state.h"
#include "platform/sim/processor.h"
#include "platform/sim/text_format.h"
#include "x86/control_registers.h"

// What the driver's common interrupt entry does on the processor before it
// calls the handler (hw/sim holds the stand-in of the image's entry); the
// model performs the rest of the entry itself.
extern "C" __attribute__((weak)) void SimCommonInterruptEntry();

namespace sim {
namespace {

// Vectors whose exceptions push an error code.
constexpr uint32_t kErrorCodeVectors = 0x00027D00;

constexpr uint32_t kIdtGatePresent = 0x80;
// The driver's stubs: CALL rel32 to the common entry, the vector, NOP.
constexpr uint8_t kStubCall = 0xE8;
constexpr uint8_t kStubNop = 0x90;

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

}  // namespace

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
  if (processor->hasIrr_.load(std::memory_order_acquire) && processor->InterruptFlag()) {
    const std::optional<uint8_t> vector = processor->TakePendingInterrupt();
    if (vector) processor->Deliver(*vector, std::nullopt, false, Format("fixed interrupt, vector %u", *vector));
  }
  if (thread.slot != nullptr && thread.slot->isBspThread) {
    if (processor->machine_.bootFailed.load(std::memory_order_acquire)) {
      processor->Stop(-1, std::nullopt, "the boot failed: " + processor->machine_.BootFailure());
    }
    processor->CheckTimer();
  }
  return *processor;
}

void Processor::RequestInterrupt(uint8_t vector) {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    irr_[vector / 64] |= 1ULL << (vector % 64);
    hasIrr_.store(true, std::memory_order_release);
  }
  // A processor with interrupts off keeps it pending; one in HLT or MWAIT
  // with IF set wakes for it.
  if (InterruptFlag()) Wake();
}

bool Processor::InterruptPending(uint8_t vector) {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  return (irr_[vector / 64] & (1ULL << (vector % 64))) != 0;
}

std::optional<uint8_t> Processor::TakePendingInterrupt() {
  std::lock_guard<std::mutex> lock(wakeMutex_);
  if (!InterruptFlag()) return std::nullopt;
  for (int word = 3; word >= 0; --word) {
    if (irr_[word] == 0) continue;
    const int bit = 63 - __builtin_clzll(irr_[word]);
    irr_[word] &= ~(1ULL << bit);
    hasIrr_.store(irr_[0] != 0 || irr_[1] != 0 || irr_[2] != 0 || irr_[3] != 0, std::memory_order_release);
    return static_cast<uint8_t>(word * 64 + bit);
  }
  hasIrr_.store(false, std::memory_order_release);
  return std::nullopt;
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
  // This delivery is the #GP of an IRETQ, which runs again when the handler
  // returns.
  const bool retriesReturn = returnFaulted_;
  returnFaulted_ = false;
  PSEUDO_DESCRIPTOR idtr;
  bool longMode;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idtr = idtr_;
    auto efer = msrs_.find(IA32_EFER);
    longMode = efer != msrs_.end() && (efer->second.value & IA32_EFER_LMA) != 0;
  }
  const std::string head = what + ": " + VectorText(vector, errorCode);
  const std::optional<uint32_t> recordedError = HasErrorCode(vector) ? errorCode : std::nullopt;
  // The driver's IDTs hold 16-byte long-mode gates; in real or protected
  // mode (the start-up code before its jump to 64-bit code) the processor
  // reads them as something else, faults again, and shuts down.
  if (!longMode) {
    Stop(vector, recordedError, head + "; outside long mode the 64-bit IDT cannot deliver it: triple fault");
  }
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
  // A 64-bit interrupt gate must lead through a 64-bit code descriptor of
  // the GDT in force. Otherwise delivery raises #GP, whose gate names the
  // same selector, then #DF, and the processor shuts down.
  const auto gateSelector = static_cast<uint16_t>(gate[2] | (gate[3] << 8));
  if (std::optional<std::string> why = SegmentLoadFault(gateSelector, SegmentUse::kGateCode)) {
    Stop(vector, recordedError,
         head + Format("; its IDT gate's selector 0x%X names %s: #GP, #DF through the same selector, triple fault",
                       gateSelector, why->c_str()));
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
    cr4_ |= CR4_DE | CR4_OSFXSR;
    std::memcpy(context.FxSaveState.Buffer + 0, &fpuControl_, 2);
    std::memcpy(context.FxSaveState.Buffer + 24, &mxcsr_, 4);
    const uint32_t mxcsrMask = 0xFFFF;
    std::memcpy(context.FxSaveState.Buffer + 28, &mxcsrMask, 4);
    context.Cr0 = cr0_;
    context.Cr2 = cr2_;
    context.Cr3 = cr3_;
    context.Cr4 = cr4_;
    savedInterruptFlag = InterruptFlag();
    context.Rflags = RFLAGS_RESERVED_ONE | (savedInterruptFlag ? RFLAGS_IF : 0) | (DirectionFlag() ? RFLAGS_DF : 0);
    std::memcpy(context.Gdtr, &gdtr_, sizeof(gdtr_));
    std::memcpy(context.Idtr, &idtr_, sizeof(idtr_));
    context.Cs = cs_;
    context.Ss = context.Ds = context.Es = context.Fs = context.Gs = dataSelector_;
  }
  ThreadContext& thread = CurrentThread();
  void* const faultingRip = thread.rip;
  context.Rip = reinterpret_cast<uint64_t>(faultingRip);
  context.Rsp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  // An interrupt gate clears IF for the handler, which runs on the gate's
  // code selector; DF stays as the interrupted code had it. The calling
  // convention wants DF clear at every call: the common entry must clear it
  // before it calls the handler.
  interruptFlag_.store(false, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cs_ = gateSelector;
  }
  if (SimCommonInterruptEntry != nullptr) SimCommonInterruptEntry();
  if (DirectionFlag()) {
    Stop(vector, recordedError, head + "; the common entry called its handler with RFLAGS.DF set");
  }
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
    std::memcpy(&fpuControl_, context.FxSaveState.Buffer + 0, 2);
    std::memcpy(&mxcsr_, context.FxSaveState.Buffer + 24, 4);
  }
  if (retriesReturn) {
    Stop(vector, recordedError,
         head + "; its handler returned to the IRETQ that faulted, which would fault again for ever");
  }
  // IRETQ loads CS and SS from the frame through the GDT in force: a
  // selector loaded under another table may now name something else.
  const auto returnCs = static_cast<uint16_t>(context.Cs);
  const auto returnSs = static_cast<uint16_t>(context.Ss);
  std::optional<std::string> why = SegmentLoadFault(returnCs, SegmentUse::kReturnCode);
  uint16_t faultingSelector = returnCs;
  if (!why) {
    why = SegmentLoadFault(returnSs, SegmentUse::kStack);
    faultingSelector = returnSs;
  }
  if (why) {
    returnFaulted_ = true;
    Deliver(13, faultingSelector & 0xFFFC, true,
            Format("IRETQ to CS 0x%X, SS 0x%X (selector 0x%X names %s)", returnCs, returnSs, faultingSelector,
                   why->c_str()));
    return;
  }
  if (std::optional<std::string> mode = SegmentLoadFault(returnCs, SegmentUse::kGateCode)) {
    Stop(vector, recordedError,
         head + Format("; IRETQ to CS 0x%X, %s, would go on with the interrupted 64-bit code in compatibility mode",
                       returnCs, mode->c_str()));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cs_ = returnCs;
  }
  // IRETQ restores the interrupted flags, DF included.
  directionFlag_.store((context.Rflags & RFLAGS_DF) != 0, std::memory_order_relaxed);
  interruptFlag_.store((context.Rflags & RFLAGS_IF) != 0, std::memory_order_relaxed);
  if (isException && context.Rip == reinterpret_cast<uint64_t>(faultingRip)) {
    Stop(vector, recordedError,
         head + "; its handler returned to the faulting instruction, which would fault again for ever");
  }
}

std::optional<std::string> Processor::SegmentLoadFault(uint16_t selector, SegmentUse use) {
  // Descriptor bits: type 43:40 (bit 43 code, 41 writable data or readable
  // code), S 44, DPL 46:45, P 47, L 53, D/B 54.
  const uint16_t offset = selector & 0xFFF8;
  if (offset == 0) {
    // SS may be null at CPL 0 in 64-bit mode; CS never.
    if (use == SegmentUse::kStack) return std::nullopt;
    return std::string("the null descriptor");
  }
  if ((selector & 4) != 0) return std::string("an LDT descriptor (the model has no LDT)");
  const PSEUDO_DESCRIPTOR gdtr = PeekGdtr();
  if (offset + 7U > gdtr.Limit) return Format("no descriptor (beyond the GDT limit 0x%X)", gdtr.Limit);
  uint64_t descriptor = 0;
  if (!machine_.ReadLinear(gdtr.Base + offset, &descriptor, sizeof(descriptor))) {
    return Format("a GDT entry at 0x%" PRIX64 " that cannot be read", gdtr.Base + offset);
  }
  const bool code = ((descriptor >> 43) & 1) != 0;
  const bool readWrite = ((descriptor >> 41) & 1) != 0;
  const char* problem = nullptr;
  if (((descriptor >> 47) & 1) == 0) {
    problem = "a descriptor that is not present";
  } else if (((descriptor >> 44) & 1) == 0) {
    problem = "a system descriptor";
  } else if (((descriptor >> 45) & 3) != 0 || (selector & 3) != 0) {
    problem = "a descriptor or selector of a privilege other than 0";
  } else if (use != SegmentUse::kStack && !code) {
    problem = "a data descriptor";
  } else if (use == SegmentUse::kGateCode && (((descriptor >> 53) & 1) == 0 || ((descriptor >> 54) & 1) != 0)) {
    problem = "a code descriptor that is not 64-bit";
  } else if (use == SegmentUse::kStack && (code || !readWrite)) {
    problem = "a descriptor that is not writable data";
  }
  if (problem == nullptr) return std::nullopt;
  return Format("%s (0x%016" PRIX64 ")", problem, descriptor);
}

void Processor::Log(AccessKind kind, uint32_t index, uint64_t value, bool faulted) {
  machine_.Observe({.processor = index_,
                    .kind = ProbeKind::kAccess,
                    .access = kind,
                    .faulted = faulted,
                    .index = index,
                    .value = value});
  if (!machine_.logEnabled.load(std::memory_order_relaxed)) return;
  machine_.RecordAccess(Access{index_, kind, index, value, faulted});
}

}  // namespace sim
