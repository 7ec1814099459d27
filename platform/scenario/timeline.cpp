// Reading a boot's recording as a timeline: the start-up steps from the
// service calls, the MP start-up's phases from the IPIs and the start-up
// code, and on every processor what its bus showed.
#include "platform/scenario/timeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>

#include "features/processor_setup.h"
#include "mp/ap_procedure_wrapper.h"
#include "mp/mp_startup.h"
#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "msr/system.h"
#include "mtrr/mtrr_sync.h"
#include "platform/scenario/boot_recorder.h"
#include "platform/sim/machine.h"
#include "platform/sim/microcode_model.h"
#include "uefi/status_name.h"
#include "x86/control_registers.h"
#include "x86/local_apic.h"

namespace scenario {

// The switch has no default label, so a compiler that checks enum switches can point out a
// category added without a name. A value outside the enumerators falls through to "other".
const char* TimelineCategoryName(TimelineCategory category) {
  switch (category) {
    case TimelineCategory::kStep:
      return "step";
    case TimelineCategory::kService:
      return "service";
    case TimelineCategory::kCall:
      return "call";
    case TimelineCategory::kIpi:
      return "ipi";
    case TimelineCategory::kStartup:
      return "startup";
    case TimelineCategory::kArrival:
      return "arrival";
    case TimelineCategory::kInit:
      return "init";
    case TimelineCategory::kProcedure:
      return "procedure";
    case TimelineCategory::kMicrocode:
      return "microcode";
    case TimelineCategory::kMtrr:
      return "mtrr";
    case TimelineCategory::kApic:
      return "apic";
    case TimelineCategory::kMsr:
      return "msr";
    case TimelineCategory::kIdle:
      return "idle";
    case TimelineCategory::kException:
      return "exception";
    case TimelineCategory::kStop:
      return "stop";
    case TimelineCategory::kStatusCode:
      return "status-code";
    case TimelineCategory::kRole:
      return "role";
  }
  return "other";
}

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;
using sim::AccessKind;
using sim::ProbeKind;

// Recorded times are whole nanoseconds and timeline items hold fractional microseconds, so 1500 ns
// becomes 1.5.
double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The longest result is "0x", 16 digits and the terminator, 19 bytes, which fits the buffer.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIX64, value);
  return text;
}

// A status without a known name is shown as its number, so the result is never empty because of a
// null name.
std::string StatusText(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? name : Hex(status);
}

std::string Microseconds(double us) {
  char text[32];
  if (us >= 1000.0) {
    std::snprintf(text, sizeof(text), "%.2f ms", us / 1000.0);
  } else {
    std::snprintf(text, sizeof(text), "%.1f us", us);
  }
  return text;
}

struct NamedIndex {
  uint32_t index;
  const char* name;
};

// MsrName searches this table before it tries the numbered ranges, so an entry here wins over a
// computed name. MTRR pairs and machine-check banks are left to the computation.
constexpr NamedIndex kMsrNames[] = {
    {IA32_TIME_STAMP_COUNTER, "IA32_TIME_STAMP_COUNTER"},
    {IA32_PLATFORM_ID, "IA32_PLATFORM_ID"},
    {IA32_APIC_BASE, "IA32_APIC_BASE"},
    {MSR_PIC_MSG_CONTROL, "MSR_PIC_MSG_CONTROL"},
    {IA32_FEATURE_CONTROL, "IA32_FEATURE_CONTROL"},
    {MSR_BASELINE_CONTROL, "MSR_BASELINE_CONTROL"},
    {IA32_BIOS_UPDT_TRIG, "IA32_BIOS_UPDT_TRIG"},
    {IA32_BIOS_SIGN_ID, "IA32_BIOS_SIGN_ID"},
    {IA32_AES_CONFIG, "IA32_AES_CONFIG"},
    {IA32_SYSENTER_CS, "IA32_SYSENTER_CS"},
    {IA32_SYSENTER_ESP, "IA32_SYSENTER_ESP"},
    {IA32_SYSENTER_EIP, "IA32_SYSENTER_EIP"},
    {IA32_MCG_STATUS, "IA32_MCG_STATUS"},
    {IA32_MCG_CTL, "IA32_MCG_CTL"},
    {IA32_PERF_CTL, "IA32_PERF_CTL"},
    {IA32_THERM_INTERRUPT, "IA32_THERM_INTERRUPT"},
    {IA32_MISC_ENABLE, "IA32_MISC_ENABLE"},
    {MSR_MISC_FEATURE_CONTROL, "MSR_MISC_FEATURE_CONTROL"},
    {MSR_MISC_PWR_MGMT, "MSR_MISC_PWR_MGMT"},
    {IA32_PLATFORM_DCA_CAP, "IA32_PLATFORM_DCA_CAP"},
    {IA32_CPU_DCA_CAP, "IA32_CPU_DCA_CAP"},
    {IA32_DCA_0_CAP, "IA32_DCA_0_CAP"},
    {IA32_PAT, "IA32_PAT"},
    {IA32_MTRR_DEF_TYPE, "IA32_MTRR_DEF_TYPE"},
    {IA32_EFER, "IA32_EFER"},
    {IA32_STAR, "IA32_STAR"},
    {IA32_LSTAR, "IA32_LSTAR"},
    {IA32_CSTAR, "IA32_CSTAR"},
    {IA32_FMASK, "IA32_FMASK"},
    {IA32_FS_BASE, "IA32_FS_BASE"},
    {IA32_GS_BASE, "IA32_GS_BASE"},
    {IA32_KERNEL_GS_BASE, "IA32_KERNEL_GS_BASE"},
    {IA32_TSC_AUX, "IA32_TSC_AUX"},
};

// Keyed by the xAPIC register offset. Writes made through x2APIC MSRs are converted to that offset
// before the lookup, so one table serves both modes. The interrupt command register needs no entry
// because ApicWrite drops it.
constexpr NamedIndex kApicRegisterNames[] = {
    {XAPIC_ID_OFFSET, "ID"},
    {XAPIC_TPR_OFFSET, "TPR"},
    {XAPIC_EOI_OFFSET, "EOI"},
    {XAPIC_LDR_OFFSET, "LDR"},
    {XAPIC_DFR_OFFSET, "DFR"},
    {XAPIC_SVR_OFFSET, "SVR"},
    {XAPIC_ESR_OFFSET, "ESR"},
    {XAPIC_LVT_CMCI_OFFSET, "LVT CMCI"},
    {XAPIC_LVT_TIMER_OFFSET, "LVT timer"},
    {XAPIC_LVT_THERMAL_OFFSET, "LVT thermal"},
    {XAPIC_LVT_PERFORMANCE_OFFSET, "LVT performance"},
    {XAPIC_LVT_LINT0_OFFSET, "LVT LINT0"},
    {XAPIC_LVT_LINT1_OFFSET, "LVT LINT1"},
    {XAPIC_LVT_ERROR_OFFSET, "LVT error"},
    {XAPIC_TIMER_INITIAL_COUNT_OFFSET, "timer initial count"},
    {XAPIC_TIMER_DIVIDE_OFFSET, "timer divide"},
};

// The 64 indexes from IA32_MTRR_PHYSBASE0 are room for 32 base and mask pairs. The fixed-range
// registers are tested separately because their indexes are not contiguous.
bool IsMtrrMsr(uint32_t index) {
  return (index >= IA32_MTRR_PHYSBASE0 && index < IA32_MTRR_PHYSBASE0 + 64) || index == IA32_MTRR_FIX64K_00000 ||
         index == IA32_MTRR_FIX16K_80000 || index == IA32_MTRR_FIX16K_A0000 ||
         (index >= IA32_MTRR_FIX4K_C0000 && index <= IA32_MTRR_FIX4K_F8000) || index == IA32_MTRR_DEF_TYPE;
}

std::string MsrName(uint32_t index) {
  for (const NamedIndex& entry : kMsrNames) {
    if (entry.index == index) return entry.name;
  }
  // Bases have even indexes and masks odd ones, two per pair. Index 0x205 is odd and lies 5 past
  // 0x200, so it becomes IA32_MTRR_PHYSMASK2.
  if (index >= IA32_MTRR_PHYSBASE0 && index < IA32_MTRR_PHYSBASE0 + 64) {
    return std::string((index & 1) != 0 ? "IA32_MTRR_PHYSMASK" : "IA32_MTRR_PHYSBASE") +
           std::to_string((index - IA32_MTRR_PHYSBASE0) / 2);
  }
  // Each bank has four registers in a row. Index 0x405 lies 5 past 0x400: 5 / 4 gives bank 1 and 5
  // % 4 gives STATUS, hence IA32_MC1_STATUS.
  if (index >= IA32_MC0_CTL && index < IA32_MC0_CTL + 4 * 32) {
    static const char* const kBankRegisters[] = {"CTL", "STATUS", "ADDR", "MISC"};
    return "IA32_MC" + std::to_string((index - IA32_MC0_CTL) / 4) + "_" + kBankRegisters[(index - IA32_MC0_CTL) % 4];
  }
  return "MSR " + Hex(index);
}

// An offset without an entry still gets a readable label, so no write disappears from the list of
// registers.
std::string ApicRegisterName(uint32_t offset) {
  for (const NamedIndex& entry : kApicRegisterNames) {
    if (entry.index == offset) return entry.name;
  }
  return "register " + Hex(offset);
}

const char* IdleModeName(uint32_t mode) {
  switch (mode) {
    case ApIdleStartup:
      return "idle: start-up spin (mode 0)";
    case ApIdleHlt:
      return "idle: HLT (mode 1)";
    case ApIdleMwait:
      return "idle: MONITOR/MWAIT (mode 2)";
    case ApIdlePoll:
      return "idle: polling the mailbox (mode 3)";
    default:
      return "idle: unknown mode";
  }
}

// The table is indexed by vector and covers 0 to 21, so its order must not change. Higher vectors
// are given by number.
std::string ExceptionName(uint32_t vector) {
  static const char* const kMnemonics[] = {"#DE", "#DB",      "NMI", "#BP", "#OF", "#BR", "#UD", "#NM",
                                           "#DF", "vector 9", "#TS", "#NP", "#SS", "#GP", "#PF", "vector 15",
                                           "#MF", "#AC",      "#MC", "#XM", "#VE", "#CP"};
  if (vector < sizeof(kMnemonics) / sizeof(kMnemonics[0])) return kMnemonics[vector];
  return "vector " + std::to_string(vector);
}

// The destination counts only when the shorthand is 0; with another shorthand the field is filled
// in but says nothing about the target.
struct DecodedIpi {
  uint32_t mode = 0;
  uint32_t vector = 0;
  uint32_t shorthand = 0;
  uint32_t destination = 0;
  bool deassert = false;
};

// Both APIC modes deliver the command as one 64-bit value with the same low half. They differ in
// where the destination sits in the high half, which is why the caller must say which mode was
// used.
DecodedIpi DecodeIpi(uint64_t command, bool x2apic) {
  DecodedIpi ipi;
  const auto low = static_cast<uint32_t>(command);
  ipi.vector = low & APIC_ICR_VECTOR;
  ipi.mode = (low & APIC_ICR_DELIVERY_MODE) >> APIC_ICR_DELIVERY_MODE_SHIFT;
  ipi.shorthand = (low & APIC_ICR_SHORTHAND) >> APIC_ICR_SHORTHAND_SHIFT;
  // In x2APIC mode the whole upper half is the destination. In xAPIC mode it is a field within the
  // high register, so its shift is raised by 32 to reach it in the combined value.
  ipi.destination = x2apic ? static_cast<uint32_t>(command >> X2APIC_ICR_DESTINATION_SHIFT)
                           : static_cast<uint32_t>(command >> (32 + XAPIC_ICR_HIGH_DESTINATION_SHIFT));
  // A level-triggered INIT with the assert bit clear is the de-assert half of the INIT sequence.
  // It is marked so that callers do not take it for a second INIT.
  ipi.deassert =
      ipi.mode == APIC_DELIVERY_INIT && (low & APIC_ICR_TRIGGER_LEVEL) != 0 && (low & APIC_ICR_LEVEL_ASSERT) == 0;
  return ipi;
}

std::string IpiText(const DecodedIpi& ipi) {
  std::string what;
  switch (ipi.mode) {
    case APIC_DELIVERY_INIT:
      what = "INIT";
      break;
    case APIC_DELIVERY_STARTUP:
      // The vector of a start-up IPI is the number of the 4 KB page where the code starts, so
      // vector 0x9F means code at 0x9F000.
      what = "start-up IPI (code at " + Hex(uint64_t{ipi.vector} << 12) + ")";
      break;
    case APIC_DELIVERY_SMI:
      what = "SMI";
      break;
    case APIC_DELIVERY_NMI:
      what = "NMI";
      break;
    default:
      what = "IPI vector " + Hex(ipi.vector);
      break;
  }
  static const char* const kShorthands[] = {"", " to self", " to all", " to all but self"};
  // A shorthand replaces the destination field, so the APIC ID is mentioned only when the
  // shorthand is 0.
  if (ipi.shorthand != 0) return what + kShorthands[ipi.shorthand & 3];
  return what + " to APIC ID " + Hex(ipi.destination);
}

// Shorthand 3 is "all but self". Build uses this test to find the wake-up broadcasts and pass over
// IPIs sent to a single processor.
bool IsBroadcastToOthers(const DecodedIpi& ipi, uint32_t mode) {
  return ipi.mode == mode && ipi.shorthand == 3 && !ipi.deassert;
}

// Items of one track, made proper for viewers: sorted by begin (outer first),
// and each span clipped to the span that contains its start.
void Nest(std::vector<TimelineItem>& items) {
  // At equal begin times spans go before instants and longer spans before shorter ones, so a
  // container always precedes what it holds. The sort is stable, so items that tie on every test
  // keep the order they were added in.
  std::stable_sort(items.begin(), items.end(), [](const TimelineItem& a, const TimelineItem& b) {
    if (a.beginUs != b.beginUs) return a.beginUs < b.beginUs;
    if (a.instant != b.instant) return !a.instant;
    if (a.endUs != b.endUs) return a.endUs > b.endUs;
    // A step and the call that makes it: the step holds the call.
    return a.category == TimelineCategory::kStep && b.category != TimelineCategory::kStep;
  });
  std::vector<double> open;  // ends of the spans containing the current point
  for (TimelineItem& item : items) {
    // Spans that ended at or before this item's begin no longer contain it. The exception is an
    // instant exactly at a span's end, which still belongs to that span, so the span stays open
    // for it.
    while (!open.empty() && open.back() <= item.beginUs && !(open.back() == item.beginUs && item.instant)) {
      open.pop_back();
    }
    // An instant has no length, so it needs no clipping and can contain nothing.
    if (item.instant) continue;
    // With a span from 0 to 10 open, one from 5 to 12 is cut to 5 to 10. Since each span is
    // clipped before it is pushed, the ends on the stack never grow towards the top, and comparing
    // with the top one is enough.
    if (!open.empty() && item.endUs > open.back()) item.endUs = open.back();
    open.push_back(item.endUs);
  }
}

}  // namespace

namespace {

// How a procedure on an AP ended, when it did not return.
constexpr const char* kEndedByInit = "INIT (a time-out, or an INIT sent to it)";
// EndFunction compares the ending's text with this and the constant above to decide whether a
// procedure failed, so callers must pass these constants and not a reworded string.
constexpr const char* kStopped = "stopped";

// What one processor's bus showed, read in order.
class LaneReader {
 public:
  // One Context is shared by all the readers, which keep a reference to it. It and the attempts
  // list it points to must outlive them.
  struct Context {
    sim::Machine* machine;
    const std::vector<sim::MicrocodeLoadAttempt>* attempts;
    std::function<std::string(uint64_t)> procedureName;
    std::function<std::string(unsigned, uint64_t, uint64_t)> callerOf;  // processor, procedure, ns
    std::vector<sim::StopRecord> stops;
  };

  // Processor 0 is taken as the BSP at the start of the recording; later writes to IA32_APIC_BASE
  // move the role.
  LaneReader(unsigned index, const Context& context) : index_(index), context_(context), bsp_(index == 0) {}

  // Returned as a mutable reference so that Build can move the items out once reading is finished.
  std::vector<TimelineItem>& Items() { return items_; }
  // Time of the first entry into the start-up code; a restart after an INIT does not change it.
  // Empty when the processor never entered it.
  std::optional<double> Arrival() const { return arrival_; }
  // Ends of the initialisation procedure on this processor.
  const std::vector<uint64_t>& InitEnds() const { return initEnds_; }
  // Microcode spans of this processor, [begin, end] in ns.
  const std::vector<std::pair<uint64_t, uint64_t>>& MicrocodeSpans() const { return microcodeSpans_; }

  // Works as a state machine: an event opens an activity by storing its begin time, and a later
  // event closes it and emits the span. Events must therefore come in time order, and Finish must
  // follow the last one or the activities still open are lost.
  void Read(const BootRecorder::Event& recorded) {
    const sim::ProbeEvent& e = recorded.probe;
    const uint64_t t = e.ns;
    switch (e.kind) {
      case ProbeKind::kAccess:
        ReadAccess(e);
        break;
      case ProbeKind::kApicWrite:
        ApicWrite(t, e.index, e.value);
        break;
      case ProbeKind::kIpiSent: {
        // For this kind of event a nonzero index means the command was written in x2APIC format.
        const DecodedIpi ipi = DecodeIpi(e.value, e.index != 0);
        if (ipi.deassert) break;
        Instant("sent " + IpiText(ipi), TimelineCategory::kIpi, t, {{"command", Hex(e.value)}});
        break;
      }
      case ProbeKind::kInitReceived:
        // The INIT cuts off whatever the processor was doing, so everything open is closed first,
        // and a running procedure gets the ending that marks it as failed.
        EndAll(t, kEndedByInit);
        Instant("INIT received", TimelineCategory::kIpi, t, {});
        break;
      case ProbeKind::kStartupIpiAccepted:
        Instant("start-up IPI received", TimelineCategory::kIpi, t, {{"code", Hex(uint64_t{e.index} << 12)}});
        break;
      case ProbeKind::kStartupIpiIgnored:
        Instant("start-up IPI ignored (not waiting for one)", TimelineCategory::kIpi, t, {});
        break;
      case ProbeKind::kFixedIpiReceived:
        Instant("IPI vector " + Hex(e.index) + " received", TimelineCategory::kIpi, t, {});
        break;
      case ProbeKind::kStartupCodeEntered:
        EndAll(t, "restarted");
        startupBegin_ = t;
        // False on the first arrival and true on later ones. The next ApFunction call takes the
        // flag over into its own record and clears it.
        restartedByInit_ = started_;
        // Kept from the first arrival only, because it measures how long the processor took to
        // answer the wake-up.
        if (!arrival_) arrival_ = Us(t);
        Instant(started_ ? "arrived again (INIT, start-up IPI)" : "arrived in the start-up code",
                TimelineCategory::kArrival, t, {{"code", Hex(e.value)}});
        started_ = true;
        break;
      case ProbeKind::kStartupRecorded:
        Instant("presence mark written", TimelineCategory::kStartup, t, {});
        break;
      case ProbeKind::kStartupNumbered:
        // The start-up span ends once the processor has its number. The EndStartup at the later
        // ApFunction call then finds nothing open and does nothing.
        EndStartup(t, "start-up code", {{"number", std::to_string(e.index)}});
        Instant("runs as number " + std::to_string(e.index), TimelineCategory::kStartup, t, {});
        break;
      case ProbeKind::kStartupParked:
        EndStartup(t, "start-up code", {});
        // The reason comes from the machine's own record of this processor's start-up, as the
        // probe event is not asked for one.
        Instant("parked by the start-up code: " + context_.machine->ApStartup(index_).message, TimelineCategory::kStop,
                t, {}, true);
        break;
      case ProbeKind::kStartupFaulted:
        EndStartup(t, "start-up code", {});
        Instant("triple fault in the start-up code", TimelineCategory::kStop, t, {}, true);
        break;
      case ProbeKind::kApFunctionCall:
        // A call ends the idle wait, and also the start-up code if no earlier event has closed it.
        EndIdle(t);
        EndStartup(t, "start-up code", {});
        function_ = Function{t, e.value, recorded.procedure, restartedByInit_};
        // These two marks must describe the new function alone. Left over from an earlier one,
        // they would produce a false wait span in EndFunction.
        firstMicrocodeEnd_.reset();
        firstMtrrBegin_.reset();
        restartedByInit_ = false;
        break;
      case ProbeKind::kApFunctionReturn:
        EndFunction(t, "returned");
        break;
      case ProbeKind::kIdleMode:
        // Each idle event closes the previous wait, so a change of mode appears as two adjoining
        // spans.
        EndIdle(t);
        idle_ = std::make_pair(t, e.index);
        break;
      case ProbeKind::kStop: {
        std::string message = "stopped";
        if (stopsSeen_ < context_.stops.size()) message = "stopped: " + context_.stops[stopsSeen_].message;
        ++stopsSeen_;
        EndAll(t, kStopped);
        Instant(message, TimelineCategory::kStop, t, {}, true);
        break;
      }
    }
  }

  // Closes what is still open at the end of the recording. The ending is not one of the failure
  // texts, so a procedure that was still running is not shown as failed.
  void Finish(uint64_t t) { EndAll(t, "still running"); }

 private:
  // Address is the ApFunction the processor was given; procedure is the one behind it when that
  // function is ApProcedureWrapper.
  struct Function {
    uint64_t begin;
    uint64_t address;
    uint64_t procedure;
    bool restarted;
  };

  // The end is raised to the begin if it lies before it, so no span has a negative length.
  void Span(std::string name, TimelineCategory category, uint64_t begin, uint64_t end, Args args, bool failed = false) {
    TimelineItem item;
    item.name = std::move(name);
    item.category = category;
    item.beginUs = Us(begin);
    item.endUs = Us(std::max(begin, end));
    item.failed = failed;
    item.args = std::move(args);
    items_.push_back(std::move(item));
  }
  // Begin and end are set to the same time because Nest sorts on both.
  void Instant(std::string name, TimelineCategory category, uint64_t t, Args args, bool failed = false) {
    TimelineItem item;
    item.name = std::move(name);
    item.category = category;
    item.beginUs = item.endUs = Us(t);
    item.instant = true;
    item.failed = failed;
    item.args = std::move(args);
    items_.push_back(std::move(item));
  }

  void ReadAccess(const sim::ProbeEvent& e) {
    const uint64_t t = e.ns;
    switch (e.access) {
      case AccessKind::kWriteMsr:
        // A faulted write did not take effect, so it is reported on its own and leaves the open
        // microcode, MTRR and APIC groups as they are.
        if (e.faulted) {
          Instant("WRMSR " + MsrName(e.index) + " faulted", TimelineCategory::kMsr, t, {{"value", Hex(e.value)}}, true);
          return;
        }
        if (e.index >= X2APIC_MSR_BASE && e.index <= X2APIC_MSR_LAST) {
          // The ICR is an IPI (seen as such); EOIs acknowledge interrupts.
          if (e.index == IA32_X2APIC_ICR || e.index == IA32_X2APIC_EOI) return;
          // Each x2APIC MSR stands for one xAPIC register, 16 bytes apart: MSR 0x80F lies 0xF past
          // the base and becomes offset 0xF0, the SVR.
          ApicWrite(t, (e.index - X2APIC_MSR_BASE) << 4, e.value);
          return;
        }
        // A write to an MSR outside the APIC range ends a run of local APIC writes, so one APIC
        // span covers only writes that follow each other.
        EndApic();
        // Software clears this MSR before it asks for the microcode revision, so the write can
        // open a microcode span before any update is attempted.
        if (e.index == IA32_BIOS_SIGN_ID) {
          if (!microcodeBegin_) microcodeBegin_ = t;
          microcodeLast_ = t;
          return;
        }
        if (e.index == IA32_BIOS_UPDT_TRIG) {
          // An update may be triggered without a preceding clear of the signature register, so the
          // trigger can open the span as well.
          if (!microcodeBegin_) microcodeBegin_ = t;
          microcodeLast_ = t;
          // The recording and the microcode model keep separate lists. The nth trigger write seen
          // here is paired with the model's nth attempt for this processor, so the counter must
          // advance exactly once per write.
          attempt_ = FindAttempt(attemptsSeen_++);
          // The value written to the trigger register is the address of the update data. Having it
          // set is also how EndMicrocode knows that an update was written at all.
          attemptAddress_ = e.value;
          return;
        }
        EndMicrocode();
        // MTRR writes made while caching is off are only counted and end up in the name of the
        // surrounding span. Outside such a window they are listed one by one below.
        if (IsMtrrMsr(e.index) && mtrrBegin_) {
          ++mtrrWrites_;
          return;
        }
        if (e.index == IA32_APIC_BASE) {
          const bool bsp = (e.value & IA32_APIC_BASE_BSP) != 0;
          // Only a change of the BSP flag is a role change; rewriting the register with the same
          // flag leaves just the plain WRMSR entry.
          if (bsp != bsp_) {
            // The procedure that made this processor the BSP does not return
            // here: its caller's code goes on on this processor.
            if (bsp && function_) EndFunction(t, "role exchange: this processor is now the BSP");
            Instant(bsp ? "takes the BSP role" : "gives up the BSP role", TimelineCategory::kRole, t, {});
            bsp_ = bsp;
          }
        }
        Instant("WRMSR " + MsrName(e.index), TimelineCategory::kMsr, t,
                {{"msr", Hex(e.index)}, {"value", Hex(e.value)}});
        return;
      case AccessKind::kReadMsr:
        // The upper half of the register holds the revision. It is taken only inside an open
        // microcode span, which the read also lengthens; a read by itself opens none.
        if (e.index == IA32_BIOS_SIGN_ID && microcodeBegin_) {
          microcodeLast_ = t;
          revision_ = static_cast<uint32_t>(e.value >> 32);
        }
        // The low 16 bits count threads and the next 16 count cores, so 0x00080010 means 16
        // threads on 8 cores.
        if (e.index == MSR_CORE_THREAD_COUNT) {
          Instant("reads MSR_CORE_THREAD_COUNT", TimelineCategory::kMsr, t,
                  {{"threads", std::to_string(e.value & 0xFFFF)}, {"cores", std::to_string((e.value >> 16) & 0xFFFF)}});
        }
        return;
      case AccessKind::kWriteCr0: {
        EndApic();
        EndMicrocode();
        // Setting CD opens the window in which MTRRs are changed, and clearing it closes the
        // window. Further CR0 writes that leave CD as it is do not move the begin or reset the
        // count.
        const bool cacheDisabled = (e.value & CR0_CD) != 0;
        if (cacheDisabled && !mtrrBegin_) {
          mtrrBegin_ = t;
          mtrrWrites_ = 0;
        } else if (!cacheDisabled && mtrrBegin_) {
          EndMtrr(t);
        }
        return;
      }
      // A CR4 write yields no item of its own but marks the end of a run of APIC or microcode
      // accesses.
      case AccessKind::kWriteCr4:
        EndApic();
        EndMicrocode();
        return;
      case AccessKind::kInterrupt:
        Instant("exception " + ExceptionName(e.index), TimelineCategory::kException, t,
                {{"vector", std::to_string(e.index)}, {"error_code", Hex(e.value)}}, true);
        return;
      default:
        return;
    }
  }

  // Counts from zero among this processor's attempts and returns the position in the shared list.
  // If the list holds attempts of processors 0, 1, 0, then nth = 1 on processor 0 gives position
  // 2. Empty when there are fewer attempts.
  std::optional<size_t> FindAttempt(unsigned nth) const {
    unsigned seen = 0;
    for (size_t i = 0; i < context_.attempts->size(); ++i) {
      if ((*context_.attempts)[i].processor != index_) continue;
      if (seen++ == nth) return i;
    }
    return std::nullopt;
  }

  // Collects consecutive register writes into one span, from both the memory-mapped and the MSR
  // route. EOIs and the interrupt command register are left out before any state changes, so
  // sending an IPI does not split a run.
  void ApicWrite(uint64_t t, uint32_t offset, uint64_t value) {
    if (offset == XAPIC_EOI_OFFSET || offset == XAPIC_ICR_LOW_OFFSET || offset == XAPIC_ICR_HIGH_OFFSET) return;
    EndMicrocode();
    if (!apicBegin_) {
      apicBegin_ = t;
      // Cleared when a run begins, not when it ends, so the list belongs to the open run.
      apicWrites_.clear();
    }
    apicLast_ = t;
    apicWrites_.emplace_back(ApicRegisterName(offset), Hex(value));
  }

  // The span ends at the last write and not at the event that closed it, so the idle time in
  // between is not counted as APIC work.
  void EndApic() {
    if (!apicBegin_) return;
    std::string registers;
    for (const auto& [name, value] : apicWrites_) registers += (registers.empty() ? "" : ", ") + name;
    Span("local APIC: " + registers, TimelineCategory::kApic, *apicBegin_, apicLast_, apicWrites_);
    // Kept after the run closes: EndFunction uses it as the point where the initialisation
    // procedure turns to its record.
    apicEnd_ = apicLast_;
    apicBegin_.reset();
  }

  // Builds the name from what was seen: an update with a recorded outcome, an update without one,
  // or just a look at the revision. Like EndApic, it ends the span at the last access that
  // belonged to it.
  void EndMicrocode() {
    if (!microcodeBegin_) return;
    Args args;
    std::string name;
    bool failed = false;
    if (attemptAddress_) {
      args.emplace_back("update", Hex(*attemptAddress_));
      // Empty when the model has no matching attempt; the span then states the attempt without
      // claiming an outcome.
      if (attempt_) {
        const sim::MicrocodeLoadAttempt& attempt = (*context_.attempts)[*attempt_];
        if (attempt.loaded) {
          name = "microcode update loaded: revision " + Hex(attempt.revision);
        } else {
          name = "microcode update refused";
          args.emplace_back("why", attempt.rejection);
          failed = true;
        }
        args.emplace_back("revision", Hex(attempt.revision));
      } else {
        name = "microcode update attempt";
      }
    } else {
      // A load pass that found no patch for this processor, or a read of
      // the revision only: either way no update was written.
      name = "microcode revision " + Hex(revision_) + ", no update written";
      args.emplace_back("revision", Hex(revision_));
    }
    Span(name, TimelineCategory::kMicrocode, *microcodeBegin_, microcodeLast_, args, failed);
    microcodeSpans_.emplace_back(*microcodeBegin_, microcodeLast_);
    // Only the first span since the function began is remembered, because the wait for the other
    // processors is measured from there.
    if (!firstMicrocodeEnd_) firstMicrocodeEnd_ = microcodeLast_;
    microcodeBegin_.reset();
    attempt_.reset();
    attemptAddress_.reset();
  }

  // Reached when CD is cleared, and also when the function or the recording ends with caching
  // still off, so the window is shown in either case.
  void EndMtrr(uint64_t t) {
    if (!mtrrBegin_) return;
    std::string name;
    // CD can be set without any MTRR being touched, and the name then claims no MTRR work.
    if (mtrrWrites_ == 0) {
      name = "caching disabled";
    } else {
      // The role at this moment chooses the word: the BSP changes the MTRRs, while the other
      // processors take over its settings.
      name = std::string(bsp_ ? "MTRR update" : "MTRR restore") + " (" + std::to_string(mtrrWrites_) + " MSRs)";
    }
    Span(name, TimelineCategory::kMtrr, *mtrrBegin_, t, {{"writes", std::to_string(mtrrWrites_)}});
    if (!firstMtrrBegin_) firstMtrrBegin_ = mtrrBegin_;
    mtrrBegin_.reset();
  }

  // The stored pair is the begin time and the mode number.
  void EndIdle(uint64_t t) {
    if (!idle_) return;
    Span(IdleModeName(idle_->second), TimelineCategory::kIdle, idle_->first, t,
         {{"mode", std::to_string(idle_->second)}});
    idle_.reset();
  }

  // Does nothing when the start-up span is already closed, so each event that may end it can call
  // this without checking.
  void EndStartup(uint64_t t, const char* name, Args args) {
    if (!startupBegin_) return;
    Span(name, TimelineCategory::kStartup, *startupBegin_, t, std::move(args));
    startupBegin_.reset();
  }

  // The three groups are closed first, even when no function is running, because closing them sets
  // the marks that the initialisation phases below are computed from.
  void EndFunction(uint64_t t, const char* ending) {
    EndApic();
    EndMicrocode();
    EndMtrr(t);
    if (!function_) return;
    const Function f = *function_;
    function_.reset();
    // Functions are recognised by comparing the recorded address with the address of the function
    // linked into this program.
    const bool init = f.address == reinterpret_cast<uint64_t>(&ApInitProcedure);
    Args args;
    std::string name;
    TimelineCategory category = TimelineCategory::kProcedure;
    if (init) {
      name = "AP initialisation";
      category = TimelineCategory::kInit;
      initEnds_.push_back(t);
      // The procedure's own order: microcode, then the wait for every
      // processor's attempt, the MTRRs, the local APIC, then its record.
      if (firstMicrocodeEnd_ && firstMtrrBegin_ && *firstMtrrBegin_ > *firstMicrocodeEnd_) {
        Span("waits for every processor's microcode attempt", TimelineCategory::kInit, *firstMicrocodeEnd_,
             *firstMtrrBegin_, {});
      }
      // Unlike the two marks above, apicEnd_ is not reset at a call, so it is compared with the
      // function's begin to ignore an APIC run from earlier.
      if (apicEnd_ && *apicEnd_ >= f.begin && *apicEnd_ < t) {
        Span("record (processor information)", TimelineCategory::kInit, *apicEnd_, t, {});
      }
    } else if (f.address == reinterpret_cast<uint64_t>(&ApProcedureWrapper)) {
      if (f.procedure == 0) {
        name = "woken without a procedure";
      } else {
        name = context_.procedureName(f.procedure);
        args.emplace_back("caller", context_.callerOf(index_, f.procedure, f.begin));
        // The exchange's own procedure has no name outside the driver.
        if (std::string(ending).rfind("role exchange", 0) == 0) {
          // The prefix is the one Build's procedureName gives an address it has no name for, so a
          // bare address is replaced while a known name is kept in brackets.
          name = name.rfind("procedure at ", 0) == 0 ? "role exchange" : "role exchange (" + name + ")";
        }
      }
    } else {
      name = "ApFunction " + context_.procedureName(f.address);
    }
    args.emplace_back("ended", ending);
    if (f.restarted) args.emplace_back("restarted", "INIT and start-up IPI");
    // Compared as text, not as pointers. An INIT or a stop counts as a failure; returning, a role
    // exchange, a restart or the end of the recording does not.
    const bool failed = std::string(ending) == kEndedByInit || std::string(ending) == kStopped;
    Span(name, category, f.begin, t, args, failed);
  }

  // Closes every kind of open activity at once. The inner spans are emitted before the function
  // that contains them, which does no harm since Nest sorts the track later.
  void EndAll(uint64_t t, const char* why) {
    EndApic();
    EndMicrocode();
    EndMtrr(t);
    EndIdle(t);
    EndStartup(t, "start-up code", {});
    if (function_) EndFunction(t, why);
  }

  const unsigned index_;
  const Context& context_;
  // Follows the BSP flag as this processor writes it.
  bool bsp_;
  std::vector<TimelineItem> items_;
  std::optional<double> arrival_;
  bool started_ = false;
  bool restartedByInit_ = false;
  std::optional<uint64_t> startupBegin_;
  std::optional<Function> function_;
  std::optional<std::pair<uint64_t, uint32_t>> idle_;
  std::optional<uint64_t> microcodeBegin_;
  // Time of the last access in the open microcode span, which becomes its end.
  uint64_t microcodeLast_ = 0;
  uint32_t revision_ = 0;
  unsigned attemptsSeen_ = 0;
  // Position in the shared attempts list. A second trigger write in the same span replaces it, so
  // the last attempt names the span.
  std::optional<size_t> attempt_;
  std::optional<uint64_t> attemptAddress_;
  std::optional<uint64_t> mtrrBegin_;
  unsigned mtrrWrites_ = 0;
  std::optional<uint64_t> apicBegin_;
  uint64_t apicLast_ = 0;
  // End of the latest local APIC run, whichever function it belonged to.
  std::optional<uint64_t> apicEnd_;
  // Since the current ApFunction began (or the recording, on the BSP).
  std::optional<uint64_t> firstMicrocodeEnd_;
  std::optional<uint64_t> firstMtrrBegin_;
  Args apicWrites_;
  size_t stopsSeen_ = 0;
  std::vector<uint64_t> initEnds_;
  std::vector<std::pair<uint64_t, uint64_t>> microcodeSpans_;
};

// The start-up steps of the entry point, each begun by the service call
// that makes it, in the order the driver takes them. A step whose call does
// not come next is not there (the entry point returned before it).
struct StepMarker {
  // The text shown in the timeline. The fields below say how Build recognises the step's begin.
  const char* name;
  const char* service;  // null: the step begins with the entry point
  const char* detail;   // null: any
  // The step begins when the previous step's call returned (it makes no
  // tapped call of its own that could mark it).
  bool afterPrevious;
};
// The order matters: Build compares a call with the entry right after the current step and no
// other. An entry in the wrong place would keep itself and all later steps from being found.
constexpr StepMarker kSteps[] = {
    {"descriptor tables and exception reporters", nullptr, nullptr, false},
    {"install EFI_CPU_ARCH_PROTOCOL", "InstallProtocolInterface", "EFI_CPU_ARCH_PROTOCOL", false},
    {"install MTRR_SYNC_PROTOCOL", "InstallProtocolInterface", "MTRR_SYNC_PROTOCOL", false},
    {"GCD synchronisation", "GetMemorySpaceMap", nullptr, false},
    {"locate the platform policy", "LocateProtocol", "PLATFORM_CPU_POLICY_PROTOCOL", false},
    {"locate the Data Hub", "LocateProtocol", "EFI_DATA_HUB_PROTOCOL", false},
    {"microcode discovery", nullptr, nullptr, true},
    {"locate the metronome", "LocateProtocol", "EFI_METRONOME_ARCH_PROTOCOL", false},
    {"HII registration", "LocateProtocol", "EFI_HII_DATABASE_PROTOCOL", false},
    {"SMM Base notification", "CreateEvent", nullptr, false},
    {"MP block", "AllocatePages", nullptr, false},
    {"MP start-up", "LocateProtocol", "EFI_GENERIC_MEMORY_TEST_PROTOCOL", false},
};
constexpr size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

// A marker without a service matches no call. Such steps are begun by Build itself, at the entry
// point's begin or at the end of the previous step's call.
bool Matches(const StepMarker& marker, const BootRecorder::ServiceCall& call) {
  if (marker.service == nullptr || call.service != marker.service) return false;
  return marker.detail == nullptr || call.detail == marker.detail;
}

}  // namespace

// Track 0 holds the firmware's sequence and track 1 + i holds processor i. The readers turn the
// events into processor items first, since the MP phases later draw on their arrivals and
// initialisation ends. The lock is held throughout because pointers into the recorded calls are
// kept while the timeline is built.
Timeline BootRecorder::Build(const BootReport& report) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t nowNs = Now();
  const unsigned processors = machine_.ProcessorCount();
  Timeline timeline;
  timeline.tracks.resize(1 + processors);
  for (unsigned i = 0; i < processors; ++i) timeline.tracks[1 + i].processor = i;

  std::vector<Event> events = events_;
  // Later loops stop at the first event past a limit and the readers need time order. A stable
  // sort keeps events with equal time stamps in the order they were recorded.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.probe.ns < b.probe.ns; });
  // The latest time anything was recorded. A call that did not return counts with its begin, and
  // firmware spans without an end are closed here.
  uint64_t lastNs = entryEndNs_.value_or(0);
  for (const Event& e : events) lastNs = std::max(lastNs, e.probe.ns);
  for (const ServiceCall& call : services_) lastNs = std::max(lastNs, call.returned ? call.endNs : call.beginNs);
  for (const PlatformCall& call : calls_) lastNs = std::max(lastNs, call.returned ? call.endNs : call.beginNs);
  // Includes the present time, so a processor that is still idle or running is drawn up to now and
  // not just to the last event.
  const uint64_t endNs = std::max(lastNs, nowNs);
  timeline.endUs = Us(endNs);

  // ---- Names of procedures and who handed them out ----
  std::map<uint64_t, std::string> names = procedureNames_;
  // emplace leaves an existing entry alone, so a name already registered with the recorder wins
  // over these.
  names.emplace(reinterpret_cast<uint64_t>(&ApInitProcedure), "ApInitProcedure");
  names.emplace(reinterpret_cast<uint64_t>(&ApProcedureWrapper), "ApProcedureWrapper");
  names.emplace(reinterpret_cast<uint64_t>(&MtrrSyncRestore), "MtrrSyncRestore");
  names.emplace(reinterpret_cast<uint64_t>(&ProgramBaselineMsrs), "ProgramBaselineMsrs");
  names.emplace(reinterpret_cast<uint64_t>(&DetectFeatureCapability), "DetectFeatureCapability");
  names.emplace(reinterpret_cast<uint64_t>(&ProgramFeatures), "ProgramFeatures");
  names.emplace(reinterpret_cast<uint64_t>(&ApplyCpuidLimit), "ApplyCpuidLimit");
  names.emplace(reinterpret_cast<uint64_t>(&CompareBootProcessorCandidate), "CompareBootProcessorCandidate");
  std::map<unsigned, unsigned> numberOf;  // machine index -> the driver's number
  // Processors without a number stay out of the map.
  for (const ProcessorEntry& p : report.processors) {
    if (p.number) numberOf[p.index] = *p.number;
  }
  // This local copy is what Context points to, so it must stay in scope until the readers are
  // done.
  const std::vector<sim::MicrocodeLoadAttempt> attempts = microcode_.Attempts();
  LaneReader::Context context;
  context.machine = &machine_;
  context.attempts = &attempts;
  context.stops = machine_.Stops();
  context.procedureName = [&names](uint64_t address) {
    const auto found = names.find(address);
    return found != names.end() ? found->second : "procedure at " + Hex(address);
  };
  // Finds who asked for a procedure: of the recorded calls that handed it out and began no later
  // than ns, the last in the list is taken. If none fits, the driver itself is named.
  context.callerOf = [&](unsigned index, uint64_t procedure, uint64_t ns) -> std::string {
    const PlatformCall* latest = nullptr;
    for (const PlatformCall& call : calls_) {
      if (call.beginNs > ns || call.procedure != procedure) continue;
      const auto number = numberOf.find(index);
      // A call that names a processor uses the driver's number, not the machine index, so the two
      // are compared through numberOf. A call without a processor went to all of them and fits
      // any.
      if (call.processor && (number == numberOf.end() || number->second != *call.processor)) continue;
      latest = &call;
    }
    if (latest != nullptr) return latest->caller + ": " + latest->call;
    // Inside the entry point, or after its begin while it has no recorded end, the work is
    // credited to the start-up.
    if (entryBeginNs_ && ns >= *entryBeginNs_ && (!entryEndNs_ || ns <= *entryEndNs_)) return "the driver's start-up";
    return "the driver";
  };

  // ---- Every processor's bus ----
  std::vector<LaneReader> lanes;
  lanes.reserve(processors);
  for (unsigned i = 0; i < processors; ++i) lanes.emplace_back(i, context);
  for (const Event& e : events) {
    // Events from a processor index beyond the machine's count have no track and are skipped.
    if (e.probe.processor < processors) lanes[e.probe.processor].Read(e);
  }
  for (LaneReader& lane : lanes) lane.Finish(endNs);

  // Status codes, on the processor that reported them.
  for (size_t i = 0; i < report.statusCodes.size() && i < statusCodeNs_.size(); ++i) {
    const StatusCode& code = report.statusCodes[i];
    TimelineItem item;
    item.name = "status code " + Hex(code.value) + ": " + DescribeStatusCode(code.type, code.value);
    item.category = TimelineCategory::kStatusCode;
    item.beginUs = item.endUs = Us(statusCodeNs_[i]);
    item.instant = true;
    item.failed = (code.type & 0xFF) == 0x02;  // EFI_ERROR_CODE
    item.args = {{"type", Hex(code.type)}, {"value", Hex(code.value)}};
    // A code from processor 3 goes to track 4. Without a known reporter it goes to the firmware's
    // track.
    const unsigned track = code.reporter && *code.reporter < processors ? 1 + *code.reporter : 0;
    timeline.tracks[track].items.push_back(std::move(item));
  }

  // ---- The firmware's sequence ----
  std::vector<TimelineItem>& sequence = timeline.tracks[0].items;
  // Counterpart of the readers' Span for the firmware's track, with the same guard against an end
  // before the begin.
  auto span = [&](std::string name, TimelineCategory category, uint64_t begin, uint64_t end, Args args,
                  bool failed = false) {
    TimelineItem item;
    item.name = std::move(name);
    item.category = category;
    item.beginUs = Us(begin);
    item.endUs = Us(std::max(begin, end));
    item.failed = failed;
    item.args = std::move(args);
    sequence.push_back(std::move(item));
  };

  if (entryBeginNs_) {
    // If the entry point has no recorded end, the last recorded moment stands in for it.
    const uint64_t entryEnd = entryEndNs_.value_or(lastNs);
    // An end time alone is not enough: the entry point may have ended without returning a status.
    const bool returned = entryEndNs_ && entryReturned_;
    span(returned ? "CpuDriverEntry returned " + StatusText(entryStatus_) : "CpuDriverEntry (did not return)",
         TimelineCategory::kStep, *entryBeginNs_, entryEnd,
         {{"status", returned ? StatusText(entryStatus_) : "stopped"}}, !returned || EFI_ERROR(entryStatus_));

    // The steps, from the top-level calls inside the entry point.
    struct Step {
      // Index into kSteps; call, where present, is an index into services_.
      size_t marker;
      uint64_t begin;
      std::optional<size_t> call;
    };
    // The first step has no call that marks it, so it is seeded with the entry point's own begin.
    std::vector<Step> steps = {{0, *entryBeginNs_, std::nullopt}};
    // Ends of the service calls around the current point. A call from 150 to 160 inside one from
    // 100 to 200 is nested, and only top-level calls may begin a step.
    std::vector<uint64_t> openEnds;
    for (size_t c = 0; c < services_.size(); ++c) {
      const ServiceCall& call = services_[c];
      if (call.beginNs < *entryBeginNs_ || call.beginNs > entryEnd) continue;
      while (!openEnds.empty() && openEnds.back() <= call.beginNs) openEnds.pop_back();
      const bool topLevel = openEnds.empty();
      // A call that did not return is treated as open until the entry point's end, so whatever
      // follows it counts as nested and begins no step.
      openEnds.push_back(call.returned ? call.endNs : entryEnd);
      if (!topLevel) continue;
      const size_t next = steps.back().marker + 1;
      // A call that does not match the next marker simply belongs to the current step.
      if (next < kStepCount && Matches(kSteps[next], call)) {
        steps.push_back({next, call.beginNs, c});
        // After a failed call the following step is not added. As that marker matches no call, no
        // further steps are found either, and the current one runs to the end.
        if (next + 1 < kStepCount && kSteps[next + 1].afterPrevious && call.returned && !EFI_ERROR(call.status)) {
          steps.push_back({next + 1, call.endNs, std::nullopt});
        }
      }
    }
    for (size_t s = 0; s < steps.size(); ++s) {
      // A step lasts until the next one begins, so the steps cover the entry point without gaps.
      const uint64_t end = s + 1 < steps.size() ? steps[s + 1].begin : entryEnd;
      const bool last = s + 1 == steps.size();
      std::optional<EFI_STATUS> status;
      // A step without a call of its own, or whose call did not return, starts out without a
      // status.
      if (steps[s].call && services_[*steps[s].call].returned) status = services_[*steps[s].call].status;
      // The step the entry point returned from gives its status when its
      // own call succeeded.
      if (last && returned && EFI_ERROR(entryStatus_) && (!status || !EFI_ERROR(*status))) status = entryStatus_;
      Args args;
      if (status) args.emplace_back("status", StatusText(*status));
      if (steps[s].call) {
        args.emplace_back("call", services_[*steps[s].call].service + "(" + services_[*steps[s].call].detail + ")");
      }
      span(kSteps[steps[s].marker].name, TimelineCategory::kStep, steps[s].begin, end, args,
           status && EFI_ERROR(*status));
    }
  }

  // Every service call.
  for (const ServiceCall& call : services_) {
    const uint64_t end = call.returned ? call.endNs : lastNs;
    span(call.service + (call.detail.empty() ? "" : "(" + call.detail + ")"), TimelineCategory::kService, call.beginNs,
         end, {{"status", call.returned ? StatusText(call.status) : "did not return"}},
         !call.returned || EFI_ERROR(call.status));
  }

  // The MP start-up's phases, from the boot processor's IPIs.
  std::optional<uint64_t> wakeInit;
  std::vector<uint64_t> startupIpis;
  std::optional<unsigned> sender;
  // The first INIT broadcast inside the entry point fixes the sender. After it, up to two start-up
  // broadcasts from the same processor are taken; later ones do not belong to this wake-up.
  for (const Event& e : events) {
    if (e.probe.kind != ProbeKind::kIpiSent) continue;
    if (entryBeginNs_ && e.probe.ns < *entryBeginNs_) continue;
    // The events are sorted by time, so nothing after this one can lie inside the entry point.
    if (entryEndNs_ && e.probe.ns > *entryEndNs_) break;
    const DecodedIpi ipi = DecodeIpi(e.probe.value, e.probe.index != 0);
    if (!wakeInit && IsBroadcastToOthers(ipi, APIC_DELIVERY_INIT)) {
      wakeInit = e.probe.ns;
      sender = e.probe.processor;
    } else if (wakeInit && e.probe.processor == *sender && IsBroadcastToOthers(ipi, APIC_DELIVERY_STARTUP) &&
               startupIpis.size() < 2) {
      startupIpis.push_back(e.probe.ns);
    }
  }
  // Without both the INIT and a start-up IPI there is no wake-up to divide into phases.
  if (wakeInit && !startupIpis.empty()) {
    const uint64_t lastIpi = startupIpis.back();
    // The wait ends when the BSP releases the APs it numbered (the first of
    // them leaves its wait for ApFunction) or goes on to its own
    // initialisation (its FPU/SSE set-up is the first CR4 write since the
    // IPIs), whichever is seen first.
    uint64_t waitEnd = entryEndNs_.value_or(lastNs);
    std::optional<uint64_t> target;
    for (const Event& e : events) {
      if (e.probe.ns < lastIpi) continue;
      if (e.probe.kind == ProbeKind::kStartupNumbered) {
        waitEnd = e.probe.ns;
        break;
      }
      if (e.probe.processor != *sender || e.probe.kind != ProbeKind::kAccess) continue;
      // Each reading replaces the one before, so the target is the last thread count the sender
      // read before the wait ended.
      if (e.probe.access == AccessKind::kReadMsr && e.probe.index == MSR_CORE_THREAD_COUNT) {
        target = e.probe.value & 0xFFFF;
      }
      if (e.probe.access == AccessKind::kWriteCr4) {
        waitEnd = e.probe.ns;
        break;
      }
    }
    // Both counts are of events between the INIT and the end of the wait, inclusive. A processor
    // that arrived but left no presence mark by then makes marked the smaller one.
    unsigned arrived = 0;
    unsigned marked = 0;
    for (const Event& e : events) {
      if (e.probe.ns < *wakeInit || e.probe.ns > waitEnd) continue;
      if (e.probe.kind == ProbeKind::kStartupCodeEntered) ++arrived;
      if (e.probe.kind == ProbeKind::kStartupRecorded) ++marked;
    }
    // One entry per processor in machine order, empty for one that did not arrive. The else branch
    // fills the same list, so its length does not depend on whether a wake-up was found.
    for (unsigned i = 0; i < processors; ++i) timeline.arrivalUs.push_back(lanes[i].Arrival());
    timeline.checkInWaitUs = std::make_pair(Us(lastIpi), Us(waitEnd));

    const BootRecorder::ServiceCall* mpStart = nullptr;
    const BootRecorder::ServiceCall* mpInstall = nullptr;
    for (const ServiceCall& call : services_) {
      // The last matching call up to the INIT is kept, as the one closest to the wake-up.
      if (call.service == "LocateProtocol" && call.detail == "EFI_GENERIC_MEMORY_TEST_PROTOCOL" &&
          call.beginNs <= *wakeInit) {
        mpStart = &call;
      }
      // The detail may list several protocols, so it is searched for the name. Only the first such
      // call after the wait is used.
      if (call.service == "InstallMultipleProtocolInterfaces" &&
          call.detail.find("EFI_MP_SERVICES_PROTOCOL") != std::string::npos && call.beginNs > waitEnd && !mpInstall) {
        mpInstall = &call;
      }
    }
    if (mpStart != nullptr && mpStart->returned) {
      span("MP data and wake-up page", TimelineCategory::kStep, mpStart->endNs, *wakeInit, {});
    }
    // The count is 1 or 2, whichever number of start-up broadcasts was seen.
    span("wake-up: INIT and " + std::to_string(startupIpis.size()) + " start-up IPIs", TimelineCategory::kStep,
         *wakeInit, lastIpi, {{"init_to_last_ipi", Microseconds(Us(lastIpi - *wakeInit))}});
    Args waitArgs = {{"waited", Microseconds(Us(waitEnd - lastIpi))},
                     {"arrived", std::to_string(arrived)},
                     {"checked_in", std::to_string(marked)}};
    if (target) waitArgs.emplace_back("thread_count_target", std::to_string(*target));
    span("check-in wait " + Microseconds(Us(waitEnd - lastIpi)), TimelineCategory::kStep, lastIpi, waitEnd, waitArgs);

    // The rendezvous lasts until the latest initialisation procedure has ended. Ends up to the end
    // of the wait are ignored, and if nothing qualifies the phase has no length.
    uint64_t initEnd = waitEnd;
    for (const LaneReader& lane : lanes) {
      for (uint64_t end : lane.InitEnds()) {
        if (end > waitEnd) initEnd = std::max(initEnd, end);
      }
    }
    // The BSP's own microcode attempt belongs to the rendezvous too.
    for (const auto& [begin, end] : lanes[*sender].MicrocodeSpans()) {
      // Only the sender's first microcode span after the wait counts; the break keeps later
      // updates from stretching the phase.
      if (begin >= waitEnd) {
        initEnd = std::max(initEnd, end);
        break;
      }
    }
    span("AP initialisation rendezvous", TimelineCategory::kStep, waitEnd, initEnd, {});
    // The configuration phase runs up to the installation of the MP services or, without one, to
    // the end of the entry point. It is left out when it would be empty.
    const uint64_t configEnd = mpInstall != nullptr ? mpInstall->beginNs : entryEndNs_.value_or(lastNs);
    if (configEnd > initEnd) span("per-processor configuration", TimelineCategory::kStep, initEnd, configEnd, {});
    if (mpInstall != nullptr) {
      span("install the MP services protocols", TimelineCategory::kStep, mpInstall->beginNs,
           mpInstall->returned ? mpInstall->endNs : lastNs,
           {{"status", mpInstall->returned ? StatusText(mpInstall->status) : "did not return"}},
           !mpInstall->returned || EFI_ERROR(mpInstall->status));
    }
  } else {
    for (unsigned i = 0; i < processors; ++i) timeline.arrivalUs.push_back(lanes[i].Arrival());
  }

  // The platform's own MP services calls.
  for (const PlatformCall& call : calls_) {
    Args args = {{"caller", call.caller},
                 {"processor", call.processor ? std::to_string(*call.processor) : "all"},
                 {"timeout_us", call.timeoutUs == 0 ? "none" : std::to_string(call.timeoutUs)},
                 {"status", call.returned ? StatusText(call.status) : "did not return"}};
    span(call.call, TimelineCategory::kCall, call.beginNs, call.returned ? call.endNs : lastNs, args,
         !call.returned || EFI_ERROR(call.status));
  }

  for (unsigned i = 0; i < processors; ++i) {
    std::vector<TimelineItem>& items = lanes[i].Items();
    std::vector<TimelineItem>& track = timeline.tracks[1 + i].items;
    // The items are moved and added behind the status codes already on the track, so the readers'
    // lists must not be used after this loop.
    track.insert(track.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Must come last: clipping is right only once a track has all its items, and the items were
  // added by kind and not by time.
  for (TimelineTrack& track : timeline.tracks) Nest(track.items);
  return timeline;
}

}  // namespace scenario
