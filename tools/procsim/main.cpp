// procsim: boots the driver on a simulated platform and reports what it did.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "tools/procsim/cli.h"
#include "tools/procsim/session.h"

namespace {

constexpr const char* kFooter =
    "Exit codes: 0 the entry point returned EFI_SUCCESS (stress: every check passed); 1 the entry point returned an\n"
    "error or did not return, a processor stopped (an exception, also one asked for), or a stress check failed;\n"
    "2 a bad option, environment variable, profile or input file, reported on one line before anything runs.\n"
    "A profile of another vendor than \"GenuineIntel\" boots like any other; where the driver refuses it, the\n"
    "exit code is 1 and the report gives the driver's status.\n"
    "Environment: PROCSIM_PROFILE_DIR, a folder of profiles instead of the repository's profiles/;\n"
    "PROCSIM_TIME_DILATION, the default of --time-dilation (1 to 1000).\n"
    "'procsim COMMAND --help' lists a command's options.";

// CLI11's messages, made into the tool's one line.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string CommandName(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return "procsim " + sub->get_name();
  return "procsim";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Boots the procinit driver on a simulated machine built from a real processor's CPUID dump and "
               "reports what it did.",
               "procsim");
  app.require_subcommand(1);
  app.footer(kFooter);
  procsim::CommandSet commands;
  procsim::AddBootCommand(app, commands);
  procsim::AddMtrrCommand(app, commands);
  procsim::AddStressCommand(app, commands);
  procsim::AddProfilesCommand(app, commands);
  if (argc == 2 && std::string(argv[1]) == "help") {
    std::cout << app.help();
    return procsim::kExitPassed;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", CommandName(app).c_str(), OneLine(error.what()).c_str(),
                 CommandName(app).c_str());
    return procsim::kExitUsage;
  }
  for (const auto& [command, run] : commands.entries) {
    if (!command->parsed()) continue;
    try {
      return run();
    } catch (const procsim::UsageError& error) {
      std::cout.flush();
      std::fprintf(stderr, "procsim %s: %s\n", command->get_name().c_str(), OneLine(error.what()).c_str());
      return procsim::kExitUsage;
    }
  }
  return procsim::kExitUsage;
}
