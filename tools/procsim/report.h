// The procsim report: what a command found after the boot (and its later
// work), once in words for a terminal and once as JSON for scripts. Both
// are built section by section; a subsystem that adds a section adds one
// function to each list in report_json.cpp and report_text.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/scenario/audit.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/mtrr_model.h"
#include "tools/procsim/mtrr_report.h"

namespace procsim {

struct Report {
  scenario::BootReport boot;
  std::vector<sim::MtrrRegisters> mtrrs;               // by machine index
  std::vector<GcdRange> gcd;                           // empty when the entry point did not return
  const std::vector<MtrrRequest>* requests = nullptr;  // 'procsim mtrr' only
  // 'procsim boot --audit' only: the configuration audit's findings.
  std::optional<std::vector<scenario::AuditFinding>> audit;
};

// The report as a JSON object; keys keep their order.
nlohmann::ordered_json JsonReport(const Report& report);

struct TextOptions {
  bool verbose = false;  // every parked or disabled processor on its own line
};
std::string TextReport(const Report& report, const TextOptions& options);

// What the report says of one processor, in words: "idle", "busy",
// "disabled: self-test failed", "parked: APIC ID ≥ 64", "stopped: #UD".
std::string ProcessorCondition(const Report& report, const scenario::ProcessorEntry& processor);
// The cause of a parked or disabled processor ("self-test failed"), empty
// for one that is neither.
std::string ParkedOrDisabledCause(const Report& report, const scenario::ProcessorEntry& processor);

// "#UD" for vector 6, "vector 40" for one without a mnemonic.
std::string VectorName(int vector);

// Decoded status codes: "progress", "error", "debug"; severity of an error.
std::string StatusCodeKind(uint32_t type);
std::optional<std::string> StatusCodeSeverity(uint32_t type);
// The driver's number of the processor that made a report, if it has one.
std::optional<unsigned> ReporterNumber(const Report& report, const scenario::StatusCode& code);

// Every warning of the report, each one line: parked and disabled
// processors by cause, exceptions and stops, requests that did not run.
std::vector<std::string> Warnings(const Report& report);

// Exit code of a boot: 0 when the entry point returned EFI_SUCCESS and no
// processor stopped, else 1.
int BootExitCode(const Report& report);

}  // namespace procsim
