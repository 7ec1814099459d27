// The configuration audit's findings (platform/scenario/audit.h) as procsim
// prints them, for 'procsim audit' and for 'procsim boot --audit'.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/scenario/audit.h"

namespace procsim {

// {"checks": [{name, description}], "passed", "findings": [{check,
// processor, index, apic_id, register, expected, found}]}.
nlohmann::ordered_json AuditJson(const std::vector<scenario::AuditFinding>& findings);

// One line per check (ok or FAILED), then "No findings" or every finding.
std::string AuditText(const std::vector<scenario::AuditFinding>& findings);

}  // namespace procsim
