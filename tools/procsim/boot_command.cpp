// procsim boot: boots the driver and reports what it did; procsim profiles:
// the processor profiles it can boot.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "platform/sim/profile.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"

namespace procsim {

void AddBootCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    OutputArguments output;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* boot = procsim.add_subcommand(
      "boot",
      "Boot the driver on the simulated platform and report what it did: processors, entry status, protocols, "
      "status codes, exceptions, MTRRs, memory map.");
  arguments->output.AddTo(*boot);
  arguments->scenario.AddTo(*boot, {OptionGroup::kPlatform, OptionGroup::kAfterStartUp});
  commands.Add(boot, [arguments] {
    BootSession session(arguments->scenario.Build());
    session.Boot();
    const Report report = session.Collect();
    arguments->output.Print(report);
    return BootExitCode(report);
  });
}

void AddProfilesCommand(CLI::App& procsim, CommandSet& commands) {
  CLI::App* profiles = procsim.add_subcommand(
      "profiles", "List the processor profiles of the profile folder ($PROCSIM_PROFILE_DIR, else the repository's).");
  commands.Add(profiles, [] {
    CheckProfileDirectory();
    const std::string folder = sim::ProfileDirectory();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) throw UsageError("no profile folder: " + folder + " is missing");
    const std::vector<std::string> names = sim::ListProfiles();
    if (names.empty()) throw UsageError("no profiles (*_CPUID.txt) in " + folder);
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return kExitPassed;
  });
}

}  // namespace procsim
