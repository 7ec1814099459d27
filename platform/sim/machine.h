// The simulated machine the host build runs the driver on.
//
// Physical memory is identity-mapped into the host address space: the RAM
// ranges of the configuration are mapped at their own addresses, so the
// physical address the firmware hands out is the pointer the driver uses.
// What user space cannot map is served by the model behind the fixed-address
// accessors of hw/hw.h (MmioRead*/MmioWrite*): page 0 (interrupt vector table
// and BIOS data area: EBDA segment at 0x40E, conventional memory in KB at
// 0x413, with a 1 KB EBDA at the top of conventional memory), the local APIC
// page (each processor sees its own, in xAPIC mode) and the I/O APIC page.
// Other addresses given to those accessors go to RAM; below 4 GiB an address
// outside RAM decodes to nothing (reads all ones, writes dropped); above
// 4 GiB an address outside RAM is the host build's own memory (its stacks
// and the driver image) and is used as it is.
//
// SMRAM (MachineConfig::smram, a TSEG above the RAM by default) is memory
// only code in system management mode reaches: it is not mapped, so to
// everything else its addresses decode to nothing as above, and a pointer
// into it faults the host. A byte written to the APM control port 0xB2
// raises a software SMI on the writing processor: the handler set with
// SetSmiHandler runs on that processor's thread before the write completes,
// in SMM with interrupts disabled, one SMI at a time; only then do
// SmramRead/SmramWrite reach SMRAM. The APM status port 0xB3 keeps the last
// byte written to it (the SMI's data byte).
//
// S3 (PowerCycleProcessors): every processor loses its state while memory,
// page 0 and SMRAM keep theirs; the processors come back in their power-on
// state, the BSP as processor 0 and every AP waiting for a start-up IPI.
//
// Every processor of the profile is a Processor (platform/sim/processor.h);
// the host thread that runs code as a processor forwards each hw/ primitive
// to it. The BSP runs on a host thread of its own (RunOnBsp); each other
// processor has a host thread made with the machine, which waits for a start
// (StartProcessor, a start-up IPI), runs it, and waits again once the code
// returns or INIT takes the processor away from it.
//
// Reset-ish state of a DXE-phase processor, as modelled:
//   CR0 = PE|MP|ET|NE|WP|PG (0x80010033), CR4 = PAE|PGE|OSFXSR|OSXMMEXCPT
//   (0x6A0), CR3 = 0x1000 (page tables are not walked), CR2 = 0,
//   CS = 0x38 and DS/ES/SS/FS/GS = 0x30 (flat 64-bit code and data; other
//   selectors with MachineConfig::firmwareCodeSelector/firmwareDataSelector),
//   GDTR = the firmware's GDT of 16 entries, which holds only those two
//   descriptors, RFLAGS = 0x2 (IF clear), IDTR = {limit 0, base 0} (no IDT),
//   EFER = LME|LMA,
//   IA32_APIC_BASE = 0xFEE00000|EN (|BSP on processor 0), xAPIC mode,
//   x87 control word 0x037F, MXCSR 0x1F80.
//
// Simulated time: one clock for the whole machine, the host's monotonic clock
// divided by the time dilation. The TSC counts it at the profile's non-turbo
// frequency, the same value on every processor and strictly increasing.
//
// MSRs: the architectural ones the profile's CPUID advertises (TSC, APIC
// base, MTRRs, PAT, machine-check banks per IA32_MCG_CAP, EFER and the
// SYSCALL/SYSENTER set), and on GenuineIntel profiles the model-specific ones
// the driver programs as that processor has them (0x17, 0x35, 0x79, 0x8B,
// 0x198, 0x1A0 always; 0x2E, 0xCE and 0x1A4 from the Nehalem generation on,
// 0x3E when 0xCE bit 16 says so; 0x199 with EIST, 0x19B with the ACPI
// thermal MSRs, 0x1AA with TM2; 0x3A with VMX or SMX, 0x13C with AES, one per
// core; 0x1F8-0x1FA with DCA; x2APIC registers 0x800+ in x2APIC mode only;
// msr_catalogue.cpp gives the rules of each). Each has a writable mask;
// RDMSR/WRMSR of an absent MSR, a set reserved bit, a write to a read-only or
// locked MSR, an invalid memory type or APIC mode change raise #GP(0).
//
// Faults and interrupts are delivered through the processor's IDT: the gate
// at IDTR.base + 16 * vector must be present, name a 64-bit code descriptor
// of the GDT in force (else the processor shuts down) and lead to an 8-byte stub
// record (0xE8, rel32, vector as u16, 0x90); the handler is the stub's vector
// in the table named by SetInterruptDispatchTable, called with IF clear and
// an EFI_SYSTEM_CONTEXT_X64 built from the modelled state (Rip is the call
// site of the hw/ primitive). Delivery leaves RFLAGS.DF alone: the driver's
// common entry (its stand-in in hw/sim) must clear it, and a handler entered
// with DF set stops the processor. IF, DF, CR0, CR2, CR3, CR4, CS, the x87
// control word and MXCSR the handler leaves in the context take effect; the
// return raises #GP when the context's CS is no 64-bit code descriptor or its
// SS no writable data descriptor (or null) of the GDT in force. An exception
// outside long mode (the AP start-up code before its jump to 64-bit code) is a
// triple fault: the driver's IDTs hold long-mode gates.
// Fixed interrupts wait in the target's IRR while its IF is clear. An interrupt
// without a handler returns; a fault the driver has no handler for (no gate,
// no stub, no handler, or a handler that returns to the faulting instruction,
// or one that spins in PAUSE past exceptionHandlerSpinLimitNs) stops the
// processor: the stop is recorded (Stops()), printed, and the processor's host
// thread is parked for good; RunOnBsp then returns false. Nothing continues
// silently. A faulted RDMSR returns 0 and a faulted WRMSR writes nothing when
// the handler skips the instruction.
//
// The timer interrupt of the BSP (timerVector every timerPeriodNs of
// simulated time) is checked at every hw/ call the BSP thread makes while IF
// is set; ticks missed while IF was clear come as one interrupt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/ap_startup.h"
#include "platform/sim/profile.h"
#include "pseudo_descriptor.h"

namespace sim {

class Processor;
class MachineState;
class Probe;

// RAM that is identity-mapped.
struct MemoryRange {
  uint64_t base;
  uint64_t length;
};

enum class MemoryKind {
  kRam,          // identity-mapped: the address is the host pointer
  kModelServed,  // page 0: only through MmioRead*/MmioWrite*
  kMmio,         // local APIC / I/O APIC registers: only through MmioRead*/MmioWrite*
  kHole,         // nothing: reads return all ones, writes are dropped
};

// One entry of the physical address map; the map covers [0, 4 GiB) and any
// RAM above it without gaps, in address order.
struct MemoryRegion {
  uint64_t base;
  uint64_t length;
  MemoryKind kind;
  std::string what;
};

// A processor that stopped for good.
struct StopRecord {
  unsigned processor;
  uint32_t apicId;
  int vector;  // exception vector, or -1 when the stop was no exception (e.g. HLT with IF clear)
  std::optional<uint32_t> errorCode;
  std::string message;
};

// The ordered access log: the register accesses a test can check the order of.
enum class AccessKind {
  kCpuid,
  kReadMsr,
  kWriteMsr,
  kReadCr0,
  kWriteCr0,
  kReadCr2,
  kReadCr3,
  kWriteCr3,
  kReadCr4,
  kWriteCr4,
  kWbinvd,
  kInvd,
  kCli,
  kSti,
  kLoadGdtr,
  kLoadIdtr,
  kPortWrite,
  kPortRead,
  kMonitor,
  kMwait,
  kHalt,
  kInterrupt,  // delivery of a vector through the IDT
};

struct Access {
  unsigned processor;
  AccessKind kind;
  uint32_t index;  // MSR index, CPUID leaf, port, vector
  uint64_t value;  // value read or written
  bool faulted;
  // "WRMSR 0x2FF 0xC06", "WRITE CR0 0xC0010033", "WBINVD", ...
  std::string ToString() const;
};

// An MTRR write (variable pairs, fixed ranges, IA32_MTRR_DEF_TYPE) made while
// caching was on (CR0.CD clear) or interrupts were enabled.
struct UnbracketedMtrrWrite {
  unsigned processor;
  uint32_t msr;
  uint64_t value;
  bool cacheDisabled;      // CR0.CD at the write
  bool interruptsEnabled;  // RFLAGS.IF at the write
};

struct ProcessorCounters {
  uint64_t wbinvd = 0;
  uint64_t invd = 0;
  uint64_t cpuid = 0;
  uint64_t interrupts = 0;  // vectors delivered through the IDT
  uint64_t pauses = 0;      // PAUSE instructions
  std::map<uint32_t, uint64_t> msrReads;
  std::map<uint32_t, uint64_t> msrWrites;
};

enum class ControlRegister { kCr0, kCr2, kCr3, kCr4 };

struct PortWrite {
  unsigned processor;
  uint16_t port;
  uint8_t value;
};

// Dilation used when a configuration does not say: $PROCSIM_TIME_DILATION,
// else slower simulated time under the sanitizers (ThreadSanitizer 8,
// AddressSanitizer 3), else 1.
double DefaultTimeDilation();

// The APM ports of the chipset: a write to the control port raises a
// software SMI; the status port is a byte the SMI handler reads.
constexpr uint16_t kApmControlPort = 0xB2;
constexpr uint16_t kApmStatusPort = 0xB3;
// TSEG right above the default RAM.
constexpr uint64_t kDefaultSmramBase = 0x50000000;
constexpr uint64_t kDefaultSmramSize = 0x800000;

struct MachineConfig {
  Profile profile;                            // see LoadProfile
  unsigned cpuCount = 0;                      // first N processors of the profile; 0 = all
  unsigned mtrrVariableCount = 10;            // IA32_MTRRCAP.VCNT
  unsigned machineCheckBanks = 9;             // IA32_MCG_CAP[7:0] (0x179 in msrOverrides wins)
  uint64_t microcodeRevision = 0;             // IA32_BIOS_SIGN_ID[63:32] after CPUID leaf 1
  unsigned platformId = 0;                    // IA32_PLATFORM_ID[52:50]
  unsigned coreVoltage = 0x2000;              // IA32_PERF_STATUS[47:32], 1/8192 V units (0x2000: 1 V)
  std::vector<unsigned> bistFailures;         // processor indexes whose self-test failed
  std::map<uint32_t, uint64_t> msrOverrides;  // value of any MSR, on every processor (creates it if absent)
  std::set<uint32_t> removedMsrs;             // MSRs the processors do not have
  std::vector<MemoryRange> memory = {{0x10000, 0x90000}, {0x10000000, 0x40000000}};
  // SMRAM: page aligned, below 4 GiB, clear of RAM and the APIC pages;
  // length 0 for none.
  MemoryRange smram = {kDefaultSmramBase, kDefaultSmramSize};
  double timeDilation = DefaultTimeDilation();  // host ns per simulated ns
  uint8_t timerVector = 0x68;                   // the 8259 timer line as remapped
  uint64_t timerPeriodNs = 1000000;             // simulated; 0 = no timer
  // An exception handler that keeps executing PAUSE for this long (simulated)
  // without returning is the "report and spin for ever" of an exception
  // reporter: the processor is then stopped.
  uint64_t exceptionHandlerSpinLimitNs = 200000000;
  // Host time after which an MWAIT nothing ended gives up (a spurious
  // wake-up the code must bear, and that the model reports).
  uint64_t mwaitSafetyTimeoutNs = 5000000;
  bool printStops = true;  // also write each stop to stderr
  // How the APs answer INIT and start-up IPIs (platform/sim/ap_startup.h).
  ApStartupOptions apStartup;
  // The selectors the earlier boot phase left every processor on (multiples
  // of 8 from 0x08 to 0x78, distinct), and the only descriptors its GDT has.
  uint16_t firmwareCodeSelector = 0x38;
  uint16_t firmwareDataSelector = 0x30;
};

class Machine {
 public:
  // Builds the machine and maps its memory. Null (with *error set) when the
  // profile is empty, the processor subset is invalid, or a range cannot be
  // mapped at its address (taken, e.g. by another machine that is alive).
  static std::unique_ptr<Machine> Create(const MachineConfig& config, std::string* error);
  // The machine created last that is still alive, or null.
  static Machine* Current();
  ~Machine();  // ends or abandons the processor threads, unmaps memory

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineConfig& Config() const;
  unsigned ProcessorCount() const;
  uint32_t ApicId(unsigned index) const;
  // Self-test result handed over by the earlier boot phase: 0 passed.
  uint32_t BistResult(unsigned index) const;
  uint64_t TscFrequencyHz() const;
  uint64_t NowNs() const;  // simulated nanoseconds since the machine was built
  // Physical address map (RAM, page 0, APIC pages, holes) for the GCD.
  std::vector<MemoryRegion> MemoryMap() const;

  // Runs fn as the BSP on the BSP's host thread and waits for it. False when
  // the BSP stopped instead of returning from fn (see Stops()); the BSP then
  // stays stopped and later calls return false at once. Called from the BSP
  // thread itself, runs fn directly.
  bool RunOnBsp(const std::function<void()>& fn);
  // Starts processor index (not the BSP, not running) at fn on its host
  // thread (a new one only while that thread is not back from its last
  // run); the processor waits for the next start when fn returns. False
  // when the processor is running or stopped.
  bool StartProcessor(unsigned index, std::function<void()> fn);
  // Waits until processor index is not running. False when it stopped.
  bool WaitForProcessor(unsigned index);
  bool IsRunning(unsigned index) const;
  bool IsStopped(unsigned index) const;
  // Ends a HLT or MWAIT of processor index (an interrupt or a store would).
  void WakeProcessor(unsigned index);
  // The thread running as processor index (an AP) is given up, the way INIT
  // takes a processor away from the code it runs: that thread parks at its
  // next hw/ call, and the processor can be started again. Register state is
  // kept as it is.
  void ResetProcessor(unsigned index);
  // Makes the calling host thread (a processor thread) processor index from
  // now on: the two threads of a role exchange each call it.
  void BecomeProcessor(unsigned index);

  std::vector<StopRecord> Stops() const;
  // Raises the exception on the processor at its next hw/ call (before that
  // call's own effect; a HLT or MWAIT in progress ends first). errorCode is
  // pushed for vectors that have one. A processor that runs nothing keeps it
  // pending until it is started.
  void RaiseException(unsigned processor, uint8_t vector, std::optional<uint32_t> errorCode);
  // Periodic interrupt of the BSP; period 0 turns it off.
  void SetTimer(uint8_t vector, uint64_t periodNs);
  uint64_t TimerTicks() const;  // timer interrupts delivered

  // State of a processor, without the processor's rules.
  std::optional<uint64_t> PeekMsr(unsigned processor, uint32_t index) const;  // nullopt: no such MSR
  void PopulateMsr(unsigned processor, uint32_t index, uint64_t value);       // creates it when absent
  uint64_t PeekControlRegister(unsigned processor, ControlRegister reg) const;
  void PopulateControlRegister(unsigned processor, ControlRegister reg, uint64_t value);
  bool PeekInterruptFlag(unsigned processor) const;
  void PopulateInterruptFlag(unsigned processor, bool enabled);
  bool PeekDirectionFlag(unsigned processor) const;  // RFLAGS.DF
  void PopulateDirectionFlag(unsigned processor, bool set);
  PSEUDO_DESCRIPTOR PeekIdtr(unsigned processor) const;
  PSEUDO_DESCRIPTOR PeekGdtr(unsigned processor) const;
  uint32_t PeekMxcsr(unsigned processor) const;

  ProcessorCounters Counters(unsigned processor) const;
  void ResetCounters();
  void EnableAccessLog(bool enabled);
  std::vector<Access> AccessLog() const;
  void ClearAccessLog();
  std::vector<UnbracketedMtrrWrite> UnbracketedMtrrWrites() const;
  std::vector<PortWrite> PortWrites() const;  // the first 65536

  // Hooks for devices behind I/O ports: a write handler, and a read handler
  // returning the byte (unhandled reads give 0xFF).
  void SetPortHandlers(std::function<void(uint16_t, uint8_t)> onWrite,
                       std::function<std::optional<uint8_t>(uint16_t)> onRead);
  // Called on WRMSR 0x79 (microcode update trigger) with the processor index
  // and the address written; the default does nothing.
  void SetMicrocodeUpdateHandler(std::function<void(unsigned, uint64_t)> handler);
  // Called when a processor writes its interrupt command register (0x300 in
  // xAPIC mode, MSR 0x830 in x2APIC mode) with the processor index and the
  // command: destination in bits 63:32 as the mode lays it out (xAPIC: the
  // ID in 63:56), the low word in 31:0. The default does nothing; the
  // command is then delivered (platform/sim/ap_startup.h), and the xAPIC
  // delivery status shows it pending for MachineConfig::apStartup.ipiDeliveryNs.
  void SetIpiHandler(std::function<void(unsigned, uint64_t)> handler);
  // What INIT and start-up IPIs did to processor index.
  ApStartupState ApStartup(unsigned index) const;
  // Wake-ups of the start-up code's MWAIT idle that only the model's safety
  // time-out brought although the run signal was there (none on a processor
  // would ever come): each is a lost wake-up of the code.
  uint64_t LostWakeups() const;

  // ---- System management mode ----
  // The platform's SMM code: called for every software SMI with the
  // processor that raised it and the byte written to the control port.
  void SetSmiHandler(std::function<void(unsigned processor, uint8_t command)> handler);
  // Runs fn as SMM code on the calling processor thread, as an SMI handler
  // runs (interrupts disabled, one at a time).
  void RunInSmm(const std::function<void()>& fn);
  // Whether the calling thread's processor runs SMM code now.
  bool CallerInSmm() const;
  // SMRAM as SMM code reaches it; false for a caller outside SMM or a range
  // outside SMRAM.
  bool SmramRead(uint64_t address, void* out, size_t length) const;
  bool SmramWrite(uint64_t address, const void* data, size_t length);
  // SMRAM without the rules, for tests.
  std::vector<uint8_t> PeekSmram(uint64_t address, size_t length) const;
  // Memory as a processor outside SMM reads it: RAM, page 0 and host memory
  // above 4 GiB; false where nothing decodes (holes, SMRAM, MMIO).
  bool ReadMemory(uint64_t address, void* out, size_t length) const;

  // ---- S3 ----
  // Called from a thread that is no processor. Every processor that has not
  // stopped loses what it runs and its registers: the AP threads are given
  // up, the register files return to their power-on values (MSRs as the
  // processor comes out of reset, MTRRs cleared, the microcode revision it
  // started with, the BSP flag on processor 0), the BSP thread becomes
  // processor 0 again, and every AP waits for a start-up IPI. Memory is
  // kept. False when a processor had stopped (it stays stopped).
  bool PowerCycleProcessors();
  // Attaches a probe (platform/sim/probe.h) that sees every event from now
  // on, or detaches it with null. The probe must outlive its attachment.
  void SetProbe(Probe* probe);
  uint64_t FixedIpisReceived(unsigned index) const;
  // Host threads made for processors so far: one per AP with the machine,
  // the BSP's at its first job, and one for each start its own thread could
  // not take.
  uint64_t HostThreadsCreated() const;

  MachineState& State() { return *state_; }

 private:
  explicit Machine(std::unique_ptr<MachineState> state);
  std::unique_ptr<MachineState> state_;
};

}  // namespace sim
