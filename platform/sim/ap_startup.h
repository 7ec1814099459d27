// The local APIC's interrupt-command side and what a processor does when
// INIT and start-up IPIs reach it, including a model of the driver's AP
// start-up code.
//
// IPIs: the sender's command (xAPIC: destination in 63:56; x2APIC: a 32-bit
// destination in 63:32) is routed by its shorthand or destination to the
// target processors. INIT takes the target away from whatever it runs (its
// thread parks at its next hw/ call), leaves MTRRs, microcode and most MSRs,
// keeps CR0.CD/NW, clears the rest of CR0, CR4 (CR4.MCE is lost), EFER and
// RFLAGS.IF, resets the local APIC's registers, and makes it wait for a
// start-up IPI. A start-up IPI starts a waiting processor in real mode at
// vector x 0x1000; one that is not waiting ignores it. Fixed IPIs land in the
// target's IRR and are taken as an interrupt of their vector once its IF is
// set (at once when it is).
//
// A processor without a number of its own (beyond the APIC ID table, or
// whose table entry holds a number the BSP gave another APIC ID) parks the
// way the code does: a park slot claimed with a locked add, an IDT of its own
// there, RSP at the slot's top, CLI; HLT. Every stack the code loads (a
// numbered slot's mailbox, a park slot) is checked against the stacks live
// threads run on: two processors on one stack fail the boot. The idle loop
// counts its passes and PAUSEs, and the MWAIT waits that only the safety
// time-out ended while the run signal was already there.
//
// The start-up code model first checks that the page holds the driver's code
// as the driver's own map describes it (GetApRendezvousCodeMap) with both
// far-jump targets patched for this page; a wrong fix-up is a triple fault,
// reported as a stop. Then it performs the code's steps one by one, each as
// an instruction of the processor (CPUID, LGDT, MOV CR, WRMSR, PAUSE,
// MONITOR, MWAIT, HLT), so that the registers, the log and the rules of the
// processor model apply; ApFunction runs natively on the processor's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Machine;
class MachineState;
struct ThreadSlot;

// How each processor answers a start-up IPI, from the scenario.
struct ApStartupOptions {
  std::map<uint32_t, uint32_t> resetBist;  // APIC ID -> EAX at reset (its self-test result)
  std::set<uint32_t> absent;               // APIC IDs that never answer a start-up IPI
  std::map<uint32_t, uint64_t> lateUs;     // APIC ID -> delay before it answers, simulated microseconds
  // APIC IDs whose delay of lateUs comes after they read BistCollection and
  // before they write their presence mark (a processor held up right there).
  std::set<uint32_t> lateMarks;
  std::set<uint32_t> hangInInit;  // APIC IDs that hang in the first function they are given
  // APIC ID -> simulated microseconds the AP is held (an SMI, a host that
  // does not run it) right after its first ApFunction call returns, between
  // reading the idle mode and clearing its mailbox.
  std::map<uint32_t, uint64_t> heldAfterFirstCallUs;
  uint64_t ipiDeliveryNs = 0;  // the xAPIC ICR shows a send pending for this long
};

enum class ApStartupPhase {
  kIdle,            // never reached by INIT (power-on state: the model treats it as waiting)
  kWaitingForSipi,  // after INIT
  kStarting,        // start-up IPI accepted, the code not yet past its checks (or late)
  kInStartupCode,   // recorded itself / waiting for ApFunction / in the rendezvous loop
  kParked,          // parked by the start-up code itself (no number of its own)
  kFaulted,         // triple fault in the start-up code
};

struct ApStartupState {
  ApStartupPhase phase = ApStartupPhase::kIdle;
  unsigned startupIpisAccepted = 0;
  unsigned inits = 0;
  uint64_t page = 0;       // page of the last accepted start-up IPI
  bool recorded = false;   // wrote its presence mark in the last start
  uint32_t number = 0;     // table Number read when it left the wait for ApFunction
  uint64_t mailbox = 0;    // its AP_MAILBOX (the stack top it computed), 0 before
  uint64_t parkStack = 0;  // the RSP it parked with (top of its park slot), 0 when not parked there
  uint64_t functionCalls = 0;
  // Passes of the code's spin loops (the wait for ApFunction, idle modes 0
  // and 3) and those among them in which the processor executed no PAUSE.
  uint64_t spinPasses = 0;
  uint64_t spinPassesWithoutPause = 0;
  // MWAIT waits of the idle loop that only the model's safety time-out
  // ended although the run signal was already there: a wake-up lost.
  uint64_t lostWakeups = 0;
  std::string message;  // why it parked or faulted
};

class ApStartupModel {
 public:
  ApStartupModel(Machine& machine, MachineState& state, ApStartupOptions options);

  // Called on the sender's thread for every interrupt command sent.
  void Send(unsigned sender, uint64_t command, bool x2apic);
  ApStartupState State(unsigned index) const;
  // Back to the power-on state: waiting, nothing recorded.
  void PowerOn(unsigned index);
  uint64_t FixedIpisReceived(unsigned index) const;
  const ApStartupOptions& Options() const { return options_; }
  // Lost wake-ups of every processor (see ApStartupState::lostWakeups).
  uint64_t LostWakeups() const;

 private:
  void Init(unsigned target);
  void StartupIpi(unsigned target, uint32_t vector);
  void Fixed(unsigned target, uint8_t vector);
  // The start-up code on the target's own thread.
  void Run(unsigned index, uint64_t page, uint64_t acceptedNs);
  // The code's park: its own park slot, IDT and stack; never returns.
  [[noreturn]] void Park(unsigned index, uint64_t page, const std::string& why);
  [[noreturn]] void TripleFault(unsigned index, const std::string& why);
  // The calling thread loads RSP with stackTop: a stack another live thread
  // runs on fails the boot.
  void TakeStack(unsigned index, uint64_t stackTop, const std::string& what);
  void Update(unsigned index, const std::function<void(ApStartupState&)>& change);
  // One pass of a spin loop: counts it, and whether a PAUSE came since the
  // last pass.
  void CountSpinPass(unsigned index, uint64_t* lastPauses);

  Machine& machine_;
  MachineState& state_;
  const ApStartupOptions options_;
  mutable std::mutex mutex_;
  std::vector<ApStartupState> states_;
  std::vector<uint64_t> fixedIpis_;
  std::vector<bool> hung_;  // a processor of hangInInit has hung once
  // The spin-loop counts of ApStartupState, kept apart: each processor
  // counts its own passes, many times a microsecond, without the model's
  // lock (which every spinning processor would otherwise queue on).
  struct alignas(64) SpinCounts {
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> withoutPause{0};
  };
  std::unique_ptr<SpinCounts[]> spinCounts_;
  // Stack top -> the thread that loaded it and the processor it was then; a
  // thread given up (INIT) no longer holds its stack.
  struct StackUser {
    std::weak_ptr<ThreadSlot> thread;
    unsigned processor = 0;
  };
  std::map<uint64_t, StackUser> stackUsers_;
};

}  // namespace sim
