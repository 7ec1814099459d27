// procsim: boots the driver on a simulated platform and reports what it did.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/procsim/cli.h"
#include "tools/procsim/microcode_tool.h"
#include "tools/procsim/session.h"

namespace {

// Runs the command line from argv to exit code. The commands are registered first, each with a
// function to run; then a few cases are settled straight from argv, CLI11 parses the rest, and the
// function of the parsed command gives the exit code. Bad usage becomes one line on stderr and
// exit code 2, while another exception that reaches main gives 1. The help text goes through a
// formatter that wraps descriptions at a fixed width.
constexpr size_t kHelpColumns = 100;

// HelpFormatter doesn't wrap the footer, so its line breaks are set by hand here.
constexpr const char* kFooter =
    "Exit codes: 0 the entry point returned EFI_SUCCESS (stress: every check passed; audit: no\n"
    "finding; s3: the resume found no difference); 1 the entry point returned an error or did not\n"
    "return, a processor stopped (an exception, also one asked for), a stress check failed, the audit\n"
    "found something or the S3 resume did not come back as it was; 2 a bad option, environment\n"
    "variable, profile or input file, said on one line before anything runs. A profile of another\n"
    "vendor than \"GenuineIntel\" boots like any other; where the driver refuses it, the exit code is\n"
    "1 and the report gives the driver's status.\n"
    "Environment: PROCSIM_PROFILE_DIR, a folder of profiles instead of the repository's profiles/;\n"
    "PROCSIM_TIME_DILATION, the default of --time-dilation (1 to 1000).\n"
    "'procsim COMMAND --help' lists a command's options.";

// Words of text in lines of at most kHelpColumns: the first line after
// lead (padded to column), the rest indented to column.
std::string Columns(const std::string& lead, const std::string& text, size_t column) {
  std::string out = lead;
  // Keeps at least one space between lead and text. With column 30, a lead of 29 characters stays
  // on the line, and one of 30 sends the text to the next line.
  if (column > 0 && out.size() + 1 > column) out += "\n" + std::string(column, ' ');
  // Pads the last line up to column. After a break the target is counted from behind the newline,
  // where the indent already fills it.
  out.resize(std::max(out.size(), out.rfind('\n') == std::string::npos ? column : out.rfind('\n') + 1 + column), ' ');
  // The width used on the last line only, since out may already hold a line above it.
  size_t at = out.size() - (out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  bool first = true;
  std::istringstream words(text);
  // Reading word by word folds line breaks and runs of spaces in the text into single spaces.
  for (std::string word; words >> word;) {
    // A line may fill all 100 columns. The first word of a line is never moved, so a word too long
    // for the space overruns instead of leaving an empty line.
    if (!first && at + 1 + word.size() > kHelpColumns) {
      out += "\n" + std::string(column, ' ');
      at = column;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    first = false;
  }
  return out + "\n";
}

// CLI11's help, with descriptions wrapped to the terminal's width.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* option, bool positional) const override {
    return Columns("  " + make_option_name(option, positional) + make_option_opts(option), make_option_desc(option),
                   get_column_width());
  }
  std::string make_subcommand(const CLI::App* command) const override {
    return Columns("  " + command->get_display_name(), command->get_description(), get_column_width());
  }
  std::string make_description(const CLI::App* app) const override {
    return app->get_description().empty() ? "" : Columns("", app->get_description(), 0);
  }
};

// CLI11's messages, made into the tool's one line.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Goes by the subcommands CLI11 has parsed so far, so it also works after a failed parse; with
// none it falls back to the bare program name.
std::string CommandName(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return "procsim " + sub->get_name();
  return "procsim";
}

int Run(int argc, char** argv) {
  CLI::App app(
      "Boots the procinit driver on a simulated machine built from a real processor's CPUID dump and "
      "reports what it did.",
      "procsim");
  app.require_subcommand(1);
  app.footer(kFooter);
  app.formatter(std::make_shared<HelpFormatter>());
  procsim::CommandSet commands;
  procsim::AddBootCommand(app, commands);
  procsim::AddMtrrCommand(app, commands);
  procsim::AddStressCommand(app, commands);
  procsim::AddS3Command(app, commands);
  procsim::AddSweepCommand(app, commands);
  procsim::AddProfilesCommand(app, commands);
  procsim::AddAuditCommand(app, commands);
  // Registered so that the general help lists it. It has no entry in commands, and its arguments
  // never reach app.parse, because Run hands them over before that.
  app.add_subcommand("microcode",
                     "Make a test microcode patch, or check patches as the driver would (see "
                     "'procsim microcode --help').");
  if (argc == 2 && std::string(argv[1]) == "help") {
    std::cout << app.help();
    return procsim::kExitPassed;
  }
  std::string names;
  bool known = false;
  // Collects the names for the error messages and, in the same pass, notes whether argv[1] is one
  // of them.
  for (const auto& [command, run] : commands.entries) {
    names += (names.empty() ? "" : ", ") + command->get_name();
    known = known || (argc >= 2 && command->get_name() == argv[1]);
  }
  // procsim microcode make | check has its own command line.
  names += ", microcode";
  if (argc >= 2 && std::string(argv[1]) == "microcode") return procsim::RunMicrocodeCommand(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "procsim: a command is needed: %s (see 'procsim --help')\n", names.c_str());
    return procsim::kExitUsage;
  }
  // A leading '-' is let through, because it may be --help; the parser decides on it.
  if (argv[1][0] != '-' && !known) {
    std::fprintf(stderr, "procsim: unknown command '%s' (the commands are %s; see 'procsim --help')\n", argv[1],
                 names.c_str());
    return procsim::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // CLI11 signals a help request by an exception derived from ParseError, so these handlers must
    // stand before the general one. exit prints the help and returns 0.
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::string message = OneLine(error.what());
    // An option placed before the command gets its own message with the list of commands, in place
    // of CLI11's wording.
    if (argc >= 2 && argv[1][0] == '-' && argv[1] != std::string("--help") && argv[1] != std::string("-h")) {
      message = std::string("procsim takes no option ") + argv[1] + " before its command (" + names + ")";
    }
    // An option of another command, or a stray word: name the first one.
    for (const CLI::App* sub : app.get_subcommands()) {
      const std::vector<std::string> extra = sub->remaining();
      if (extra.empty()) continue;
      // Walks argv in the user's order, so the first leftover argument is the one named: "procsim
      // boot --foo" gives "boot takes no option --foo". Starting at 2 skips the command itself.
      for (int i = 2; i < argc; ++i) {
        if (std::find(extra.begin(), extra.end(), argv[i]) == extra.end()) continue;
        message = argv[i][0] == '-' ? sub->get_name() + " takes no option " + argv[i]
                                    : sub->get_name() + " takes no argument '" + argv[i] + "'";
        break;
      }
    }
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", CommandName(app).c_str(), message.c_str(),
                 CommandName(app).c_str());
    return procsim::kExitUsage;
  }
  for (const auto& [command, run] : commands.entries) {
    if (!command->parsed()) continue;
    // Only UsageError is handled here; other exceptions pass on to main.
    try {
      return run();
    } catch (const procsim::UsageError& error) {
      // Pushes out whatever the command already printed, so that it comes before the error line
      // when both streams share a terminal.
      std::cout.flush();
      std::fprintf(stderr, "procsim %s: %s\n", command->get_name().c_str(), OneLine(error.what()).c_str());
      return procsim::kExitUsage;
    }
  }
  return procsim::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "procsim: %s\n", error.what());
    return procsim::kExitFailed;
  }
}
