// What the report says in words: processor conditions, decoded status-code
// types, warnings, and the exit code of a boot.
#include "tools/procsim/report.h"

#include <map>

#include "mp_data.h"
#include "tools/procsim/cli.h"
#include "uefi/status_code.h"

namespace procsim {

namespace {

// APIC IDs the start-up can number: its APIC-ID table has 64 entries.
constexpr uint32_t kNumberableApicIds = 64;

// Returns null for an unknown state, which lets ProcessorCondition print the number in its place.
const char* StateName(uint32_t state) {
  switch (state) {
    case CpuStateIdle:
      return "idle";
    case CpuStateQueued:
      return "queued";
    case CpuStateAssigned:
      return "assigned";
    case CpuStateBusy:
      return "busy";
    case CpuStateFinished:
      return "finished";
    case CpuStateDisabled:
      return "disabled";
    default:
      return nullptr;
  }
}

// EFI_CPU_STATE_CHANGE_CAUSE values of the Framework processor subclass.
std::string DisableCauseText(uint32_t cause) {
  switch (cause) {
    case EFI_CPU_CAUSE_NOT_DISABLED:
      return "";
    case 0x0001:
      return "internal error";
    case 0x0002:
      return "thermal error";
    case EFI_CPU_CAUSE_SELFTEST_FAILURE:
      return "self-test failed";
    case 0x0008:
      return "pre-boot time-out";
    case 0x0010:
      return "failed to start";
    case 0x0020:
      return "configuration error";
    case EFI_CPU_CAUSE_USER_SELECTION:
      return "by EnableDisableAP";
    case 0x0100:
      return "by association";
    default:
      return "cause " + Hex(cause);
  }
}

// Looks up by machine index, not by the driver's processor number. The pointer leads into the
// report's own list, so it is valid only while that list is unchanged; null means the processor
// did not stop.
const scenario::ProcessorStop* StopOf(const Report& r, unsigned index) {
  for (const scenario::ProcessorStop& stop : r.boot.stops) {
    if (stop.processor == index) return &stop;
  }
  return nullptr;
}

}  // namespace

std::string VectorName(int vector) {
  // The 22 names cover vectors 0 to 21; the other ten entries are null and fall through to the
  // numbered form, as in "vector 30".
  static const char* const kNames[32] = {"#DE", "#DB",      "NMI", "#BP", "#OF", "#BR", "#UD", "#NM",
                                         "#DF", "vector 9", "#TS", "#NP", "#SS", "#GP", "#PF", "vector 15",
                                         "#MF", "#AC",      "#MC", "#XM", "#VE", "#CP"};
  if (vector >= 0 && vector < 32 && kNames[vector] != nullptr) return kNames[vector];
  return "vector " + std::to_string(vector);
}

namespace {

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Parked is tested before disabled, so a processor that is both gets the parking cause. Warnings
// groups processors by this text, which means that two causes with the same wording share one
// line.
std::string ParkedOrDisabledCause(const Report& r, const scenario::ProcessorEntry& p) {
  if (p.parked) {
    // IDs 0 to 63 fit the table, so 64 is the first that does not. The second test matches words
    // in the start-up text, so the two must change together; the same holds for "holds no number"
    // below.
    if (p.apicId >= kNumberableApicIds || p.startup.find("beyond the APIC ID table") != std::string::npos) {
      return "APIC ID \u2265 64";
    }
    // Without a recorded phase the start-up text is the best cause there is.
    if (!p.startupPhase) return p.startup;
    switch (*p.startupPhase) {
      case sim::ApStartupPhase::kIdle:
        return "never woken";
      case sim::ApStartupPhase::kWaitingForSipi:
        return "no answer to the start-up IPI";
      case sim::ApStartupPhase::kStarting:
        return "late: still starting";
      case sim::ApStartupPhase::kInStartupCode:
        // Once the numbers have run out, say 8 processors numbered of at most 8, the limit
        // explains why this one has none. Below the limit, or with no MP data, only its place in
        // the start-up code is known.
        if (r.boot.mp && r.boot.mp->numberOfCpus >= r.boot.mp->maxCpus) {
          return "beyond the limit of " + std::to_string(r.boot.mp->maxCpus) + " processors";
        }
        return "in the start-up code, not numbered";
      case sim::ApStartupPhase::kParked:
        // A full table is not enough here, since a processor can park for another reason. The
        // start-up text must also say that it holds no number; otherwise that text is given as the
        // cause.
        if (r.boot.mp && r.boot.mp->numberOfCpus >= r.boot.mp->maxCpus &&
            p.startup.find("holds no number") != std::string::npos) {
          return "beyond the limit of " + std::to_string(r.boot.mp->maxCpus) + " processors";
        }
        return p.startup.empty() ? "parked by the start-up code" : p.startup;
      case sim::ApStartupPhase::kFaulted:
        return "faulted in the start-up code";
    }
    // Reached only for a phase value outside the cases above.
    return p.startup;
  }
  if (p.state && *p.state == CpuStateDisabled) {
    // A missing cause is treated as 0. When the text comes back empty, the processor is disabled
    // with nothing to explain it, and the report says so instead of leaving a blank.
    const std::string cause = DisableCauseText(p.disableCause.value_or(0));
    return cause.empty() ? "no cause recorded" : cause;
  }
  return "";
}

// Tests run from the strongest finding to the weakest: a stop hides parking, and parking hides the
// driver's state. The first that holds decides the text.
std::string ProcessorCondition(const Report& r, const scenario::ProcessorEntry& p) {
  if (const scenario::ProcessorStop* stop = StopOf(r, p.index)) {
    // A negative vector means the stop came from no exception, and the text is then just
    // "stopped".
    return "stopped" + (stop->vector >= 0 ? ": " + VectorName(stop->vector) : std::string());
  }
  if (p.parked) return "parked: " + ParkedOrDisabledCause(r, p);
  // With MP data present the driver ran but gave this processor no state; without it, no processor
  // got that far.
  if (!p.state) return r.boot.mp ? "not numbered" : "not started";
  if (*p.state == CpuStateDisabled) return "disabled: " + ParkedOrDisabledCause(r, p);
  const char* name = StateName(*p.state);
  return name != nullptr ? name : "state " + std::to_string(*p.state);
}

// Only the type bits are compared, so an error of any severity is still "error".
std::string StatusCodeKind(uint32_t type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return "progress";
    case EFI_ERROR_CODE:
      return "error";
    case EFI_DEBUG_CODE:
      return "debug";
    default:
      return "type " + Hex(type & EFI_STATUS_CODE_TYPE_MASK);
  }
}

std::optional<std::string> StatusCodeSeverity(uint32_t type) {
  // Severity bits have a meaning for errors only; for the other kinds the JSON report writes null.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return std::nullopt;
  switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
    case EFI_ERROR_MINOR:
      return "minor";
    case EFI_ERROR_MAJOR:
      return "major";
    case EFI_ERROR_UNRECOVERED:
      return "unrecovered";
    case 0xA0000000:  // EFI_ERROR_UNCONTAINED
      return "uncontained";
    default:
      return Hex(type & EFI_STATUS_CODE_SEVERITY_MASK, 8);
  }
}

// The reporter is a machine index into boot.processors, checked against its size before use. The
// result is also empty when that processor was found but has no driver number.
std::optional<unsigned> ReporterNumber(const Report& r, const scenario::StatusCode& code) {
  if (!code.reporter || *code.reporter >= r.boot.processors.size()) return std::nullopt;
  return r.boot.processors[*code.reporter].number;
}

// The order of the lines is fixed by kind: parked, disabled, exceptions, stops, entry point,
// requests, audit. Within the first two kinds the map sorts them by cause text.
std::vector<std::string> Warnings(const Report& r) {
  std::vector<std::string> warnings;
  // Parked and disabled processors, one line per cause.
  std::map<std::string, std::vector<uint32_t>> parked;
  // Keyed by cause like the parked map, but it collects driver numbers where that one collects
  // APIC IDs, because a parked processor may have no number.
  std::map<std::string, std::vector<unsigned>> disabled;
  for (const scenario::ProcessorEntry& p : r.boot.processors) {
    // A stopped processor gets its own line further down, so it is left out here to avoid being
    // reported twice.
    if (StopOf(r, p.index) != nullptr) continue;
    if (p.parked) {
      parked[ParkedOrDisabledCause(r, p)].push_back(p.apicId);
    } else if (p.state && *p.state == CpuStateDisabled && p.number) {
      disabled[ParkedOrDisabledCause(r, p)].push_back(*p.number);
    }
  }
  warnings.reserve(parked.size() + disabled.size() + r.boot.exceptions.size() + r.boot.stops.size() + 2);
  for (const auto& [cause, ids] : parked) {
    // Three processors with one cause give one line that starts "3 processors parked, " and then
    // lists the three APIC IDs.
    warnings.push_back(Plural(ids.size(), "processor", "processors") + " parked, " + cause + " (APIC ID" +
                       (ids.size() == 1 ? " " : "s ") + Ranges(ids) + ")");
  }
  for (const auto& [cause, numbers] : disabled) {
    warnings.push_back(Plural(numbers.size(), "processor", "processors") + " disabled, " + cause + " (number" +
                       (numbers.size() == 1 ? " " : "s ") + Ranges(numbers) + ")");
  }
  for (const scenario::ExceptionReport& e : r.boot.exceptions) {
    warnings.push_back("processor " + std::to_string(e.processor) + " reported exception " + VectorName(e.vector) +
                       " (vector " + std::to_string(e.vector) + ") at RIP " + Hex(e.rip));
  }
  for (const scenario::ProcessorStop& s : r.boot.stops) {
    // Falls back to the machine index when the driver gave no number, and says so, since the two
    // numberings can differ.
    const std::string who = s.number ? "processor " + std::to_string(*s.number)
                                     : "machine processor " + std::to_string(s.processor) + " (not numbered)";
    warnings.push_back(
        who + " stopped" +
        (s.vector >= 0 ? " on " + VectorName(s.vector) + " (vector " + std::to_string(s.vector) + ")" : std::string()));
  }
  if (!r.boot.entryReturned) warnings.push_back("the entry point did not return: the boot processor stopped in it");
  if (r.requests != nullptr) {
    size_t notRun = 0;
    // A request that stopped the processor counts too, as its call did not return. If the third of
    // five requests stops it, the count is 3.
    for (const MtrrRequest& request : *r.requests) notRun += request.ran ? 0 : 1;
    if (notRun != 0) warnings.push_back(Plural(notRun, "request", "requests") + " not run");
  }
  if (r.audit && !r.audit->empty()) {
    warnings.push_back("the configuration audit has " + Plural(r.audit->size(), "finding", "findings"));
  }
  return warnings;
}

// Needs four things: the entry point returned, its status is no error, no processor stopped, and
// an audit, if one ran, found nothing. Parked or disabled processors and requests not run give
// warnings but do not fail the boot by themselves.
int BootExitCode(const Report& report) {
  const bool succeeded = report.boot.entryReturned && !EFI_ERROR(report.boot.entryStatus);
  const bool audited = !report.audit || report.audit->empty();
  return succeeded && report.boot.stops.empty() && audited ? kExitPassed : kExitFailed;
}

}  // namespace procsim
