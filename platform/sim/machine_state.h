// Internals of the simulated machine shared by the processor model, the
// machine and hw/sim: memory, threads, the clock, the timer, records.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/sim/ap_startup.h"
#include "platform/sim/machine.h"
#include "platform/sim/probe.h"
#include "platform/sim/processor.h"
#include "platform/sim/sim_clock.h"

namespace sim {

// A host thread that runs code as a processor. Once parked it never touches
// the machine again, so the machine may be destroyed under it.
struct ThreadSlot {
  enum State { kRunning, kFinished, kParked };
  std::thread thread;
  std::atomic<int> state{kRunning};
  std::atomic<bool> abandoned{false};  // the processor was reset under this thread
  std::atomic<bool> left{false};       // the thread runs none of its code any more
  bool isBspThread = false;
  bool parking = false;  // set under the machine's mutex just before the thread parks
};

// The host thread of an AP, made when the machine is built, as a processor is
// there from power-on: it waits for a start (a start-up IPI, StartProcessor),
// runs it, and waits for the next one when the code returns or INIT takes the
// processor away from it.
struct ProcessorWorker {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> job;         // under mutex: the start handed over
  std::shared_ptr<ThreadSlot> slot;  // under mutex: the run the job is
  bool quit = false;                 // under mutex
  // Under MachineState::mutex: waiting for a start, or the run it has.
  bool idle = true;
  std::shared_ptr<ThreadSlot> current;
};

// Per host thread: which processor it is and its slot.
// What belongs to the code a thread runs rather than to the processor: the
// instruction address, the deliveries in progress, the armed monitor. Two
// threads may briefly be the same processor (a reset, a role exchange).
struct ThreadContext {
  Processor* processor = nullptr;
  std::shared_ptr<ThreadSlot> slot;
  MachineState* machine = nullptr;
  void* rip = nullptr;
  uint32_t pauses = 0;
  std::vector<ActiveHandler> handlers;  // innermost last
  bool monitorArmed = false;
  uint64_t monitorLine = 0;
  uint64_t monitorSnapshot[8] = {};
  uint64_t monitorWatch = 0;   // the processor's line watch the last MONITOR armed
  bool mwaitTimedOut = false;  // the last MWAIT ended by the model's safety time-out alone
};
ThreadContext& CurrentThread();
// Takes the calling host thread away from the code it runs (machine
// shutdown, a stop or a reset of its processor). A thread the machine
// created for a start-up unwinds to its entry and ends (ThreadAbandoned);
// the firmware's own thread cannot be unwound under its caller and parks.
[[noreturn]] void ParkCurrentThread();
// Thrown through the code a processor thread runs when that thread is given
// up; caught only at the thread's entry. The driver code it passes through
// holds no resources of the host (it is freestanding), which is what makes
// the unwinding equivalent to the processor dropping that code.
struct ThreadAbandoned {};

// Identity-mapped RAM plus the pages user space cannot map.
class PhysicalMemory {
 public:
  ~PhysicalMemory();
  bool Map(const std::vector<MemoryRange>& ranges, std::string* error);
  bool IsRam(uint64_t address, uint64_t length) const;
  const std::vector<MemoryRange>& Ranges() const { return ranges_; }

 private:
  std::vector<MemoryRange> ranges_;
};

class IoApic {
 public:
  IoApic();
  void WriteIndex(uint8_t index) { index_ = index; }
  uint8_t Index() const { return index_; }
  uint32_t ReadData();
  void WriteData(uint32_t value);

 private:
  uint8_t index_ = 0;
  uint32_t id_ = 0;
  uint32_t redirection_[48];
};

// The registers a core's hardware threads share (MsrScope::kCore): one value
// per package, core and MSR, made on first access from the catalogue's reset
// value. Its mutex is taken after a processor's own, never before.
struct CoreMsrStore {
  std::mutex mutex;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> values;
};

class MachineState {
 public:
  MachineState(const MachineConfig& config, std::vector<ProfileCpu> cpus, uint64_t tscHz);

  MachineConfig config;
  std::vector<ProfileCpu> cpus;  // the selected processors
  std::vector<std::unique_ptr<Processor>> processors;
  SimClock clock;
  PhysicalMemory memory;

  // Read by every processor's interrupt delivery; one table serves all.
  std::atomic<EFI_CPU_INTERRUPT_HANDLER*> dispatchTable{nullptr};

  // Timer interrupt of the BSP thread.
  std::atomic<uint8_t> timerVector{0x68};
  std::atomic<uint64_t> timerPeriodNs{0};
  std::atomic<uint64_t> nextTickNs{0};
  std::atomic<uint64_t> timerTicks{0};

  std::atomic<bool> shutdown{false};
  // Set when the machine saw what would corrupt a real one (two processors
  // on one stack): the BSP stops at its next instruction, ending the boot.
  std::atomic<bool> bootFailed{false};
  // The processor whose thread runs SMM code (-1: none).
  std::atomic<int> smmProcessor{-1};

  // The GDT the earlier boot phase left every processor on: flat 64-bit code
  // at the firmware's code selector and flat data at its data selector.
  alignas(8) uint64_t firmwareGdt[16] = {};
  // SMRAM's contents; SMIs are handled one at a time, an SMI raised by SMM
  // code nested in its own.
  std::vector<uint8_t> smram;
  std::recursive_mutex smiMutex;

  CoreMsrStore coreMsrs;

  // Guards everything below and is the lock of `changed`.
  mutable std::mutex mutex;
  std::condition_variable changed;  // a processor stopped, finished, or a BSP job finished
  std::vector<StopRecord> stops;
  std::atomic<bool> logEnabled{false};
  uint8_t apmStatus = 0;  // the APM status port's byte
  std::vector<Access> accessLog;
  std::vector<UnbracketedMtrrWrite> unbracketedMtrrWrites;
  std::vector<PortWrite> portWrites;
  std::string bootFailure;
  uint8_t page0[4096] = {};
  IoApic ioApic;
  std::function<void(uint16_t, uint8_t)> onPortWrite;
  std::function<std::optional<uint8_t>(uint16_t)> onPortRead;
  std::function<void(unsigned, uint64_t)> onMicrocodeUpdate;
  std::function<void(unsigned, uint64_t)> onIpi;
  // Routes every interrupt command (after onIpi has seen it).
  std::unique_ptr<ApStartupModel> apStartup;
  std::function<void(unsigned, uint8_t)> onSmi;
  std::atomic<Probe*> probe{nullptr};

  // BSP thread and its job.
  std::shared_ptr<ThreadSlot> bspSlot;
  std::function<void()> bspJob;
  bool bspJobPending = false;
  bool bspJobDone = false;
  std::exception_ptr bspJobError;
  std::vector<std::shared_ptr<ThreadSlot>> slots;  // every thread ever started
  // By processor index (none for processor 0, whose thread is the BSP's).
  std::vector<std::unique_ptr<ProcessorWorker>> workers;
  std::atomic<uint64_t> hostThreadsCreated{0};

  void RecordAccess(const Access& access);
  void FailBoot(const std::string& why);
  std::string BootFailure() const;
  // Hands the event to the probe, stamped with the time, when one is attached.
  void Observe(ProbeEvent event) {
    Probe* attached = probe.load(std::memory_order_acquire);
    if (attached == nullptr) return;
    event.ns = clock.NowNs();
    attached->Observe(event);
  }
  // Records the stop and marks the processor stopped, in one step for waiters.
  void RecordStop(const StopRecord& record, Processor* processor);
  // Reads bytes at a linear address as a processor would: RAM, page 0 and
  // host memory (the driver image of the host build). False when unreadable.
  bool ReadLinear(uint64_t address, void* out, size_t length);
  // Runs fn as SMM code on processor's thread.
  void RunSmm(Processor& processor, const std::function<void()>& fn);
  // Offset of [address, address + length) in SMRAM, or nullopt.
  std::optional<size_t> SmramOffset(uint64_t address, size_t length) const;
};

}  // namespace sim
