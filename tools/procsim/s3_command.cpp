// procsim s3: boots, makes the SetMemoryAttributes requests of a file, runs
// the ready-to-boot step, then suspends to S3 and replays the resume path
// from the SMRAM copy alone, and reports every logged MSR and MTRR that
// differs from before the suspend.
#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/procsim/cli.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"

namespace procsim {

namespace {

using Json = nlohmann::ordered_json;

// A register that is absent becomes a JSON null, so it cannot be mistaken for one that reads 0.
Json OptionalHex(const std::optional<uint64_t>& value) { return value ? Json(Hex(*value)) : Json(nullptr); }

Json ResumeJson(const scenario::S3ResumeReport& r) {
  // Starting from an explicit array makes an empty list print as [] rather than null.
  Json differences = Json::array();
  for (const scenario::S3Difference& d : r.differences) {
    // The JSON library builds an object from nested braces when each inner pair starts with a
    // string. An inner list of another shape would turn the whole entry into an array.
    differences.push_back({{"processor", d.number ? Json(*d.number) : Json(nullptr)},
                           {"index", d.index},
                           {"apic_id", d.apicId},
                           {"what", d.what},
                           {"msr", Hex(d.msr)},
                           {"before", OptionalHex(d.before)},
                           {"after", OptionalHex(d.after)}});
  }
  return {{"resumed", r.resumed},
          {"failure", r.failure.empty() ? Json(nullptr) : Json(r.failure)},
          {"smram_base", Hex(r.smramBase)},
          {"block_size", r.blockSize},
          {"processors_restored", r.processorsRestored},
          {"processors_compared", r.processorsCompared},
          {"msrs_compared", r.msrsCompared},
          {"mtrrs_compared", r.mtrrsCompared},
          {"suspend_problems", r.suspendProblems},
          {"stops", r.stops},
          {"differences", differences}};
}

// The text follows the order of events: the copy into SMRAM, problems at the suspend, the resume,
// processors that stopped, then the comparison. The boot report supplies only the profile name and
// the size and place of the copy.
std::string ResumeText(const Report& boot, const scenario::S3ResumeReport& r) {
  std::string out = "S3 resume on " + boot.boot.profile + "\n";
  if (boot.boot.s3) {
    out += "  the SMM code copied " + std::to_string(boot.boot.s3->size) + " bytes of CPU data into SMRAM at " +
           Hex(boot.boot.s3->smramBase) + "\n";
  }
  for (const std::string& problem : r.suspendProblems) out += "  at the suspend: " + problem + "\n";
  if (!r.resumed) {
    out += "  the resume failed: " + r.failure + "\n";
  } else {
    out += "  restored from the copy alone: " + std::to_string(r.processorsRestored) +
           " processors (microcode, logged MSRs, MTRRs; the APs started again from the saved page)\n";
  }
  for (const std::string& stop : r.stops) out += "  stopped: " + stop + "\n";
  out += "  compared " + std::to_string(r.processorsCompared) + " processors: " + std::to_string(r.msrsCompared) +
         " logged MSRs, " + std::to_string(r.mtrrsCompared) + " MTRRs and the microcode revisions\n";
  // An empty list proves something only after a successful resume. When it failed, the sentence
  // about no difference is left out and the failure line above stands alone.
  if (r.differences.empty()) {
    out += r.resumed ? "No difference from the state before the suspend\n" : "";
    return out;
  }
  out += "Differences (" + std::to_string(r.differences.size()) + ")\n";
  for (const scenario::S3Difference& d : r.differences) {
    out += "  processor " + (d.number ? std::to_string(*d.number) : std::string("-")) + " (APIC ID " +
           std::to_string(d.apicId) + ") " + d.what + " " + Hex(d.msr) + ": before " +
           (d.before ? Hex(*d.before) : std::string("absent")) + ", after " +
           (d.after ? Hex(*d.after) : std::string("absent")) + "\n";
  }
  return out;
}

}  // namespace

void AddS3Command(CLI::App& procsim, CommandSet& commands) {
  struct Arguments {
    ScenarioArguments scenario;
    bool json = false;
    std::string requests;
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The copy of the shared pointer in the callback below keeps them alive until then.
  auto arguments = std::make_shared<Arguments>();
  CLI::App* s3 = procsim.add_subcommand(
      "s3",
      "Boot, make the SetMemoryAttributes requests of --requests, let the platform's SMM become ready (the "
      "driver's pre-boot preparation), then suspend to S3: power cycle every processor and replay the resume "
      "path from the SMRAM copy alone (microcode, every logged MSR write, the MTRR S3 table, the APs started "
      "again from the saved MP header, GDT and IDT). Prints every logged MSR and MTRR that differs from before "
      "the suspend; exit code 1 on any.");
  s3->add_option("--requests", arguments->requests,
                 "SetMemoryAttributes requests made before the suspend, one 'base length attribute' per line, "
                 "hexadecimal ('#' starts a comment)")
      ->type_name("FILE");
  s3->add_flag("--json", arguments->json,
               "print the boot report (as before the suspend) with the resume under 'resume'");
  // Only the platform group is offered. The options that act after start-up stay out, and the
  // ready-to-boot step among them is carried out by this command itself.
  arguments->scenario.AddTo(*s3, {OptionGroup::kPlatform});
  commands.Add(s3, [arguments] {
    std::vector<MtrrRequest> requests;
    // The file is read before the machine is built, so an unreadable list ends the command before
    // any boot time is spent.
    if (!arguments->requests.empty()) requests = ReadMtrrRequestFile(arguments->requests);
    BootSession session(arguments->scenario.Build());
    session.Boot();
    // Requests and the ready-to-boot step need a driver whose entry point came back. The requests
    // go first, so that their MTRR changes are in place when the pre-boot preparation runs.
    if (session.EntryReturned()) {
      // The result is dropped because the outcome of each request is written into the list, which
      // the report below receives.
      if (!requests.empty()) (void)RunMtrrRequests(session.Platform(), &requests);
      session.Platform().ReadyToBoot();
    }
    // The report is collected before the suspend so that it describes the state the resume is
    // compared with. Without requests it gets a null pointer, not an empty list.
    const Report boot = session.Collect(requests.empty() ? nullptr : &requests);
    scenario::S3ResumeReport resume;
    // A failed boot is not suspended. The resume report then carries just this reason, and the
    // output keeps the same form in both cases.
    if (BootExitCode(boot) == kExitPassed) {
      resume = session.Platform().SuspendAndResume();
    } else {
      resume.failure = "the boot failed; nothing was suspended";
    }
    if (arguments->json) {
      Json out = JsonReport(boot);
      out["resume"] = ResumeJson(resume);
      // The arguments ask for one line without indentation, and for bytes that are not valid UTF-8
      // to be replaced. By default the library would throw on such a byte and the whole report
      // would be lost.
      std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      std::cout << ResumeText(boot, resume);
    }
    std::cout.flush();
    // The exit code rests on the resume report alone, which is why a failed boot has to leave its
    // reason in it.
    return resume.Clean() ? kExitPassed : kExitFailed;
  });
}

}  // namespace procsim
