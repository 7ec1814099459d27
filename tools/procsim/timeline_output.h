// The timeline of a boot (platform/scenario/timeline.h) written for people:
// a trace-event file for trace viewers (chrome://tracing, Perfetto UI) and a
// self-contained SVG picture.
#pragma once

#include <string>

#include "platform/scenario/timeline.h"
#include "tools/procsim/report.h"

namespace procsim {

// Up to this many processors the picture gives each its own lane; beyond it
// the processors of a package share one lane, each as a thin strip of its
// outer spans, and only the BSP and the processors that are not idle (or
// took an exception) keep lanes of their own.
constexpr unsigned kUnfoldedProcessorLanes = 32;

// "CPU 3 · APIC ID 0x3", "CPU 0 · BSP · APIC ID 0x0", "unnumbered · APIC ID 0x40".
std::string ProcessorTrackName(const scenario::ProcessorEntry& processor);

// The Chrome trace-event format (JSON object form): one process for the
// firmware's sequence and one per package, one thread per processor named
// after it; spans as begin/end pairs, the rest as instants; timestamps in
// simulated microseconds.
std::string TraceEventJson(const Report& report, const scenario::Timeline& timeline);

// The SVG picture: a lane per processor (folded by package beyond
// kUnfoldedProcessorLanes), the sequence on top, the check-in wait marked
// across every lane, a time axis and a legend. No script, no external
// resource; every mark carries its details as a tooltip.
std::string TimelineSvg(const Report& report, const scenario::Timeline& timeline);

}  // namespace procsim
