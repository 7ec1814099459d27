// One simulated logical processor: its CPUID results, MSR file, control,
// flag and descriptor-table registers, FPU control state, local APIC
// registers and counters, with the architectural rules applied on every
// access. hw/sim forwards each primitive to the processor the calling host
// thread currently is (Processor::Enter).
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

#include "platform/sim/machine.h"
#include "platform/sim/profile.h"
#include "pseudo_descriptor.h"
#include "system_context.h"

namespace sim {

class MachineState;
struct ThreadSlot;

// What a write does beyond the writable mask.
enum class MsrKind : uint8_t {
  kPlain,
  kTsc,                 // reads the TSC; a write sets this processor's offset
  kApicBase,            // mode transitions are checked
  kFeatureControl,      // write-once: a write while locked faults
  kAesConfig,           // write-once: a write while locked faults
  kBiosSignId,          // CPUID leaf 1 loads the microcode revision into 63:32
  kBiosUpdateTrigger,   // a write starts a microcode update (machine hook)
  kMachineCheckStatus,  // only 0 may be written
  kMtrr,                // memory types; writes are checked against the cache bracket
  kMiscEnable,          // bits 18, 22 and 34 change what CPUID reports
};

struct MsrEntry {
  uint64_t value = 0;
  uint64_t writable = 0;  // bits a write changes
  uint64_t ignored = 0;   // read-only bits a write leaves alone; every other bit is reserved
  MsrKind kind = MsrKind::kPlain;
  bool readOnly = false;  // any write faults
};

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
  void Wake();
  // What INIT does to the registers (platform/sim/ap_startup.h says which).
  void InitReset();
  // The segment registers a far jump and the data-segment loads set.
  void LoadSegments(uint16_t codeSelector, uint16_t dataSelector);
  void CheckTimer();

  std::optional<uint64_t> PeekMsr(uint32_t index);
  void PopulateMsr(uint32_t index, uint64_t value);
  uint64_t PeekControlRegister(ControlRegister reg);
  void PopulateControlRegister(ControlRegister reg, uint64_t value);
  void PopulateInterruptFlag(bool enabled) { interruptFlag_.store(enabled, std::memory_order_relaxed); }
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

  void BuildMsrFile();
  void AddMsr(uint32_t index, uint64_t value, uint64_t writable, MsrKind kind = MsrKind::kPlain, uint64_t ignored = 0,
              bool readOnly = false);
  bool Has(uint32_t leaf, uint32_t subLeaf, int reg, int bit) const;
  std::optional<FaultInfo> CheckMsrWrite(uint32_t index, uint64_t value, MsrEntry* entry);
  std::optional<FaultInfo> X2ApicAccess(uint32_t index, bool write, uint64_t* value);
  uint32_t ApicRegisterRead(uint32_t offset);
  void ResetLocalApicLocked();  // with mutex_ held
  void ApicRegisterWrite(uint32_t offset, uint32_t value, bool* sendIpi);
  bool InX2ApicMode() const;
  bool XapicDecodes(uint64_t address) const;
  // Delivers an exception caused by the current instruction.
  void RaiseFault(uint8_t vector, const std::string& what);
  void Log(AccessKind kind, uint32_t index, uint64_t value, bool faulted = false);
  uint64_t MiscEnable() const;
  bool MonitorSupported() const;
  void WaitForWake(bool forInterrupt);
  std::string Name() const;

  // Ordered by alignment to keep the record compact.
  MachineState& machine_;
  const ProfileCpu& cpu_;

  mutable std::mutex mutex_;  // guards the registers below
  std::unordered_map<uint32_t, MsrEntry> msrs_;
  ProcessorCounters counters_;
  uint64_t cr0_ = 0x80010033;  // PE | MP | ET | NE | WP | PG
  uint64_t cr2_ = 0;
  uint64_t cr3_ = 0x1000;
  uint64_t cr4_ = 0x6A0;  // PAE | PGE | OSFXSR | OSXMMEXCPT
  int64_t tscOffset_ = 0;
  uint64_t microcodeRevision_ = 0;
  uint64_t icrBusyUntilNs_ = 0;  // the xAPIC ICR shows a send pending until then
  uint32_t apic_[64] = {};       // xAPIC register file, offset / 16
  uint32_t mxcsr_ = 0x1F80;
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

  // Wake-ups of HLT/MWAIT and exceptions raised from outside.
  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  std::optional<PendingException> pending_;
  bool wakePending_ = false;
  std::atomic<bool> hasPending_{false};
};

}  // namespace sim
