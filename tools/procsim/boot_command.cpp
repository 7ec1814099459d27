// procsim boot: boots the driver and reports what it did; procsim profiles:
// the processor profiles it can boot.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/scenario/audit.h"
#include "platform/sim/profile.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"
#include "tools/procsim/timeline_output.h"

namespace procsim {

namespace {

// A file the command writes once it has booted; opened before the boot so
// that a path that cannot be written is refused before anything runs.
class OutputFile {
 public:
  // Registers two subcommands: one boots a scenario and reports on it, the other lists the
  // available profiles. The boot action opens its output files, boots, collects the report, adds
  // the audit if asked, writes the recorded timeline and finally prints. OutputFile splits opening
  // from writing: the constructor truncates the file and throws UsageError if it cannot be opened,
  // while Write comes once the boot is over and can only warn.
  OutputFile(const std::string& option, const std::string& path) : path_(path) {
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) throw UsageError(option + ": cannot write " + path);
  }
  void Write(const std::string& text) {
    file_ << text;
    // Closing flushes the buffer, so the test below also catches errors that surface only then,
    // such as a full disk. The failure goes to stderr and leaves the exit code alone.
    file_.close();
    if (!file_) std::fprintf(stderr, "procsim boot: could not write %s\n", path_.c_str());
  }

 private:
  std::string path_;
  std::ofstream file_;
};

}  // namespace

void AddBootCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    OutputArguments output;
    std::string trace;
    std::string timeline;
    bool audit = false;
  };
  // Shared with the lambda below, since the options are bound to these fields and parsed after
  // this function returns.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* boot = procsim.add_subcommand(
      "boot",
      "Boot the driver on the simulated platform and report what it did: processors, entry status, protocols, "
      "status codes, exceptions, MTRRs, memory map.");
  arguments->output.AddTo(*boot);
  boot->add_option("--trace", arguments->trace,
                   "also write the boot as trace-event JSON to FILE (open it in chrome://tracing or the Perfetto UI): "
                   "a track per processor and one for the start-up sequence, in simulated microseconds")
      ->type_name("FILE");
  boot->add_option("--timeline", arguments->timeline,
                   "also draw the boot as an SVG picture in FILE (open it in a browser): a lane per processor, the "
                   "start-up sequence, the check-in wait, a time axis and a legend")
      ->type_name("FILE");
  boot->add_flag("--audit", arguments->audit,
                 "also audit every processor's configuration after the boot (as 'procsim audit' does); a finding "
                 "makes the exit code 1");
  arguments->scenario.AddTo(*boot, {OptionGroup::kPlatform, OptionGroup::kAfterStartUp});
  commands.Add(boot, [arguments] {
    scenario::Options options = arguments->scenario.Build();
    // Stays empty when the option was not given, which later decides both whether to record and
    // what to write.
    std::optional<OutputFile> trace;
    std::optional<OutputFile> timeline;
    if (!arguments->trace.empty()) trace.emplace("--trace", arguments->trace);
    if (!arguments->timeline.empty()) timeline.emplace("--timeline", arguments->timeline);
    // Has to be set before the session is built from the options; either file alone is enough to
    // turn recording on.
    options.recordTimeline = trace || timeline;
    BootSession session(options);
    session.Boot();
    Report report = session.Collect();
    // Stored in the report before Print and BootExitCode, so both receive the findings.
    if (arguments->audit) report.audit = scenario::RunAudit(session.Platform(), report.boot);
    if (options.recordTimeline) {
      // Without a recorded timeline nothing is written, and the files opened above remain empty.
      const std::optional<scenario::Timeline> recorded = session.Platform().RecordedTimeline(report.boot);
      if (recorded && trace) trace->Write(TraceEventJson(report, *recorded));
      if (recorded && timeline) timeline->Write(TimelineSvg(report, *recorded));
    }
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
    // With an error code passed in, is_directory returns false instead of throwing, so an
    // unreadable path ends in the same usage error as a missing one.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) throw UsageError("no profile folder: " + folder + " is missing");
    const std::vector<std::string> names = sim::ListProfiles();
    // An empty folder is an error too, so a successful exit means at least one name was printed.
    if (names.empty()) throw UsageError("no profiles (*_CPUID.txt) in " + folder);
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    return kExitPassed;
  });
}

}  // namespace procsim
