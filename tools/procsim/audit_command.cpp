// procsim audit: boots, then checks the configuration every processor ended
// with (platform/scenario/audit.h lists the checks) and names each finding.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/scenario/audit.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"
#include "uefi/status_name.h"

namespace procsim {

namespace {

nlohmann::ordered_json AuditJson(const Report& report, const std::vector<scenario::AuditFinding>& findings) {
  using Json = nlohmann::ordered_json;
  Json checks = Json::array();
  for (const scenario::NamedAuditCheck& check : scenario::AuditChecks()) {
    checks.push_back({{"name", check.name}, {"description", check.description}});
  }
  Json list = Json::array();
  for (const scenario::AuditFinding& f : findings) {
    list.push_back({{"check", f.check},
                    {"processor", f.number ? Json(*f.number) : Json(nullptr)},
                    {"index", f.index},
                    {"apic_id", f.apicId},
                    {"register", f.reg},
                    {"expected", f.expected},
                    {"found", f.found}});
  }
  const char* status = EfiStatusName(report.boot.entryStatus);
  return {{"profile", report.boot.profile},
          {"entry_status", !report.boot.entryReturned ? std::string("stopped")
                           : status != nullptr        ? std::string(status)
                                                      : Hex(report.boot.entryStatus)},
          {"checks", checks},
          {"passed", findings.empty()},
          {"findings", list}};
}

void PrintText(const Report& report, const std::vector<scenario::AuditFinding>& findings) {
  std::printf("Configuration audit of %s\n", report.boot.profile.c_str());
  for (const scenario::NamedAuditCheck& check : scenario::AuditChecks()) {
    unsigned found = 0;
    for (const scenario::AuditFinding& f : findings) found += f.check == check.name ? 1 : 0;
    std::printf("  %-16s %-6s %s\n", check.name, found == 0 ? "ok" : "FAILED", check.description);
  }
  if (findings.empty()) {
    std::printf("No findings\n");
    return;
  }
  std::printf("\nFindings (%zu)\n", findings.size());
  for (const scenario::AuditFinding& f : findings) {
    const std::string who = f.check == "boot"
                                ? std::string("the boot")
                                : "processor " + (f.number ? std::to_string(*f.number) : std::string("-")) +
                                      " (APIC ID " + std::to_string(f.apicId) + ")";
    std::printf("  %s: %s: %s expected %s, found %s\n", f.check.c_str(), who.c_str(), f.reg.c_str(), f.expected.c_str(),
                f.found.c_str());
  }
}

}  // namespace

void AddAuditCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    bool json = false;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* audit = procsim.add_subcommand(
      "audit",
      "Boot, then check what every processor the driver configured ended with: IA32_FEATURE_CONTROL locked and "
      "identical, AES locked per core, one execute-disable setting, the S3 restore log holding every write to "
      "repeat, identical MTRRs, one microcode revision per signature. Exit code 1 on any finding.");
  audit->add_flag("--json", arguments->json, "print the findings as one JSON object");
  arguments->scenario.AddTo(*audit, {OptionGroup::kPlatform});
  commands.Add(audit, [arguments] {
    BootSession session(arguments->scenario.Build());
    session.Boot();
    const Report report = session.Collect();
    const std::vector<scenario::AuditFinding> findings = scenario::RunAudit(session.Platform(), report.boot);
    if (arguments->json) {
      std::cout << AuditJson(report, findings).dump() << "\n";
    } else {
      PrintText(report, findings);
    }
    std::cout.flush();
    return findings.empty() ? kExitPassed : kExitFailed;
  });
}

}  // namespace procsim
