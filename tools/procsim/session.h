// What the commands that boot share: the platform built from the scenario
// options (refused with a usage error before anything runs), the boot, the
// report collected when the command's own work is done, and how it is
// printed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scenario/scenario.h"
#include "tools/procsim/report.h"

namespace CLI {
class App;
}

namespace procsim {

class BootSession {
 public:
  // Builds the platform; UsageError when the profile cannot be used or an
  // option names a processor the machine does not have.
  explicit BootSession(const scenario::Options& options);

  scenario::Platform& Platform() { return *platform_; }
  // Runs the entry point and the exceptions the options ask for; UsageError
  // when one of those names a processor the driver did not number.
  void Boot();
  bool EntryReturned() const { return entryReturned_; }
  // The report as the platform holds it now.
  Report Collect(const std::vector<MtrrRequest>* requests = nullptr);

 private:
  std::unique_ptr<scenario::Platform> platform_;
  bool entryReturned_ = false;
};

// --json and --verbose.
struct OutputArguments {
  bool json = false;
  bool verbose = false;
  void AddTo(CLI::App& command);
  void Print(const Report& report) const;
};

// The sub-commands: each adds itself and what runs once the command line is
// parsed (returning the exit code; a UsageError ends with exit code 2).
struct CommandSet {
  std::vector<std::pair<CLI::App*, std::function<int()>>> entries;
  void Add(CLI::App* command, std::function<int()> run) { entries.emplace_back(command, std::move(run)); }
};
void AddBootCommand(CLI::App& procsim, CommandSet& commands);
void AddMtrrCommand(CLI::App& procsim, CommandSet& commands);
void AddStressCommand(CLI::App& procsim, CommandSet& commands);
void AddSweepCommand(CLI::App& procsim, CommandSet& commands);
void AddProfilesCommand(CLI::App& procsim, CommandSet& commands);
void AddAuditCommand(CLI::App& procsim, CommandSet& commands);
void AddS3Command(CLI::App& procsim, CommandSet& commands);

// The requests of a --requests file; UsageError when it cannot be read or
// holds none.
std::vector<MtrrRequest> ReadMtrrRequestFile(const std::string& path);

}  // namespace procsim
