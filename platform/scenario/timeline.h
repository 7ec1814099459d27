// The boot as a timeline: what the machine's probe (platform/sim/probe.h)
// and the platform saw, in simulated microseconds, on one track per logical
// processor and one for the firmware's own sequence on the BSP.
//
// The driver knows nothing of it. The platform watches what it can watch
// from outside: the processors' buses (IPIs, MSR and control-register
// writes, APIC register writes, the start-up code's milestones), the boot
// and DXE services the driver calls (the platform's own service tables,
// tapped for the recording), the status codes it reports, and the MP
// services calls the platform makes itself. The names of the steps are
// read from those events:
//
//   sequence track   CpuDriverEntry, then the start-up steps (each begins at
//                    the service call that makes it, e.g. LocateProtocol of
//                    the policy), the MP start-up's phases (wake-up, check-in
//                    wait, AP initialisation, per-processor configuration),
//                    the service calls themselves, and later the platform's
//                    MP services calls;
//   processor track  IPIs sent and received, the start-up code from arrival
//                    to its number, every ApFunction call (the initialisation,
//                    then each procedure with its caller), inside those the
//                    microcode attempt, MTRR writes in their cache-disable
//                    bracket, local APIC programming and the record, other
//                    MSR writes, the idle mode, exceptions, stops, status
//                    codes, role changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scenario {

enum class TimelineCategory {
  kStep,        // a start-up step of the entry point, or a phase of the MP start-up
  kService,     // a boot or DXE service call the driver made
  kCall,        // an MP services call the platform made
  kIpi,         // an interrupt command sent or received
  kStartup,     // the AP start-up code
  kArrival,     // an AP's arrival in the start-up code
  kInit,        // the AP initialisation procedure and its parts
  kProcedure,   // a procedure run through the MP services
  kMicrocode,   // a microcode update attempt or revision check
  kMtrr,        // MTRR writes inside their cache-disable bracket
  kApic,        // local APIC register programming
  kMsr,         // another MSR write
  kIdle,        // the idle mode of an AP between procedures
  kException,   // an exception taken
  kStop,        // a processor stopped for good
  kStatusCode,  // a status code reported
  kRole,        // the BSP role given up or taken
};

// The category's name in the trace ("step", "service", ...).
const char* TimelineCategoryName(TimelineCategory category);

// A span (begin < end or begin == end) or an instant.
struct TimelineItem {
  std::string name;
  TimelineCategory category = TimelineCategory::kStep;
  double beginUs = 0;
  double endUs = 0;
  bool instant = false;
  bool failed = false;  // an error status, an exception, a stop, a processor left out
  std::vector<std::pair<std::string, std::string>> args;
};

struct TimelineTrack {
  // Machine index of the processor; none for the firmware's sequence.
  std::optional<unsigned> processor;
  // Spans nest: each lies inside the span before it that covers its start,
  // and ends no later than that one. Sorted by begin, outer first.
  std::vector<TimelineItem> items;
};

struct Timeline {
  double endUs = 0;                   // the last event, or when the recording was taken
  std::vector<TimelineTrack> tracks;  // the sequence first, then every processor in machine order
  // When each processor arrived in the start-up code (first arrival), and
  // the check-in wait of the BSP; none where there was none.
  std::vector<std::optional<double>> arrivalUs;  // by machine index
  std::optional<std::pair<double, double>> checkInWaitUs;
};

}  // namespace scenario
