// A probe on the simulated machine: what a logic analyser clipped to the
// processors' buses would see, in simulated time. Register accesses (the
// kinds of the access log), interrupt commands sent and what each target
// made of them, writes to the local APIC's registers, the AP start-up code's
// milestones (arrival, presence mark, number, each call of its ApFunction,
// the idle mode it settles in) and stops.
//
// One probe at a time (Machine::SetProbe). Without one every hook is a single
// load of a null pointer. With one, Observe runs on the thread of the
// processor concerned, at the moment of the event, from several threads at
// once: it must be thread-safe and must not call back into the machine.
#pragma once

#include <cstdint>

#include "platform/sim/machine.h"

namespace sim {

enum class ProbeKind : uint8_t {
  kAccess,              // a register access: access, index, value, faulted as in the access log
  kApicWrite,           // xAPIC register write: index = offset, value (x2APIC writes are kAccess WRMSR 0x8xx)
  kIpiSent,             // index = 1 in x2APIC mode; value = the command (destination in 63:32)
  kInitReceived,        // an INIT reached the processor and took it away from its code
  kStartupIpiAccepted,  // index = vector: it starts at vector x 0x1000
  kStartupIpiIgnored,   // index = vector: it was not waiting for one
  kFixedIpiReceived,    // index = vector
  kStartupCodeEntered,  // value = the page it runs; after any lateness of the processor
  kStartupRecorded,     // it wrote its presence mark (BIST) in the APIC ID table
  kStartupNumbered,     // left the wait for ApFunction; index = the number it read from its entry
  kStartupParked,       // parked by the start-up code itself (why: Machine::ApStartup)
  kStartupFaulted,      // triple fault in the start-up code
  kApFunctionCall,      // value = the ApFunction address it calls
  kApFunctionReturn,    // value = the ApFunction address that returned
  kIdleMode,            // index = the AP_IDLE_MODE it now idles in
  kStop,                // the processor stopped for good; index = vector, or 0xFFFFFFFF when no exception
};

struct ProbeEvent {
  uint64_t ns = 0;         // simulated time
  unsigned processor = 0;  // machine index
  ProbeKind kind = ProbeKind::kAccess;
  AccessKind access = AccessKind::kCpuid;  // for kAccess
  bool faulted = false;                    // for kAccess
  uint32_t index = 0;
  uint64_t value = 0;
};

class Probe {
 public:
  virtual void Observe(const ProbeEvent& event) = 0;

 protected:
  ~Probe() = default;
};

}  // namespace sim
