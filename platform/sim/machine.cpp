// The simulated machine: memory mapping, processor threads, records.
#include "platform/sim/machine.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msr/apic.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/text_format.h"
#include "x86/io_apic.h"

#ifndef MAP_FIXED_NOREPLACE
// For C library headers that lack the flag. A kernel that does not know it takes the address as a
// hint, which Map detects by comparing the address it got.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {
namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t k4GiB = 0x100000000ULL;
constexpr uint64_t kLegacyTop = 0xA0000;  // conventional memory ends below the legacy video area

thread_local ThreadContext tContext;
std::atomic<Machine*> gCurrentMachine{nullptr};

// Reads host memory without faulting on an unmapped address.
bool SafeHostRead(uint64_t address, void* out, size_t length) {
  // Reading the process's own memory through the kernel turns a bad address into an error return
  // where a plain load would raise a signal.
  struct iovec local = {out, length};
  struct iovec remote = {reinterpret_cast<void*>(address), length};
  ssize_t done = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (done == static_cast<ssize_t>(length)) return true;
  if (done < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No cross-process reads here: check the pages are mapped first.
    uint64_t first = address & ~(kPage - 1);
    // The start is rounded down to a page, so a read of 16 bytes at 0x1FF8 tests pages 0x1000 and
    // 0x2000. The call fails for an unmapped page; whether the page is resident does not matter,
    // so that result is ignored.
    for (uint64_t page = first; page < address + length; page += kPage) {
      unsigned char resident;
      if (mincore(reinterpret_cast<void*>(page), kPage, &resident) != 0) return false;
    }
    std::memcpy(out, reinterpret_cast<const void*>(address), length);
    return true;
  }
  return false;
}

// Thread entries: std::thread keeps the arguments alive for the thread.
void RunProcessorThread(MachineState* machine, Processor* processor, const std::shared_ptr<ThreadSlot>& slot,
                        const std::function<void()>& fn, ProcessorWorker* worker = nullptr) {
  // The context has to be in place before fn runs, because it is how the current thread is matched
  // to its processor, slot and machine.
  tContext.processor = processor;
  tContext.slot = slot;
  tContext.machine = machine;
  try {
    fn();
  } catch (const ThreadAbandoned&) {
    // Given up by an INIT, a stop or the machine's end: the thread ends here.
  }
  {
    std::lock_guard<std::mutex> lock(machine->mutex);
    // Read again from the context, because BecomeProcessor may have moved this thread to another
    // processor during fn. The slot comparison then protects a processor that was reset and
    // already given a new thread: its running flag belongs to that thread.
    Processor* now = tContext.processor;
    if (now != nullptr && now->slot == slot) {
      now->slot = nullptr;
      now->running.store(false, std::memory_order_release);
    }
    // Back to waiting for a start, unless one was handed over already.
    if (worker != nullptr && worker->current == slot) {
      worker->current = nullptr;
      worker->idle = true;
    }
    machine->changed.notify_all();
  }
  // Dropped before the finished state is published, so that nobody who sees that state finds this
  // thread still bound to the machine.
  tContext = ThreadContext();
  // Set after the machine's mutex is released. StartProcessor joins finished threads while holding
  // that mutex, so a thread that still needed it at this point would deadlock.
  slot->state.store(ThreadSlot::kFinished, std::memory_order_release);
}

// Runs one start after another on a single host thread, so repeated INIT and start-up sequences do
// not each create a thread. The worker's mutex guards just the handover; the job itself runs
// without it, which lets the next start be queued while this one unwinds.
void RunWorker(MachineState* machine, Processor* processor, ProcessorWorker* worker) {
  for (;;) {
    std::function<void()> fn;
    std::shared_ptr<ThreadSlot> slot;
    {
      std::unique_lock<std::mutex> lock(worker->mutex);
      worker->wake.wait(lock, [&] { return worker->job != nullptr || worker->quit; });
      // A queued job takes precedence over quit, so the worker leaves only when nothing is
      // waiting.
      if (worker->job == nullptr) return;
      fn = std::move(worker->job);
      // A moved-from std::function has an unspecified state, and the wait above takes any non-null
      // job as a new one.
      worker->job = nullptr;
      slot = std::move(worker->slot);
    }
    RunProcessorThread(machine, processor, slot, fn, worker);
  }
}

// Serves RunOnBsp through the shared job fields, all guarded by the machine's mutex. One thread
// lives as long as the machine, so the thread identity and thread-local state persist from job to
// job.
void RunBspThread(MachineState* machine, const std::shared_ptr<ThreadSlot>& slot) {
  tContext.processor = machine->processors[0].get();
  tContext.slot = slot;
  tContext.machine = machine;
  std::unique_lock<std::mutex> lock(machine->mutex);
  for (;;) {
    machine->changed.wait(lock, [&] { return machine->bspJobPending || machine->shutdown.load(); });
    // Reached without a job only at shutdown; a job that was already posted is still run first.
    if (!machine->bspJobPending) break;
    std::function<void()> job = std::move(machine->bspJob);
    machine->bspJobPending = false;
    tContext.processor->running.store(true, std::memory_order_release);
    // The job runs without the mutex because records such as RecordAccess take it themselves.
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      // Carried over to the thread waiting in RunOnBsp, which throws it again there; escaping from
      // this thread would end the process.
      error = std::current_exception();
    }
    lock.lock();
    // The processor is looked up afresh: after a BecomeProcessor inside the job it is a different
    // one from the processor marked running above.
    tContext.processor->running.store(false, std::memory_order_release);
    machine->bspJobDone = true;
    machine->bspJobError = error;
    machine->changed.notify_all();
  }
  lock.unlock();
  tContext = ThreadContext();
  slot->state.store(ThreadSlot::kFinished, std::memory_order_release);
}

}  // namespace

ThreadContext& CurrentThread() { return tContext; }

// Takes the calling thread out of the simulated code for good. An application processor's thread
// unwinds by exception to its entry function, and its host thread can be used again. The BSP
// thread never returns: it gives up its processor, announces that it is parking and then sleeps.
[[noreturn]] void ParkCurrentThread() {
  std::shared_ptr<ThreadSlot> slot = tContext.slot;
  // Tells ResetProcessor that this thread runs no more of the old code, and lets StartProcessor
  // queue a new run on the worker before the unwinding is finished.
  if (slot != nullptr) slot->left.store(true, std::memory_order_release);
  if (slot != nullptr && !slot->isBspThread) {
    // The thread entry does the bookkeeping once the stack is unwound.
    throw ThreadAbandoned{};
  }
  Processor* processor = tContext.processor;
  MachineState* machine = tContext.machine;
  tContext = ThreadContext();
  if (machine != nullptr) {
    std::lock_guard<std::mutex> lock(machine->mutex);
    // A processor that was reset has a new thread already; leave it alone.
    if (processor != nullptr && processor->slot == slot) {
      processor->running.store(false, std::memory_order_release);
      processor->slot = nullptr;
    }
    // Set under the mutex and followed by a notification, so that a caller waiting in RunOnBsp
    // stops waiting for a job that will never complete.
    if (slot != nullptr) slot->parking = true;
    machine->changed.notify_all();
  }
  // Only now may the machine be destroyed under this thread.
  if (slot != nullptr) slot->state.store(ThreadSlot::kParked, std::memory_order_release);
  // From here on the thread touches nothing of the machine: the code it was
  // running cannot be unwound, so it stays here until the process ends.
  for (;;) pause();
}

// A positive number in the environment wins. Text that does not parse becomes 0 and falls through
// to the build's default, as do 0 and negative values. Sanitizer builds get a larger factor
// because they execute more slowly.
double DefaultTimeDilation() {
  const char* env = std::getenv("PROCSIM_TIME_DILATION");
  if (env != nullptr && *env != '\0') {
    double value = std::strtod(env, nullptr);
    if (value > 0) return value;
  }
#if defined(__SANITIZE_THREAD__)
  return 8.0;
#elif defined(__SANITIZE_ADDRESS__)
  return 3.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return 8.0;
#elif __has_feature(address_sanitizer)
  return 3.0;
#else
  return 1.0;
#endif
#else
  return 1.0;
#endif
}

std::string Access::ToString() const {
  std::string text;
  // The operand order follows the kind: most print index before value, while LGDT and LIDT print
  // value before index. The text is empty for a kind without a case.
  switch (kind) {
    case AccessKind::kCpuid:
      text = "CPUID " + Hex(index);
      break;
    case AccessKind::kReadMsr:
      text = "RDMSR " + Hex(index) + " " + Hex(value);
      break;
    case AccessKind::kWriteMsr:
      text = "WRMSR " + Hex(index) + " " + Hex(value);
      break;
    case AccessKind::kReadCr0:
      text = "READ CR0 " + Hex(value);
      break;
    case AccessKind::kWriteCr0:
      text = "WRITE CR0 " + Hex(value);
      break;
    case AccessKind::kReadCr2:
      text = "READ CR2 " + Hex(value);
      break;
    case AccessKind::kReadCr3:
      text = "READ CR3 " + Hex(value);
      break;
    case AccessKind::kWriteCr3:
      text = "WRITE CR3 " + Hex(value);
      break;
    case AccessKind::kReadCr4:
      text = "READ CR4 " + Hex(value);
      break;
    case AccessKind::kWriteCr4:
      text = "WRITE CR4 " + Hex(value);
      break;
    case AccessKind::kWbinvd:
      text = "WBINVD";
      break;
    case AccessKind::kInvd:
      text = "INVD";
      break;
    case AccessKind::kCli:
      text = "CLI";
      break;
    case AccessKind::kSti:
      text = "STI";
      break;
    case AccessKind::kLoadGdtr:
      text = "LGDT " + Hex(value) + " " + Hex(index);
      break;
    case AccessKind::kLoadIdtr:
      text = "LIDT " + Hex(value) + " " + Hex(index);
      break;
    case AccessKind::kPortWrite:
      text = "OUT " + Hex(index) + " " + Hex(value);
      break;
    case AccessKind::kPortRead:
      text = "IN " + Hex(index) + " " + Hex(value);
      break;
    case AccessKind::kMonitor:
      text = "MONITOR " + Hex(value);
      break;
    case AccessKind::kMwait:
      text = "MWAIT " + Hex(value);
      break;
    case AccessKind::kHalt:
      text = "HLT";
      break;
    case AccessKind::kInterrupt:
      text = "INT " + Hex(index);
      break;
  }
  if (faulted) text += " (faulted)";
  return text;
}

// ---- Memory ----

PhysicalMemory::~PhysicalMemory() {
  // Holds just the ranges that were mapped successfully, so this also cleans up after a Map that
  // failed halfway.
  for (const MemoryRange& range : ranges_) munmap(reinterpret_cast<void*>(range.base), range.length);
}

// Maps each range at a host address equal to its physical address, so simulated code can use
// physical addresses as plain pointers. All ranges are validated before the first is mapped. A
// failure during mapping leaves the earlier ranges in place for the destructor.
bool PhysicalMemory::Map(const std::vector<MemoryRange>& ranges, std::string* error) {
  std::vector<MemoryRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const MemoryRange& a, const MemoryRange& b) { return a.base < b.base; });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const MemoryRange& range = sorted[i];
    const std::string name = "[" + Hex(range.base) + ", " + Hex(range.base + range.length) + ")";
    // One test serves both values, since a low bit set in either survives the OR: base 0x100000
    // with length 0x1800 leaves 0x800 and is refused.
    if (range.length == 0 || (range.base | range.length) % kPage != 0) {
      *error = "memory range " + name + " is empty or not page-aligned";
      return false;
    }
    if (range.base < kPage) {
      *error = "memory range " + name + " covers page 0, which the model serves itself";
      return false;
    }
    // After sorting, comparing neighbours is enough. Ranges that just touch are accepted: one
    // ending at 0x3000 may be followed by one starting there.
    if (i > 0 && sorted[i - 1].base + sorted[i - 1].length > range.base) {
      *error = "memory range " + name + " overlaps the range before it";
      return false;
    }
    // The APIC pages must stay unmapped as RAM, because accesses to them have to reach the
    // register models.
    for (uint64_t mmio : {kIoApicBase, kDefaultLocalApicBase}) {
      if (range.base <= mmio && mmio < range.base + range.length) {
        *error = "memory range " + name + " covers the APIC page at " + Hex(mmio);
        return false;
      }
    }
  }
  for (const MemoryRange& range : sorted) {
    void* wanted = reinterpret_cast<void*>(range.base);
    void* got = mmap(wanted, range.length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED || got != wanted) {
      // Saved at once, because the munmap below may change errno.
      int cause = errno;
      if (got != MAP_FAILED) munmap(got, range.length);  // a kernel that took the address as a hint only
      *error = "cannot map physical memory [" + Hex(range.base) + ", " + Hex(range.base + range.length) +
               ") at its own address: " +
               (got == MAP_FAILED ? std::string(std::strerror(cause)) : std::string("placed elsewhere")) +
               (got != MAP_FAILED || cause == EEXIST ? " (the address is taken: is another machine alive?)" : "");
      return false;
    }
    ranges_.push_back(range);
  }
  return true;
}

// Written with subtractions so that an address near the top of the 64-bit space cannot wrap. The
// span must lie within one range; one that crosses from a range into its direct neighbour is not
// accepted.
bool PhysicalMemory::IsRam(uint64_t address, uint64_t length) const {
  for (const MemoryRange& range : ranges_) {
    if (address >= range.base && address - range.base < range.length && length <= range.base + range.length - address) {
      return true;
    }
  }
  return false;
}

IoApic::IoApic() {
  for (int entry = 0; entry < 24; ++entry) {
    // Each entry takes two registers, the low half at the even position and the high half at the
    // odd one. All inputs start masked.
    redirection_[2 * entry] = IOAPIC_REDIRECTION_MASKED;
    redirection_[2 * entry + 1] = 0;
  }
}

uint32_t IoApic::ReadData() {
  if (index_ == IOAPIC_ID) return id_;
  // Bits 23:16 hold the highest entry number, not the count, hence 0x17 for 24 entries.
  if (index_ == IOAPIC_VERSION) return 0x00170020;  // 24 entries, version 0x20
  if (index_ == IOAPIC_ARBITRATION) return id_;
  if (index_ >= IOAPIC_REDIRECTION0_LOW && index_ < IOAPIC_REDIRECTION0_LOW + 48) {
    return redirection_[index_ - IOAPIC_REDIRECTION0_LOW];
  }
  return 0;
}

void IoApic::WriteData(uint32_t value) {
  if (index_ == IOAPIC_ID) id_ = value & IOAPIC_ID_MASK;
  // Index 0x10 is the low half of entry 0 and 0x3F the high half of entry 23. Writes to other
  // indexes, apart from the ID, have no effect.
  if (index_ >= IOAPIC_REDIRECTION0_LOW && index_ < IOAPIC_REDIRECTION0_LOW + 48) {
    // Delivery status and remote IRR are read only.
    redirection_[index_ - IOAPIC_REDIRECTION0_LOW] =
        (index_ & 1) != 0 ? value & IOAPIC_REDIRECTION_HIGH_DESTINATION
                          : value & ~(IOAPIC_REDIRECTION_DELIVERY_STATUS | IOAPIC_REDIRECTION_REMOTE_IRR);
  }
}

MachineState::MachineState(const MachineConfig& configIn, std::vector<ProfileCpu> cpusIn, uint64_t tscHz)
    : config(configIn), cpus(std::move(cpusIn)), clock(configIn.timeDilation, tscHz) {
  // A selector divided by 8 is its descriptor's index, so 0x38 goes to entry 7. Create admits
  // selectors up to 0x78, which is entry 15, the last one.
  firmwareGdt[(config.firmwareCodeSelector >> 3) % 16] = 0x00AF9B000000FFFF;
  firmwareGdt[(config.firmwareDataSelector >> 3) % 16] = 0x00CF93000000FFFF;
}

void MachineState::RecordAccess(const Access& access) {
  std::lock_guard<std::mutex> lock(mutex);
  // The switch is tested under the same lock as the append, so entries from different processors
  // end up in the order in which they took the mutex.
  if (logEnabled.load(std::memory_order_relaxed)) accessLog.push_back(access);
}

// The first reason is kept and later ones are dropped, since they are often consequences. The flag
// is set after the text, so whoever sees it finds a reason. The wake-ups make waiting processors
// look at the flag, and they come after the mutex is released.
void MachineState::FailBoot(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (bootFailure.empty()) bootFailure = why;
  }
  bootFailed.store(true, std::memory_order_release);
  for (const auto& processor : processors) processor->Wake();
}

std::string MachineState::BootFailure() const {
  std::lock_guard<std::mutex> lock(mutex);
  return bootFailure;
}

void MachineState::RecordStop(const StopRecord& record, Processor* processor) {
  if (config.printStops) std::fprintf(stderr, "procsim: %s\n", record.message.c_str());
  // A negative vector means that no exception vector belongs to the stop; the probe then sees
  // 0xFFFFFFFF.
  Observe({.processor = record.processor,
           .kind = ProbeKind::kStop,
           .index = record.vector < 0 ? 0xFFFFFFFFU : static_cast<uint32_t>(record.vector)});
  std::lock_guard<std::mutex> lock(mutex);
  stops.push_back(record);
  // Both flags change under the mutex that WaitForProcessor waits with, so its wake-up finds the
  // stop already recorded. The stop is lasting: StartProcessor refuses the processor from now on,
  // and a power cycle does not bring it back.
  processor->stopped.store(true, std::memory_order_release);
  processor->running.store(false, std::memory_order_release);
  changed.notify_all();
}

// The comparisons subtract instead of adding, so a huge length cannot wrap into range. With base
// 0x7F000000 and size 0x1000, 16 bytes at 0x7F000FF0 fit and 17 do not.
std::optional<size_t> MachineState::SmramOffset(uint64_t address, size_t length) const {
  const uint64_t base = config.smram.base;
  if (smram.empty() || address < base || address - base > smram.size() || length > smram.size() - (address - base)) {
    return std::nullopt;
  }
  return static_cast<size_t>(address - base);
}

void MachineState::RunSmm(Processor& processor, const std::function<void()>& fn) {
  // Held for the whole run, so one processor at a time is in SMM. It is recursive because fn may
  // enter again on the same thread.
  std::lock_guard<std::recursive_mutex> serialised(smiMutex);
  // SMM entry saves the interrupt flag and clears it; RSM restores it.
  struct SmmFrame {
    MachineState& machine;
    Processor& processor;
    int previous;
    bool interrupts;
    // A destructor does the restoring so that it also happens when fn throws, for instance when
    // the thread is abandoned. It runs before the mutex is released, because the frame was created
    // after the lock. A nested entry puts back the outer one's processor and interrupt flag.
    ~SmmFrame() {
      processor.PopulateInterruptFlag(interrupts);
      machine.smmProcessor.store(previous, std::memory_order_release);
    }
  } frame{*this, processor, smmProcessor.exchange(static_cast<int>(processor.Index())), processor.InterruptFlag()};
  processor.PopulateInterruptFlag(false);
  fn();
}

// Resolves an address by region: closed SMRAM fails, page 0 comes from the model's own copy, RAM
// is read in place, and the rest is tried as host memory.
bool MachineState::ReadLinear(uint64_t address, void* out, size_t length) {
  // Closed SMRAM: nothing outside SMM decodes it.
  if (!smram.empty() && address < config.smram.base + smram.size() && address + length > config.smram.base) {
    return false;
  }
  if (address + length <= kPage) {
    std::lock_guard<std::mutex> lock(mutex);
    std::memcpy(out, page0 + address, length);
    return true;
  }
  if (memory.IsRam(address, length)) {
    // Other processors store to this memory with atomic stores; read it the
    // same way.
    auto* bytes = static_cast<uint8_t*>(out);
    // Whole words are loaded when address and length allow it, so a pointer that another processor
    // stores at the same time is seen either old or new, never half of each.
    if (address % 8 == 0 && length % 8 == 0) {
      for (size_t i = 0; i < length; i += 8) {
        uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t*>(address + i), __ATOMIC_ACQUIRE);
        std::memcpy(bytes + i, &word, 8);
      }
    } else {
      for (size_t i = 0; i < length; ++i)
        bytes[i] = __atomic_load_n(reinterpret_cast<const uint8_t*>(address + i), __ATOMIC_ACQUIRE);
    }
    return true;
  }
  // The host build's driver image (its IDT, stubs, tables) lives in host memory.
  return SafeHostRead(address, out, length);
}

// ---- Machine ----

Machine::Machine(std::unique_ptr<MachineState> state) : state_(std::move(state)) {}

// Checks the configuration first, then maps memory, then builds the processors, and starts host
// threads last. An early return therefore has no threads to stop, and memory already mapped is
// released with the state.
std::unique_ptr<Machine> Machine::Create(const MachineConfig& config, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (config.profile.cpus.empty()) {
    *error = "the profile has no processors (load one with LoadProfile)";
    return nullptr;
  }
  // A count of 0 takes all processors of the profile; a smaller count takes the first ones.
  unsigned count = config.cpuCount == 0 ? static_cast<unsigned>(config.profile.cpus.size()) : config.cpuCount;
  if (count > config.profile.cpus.size()) {
    *error = "profile " + config.profile.name + " has " + std::to_string(config.profile.cpus.size()) +
             " processors, not " + std::to_string(count);
    return nullptr;
  }
  for (unsigned failed : config.bistFailures) {
    if (failed >= count) {
      *error = "BIST failure given for processor " + std::to_string(failed) + " of " + std::to_string(count);
      return nullptr;
    }
  }
  // Phrased as a negation so that a NaN, for which every comparison is false, is refused as well.
  if (!(config.timeDilation > 0)) {
    *error = "the time dilation must be positive";
    return nullptr;
  }
  // Excludes the null selector and any with privilege or table bits set, and keeps the index
  // within 1 to 15 so that it fits the firmware's descriptor table.
  auto selectorValid = [](uint16_t selector) { return selector % 8 == 0 && selector >= 0x08 && selector <= 0x78; };
  if (!selectorValid(config.firmwareCodeSelector) || !selectorValid(config.firmwareDataSelector) ||
      config.firmwareCodeSelector == config.firmwareDataSelector) {
    *error = "the firmware's code and data selectors must be distinct multiples of 8 from 0x08 to 0x78";
    return nullptr;
  }
  uint64_t tscHz = config.profile.NonTurboFrequencyHz();
  // A profile that gives no frequency gets 2 GHz, so that the clock never works with a rate of 0.
  if (tscHz == 0) tscHz = 2000000000ULL;
  std::vector<ProfileCpu> cpus(config.profile.cpus.begin(), config.profile.cpus.begin() + count);
  if (config.smram.length != 0) {
    const MemoryRange& smram = config.smram;
    const std::string name = "SMRAM [" + Hex(smram.base) + ", " + Hex(smram.base + smram.length) + ")";
    bool clear = (smram.base | smram.length) % kPage == 0 && smram.base >= kPage && smram.base + smram.length <= k4GiB;
    for (const MemoryRange& range : config.memory) {
      // Half-open intervals are disjoint when one ends at or before the start of the other. SMRAM
      // is therefore allowed to begin exactly where RAM ends.
      clear = clear && (range.base + range.length <= smram.base || smram.base + smram.length <= range.base);
    }
    for (uint64_t mmio : {kIoApicBase, kDefaultLocalApicBase}) {
      clear = clear && (mmio + kPage <= smram.base || smram.base + smram.length <= mmio);
    }
    if (!clear) {
      *error = name + " is not page aligned below 4 GiB clear of RAM, page 0 and the APIC pages";
      return nullptr;
    }
  }
  auto state = std::make_unique<MachineState>(config, std::move(cpus), tscHz);
  if (!state->memory.Map(config.memory, error)) return nullptr;
  // Starts as zeros. A length of 0 leaves the vector empty, which the rest of the code takes to
  // mean that there is no SMRAM.
  state->smram.assign(config.smram.length, 0);
  for (unsigned i = 0; i < count; ++i) {
    state->processors.push_back(std::make_unique<Processor>(*state, i, state->cpus[i]));
  }
  state->timerVector = config.timerVector;
  state->timerPeriodNs = config.timerPeriodNs;
  state->nextTickNs = config.timerPeriodNs;

  // BIOS data area: the EBDA (1 KB) at the top of conventional memory, and the
  // conventional memory size in KB below it.
  for (const MemoryRange& range : config.memory) {
    uint64_t end = range.base + range.length;
    if (range.base < kLegacyTop && end <= kLegacyTop && range.length >= kPage) {
      // With RAM ending at 0xA0000 the area starts at 0x9FC00, which is stored as segment 0x9FC0
      // and a memory size of 639 KB. If several ranges qualify, the last one in the configuration
      // sets the values.
      uint64_t ebda = end - 0x400;
      *reinterpret_cast<uint8_t*>(ebda) = 1;  // size in KB
      uint16_t segment = static_cast<uint16_t>(ebda >> 4);
      uint16_t kilobytes = static_cast<uint16_t>(ebda / 1024);
      std::memcpy(state->page0 + 0x40E, &segment, 2);
      std::memcpy(state->page0 + 0x413, &kilobytes, 2);
    }
  }
  std::unique_ptr<Machine> machine(new Machine(std::move(state)));
  MachineState& built = *machine->state_;
  // Created after the Machine object, because the model keeps references to both the machine and
  // its state.
  built.apStartup = std::make_unique<ApStartupModel>(*machine, built, config.apStartup);
  built.workers.resize(built.processors.size());
  // Entry 0 stays null: the BSP's thread is created by the first RunOnBsp. Later code has to test
  // a worker pointer before using it.
  for (size_t i = 1; i < built.processors.size(); ++i) {
    built.workers[i] = std::make_unique<ProcessorWorker>();
    built.workers[i]->thread = std::thread(RunWorker, &built, built.processors[i].get(), built.workers[i].get());
    built.hostThreadsCreated.fetch_add(1, std::memory_order_relaxed);
  }
  // The newest machine becomes the current one, and it is published after everything above is
  // built.
  gCurrentMachine.store(machine.get());
  return machine;
}

Machine* Machine::Current() { return gCurrentMachine.load(); }

// The order matters: announce the shutdown, wake everything that waits, wait for the runs to end,
// and then stop the workers. Members and mapped memory are released after this body, when no
// thread uses them any more.
Machine::~Machine() {
  MachineState& m = *state_;
  Machine* self = this;
  // Clears the global pointer only if it still names this machine; a newer one stays current.
  gCurrentMachine.compare_exchange_strong(self, nullptr);
  m.shutdown.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<ThreadSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // Notified under the mutex, so a thread between testing the shutdown flag and going to sleep
    // cannot miss it.
    m.changed.notify_all();
    slots = m.slots;
    if (m.bspSlot != nullptr) slots.push_back(m.bspSlot);
  }
  for (auto& processor : m.processors) processor->Wake();
  bool stuck = false;
  // One deadline covers all slots together, so many stuck threads do not add up to a longer wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (auto& slot : slots) {
    while (slot->state.load(std::memory_order_acquire) == ThreadSlot::kRunning &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (slot->state.load(std::memory_order_acquire) == ThreadSlot::kFinished) {
      // A slot served by a worker has no thread of its own and is skipped here; the worker is
      // joined below.
      if (slot->thread.joinable()) slot->thread.join();
    } else {
      // A parked BSP thread does not count as stuck. It no longer touches the machine but never
      // ends either, so it is detached where a join would hang.
      stuck = stuck || slot->state.load() == ThreadSlot::kRunning;
      if (slot->thread.joinable()) slot->thread.detach();
    }
  }
  if (stuck) {
    // A thread still runs code that makes no hw/ call; unmapping would pull
    // its memory away, so the mapping is left in place.
    std::fprintf(stderr, "procsim: a processor thread did not stop; its memory stays mapped\n");
    std::abort();
  }
  for (auto& worker : m.workers) {
    if (worker == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      // Set under the worker's mutex so that the worker cannot miss it between its test and its
      // sleep. The join is required because destroying a std::thread that is still joinable
      // terminates the process.
      worker->quit = true;
    }
    worker->wake.notify_all();
    if (worker->thread.joinable()) worker->thread.join();
  }
}

const MachineConfig& Machine::Config() const { return state_->config; }
unsigned Machine::ProcessorCount() const { return static_cast<unsigned>(state_->processors.size()); }
uint32_t Machine::ApicId(unsigned index) const { return state_->processors.at(index)->ApicId(); }

uint32_t Machine::BistResult(unsigned index) const {
  const auto& failures = state_->config.bistFailures;
  // A self-test result of 0 means passed; the processors listed as failing report a nonzero value.
  return std::find(failures.begin(), failures.end(), index) != failures.end() ? 0x00000001 : 0;
}

uint64_t Machine::TscFrequencyHz() const { return state_->clock.TscHz(); }
uint64_t Machine::NowNs() const { return state_->clock.NowNs(); }

// Sorts the known regions by base and fills the gaps between them. With RAM starting at 0x100000
// after page 0, the span from 0x1000 to 0x100000 becomes a hole. The result covers at least the
// first 4 GiB without gaps.
std::vector<MemoryRegion> Machine::MemoryMap() const {
  std::vector<MemoryRegion> fixed;
  fixed.push_back({0, kPage, MemoryKind::kModelServed, "interrupt vector table and BIOS data area"});
  for (const MemoryRange& range : state_->memory.Ranges()) {
    fixed.push_back({range.base, range.length, MemoryKind::kRam, "RAM"});
  }
  if (!state_->smram.empty()) {
    fixed.push_back({state_->config.smram.base, state_->smram.size(), MemoryKind::kModelServed, "SMRAM"});
  }
  fixed.push_back({kIoApicBase, kPage, MemoryKind::kMmio, "I/O APIC"});
  fixed.push_back({kDefaultLocalApicBase, kPage, MemoryKind::kMmio, "local APIC"});
  std::sort(fixed.begin(), fixed.end(), [](const MemoryRegion& a, const MemoryRegion& b) { return a.base < b.base; });
  std::vector<MemoryRegion> map;
  uint64_t at = 0;
  for (const MemoryRegion& region : fixed) {
    if (region.base > at) map.push_back({at, region.base - at, MemoryKind::kHole, "no memory"});
    map.push_back(region);
    at = region.base + region.length;
  }
  if (at < k4GiB) map.push_back({at, k4GiB - at, MemoryKind::kHole, "no memory"});
  return map;
}

// Posts fn to the BSP's thread and blocks until it is done. False means that fn did not complete
// because the thread parked, now or earlier. An exception from fn reaches the caller as if it had
// been called directly.
bool Machine::RunOnBsp(const std::function<void()>& fn) {
  MachineState& m = *state_;
  // Already on the BSP's thread: posting the job and waiting for it would be waiting for itself.
  if (tContext.slot != nullptr && tContext.slot == m.bspSlot) {
    fn();
    return true;
  }
  if (tContext.processor != nullptr) {
    std::fprintf(stderr, "procsim: RunOnBsp called on an application processor's thread\n");
    std::abort();
  }
  std::unique_lock<std::mutex> lock(m.mutex);
  if (m.bspSlot != nullptr && m.bspSlot->parking) return false;
  // The thread is created at the first call and kept. It starts out as processor 0, though
  // BecomeProcessor can change that later.
  if (m.bspSlot == nullptr) {
    m.bspSlot = std::make_shared<ThreadSlot>();
    m.bspSlot->isBspThread = true;
    m.processors[0]->slot = m.bspSlot;
    m.bspSlot->thread = std::thread(RunBspThread, &m, m.bspSlot);
    m.hostThreadsCreated.fetch_add(1, std::memory_order_relaxed);
  }
  m.bspJob = fn;
  m.bspJobPending = true;
  // Result fields are cleared before the notification, so a result left by the previous job cannot
  // end the wait below.
  m.bspJobDone = false;
  m.bspJobError = nullptr;
  m.changed.notify_all();
  m.changed.wait(lock, [&] { return m.bspJobDone || m.bspSlot->parking; });
  if (!m.bspJobDone) return false;
  std::exception_ptr error = m.bspJobError;
  m.bspJobError = nullptr;
  // Released before the exception is thrown again, so that a handler may call back into the
  // machine.
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return true;
}

// Refuses, without side effects on the processor, an unknown index, the BSP's processor, and one
// that is running, stopped or still holds a slot. Otherwise the processor is marked as running
// before its thread gets going, so WaitForProcessor called right afterwards really waits.
bool Machine::StartProcessor(unsigned index, std::function<void()> fn) {
  MachineState& m = *state_;
  if (index >= m.processors.size()) return false;
  std::lock_guard<std::mutex> lock(m.mutex);
  Processor& processor = *m.processors[index];
  // Until the BSP's thread exists, processor 0 is reserved for it.
  if ((m.bspSlot != nullptr && processor.slot == m.bspSlot) || (m.bspSlot == nullptr && index == 0)) return false;
  if (processor.running.load() || processor.stopped.load() || processor.slot != nullptr) return false;
  // Threads that ended (their processor was reset or stopped) are joined
  // here, so a long run of INIT and start-up IPIs keeps few host threads.
  std::erase_if(m.slots, [](const std::shared_ptr<ThreadSlot>& ended) {
    if (ended->state.load(std::memory_order_acquire) != ThreadSlot::kFinished) return false;
    // This join is made with the machine's mutex held, which works because a thread publishes its
    // finished state after its last use of that mutex.
    if (ended->thread.joinable()) ended->thread.join();
    return true;
  });
  auto slot = std::make_shared<ThreadSlot>();
  processor.running.store(true, std::memory_order_release);
  processor.slot = slot;
  m.slots.push_back(slot);
  // The processor's own thread takes the start when it waits for one, or
  // once it is back from the run INIT took it out of (it runs none of that
  // code any more). Should it be another processor since a role exchange,
  // the start gets a thread of its own.
  ProcessorWorker* worker = index < m.workers.size() ? m.workers[index].get() : nullptr;
  if (worker != nullptr &&
      (worker->idle || (worker->current != nullptr && worker->current->abandoned.load(std::memory_order_acquire) &&
                        worker->current->left.load(std::memory_order_acquire)))) {
    // Locks are taken in the order machine, then worker. The worker releases its own mutex before
    // it takes the machine's, so the two cannot block each other.
    std::unique_lock<std::mutex> workerLock(worker->mutex);
    // A start that is queued but not yet picked up is never overwritten; the new one then falls
    // through to a thread of its own.
    if (worker->job == nullptr) {
      worker->idle = false;
      worker->current = slot;
      worker->job = std::move(fn);
      worker->slot = slot;
      workerLock.unlock();
      worker->wake.notify_one();
      return true;
    }
  }
  // Without a worker argument, the thread's end does not touch the worker's idle state.
  slot->thread = std::thread(RunProcessorThread, &m, &processor, slot, std::move(fn), nullptr);
  m.hostThreadsCreated.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Returns when the processor's code ends, is taken away by a reset, or stops; just the last of
// these gives false.
bool Machine::WaitForProcessor(unsigned index) {
  MachineState& m = *state_;
  Processor& processor = *m.processors.at(index);
  std::unique_lock<std::mutex> lock(m.mutex);
  m.changed.wait(lock, [&] { return !processor.running.load() || processor.stopped.load(); });
  return !processor.stopped.load();
}

bool Machine::IsRunning(unsigned index) const { return state_->processors.at(index)->running.load(); }
bool Machine::IsStopped(unsigned index) const { return state_->processors.at(index)->stopped.load(); }
void Machine::WakeProcessor(unsigned index) { state_->processors.at(index)->Wake(); }

// Detaches the processor from its thread under the mutex, so that a new start is possible
// immediately. An idle processor has no slot and needs nothing, and the BSP's thread is left
// alone.
void Machine::ResetProcessor(unsigned index) {
  MachineState& m = *state_;
  Processor& processor = *m.processors.at(index);
  std::shared_ptr<ThreadSlot> gone;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (processor.slot == nullptr || processor.slot == m.bspSlot) return;
    gone = processor.slot;
    gone->abandoned.store(true, std::memory_order_release);
    processor.slot = nullptr;
    processor.running.store(false, std::memory_order_release);
    m.changed.notify_all();
  }
  // A thread asleep in a halt or a wait would not notice that it was abandoned, so it is woken.
  // This comes after the mutex is released.
  processor.Wake();
  // INIT takes the processor away from its code at once: the sender must not
  // go on (and, say, free what that code reads) while the old thread still
  // runs it. The thread notices at its next simulated instruction; one that
  // runs host code without any is not waited for beyond a bound.
  if (gone == tContext.slot) return;
  // Either sign ends the wait: the thread has left the old code, or its slot is no longer running.
  // After one second the caller goes on regardless.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!gone->left.load(std::memory_order_acquire) &&
         gone->state.load(std::memory_order_acquire) == ThreadSlot::kRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

void Machine::BecomeProcessor(unsigned index) {
  MachineState& m = *state_;
  if (tContext.processor == nullptr) {
    std::fprintf(stderr, "procsim: BecomeProcessor called on a host thread that is no processor\n");
    std::abort();
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  Processor* from = tContext.processor;
  Processor* to = m.processors.at(index).get();
  // The slot test makes a role exchange work in any order. Say thread A on 0 and thread B on 1
  // swap: once A has become 1, processor 1 holds A's slot. When B then becomes 0, it must not
  // clear processor 1, which is no longer its own.
  if (from->slot == tContext.slot) {
    from->slot = nullptr;
    from->running.store(false, std::memory_order_release);
  }
  to->slot = tContext.slot;
  to->running.store(true, std::memory_order_release);
  tContext.processor = to;
}

std::vector<StopRecord> Machine::Stops() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stops;
}

void Machine::RaiseException(unsigned processor, uint8_t vector, std::optional<uint32_t> errorCode) {
  state_->processors.at(processor)->Raise(vector, errorCode);
}

void Machine::SetTimer(uint8_t vector, uint64_t periodNs) {
  MachineState& m = *state_;
  m.timerVector.store(vector);
  // The next tick falls on a multiple of the period, strictly after now: with a period of 1000 ns,
  // both 2000 and 2500 give the next multiple, 3000. A period of 0 must be handled apart because
  // of the division.
  m.nextTickNs.store(periodNs == 0 ? 0 : (m.clock.NowNs() / periodNs + 1) * periodNs);
  m.timerPeriodNs.store(periodNs);
}

uint64_t Machine::TimerTicks() const { return state_->timerTicks.load(); }

// This and the other accessors by index use at(), so an index beyond the processor count throws
// std::out_of_range.
std::optional<uint64_t> Machine::PeekMsr(unsigned processor, uint32_t index) const {
  return state_->processors.at(processor)->PeekMsr(index);
}
void Machine::PopulateMsr(unsigned processor, uint32_t index, uint64_t value) {
  state_->processors.at(processor)->PopulateMsr(index, value);
}
uint64_t Machine::PeekControlRegister(unsigned processor, ControlRegister reg) const {
  return state_->processors.at(processor)->PeekControlRegister(reg);
}
void Machine::PopulateControlRegister(unsigned processor, ControlRegister reg, uint64_t value) {
  state_->processors.at(processor)->PopulateControlRegister(reg, value);
}
bool Machine::PeekInterruptFlag(unsigned processor) const { return state_->processors.at(processor)->InterruptFlag(); }
bool Machine::PeekDirectionFlag(unsigned processor) const { return state_->processors.at(processor)->DirectionFlag(); }
void Machine::PopulateDirectionFlag(unsigned processor, bool set) {
  state_->processors.at(processor)->PopulateDirectionFlag(set);
}
void Machine::PopulateInterruptFlag(unsigned processor, bool enabled) {
  state_->processors.at(processor)->PopulateInterruptFlag(enabled);
}
PSEUDO_DESCRIPTOR Machine::PeekIdtr(unsigned processor) const { return state_->processors.at(processor)->PeekIdtr(); }
PSEUDO_DESCRIPTOR Machine::PeekGdtr(unsigned processor) const { return state_->processors.at(processor)->PeekGdtr(); }
uint32_t Machine::PeekMxcsr(unsigned processor) const { return state_->processors.at(processor)->PeekMxcsr(); }

ProcessorCounters Machine::Counters(unsigned processor) const { return state_->processors.at(processor)->Counters(); }
void Machine::ResetCounters() {
  for (auto& processor : state_->processors) processor->ResetCounters();
}

// Switching the log off keeps the entries recorded so far; ClearAccessLog removes them.
void Machine::EnableAccessLog(bool enabled) { state_->logEnabled.store(enabled); }
// Returns a copy made under the mutex, so the caller can go through it while processors keep
// recording.
std::vector<Access> Machine::AccessLog() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->accessLog;
}
void Machine::ClearAccessLog() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->accessLog.clear();
}
std::vector<UnbracketedMtrrWrite> Machine::UnbracketedMtrrWrites() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->unbracketedMtrrWrites;
}
std::vector<PortWrite> Machine::PortWrites() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->portWrites;
}

void Machine::SetPortHandlers(std::function<void(uint16_t, uint8_t)> onWrite,
                              std::function<std::optional<uint8_t>(uint16_t)> onRead) {
  // Both handlers change under one lock, so the pair is never half old and half new.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->onPortWrite = std::move(onWrite);
  state_->onPortRead = std::move(onRead);
}
void Machine::SetMicrocodeUpdateHandler(std::function<void(unsigned, uint64_t)> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->onMicrocodeUpdate = std::move(handler);
}
void Machine::SetIpiHandler(std::function<void(unsigned, uint64_t)> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->onIpi = std::move(handler);
}

ApStartupState Machine::ApStartup(unsigned index) const { return state_->apStartup->State(index); }

void Machine::SetSmiHandler(std::function<void(unsigned, uint8_t)> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->onSmi = std::move(handler);
}

// Needs a calling thread that is a processor of this same machine, because SMM is entered by that
// processor and its interrupt flag is saved.
void Machine::RunInSmm(const std::function<void()>& fn) {
  if (tContext.processor == nullptr || tContext.machine != state_.get()) {
    std::fprintf(stderr, "procsim: RunInSmm called on a host thread that is no processor of this machine\n");
    std::abort();
  }
  state_->RunSmm(*tContext.processor, fn);
}

// The machine is compared as well as the index, since processor 1 of another machine has the same
// number.
bool Machine::CallerInSmm() const {
  return tContext.processor != nullptr && tContext.machine == state_.get() &&
         state_->smmProcessor.load(std::memory_order_acquire) == static_cast<int>(tContext.processor->Index());
}

bool Machine::SmramRead(uint64_t address, void* out, size_t length) const {
  const std::optional<size_t> offset = state_->SmramOffset(address, length);
  // Access needs both SMM on the calling processor and a span that lies wholly in SMRAM. On
  // failure the output buffer is left untouched.
  if (!CallerInSmm() || !offset) return false;
  std::memcpy(out, state_->smram.data() + *offset, length);
  return true;
}

bool Machine::SmramWrite(uint64_t address, const void* data, size_t length) {
  const std::optional<size_t> offset = state_->SmramOffset(address, length);
  if (!CallerInSmm() || !offset) return false;
  std::memcpy(state_->smram.data() + *offset, data, length);
  return true;
}

// Works from any thread and without SMM, for inspection from outside. A span that does not fit
// gives an empty vector.
std::vector<uint8_t> Machine::PeekSmram(uint64_t address, size_t length) const {
  const std::optional<size_t> offset = state_->SmramOffset(address, length);
  if (!offset) return {};
  return std::vector<uint8_t>(state_->smram.begin() + static_cast<std::ptrdiff_t>(*offset),
                              state_->smram.begin() + static_cast<std::ptrdiff_t>(*offset + length));
}

bool Machine::ReadMemory(uint64_t address, void* out, size_t length) const {
  if (length == 0) return true;
  // An end that wraps past the top of the address space is refused before the range tests, which
  // rely on the sum.
  if (address + length < address) return false;
  // Below 4 GiB a read must lie entirely in page 0 or entirely in one RAM range. Sixteen bytes at
  // 0xFF8 end at 0x1008 and are refused. Higher addresses pass on to ReadLinear, which may find
  // them in host memory.
  if (address < k4GiB && address + length > kPage && !state_->memory.IsRam(address, length)) return false;
  return state_->ReadLinear(address, out, length);
}

// First takes the threads off the processors, then gives processor 0 back to the BSP's thread, and
// resets registers last, so that no old code can change them afterwards. Returns false if any
// processor was stopped; such a processor keeps its state.
bool Machine::PowerCycleProcessors() {
  MachineState& m = *state_;
  if (tContext.processor != nullptr) {
    std::fprintf(stderr, "procsim: PowerCycleProcessors called on a processor's thread\n");
    std::abort();
  }
  // Stays 0 when no BSP thread exists yet, in which case there is no role to give back.
  unsigned bspThreadIs = 0;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    for (unsigned i = 0; i < m.processors.size(); ++i) {
      if (m.bspSlot != nullptr && m.processors[i]->slot == m.bspSlot) bspThreadIs = i;
    }
  }
  bool allBack = true;
  for (unsigned i = 0; i < m.processors.size(); ++i) {
    if (m.processors[i]->stopped.load()) {
      allBack = false;
      continue;
    }
    if (m.bspSlot == nullptr || i != bspThreadIs) ResetProcessor(i);
  }
  // After a role exchange the BSP thread runs as another processor; at reset
  // the hardware makes processor 0 the BSP again.
  if (bspThreadIs != 0 && !m.processors[0]->stopped.load()) RunOnBsp([this] { BecomeProcessor(0); });
  for (unsigned i = 0; i < m.processors.size(); ++i) {
    if (m.processors[i]->stopped.load()) continue;
    m.processors[i]->PowerOnReset();
    m.apStartup->PowerOn(i);
  }
  // The registers a core's threads share lose their value (and their lock)
  // with the core; the next access takes the reset value again.
  {
    // The shared registers have a mutex of their own, separate from the machine's, so it is taken
    // here for the clearing.
    std::lock_guard<std::mutex> lock(m.coreMsrs.mutex);
    m.coreMsrs.values.clear();
  }
  return allBack;
}
void Machine::SetProbe(Probe* probe) { state_->probe.store(probe, std::memory_order_release); }
uint64_t Machine::FixedIpisReceived(unsigned index) const { return state_->apStartup->FixedIpisReceived(index); }
uint64_t Machine::LostWakeups() const { return state_->apStartup->LostWakeups(); }
uint64_t Machine::HostThreadsCreated() const { return state_->hostThreadsCreated.load(); }

}  // namespace sim
