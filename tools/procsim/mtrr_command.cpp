// procsim mtrr: boots, makes SetMemoryAttributes requests from a file, and
// reports each status with the MTRRs every processor then holds.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"

namespace procsim {

// Reads the whole file into memory and leaves the parsing to ParseMtrrRequests. Each failure
// becomes a UsageError that names the option and the path, and a normal return holds at least one
// request.
std::vector<MtrrRequest> ReadMtrrRequestFile(const std::string& path) {
  // The overload with an error code doesn't throw, so a missing path passes this test and is
  // reported by the open below. The folder test comes first because some systems open a folder as
  // a stream without complaint.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw UsageError("--requests: " + path + " is a folder, not a file");
  std::ifstream file(path);
  if (!file) throw UsageError("--requests: cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) throw UsageError("--requests: cannot read " + path);
  std::vector<MtrrRequest> requests;
  std::string why;
  if (!ParseMtrrRequests(text.str(), &requests, &why)) throw UsageError("--requests: " + path + ": " + why);
  // An empty file, or one with nothing but blank lines and comments, parses without error and is
  // turned down here.
  if (requests.empty()) {
    throw UsageError("--requests: " + path + " holds no request (one 'base length attribute' per line)");
  }
  return requests;
}

void AddMtrrCommand(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    OutputArguments output;
    std::string requests;
  };
  // The options write into these fields when the command line is parsed, after this function has
  // returned. The shared pointer captured by the callback keeps them alive until then.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* mtrr = procsim.add_subcommand(
      "mtrr",
      "Boot, then make one SetMemoryAttributes request per line of a file and report each status with the "
      "MTRRs of every processor: the tool to try a platform's memory map.");
  mtrr->add_option("--requests", arguments->requests,
                   "file of requests, one 'base length attribute' per line, hexadecimal ('#' starts a comment)")
      ->type_name("FILE")
      ->required();
  arguments->output.AddTo(*mtrr);
  arguments->scenario.AddTo(*mtrr, {OptionGroup::kPlatform});
  commands.Add(mtrr, [arguments] {
    // The file is read before the session is built, so a bad request file ends the command without
    // a boot.
    std::vector<MtrrRequest> requests = ReadMtrrRequestFile(arguments->requests);
    BootSession session(arguments->scenario.Build());
    session.Boot();
    // The result can be dropped: when the protocol is missing, or the entry point did not return,
    // the requests keep ran false and Warnings counts them as not run.
    if (session.EntryReturned()) (void)RunMtrrRequests(session.Platform(), &requests);
    // Stops and exceptions of the requests count as much as those of the boot.
    const Report report = session.Collect(&requests);
    arguments->output.Print(report);
    // An error status from a request does not change the exit code by itself, but a processor that
    // stopped during one does.
    return BootExitCode(report);
  });
}

}  // namespace procsim
