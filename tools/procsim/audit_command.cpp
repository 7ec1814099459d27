// procsim audit: boots, then checks the configuration every processor ended
// with (platform/scenario/audit.h lists the checks) and names each finding.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/scenario/audit.h"
#include "tools/procsim/audit_report.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"
#include "uefi/status_name.h"

namespace procsim {

namespace {

// Boots a scenario, audits the platform it leaves behind, prints the findings and turns them into
// an exit code. AddAuditCommand only declares the subcommand and its options; the work happens in
// the lambda passed to commands.Add. This helper builds the JSON form, where "stopped" stands in
// for the status of an entry point that did not return, and a status without a name is shown in
// hex.
nlohmann::ordered_json AuditReportJson(const Report& report, const std::vector<scenario::AuditFinding>& findings) {
  using Json = nlohmann::ordered_json;
  const char* status = EfiStatusName(report.boot.entryStatus);
  Json out = {{"profile", report.boot.profile},
              {"entry_status", !report.boot.entryReturned ? std::string("stopped")
                               : status != nullptr        ? std::string(status)
                                                          : Hex(report.boot.entryStatus)}};
  const Json audit = AuditJson(findings);
  // Merged key by key to keep one flat object; ordered_json preserves insertion order, so profile
  // and entry_status come before checks, passed and findings.
  for (const auto& [key, value] : audit.items()) out[key] = value;
  return out;
}

}  // namespace

void AddAuditCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    bool json = false;
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned; the lambda's copy of the pointer keeps them alive until then.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* audit = procsim.add_subcommand(
      "audit",
      "Boot, then check what every processor the driver configured ended with: IA32_FEATURE_CONTROL locked and "
      "identical, AES locked per core, one execute-disable setting, the S3 restore log holding every write to "
      "repeat, identical MTRRs, one microcode revision per signature. Exit code 1 on any finding.");
  audit->add_flag("--json", arguments->json, "print the findings as one JSON object");
  arguments->scenario.AddTo(*audit, {OptionGroup::kPlatform, OptionGroup::kAfterStartUp});
  commands.Add(audit, [arguments] {
    BootSession session(arguments->scenario.Build());
    session.Boot();
    const Report report = session.Collect();
    // Needs the boot report, so Collect comes first, and the session must still exist because it
    // provides the platform.
    const std::vector<scenario::AuditFinding> findings = scenario::RunAudit(session.Platform(), report.boot);
    if (arguments->json) {
      std::cout << AuditReportJson(report, findings).dump() << "\n";
    } else {
      std::cout << "Configuration audit of " << report.boot.profile << "\n" << AuditText(findings);
    }
    std::cout.flush();
    return findings.empty() ? kExitPassed : kExitFailed;
  });
}

}  // namespace procsim
