// The scenario options: what the simulated platform is made of (profile,
// processors and their faults, MSRs, MTRRs, policy, missing protocols) and
// what happens on it once the entry point returned. Every command that boots
// takes them from here, so a new option is one entry in the table of
// scenario_options.cpp and reaches every such command.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace sim {
class Machine;
}

namespace procsim {

enum class OptionGroup {
  kPlatform,      // how the platform is built: every command that boots
  kAfterStartUp,  // what is done to it once the entry point returned
};

class ScenarioArguments {
 public:
  // Adds every option of the groups to the command.
  void AddTo(CLI::App& command, const std::vector<OptionGroup>& groups);

  // The options as given, on top of defaults; reads PROCSIM_TIME_DILATION
  // when --time-dilation is not given. Throws UsageError.
  scenario::Options Build(scenario::Options defaults = {}) const;

 private:
  // Values of the options, in the order given; the options themselves
  // say how often each was given.
  std::map<std::string, std::vector<std::string>> repeated_;
  std::map<std::string, std::string> single_;
  std::map<std::string, bool> flags_;
  std::map<std::string, const CLI::Option*> options_;
};

// Options that name processors (APIC IDs, processor numbers) must name ones
// the machine has. Throws UsageError.
void CheckProcessorsExist(const scenario::Options& options, const sim::Machine& machine);

// PROCSIM_PROFILE_DIR, when set, must be a folder. Throws UsageError.
void CheckProfileDirectory();

}  // namespace procsim
