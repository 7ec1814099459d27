// One simulated logical processor: its CPUID results, MSR file, control,
// flag and descriptor-table registers, FPU control state, local APIC
// registers and counters, with the architectural rules applied on every
// access. hw/sim forwards each primitive to the processor the calling host
// thread currently is (Processor::Enter).
//
// The model is spread over files by the part of the processor they cover:
// processor.cpp (registers, MSR accesses, Peek/Populate), msr_catalogue.cpp
// (which MSRs exist and their writable bits), processor_cpuid.cpp,
// processor_interrupts.cpp (entry checks, delivery through the IDT, stops),
// processor_idle.cpp (PAUSE, HLT, MONITOR/MWAIT), processor_io.cpp (ports
// and fixed physical addresses) and local_apic_model.cpp (the APIC's
// registers).
//
// Faults are delivered through the processor's IDT (see Deliver). Every
// instruction method runs on the processor's own host thread; the register
// state is also guarded by a mutex so that tests may Peek and Populate it
// from another thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/cpuid_model.h"
#include "platform/sim/local_apic_model.h"
#include "platform/sim/machine.h"
#include "platform/sim/msr_catalogue.h"
#include "platform/sim/profile.h"
#include "pseudo_descriptor.h"
#include "system_context.h"
#include "x86/control_registers.h"

namespace sim {

class MachineState;
struct ThreadSlot;

// A delivery in progress on a host thread.
struct ActiveHandler {
  uint8_t vector;
  std::optional<uint32_t> errorCode;
  bool isException;
  uint64_t startNs;
  std::string cause;  // the instruction and exception, for reports
};

// An exception raised from outside, delivered at the processor's next call.
struct PendingException {
  uint8_t vector;
  std::optional<uint32_t> errorCode;
};

class Processor {
 public:
  Processor(MachineState& machine, unsigned index, const ProfileCpu& cpu);
  ~Processor() { DisarmLineWatch(); }
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The processor the calling host thread is, after the checks made before
  // every instruction: machine shutdown, an exception raised from outside and,
  // on the BSP thread, a due timer interrupt. rip is the call site (the
  // "instruction address" the interrupt context reports). A host thread that
  // is no processor is a harness bug: the program is aborted with a message.
  static Processor& Enter(void* rip);
  // Null on a thread that is no processor.
  static Processor* Current();

  // ---- Instructions ----
  void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t out[4]);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  uint64_t ReadTsc();
  void Pause();
  void Halt();
  void Monitor(const void* address, uint32_t extensions, uint32_t hints);
  void Mwait(uint32_t hints, uint32_t extensions);
  void ClearInterrupts();
  void SetInterrupts();
  bool InterruptFlag() const { return interruptFlag_.load(std::memory_order_relaxed); }
  bool DirectionFlag() const { return directionFlag_.load(std::memory_order_relaxed); }
  // PAUSE instructions executed so far.
  uint64_t PauseCount() const { return pauses_.load(std::memory_order_relaxed); }
  // The calling thread's last MWAIT ended only because the model gives up
  // after 5 ms of host time (a spurious wake-up as far as the code can see).
  bool MwaitEndedBySafetyTimeout() const;
  // The 8-byte word at address as the calling thread's last MONITOR saw it
  // (0 when address is outside its line).
  uint64_t MonitoredValueWhenArmed(const void* address) const;
  void PortWrite(uint16_t port, uint8_t value);
  uint8_t PortRead(uint16_t port);
  uint64_t CodeSegment();
  uint64_t ReadControlRegister(ControlRegister reg);
  void WriteControlRegister(ControlRegister reg, uint64_t value);
  void LoadGdtr(const PSEUDO_DESCRIPTOR& value);
  void LoadIdtr(const PSEUDO_DESCRIPTOR& value);
  PSEUDO_DESCRIPTOR StoreGdtr();
  PSEUDO_DESCRIPTOR StoreIdtr();
  void WriteBackInvalidate();
  void Invalidate();
  void InitializeX87();
  void LoadMxcsr(uint32_t value);
  void SetDispatchTable(EFI_CPU_INTERRUPT_HANDLER* table);
  uint64_t MmioRead(uint64_t address, unsigned size);
  void MmioWrite(uint64_t address, unsigned size, uint64_t value);

  // ---- Machine side ----
  unsigned Index() const { return index_; }
  uint32_t ApicId() const { return apicId_; }
  // Delivers vector through the IDT now (on the processor's own thread).
  // Exceptions without a handler, or whose handler returns to the faulting
  // instruction, stop the processor; an interrupt without a handler simply
  // returns. what names the instruction for the report.
  void Deliver(uint8_t vector, std::optional<uint32_t> errorCode, bool isException, const std::string& what);
  // Stops the processor for good: records, reports and parks the thread.
  [[noreturn]] void Stop(int vector, std::optional<uint32_t> errorCode, const std::string& message);
  void Raise(uint8_t vector, std::optional<uint32_t> errorCode);
  // A fixed interrupt arrives at the local APIC: it is held in the IRR and
  // taken, highest vector first, at an instruction boundary while IF is set.
  void RequestInterrupt(uint8_t vector);
  bool InterruptPending(uint8_t vector);
  void Wake();
  // A store to the 64-byte line at line: ends this processor's MWAIT when
  // it monitors that line.
  void NoteStoreToMonitoredLine(uint64_t line);
  // Disarms the watch numbered watch (ArmLineWatch's result) when it is
  // still the armed one; 0: whichever is armed.
  void DisarmLineWatch(uint64_t watch = 0);
  // What INIT does to the registers (platform/sim/ap_startup.h says which).
  void InitReset();
  // Every register back to its power-on value (machine.h says which).
  void PowerOnReset();
  // The segment registers a far jump and the data-segment loads set.
  void LoadSegments(uint16_t codeSelector, uint16_t dataSelector);
  void CheckTimer();

  std::optional<uint64_t> PeekMsr(uint32_t index);
  void PopulateMsr(uint32_t index, uint64_t value);
  uint64_t PeekControlRegister(ControlRegister reg);
  void PopulateControlRegister(ControlRegister reg, uint64_t value);
  void PopulateInterruptFlag(bool enabled);
  void PopulateDirectionFlag(bool set) { directionFlag_.store(set, std::memory_order_relaxed); }
  void ClearDirectionFlag() { directionFlag_.store(false, std::memory_order_relaxed); }  // CLD
  PSEUDO_DESCRIPTOR PeekIdtr();
  PSEUDO_DESCRIPTOR PeekGdtr();
  uint32_t PeekMxcsr();
  ProcessorCounters Counters();
  void ResetCounters();

  // The host thread that currently is this processor (null when none).
  std::shared_ptr<ThreadSlot> slot;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};

 private:
  struct FaultInfo {
    uint8_t vector;
    std::string what;
  };

  bool Has(uint32_t leaf, CpuidRegister reg, uint32_t mask) const { return CpuidHas(cpu_, leaf, reg, mask); }
  std::optional<FaultInfo> CheckMsrWrite(uint32_t index, uint64_t value, MsrEntry* entry);
  // An x2APIC register MSR; they exist only in x2APIC mode. With mutex_ held.
  std::optional<FaultInfo> X2ApicAccess(uint32_t index, bool write, uint64_t* value);
  bool InX2ApicMode() const;
  // The core's copy of a core-scoped register, with mutex_ and the machine's
  // core store mutex held.
  uint64_t& CoreValueLocked(uint32_t index, const MsrEntry& entry);
  bool XapicDecodes(uint64_t address) const;
  // Delivers an exception caused by the current instruction.
  void RaiseFault(uint8_t vector, const std::string& what);
  // Why loading selector through the GDT in force raises #GP, nullopt when
  // it does not: into CS through an IDT gate (64-bit code only), into CS by
  // IRETQ (any code descriptor) or into SS (writable data, or null).
  enum class SegmentUse { kGateCode, kReturnCode, kStack };
  std::optional<std::string> SegmentLoadFault(uint16_t selector, SegmentUse use);
  void Log(AccessKind kind, uint32_t index, uint64_t value, bool faulted = false);
  uint64_t MiscEnable() const;
  bool MonitorSupported() const;
  void WaitForWake(bool forInterrupt);
  // The monitor's watch on a line (MONITOR arms it, the end of MWAIT and
  // INIT disarm it): a store to the line ends the MWAIT or lets it fall
  // through.
  uint64_t ArmLineWatch(uint64_t line);
  bool TakeWakeLocked(std::unique_lock<std::mutex>& lock);
  // The highest vector of the IRR, taken out of it, when IF is set.
  std::optional<uint8_t> TakePendingInterrupt();
  std::string Name() const;

  // Ordered by alignment to keep the record compact.
  MachineState& machine_;
  const ProfileCpu& cpu_;

  mutable std::mutex mutex_;  // guards the registers below
  std::unordered_map<uint32_t, MsrEntry> msrs_;
  ProcessorCounters counters_;
  uint64_t cr0_ = CR0_PG | CR0_WP | CR0_NE | CR0_ET | CR0_MP | CR0_PE;
  uint64_t cr2_ = 0;
  uint64_t cr3_ = 0x1000;
  uint64_t cr4_ = CR4_OSXMMEXCPT | CR4_OSFXSR | CR4_PGE | CR4_PAE;
  int64_t tscOffset_ = 0;
  uint64_t microcodeRevision_ = 0;
  std::atomic<uint64_t> pauses_{0};
  LocalApicModel apic_;
  uint32_t mxcsr_ = 0x1F80;  // every SIMD exception masked
  const unsigned index_;
  const uint32_t apicId_;
  const unsigned physicalAddressBits_;
  PSEUDO_DESCRIPTOR gdtr_{0, 0};
  PSEUDO_DESCRIPTOR idtr_{0, 0};
  uint16_t cs_ = 0x38;
  uint16_t dataSelector_ = 0x30;
  uint16_t fpuControl_ = 0x037F;
  const bool intel_;
  std::atomic<bool> interruptFlag_{false};
  std::atomic<bool> directionFlag_{false};
  bool returnFaulted_ = false;  // the next delivery is an IRETQ's #GP (own thread only)

  // Wake-ups of HLT/MWAIT and exceptions raised from outside.
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  std::optional<PendingException> pending_;
  uint64_t irr_[4] = {};  // fixed interrupts received and not yet taken, by vector
  // The line the armed monitor watches (and, below, whether a store reached
  // it since MONITOR).
  static constexpr uint64_t kNoLine = ~0ULL;
  uint64_t mwaitLine_ = kNoLine;
  uint64_t watchCount_ = 0;  // watches armed so far
  bool wakePending_ = false;
  std::atomic<bool> hasPending_{false};
  std::atomic<bool> hasIrr_{false};
  bool lineStored_ = false;
};

// Ends the MWAIT of every processor monitoring the line of address (a store
// was made to it).
void NoteStoreToLine(uint64_t address);

}  // namespace sim
