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
// vector x 0x1000; one that is not waiting ignores it. Fixed IPIs reach a
// target with interrupts enabled as an interrupt of their vector.
//
// The start-up code model first checks that the page holds the driver's code
// as the driver's own map describes it (GetApRendezvousCodeMap) with both
// far-jump targets patched for this page; a wrong fix-up is a triple fault,
// reported as a stop. Then it performs the code's steps one by one, each as
// an instruction of the processor (CPUID, LGDT, MOV CR, WRMSR, PAUSE,
// MONITOR, MWAIT, HLT), so that the registers, the log and the rules of the
// processor model apply; ApFunction runs natively on the processor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Machine;
class MachineState;

// How each processor answers a start-up IPI, from the scenario.
struct ApStartupOptions {
  std::map<uint32_t, uint32_t> resetBist;  // APIC ID -> EAX at reset (its self-test result)
  std::set<uint32_t> absent;               // APIC IDs that never answer a start-up IPI
  std::map<uint32_t, uint64_t> lateUs;     // APIC ID -> delay before it answers, simulated microseconds
  uint64_t ipiDeliveryNs = 0;              // the xAPIC ICR shows a send pending for this long
};

enum class ApStartupPhase {
  kIdle,            // never reached by INIT (power-on state: the model treats it as waiting)
  kWaitingForSipi,  // after INIT
  kStarting,        // start-up IPI accepted, the code not yet past its checks (or late)
  kInStartupCode,   // recorded itself / waiting for ApFunction / in the rendezvous loop
  kParked,          // parked by the start-up code itself (APIC ID beyond the table)
  kFaulted,         // triple fault in the start-up code
};

struct ApStartupState {
  ApStartupPhase phase = ApStartupPhase::kIdle;
  unsigned startupIpisAccepted = 0;
  unsigned inits = 0;
  uint64_t page = 0;      // page of the last accepted start-up IPI
  bool recorded = false;  // wrote its presence mark in the last start
  uint32_t number = 0;    // table Number read when it left the wait for ApFunction
  uint64_t mailbox = 0;   // its AP_MAILBOX (the stack top it computed), 0 before
  uint64_t functionCalls = 0;
  std::string message;  // why it parked or faulted
};

class ApStartupModel {
 public:
  ApStartupModel(Machine& machine, MachineState& state, ApStartupOptions options);

  // Called on the sender's thread for every interrupt command sent.
  void Send(unsigned sender, uint64_t command, bool x2apic);
  ApStartupState State(unsigned index) const;
  uint64_t FixedIpisReceived(unsigned index) const;
  const ApStartupOptions& Options() const { return options_; }

 private:
  void Init(unsigned target);
  void StartupIpi(unsigned target, uint32_t vector);
  void Fixed(unsigned target, uint8_t vector);
  // The start-up code on the target's own thread.
  void Run(unsigned index, uint64_t page, uint64_t acceptedNs);
  [[noreturn]] void Park(unsigned index, const std::string& why);
  [[noreturn]] void TripleFault(unsigned index, const std::string& why);
  void Update(unsigned index, const std::function<void(ApStartupState&)>& change);

  Machine& machine_;
  MachineState& state_;
  const ApStartupOptions options_;
  mutable std::mutex mutex_;
  std::vector<ApStartupState> states_;
  std::vector<uint64_t> fixedIpis_;
};

}  // namespace sim
