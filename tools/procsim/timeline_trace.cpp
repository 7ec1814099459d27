// The timeline as trace-event JSON, the format chrome://tracing and the
// Perfetto UI open.
#include <nlohmann/json.hpp>

#include "tools/procsim/cli.h"
#include "tools/procsim/timeline_output.h"

namespace procsim {

namespace {

using Json = nlohmann::ordered_json;

// Converts the timeline into one JSON document of trace events. TraceEventJson first names and
// orders the processes, then goes through the tracks one by one, naming the thread of a processor
// track before adding its items. Items must come in start order with properly nested spans,
// because a stack of open spans decides when each end event is written.
constexpr int kSequencePid = 1;
// Package 0 becomes pid 10 and package 3 pid 13, clear of the sequence's pid 1.
constexpr int kPackagePidBase = 10;

// Searches by the index field, not by position in the list. On null the caller uses package 0 and
// a generic name.
const scenario::ProcessorEntry* EntryOf(const Report& report, unsigned index) {
  for (const scenario::ProcessorEntry& p : report.boot.processors) {
    if (p.index == index) return &p;
  }
  return nullptr;
}

Json Metadata(const char* name, int pid, int tid, const Json& args) {
  return Json{{"name", name}, {"ph", "M"}, {"ts", 0}, {"pid", pid}, {"tid", tid}, {"args", args}};
}

// A repeated key keeps its last value, and the failed flag is set last, so it replaces an argument
// of that name.
Json Args(const scenario::TimelineItem& item) {
  Json args = Json::object();
  for (const auto& [key, value] : item.args) args[key] = value;
  if (item.failed) args["failed"] = true;
  return args;
}

}  // namespace

// Used for lanes and tooltips in the SVG too, so a processor has the same name in both outputs.
std::string ProcessorTrackName(const scenario::ProcessorEntry& processor) {
  std::string name = processor.number ? "CPU " + std::to_string(*processor.number) : std::string("unnumbered");
  if (processor.bsp) name += " · BSP";
  return name + " · APIC ID " + Hex(processor.apicId);
}

std::string TraceEventJson(const Report& report, const scenario::Timeline& timeline) {
  Json events = Json::array();
  events.push_back(Metadata("process_name", kSequencePid, 0, {{"name", "firmware (on the BSP)"}}));
  events.push_back(Metadata("process_sort_index", kSequencePid, 0, {{"sort_index", 0}}));
  events.push_back(Metadata("thread_name", kSequencePid, 0, {{"name", "start-up sequence"}}));
  std::vector<uint32_t> packages;
  for (const scenario::ProcessorEntry& p : report.boot.processors) {
    if (std::find(packages.begin(), packages.end(), p.package) == packages.end()) packages.push_back(p.package);
  }
  for (uint32_t package : packages) {
    const int pid = kPackagePidBase + static_cast<int>(package);
    events.push_back(Metadata("process_name", pid, 0, {{"name", "package " + std::to_string(package)}}));
    events.push_back(Metadata("process_sort_index", pid, 0, {{"sort_index", 1 + package}}));
  }

  for (const scenario::TimelineTrack& track : timeline.tracks) {
    int pid = kSequencePid;
    int tid = 0;
    if (track.processor) {
      const scenario::ProcessorEntry* entry = EntryOf(report, *track.processor);
      pid = kPackagePidBase + static_cast<int>(entry != nullptr ? entry->package : 0);
      tid = 1 + static_cast<int>(*track.processor);
      std::string name = "processor " + std::to_string(tid - 1);
      if (entry != nullptr) {
        name = ProcessorTrackName(*entry);
        const std::string condition = ProcessorCondition(report, *entry);
        if (condition != "idle") name += " · " + condition;
      }
      events.push_back(Metadata("thread_name", pid, tid, {{"name", name}}));
      // Viewers order threads by this: the driver's numbers, unnumbered last.
      const unsigned order = entry != nullptr && entry->number ? *entry->number : 1000 + *track.processor;
      events.push_back(Metadata("thread_sort_index", pid, tid, {{"sort_index", order}}));
    }
    // Spans nest (Nest in the timeline): ends come out of a stack.
    std::vector<const scenario::TimelineItem*> open;
    // With a span from 10 to 20 open, a new span at 20 closes it first, so the two become
    // siblings; an instant at 20 leaves it open and falls inside. Depths in the SVG output draws
    // the same line.
    auto closeUntil = [&](double t, bool inclusive) {
      while (!open.empty() && (open.back()->endUs < t || (inclusive && open.back()->endUs <= t))) {
        const scenario::TimelineItem* done = open.back();
        open.pop_back();
        events.push_back(Json{{"name", done->name},
                              {"cat", scenario::TimelineCategoryName(done->category)},
                              {"ph", "E"},
                              {"ts", done->endUs},
                              {"pid", pid},
                              {"tid", tid}});
      }
    };
    for (const scenario::TimelineItem& item : track.items) {
      closeUntil(item.beginUs, !item.instant);
      Json event{{"name", item.name},
                 {"cat", scenario::TimelineCategoryName(item.category)},
                 {"ph", item.instant ? "i" : "B"},
                 {"ts", item.beginUs},
                 {"pid", pid},
                 {"tid", tid}};
      // Scope t limits the instant's mark to its own thread.
      if (item.instant) event["s"] = "t";
      event["args"] = Args(item);
      events.push_back(std::move(event));
      if (!item.instant) open.push_back(&item);
    }
    // Closes what is still open before the next track starts with an empty stack; the extra
    // microsecond includes spans that end exactly at the end of the timeline.
    closeUntil(timeline.endUs + 1.0, true);
  }

  Json trace{{"traceEvents", events},
             {"displayTimeUnit", "ms"},
             {"otherData",
              {{"tool", "procsim boot"},
               {"profile", report.boot.profile},
               {"brand", report.boot.brand},
               {"timestamps", "simulated microseconds since the machine was built"}}}};
  // Invalid UTF-8 in a name or argument is replaced; the default error handler would throw.
  // Non-ASCII characters are written as they are.
  return trace.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace procsim
