// The boot shared by the commands, and the printing of its report.
#include "tools/procsim/session.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "platform/sim/machine.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"

namespace procsim {

// Builds the simulated platform from the scenario options, runs its boot, gathers the report and
// prints it. The constructor checks the profile folder before the platform is created and the
// processor options after it, because that second check needs the machine. Boot turns requests the
// driver could not serve into usage errors, and Collect reads the platform as it stands when
// called.
BootSession::BootSession(const scenario::Options& options) {
  CheckProfileDirectory();
  std::string error;
  platform_ = scenario::Platform::Create(options, &error);
  if (!platform_) throw UsageError(error);
  CheckProcessorsExist(options, platform_->Machine());
}

void BootSession::Boot() {
  scenario::BootReport report = platform_->Boot();
  entryReturned_ = report.entryReturned;
  if (!report.unappliedMsrChanges.empty()) {
    const scenario::MsrChange& change = report.unappliedMsrChanges.front();
    throw UsageError("--change-msr: the driver numbered no processor " + std::to_string(change.processor) +
                     " (it numbered " + std::to_string(report.mp ? report.mp->numberOfCpus : 0) + ")");
  }
  if (!report.unraisedExceptions.empty()) {
    const scenario::ExceptionRequest& request = report.unraisedExceptions.front();
    // A request can fail although the driver numbered its processor. The message then gives that
    // processor's condition, and only a request that matches no entry falls through to the text
    // about the number.
    for (const scenario::ProcessorEntry& p : report.processors) {
      if (p.number && *p.number == request.processor) {
        Report now;
        now.boot = report;
        throw UsageError("--raise-exception: processor " + std::to_string(request.processor) + " is " +
                         ProcessorCondition(now, p) + " and runs no procedure");
      }
    }
    throw UsageError("--raise-exception: the driver numbered no processor " + std::to_string(request.processor) +
                     " (it numbered " + std::to_string(report.mp ? report.mp->numberOfCpus : 0) + ")");
  }
}

Report BootSession::Collect(const std::vector<MtrrRequest>* requests) {
  Report report;
  report.boot = platform_->Collect();
  report.requests = requests;
  sim::Machine& machine = platform_->Machine();
  // The MTRRs are indexed by the machine's own processor index, which need not be the number the
  // driver gave.
  for (unsigned p = 0; p < machine.ProcessorCount(); ++p) report.mtrrs.push_back(sim::ReadMtrrRegisters(machine, p));
  // Without a return from the entry point, report.gcd keeps its default value.
  if (report.boot.entryReturned) report.gcd = ReadGcdMap(*platform_);
  return report;
}

void OutputArguments::AddTo(CLI::App& command) {
  command.add_flag("--json", json, "print the report as one JSON object (diagnostics go to standard error)");
  command.add_flag("--verbose", verbose, "list every parked or disabled processor, and the holes of the memory map");
}

void OutputArguments::Print(const Report& report) const {
  if (json) {
    // Brand strings come from dumps: bytes that are no UTF-8 are replaced.
    std::cout << JsonReport(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    std::cout << TextReport(report, {verbose});
  }
  std::cout.flush();
}

}  // namespace procsim
