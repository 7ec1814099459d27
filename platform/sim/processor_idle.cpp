// Time and idle of the processor model: the TSC, PAUSE, HLT, MONITOR/MWAIT
// and the interrupt flag. A waiting processor ends its wait only for what
// ends it on the processor: HLT for an interrupt it takes, a wake-up, an
// exception raised from outside, the BSP's timer tick or INIT; MWAIT for the
// same and for a store to the monitored line, which the storing processor
// signals to every processor waiting on that line (SimNoteSharedStore, called
// by SharedStore and the model's own stores). MWAIT also gives up after 5 ms
// of host time (MachineConfig::mwaitSafetyTimeoutNs) with the line unchanged, a spurious wake-up as the code sees
// it, and says so (MwaitEndedBySafetyTimeout), so that a wake-up only that
// brought can be counted as lost.
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "platform/sim/machine_state.h"
#include "platform/sim/processor.h"
#include "platform/sim/text_format.h"
#include "x86/cpuid.h"

namespace sim {

using enum CpuidRegister;

namespace {

// The processors in MWAIT by the line each monitors, in buckets by line so
// that a store looks at the few waiters that may watch its line. A store
// reads its bucket's count after its own store, and a waiter reads its line
// after it is counted, both counts read-modify-writes of the one count:
// either the store sees the waiter, or the waiter sees the store.
struct MwaitBucket {
  std::mutex mutex;
  std::vector<Processor*> waiters;
  std::atomic<unsigned> count{0};
};
constexpr unsigned kMwaitBucketBits = 8;
MwaitBucket gMwaitBuckets[1U << kMwaitBucketBits];

// How many times a waiter in MWAIT looks for its wake-up before it sleeps
// (and at least for 50 us of host time). With more simulated processors
// than host cores a thread runs only now and then, so that the host time
// alone passes before it has looked more than a few times; 64 processors
// on 15 host cores need about 100 looks to bridge the gap between two
// dispatches of back-to-back calls.
constexpr unsigned kMwaitSpinPasses = 256;

MwaitBucket& BucketOf(uint64_t line) {
  return gMwaitBuckets[((line >> 6) * 0x9E3779B97F4A7C15ULL) >> (64 - kMwaitBucketBits)];
}

}  // namespace

void NoteStoreToLine(uint64_t address) {
  const uint64_t line = address & ~63ULL;
  MwaitBucket& bucket = BucketOf(line);
  // A read-modify-write, not a load: it is ordered after the store it
  // follows, and a waiter's count after it sees that store.
  if (bucket.count.fetch_add(0, std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lock(bucket.mutex);
  for (Processor* waiter : bucket.waiters) waiter->NoteStoreToMonitoredLine(line);
}

void Processor::NoteStoreToMonitoredLine(uint64_t line) {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (mwaitLine_ != line) return;
    lineStored_ = true;
  }
  wakeCondition_.notify_all();
}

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
  pauses_.fetch_add(1, std::memory_order_relaxed);
  __builtin_ia32_pause();
  if ((++thread.pauses & 7) == 0) std::this_thread::yield();
}

// With wakeMutex_ held: parks the thread for good when the machine ends or
// the thread was taken away from its processor; otherwise TRUE, and the
// wake-up consumed, when one is pending.
bool Processor::TakeWakeLocked(std::unique_lock<std::mutex>& lock) {
  if (machine_.shutdown.load(std::memory_order_acquire) ||
      (CurrentThread().slot != nullptr && CurrentThread().slot->abandoned.load(std::memory_order_acquire))) {
    lock.unlock();
    ParkCurrentThread();
  }
  if (wakePending_ || hasPending_.load(std::memory_order_relaxed) ||
      (hasIrr_.load(std::memory_order_relaxed) && InterruptFlag())) {
    wakePending_ = false;
    return true;
  }
  // A failed boot ends at the BSP's next instruction.
  if (CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread &&
      machine_.bootFailed.load(std::memory_order_acquire)) {
    return true;
  }
  return false;
}

// Waits until Wake, an exception raised from outside, shutdown, or (with
// forInterrupt on the BSP thread) the next timer tick.
void Processor::WaitForWake(bool forInterrupt) {
  const bool timerWakes = forInterrupt && CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread &&
                          machine_.timerPeriodNs.load(std::memory_order_relaxed) != 0;
  std::unique_lock<std::mutex> lock(wakeMutex_);
  for (;;) {
    if (TakeWakeLocked(lock)) return;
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
  // From here a store to the line triggers the monitor, also one made
  // before MWAIT: the watch is set up before the line is read.
  thread.monitorWatch = ArmLineWatch(thread.monitorLine);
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
    interruptBreak = Has(CPUID_LEAF_MONITOR_MWAIT, kEcx, CPUID_05_ECX_INTERRUPT_BREAK);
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
  thread.mwaitTimedOut = false;
  if (!thread.monitorArmed) return;  // no armed monitor: MWAIT falls through
  thread.monitorArmed = false;
  const bool bspThread = CurrentThread().slot != nullptr && CurrentThread().slot->isBspThread;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::nanoseconds(machine_.config.mwaitSafetyTimeoutNs);
  // The monitor is disarmed when MWAIT ends, also when INIT or the machine's
  // end takes the thread away mid-wait.
  // A thread INIT took away disarms nothing of the thread that runs the
  // processor after it: only the watch its own MONITOR armed.
  struct Disarm {
    Processor* processor;
    uint64_t watch;
    ~Disarm() { processor->DisarmLineWatch(watch); }
  } disarm{this, thread.monitorWatch};
  auto lineChanged = [&] {
    uint64_t line[8];
    return machine_.ReadLinear(thread.monitorLine, line, sizeof(line)) &&
           std::memcmp(line, thread.monitorSnapshot, sizeof(line)) != 0;
  };
  // A store after MONITOR is noted by the watch; one before it shows in the
  // line, which no longer holds what MONITOR saw.
  if (lineChanged()) return;
  // A processor leaves MWAIT within a few hundred cycles of the store; a
  // host thread woken from its sleep takes tens of microseconds. The wait
  // therefore first watches for its wake-up without sleeping for a moment
  // (what wakes it is the same: a store, an interrupt, INIT), then sleeps.
  const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  unsigned spins = 0;
  for (;;) {
    if (bspThread && machine_.timerPeriodNs.load(std::memory_order_relaxed) != 0 &&
        (InterruptFlag() || (extensions & 1U) != 0) &&
        machine_.clock.NowNs() >= machine_.nextTickNs.load(std::memory_order_relaxed)) {
      if (InterruptFlag()) CheckTimer();
      break;
    }
    std::unique_lock<std::mutex> lock(wakeMutex_);
    if (TakeWakeLocked(lock)) break;
    // A store to the line since MONITOR, also of the value it already
    // held, which changes nothing the code can see but triggers the monitor.
    if (lineStored_) break;
    if (++spins < kMwaitSpinPasses || std::chrono::steady_clock::now() < spinUntil) {
      lock.unlock();
      __builtin_ia32_pause();
      std::this_thread::yield();
      continue;
    }
    auto until = giveUp;
    if (bspThread && machine_.timerPeriodNs.load(std::memory_order_relaxed) != 0) {
      until = std::min(until, machine_.clock.HostTimeAt(machine_.nextTickNs.load(std::memory_order_relaxed)));
    }
    wakeCondition_.wait_until(lock, until);
    if (!lineStored_ && std::chrono::steady_clock::now() >= giveUp) {
      lock.unlock();
      // A store during the last wait still ends it as a store does.
      thread.mwaitTimedOut = !lineChanged();
      break;
    }
  }
}

uint64_t Processor::ArmLineWatch(uint64_t line) {
  uint64_t old;
  uint64_t watch;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    old = mwaitLine_;
    mwaitLine_ = line;
    lineStored_ = false;
    watch = ++watchCount_;
  }
  if (old != line) {
    if (old != kNoLine) {
      MwaitBucket& bucket = BucketOf(old);
      std::lock_guard<std::mutex> lock(bucket.mutex);
      std::erase(bucket.waiters, this);
      bucket.count.fetch_sub(1, std::memory_order_seq_cst);
    }
    MwaitBucket& bucket = BucketOf(line);
    std::lock_guard<std::mutex> lock(bucket.mutex);
    bucket.waiters.push_back(this);
    bucket.count.fetch_add(1, std::memory_order_seq_cst);
  }
  return watch;
}

void Processor::DisarmLineWatch(uint64_t watch) {
  uint64_t line;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (watch != 0 && watch != watchCount_) return;
    line = mwaitLine_;
    mwaitLine_ = kNoLine;
    lineStored_ = false;
  }
  if (line == kNoLine) return;
  MwaitBucket& bucket = BucketOf(line);
  std::lock_guard<std::mutex> lock(bucket.mutex);
  std::erase(bucket.waiters, this);
  bucket.count.fetch_sub(1, std::memory_order_seq_cst);
}

bool Processor::MwaitEndedBySafetyTimeout() const { return CurrentThread().mwaitTimedOut; }

uint64_t Processor::MonitoredValueWhenArmed(const void* address) const {
  const ThreadContext& thread = CurrentThread();
  const auto at = reinterpret_cast<uint64_t>(address);
  if (at < thread.monitorLine || at + 8 > thread.monitorLine + sizeof(thread.monitorSnapshot) || at % 8 != 0) return 0;
  return thread.monitorSnapshot[(at - thread.monitorLine) / 8];
}

void Processor::ClearInterrupts() {
  interruptFlag_.store(false, std::memory_order_relaxed);
  Log(AccessKind::kCli, 0, 0);
}

void Processor::SetInterrupts() {
  interruptFlag_.store(true, std::memory_order_relaxed);
  Log(AccessKind::kSti, 0, 0);
  // What the IRR held is taken at the next instruction boundary.
  if (hasIrr_.load(std::memory_order_acquire)) Wake();
}

void Processor::PopulateInterruptFlag(bool enabled) {
  interruptFlag_.store(enabled, std::memory_order_relaxed);
  if (enabled && hasIrr_.load(std::memory_order_acquire)) Wake();
}

}  // namespace sim

extern "C" void SimNoteSharedStore(const void* Word) { sim::NoteStoreToLine(reinterpret_cast<uint64_t>(Word)); }
