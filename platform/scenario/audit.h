// The configuration audit of a booted platform: checks that every processor
// the driver configured ended in the state the platform relies on (feature
// control locked and the same everywhere, AES locked per core, the same
// execute-disable setting, the S3 restore log holding every write it must
// repeat, the same MTRRs, one microcode revision per signature). Each finding
// names the processor, the register, the value expected and the value found.
//
// A check is a function over the booted platform and its report; adding one
// is adding an entry to the table AuditChecks returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"

namespace scenario {

struct AuditFinding {
  std::string check;               // the name of the check that found it
  std::optional<unsigned> number;  // the driver's processor number
  unsigned index = 0;              // machine index
  uint32_t apicId = 0;
  std::string reg;  // "MSR 0x3A", "IA32_BIOS_SIGN_ID revision", ...
  std::string expected;
  std::string found;
};

// What a check reads: the platform after its boot and the boot's report.
struct AuditInput {
  Platform& platform;
  const BootReport& report;
};

using AuditCheck = void (*)(const AuditInput& input, std::vector<AuditFinding>* findings);

struct NamedAuditCheck {
  const char* name;
  const char* description;
  AuditCheck check;
};

// Every check, in the order they run.
const std::vector<NamedAuditCheck>& AuditChecks();

// Runs every check; a boot whose entry point did not return success is one
// finding of its own (check "boot") and nothing else is checked.
std::vector<AuditFinding> RunAudit(Platform& platform, const BootReport& report);

}  // namespace scenario
