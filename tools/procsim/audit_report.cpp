// The audit's findings in JSON and in words.
#include "tools/procsim/audit_report.h"

#include <cstdio>

namespace procsim {

// Renders the same findings as JSON for programs and as text for people, holding no state between
// calls. Both forms go through scenario::AuditChecks() first, so a check with nothing to report is
// still shown, and then list the findings in the order given.
nlohmann::ordered_json AuditJson(const std::vector<scenario::AuditFinding>& findings) {
  using Json = nlohmann::ordered_json;
  Json checks = Json::array();
  for (const scenario::NamedAuditCheck& check : scenario::AuditChecks()) {
    checks.push_back({{"name", check.name}, {"description", check.description}});
  }
  Json list = Json::array();
  for (const scenario::AuditFinding& f : findings) {
    // A finding tied to no processor number keeps its key with a null value, so the objects all
    // have the same shape.
    list.push_back({{"check", f.check},
                    {"processor", f.number ? Json(*f.number) : Json(nullptr)},
                    {"index", f.index},
                    {"apic_id", f.apicId},
                    {"register", f.reg},
                    {"expected", f.expected},
                    {"found", f.found}});
  }
  return {{"checks", checks}, {"passed", findings.empty()}, {"findings", list}};
}

std::string AuditText(const std::vector<scenario::AuditFinding>& findings) {
  std::string out;
  char line[512];
  for (const scenario::NamedAuditCheck& check : scenario::AuditChecks()) {
    unsigned found = 0;
    // Matches by name; a finding whose name is not among the checks alters no line here but still
    // appears in the list below.
    for (const scenario::AuditFinding& f : findings) found += f.check == check.name ? 1 : 0;
    std::snprintf(line, sizeof(line), "  %-16s %-6s %s\n", check.name, found == 0 ? "ok" : "FAILED", check.description);
    out += line;
  }
  if (findings.empty()) return out + "No findings\n";
  out += "\nFindings (" + std::to_string(findings.size()) + ")\n";
  for (const scenario::AuditFinding& f : findings) {
    // Boot findings name no processor. Others read like "processor 2 (APIC ID 4)", with "-" in
    // place of a missing number.
    const std::string who = f.check == "boot"
                                ? std::string("the boot")
                                : "processor " + (f.number ? std::to_string(*f.number) : std::string("-")) +
                                      " (APIC ID " + std::to_string(f.apicId) + ")";
    out += "  " + f.check + ": " + who + ": " + f.reg + " expected " + f.expected + ", found " + f.found + "\n";
  }
  return out;
}

}  // namespace procsim
