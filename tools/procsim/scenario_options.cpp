// The one table of scenario options.
#include "tools/procsim/scenario_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/sim/machine.h"
#include "platform/sim/mtrr_model.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/microcode_tool.h"

namespace procsim {

namespace {

// This bounds --cpus. The help texts of --cpus and --profile spell the number out and have to be
// changed with it.
constexpr unsigned kMaxProcessors = 64;

// One row serves twice: AddTo declares the option to the parser from it, and Build later runs
// apply for each value that was given. A new option therefore needs a row here and no parsing code
// elsewhere.
struct ScenarioOption {
  std::string name;
  // The empty string is what marks a flag. AddTo and Build both test for it and have to agree,
  // because it decides where the parsed value is stored.
  std::string value;  // what the value is, for the help; empty for a flag
  std::string help;
  OptionGroup group;
  bool repeatable;
  // It gets the text of one occurrence, checks it and writes the result into the options. A flag
  // passes an empty text.
  std::function<void(const OptionValue&, scenario::Options&)> apply;
  bool severalValues = false;  // one occurrence may take several values (FILE...)
};

template <class Map>
void AddOnce(Map& map, const OptionValue& option, uint32_t key, typename Map::mapped_type value) {
  // emplace leaves an existing entry alone and reports false, so a repeated APIC ID is an error
  // and not a silent overwrite. The value parameter is not deduced from the argument, so the
  // caller's number converts to the value type of the map.
  if (!map.emplace(key, value).second) option.Fail("names APIC ID " + std::to_string(key) + " twice");
}

// Only the 32-bit range is checked here. Whether a processor has this ID is known once the machine
// exists, and CheckProcessorsExist tests it then.
uint32_t ApicId(const OptionValue& value) { return static_cast<uint32_t>(value.Unsigned(0, 0xFFFFFFFF)); }

// The help of --no-protocol and its error message both take their list from here, so they cannot
// drift apart.
std::string ProtocolNames() {
  std::string names;
  for (const std::string& name : scenario::PlatformProtocolNames()) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// The table is built on the first call, not at program start, so ProtocolNames does not run during
// static initialisation. The order of the rows is the order in which AddTo declares the options
// and Build applies them, whatever the order on the command line.
const std::vector<ScenarioOption>& Table() {
  static const std::vector<ScenarioOption> table = {
      {"--profile", "NAME|FILE",
       "processor profile: a dump's name (see 'procsim profiles'), a dump file, or synthetic-PxCxT "
       "(P packages of C cores of T threads, at most 64 processors)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         if (v.Text().empty()) v.Fail("the profile name is empty");
         o.profile = v.Text();
       }},
      {"--cpus", "N", "only the first N processors of the profile (1 to 64)", OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         // The cast loses nothing, since the range check has already limited the number to 64.
         o.cpus = static_cast<unsigned>(v.Unsigned(1, kMaxProcessors));
       }},
      {"--no-protocol", "NAME", "leave a platform protocol out, repeatable: " + ProtocolNames(), OptionGroup::kPlatform,
       true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto protocol = scenario::PlatformProtocolFromName(v.Text());
         // The next line dereferences the result, so this relies on Fail not returning.
         if (!protocol) v.Fail("no platform protocol '" + v.Text() + "' (" + ProtocolNames() + ")");
         // Naming the same protocol twice is accepted: leaving it out a second time changes
         // nothing.
         o.absentProtocols.insert(*protocol);
       }},
      {"--no-dxe-services", "", "configuration table without the DXE services table", OptionGroup::kPlatform, false,
       [](const OptionValue&, scenario::Options& o) { o.noDxeServicesTable = true; }},
      {"--no-hob-list", "", "configuration table without the HOB list", OptionGroup::kPlatform, false,
       [](const OptionValue&, scenario::Options& o) { o.noHobList = true; }},
      {"--fail-page-allocation", "K", "the K-th page allocation of the driver fails (K from 1)", OptionGroup::kPlatform,
       false, [](const OptionValue& v, scenario::Options& o) { o.failPageAllocation = v.Unsigned(1, UINT64_MAX); }},
      {"--fail-pool-allocation", "K", "the K-th pool allocation of the driver fails (K from 1)", OptionGroup::kPlatform,
       false, [](const OptionValue& v, scenario::Options& o) { o.failPoolAllocation = v.Unsigned(1, UINT64_MAX); }},
      {"--msr", "INDEX=VALUE", "initial value of an MSR on every processor, hexadecimal, repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         // Split yields two option values that can be checked on their own. For "0x1A0=0x1" the
         // index is 0x1A0 and the value 1.
         const auto [index, value] = v.Split('=', "INDEX=VALUE");
         const auto msr = static_cast<uint32_t>(index.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex));
         // Two values for one MSR would make the result depend on their order, so the second is
         // refused even if it is equal.
         if (!o.msrOverrides.emplace(msr, value.Unsigned(0, UINT64_MAX, NumberBase::kHex)).second) {
           v.Fail("sets MSR " + Hex(msr) + " twice");
         }
       }},
      {"--remove-msr", "INDEX", "the processors do not have this MSR (hexadecimal), repeatable", OptionGroup::kPlatform,
       true,
       [](const OptionValue& v, scenario::Options& o) {
         // A repeated index is harmless here, unlike in --msr, because there is no value that
         // could conflict.
         o.removedMsrs.insert(static_cast<uint32_t>(v.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex)));
       }},
      {"--bist-fail", "APICID:VALUE", "that processor's self-test result (EAX at reset), repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [id, value] = v.Split(':', "APICID:VALUE");
         // The self-test values of this option and of --bist-hob go into separate maps, so one
         // processor may appear in both with different results.
         AddOnce(o.resetBist, v, ApicId(id), static_cast<uint32_t>(value.Unsigned(0, 0xFFFFFFFF)));
       }},
      {"--bist-hob", "APICID:VALUE", "an entry of the earlier phase's self-test HOB, repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [id, value] = v.Split(':', "APICID:VALUE");
         AddOnce(o.bistHob, v, ApicId(id), static_cast<uint32_t>(value.Unsigned(0, 0xFFFFFFFF)));
       }},
      {"--absent-ap", "APICID", "that application processor never answers a start-up IPI, repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         // The set reports a duplicate in the same way as the maps do, but there is no value to
         // store, so AddOnce does not fit.
         if (!o.absentAps.insert(ApicId(v)).second) v.Fail("names APIC ID " + v.Text() + " twice");
       }},
      {"--late-ap", "APICID:US", "that application processor answers US microseconds (up to 60 s) late, repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [id, delay] = v.Split(':', "APICID:US");
         // The upper bound is the 60 seconds of the help text in microseconds.
         AddOnce(o.lateAps, v, ApicId(id), delay.Unsigned(0, 60000000));
       }},
      {"--hang-ap", "APICID", "that application processor hangs in its initialisation, repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         if (!o.hangAps.insert(ApicId(v)).second) v.Fail("names APIC ID " + v.Text() + " twice");
       }},
      {"--max-cpus", "N",
       "the policy's processor factors multiply to N (1 to 4294967295; default: the machine's count)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         // Zero is refused, as a product of processor factors must allow at least one processor.
         // The number is not limited to the size of the machine, so a policy larger or smaller
         // than it can be tried.
         o.maxCpus = static_cast<uint32_t>(v.Unsigned(1, 0xFFFFFFFF));
       }},
      {"--vcnt", "N", "variable MTRR pairs, IA32_MTRRCAP.VCNT (1 to 32, default 10)", OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         o.mtrrVariableCount = static_cast<unsigned>(v.Unsigned(1, 32));
       }},
      {"--initial", "LAYOUT", "MTRRs the earlier boot phase left: typical (default) or clean", OptionGroup::kPlatform,
       false,
       [](const OptionValue& v, scenario::Options& o) {
         const std::optional<sim::MtrrLayout> layout = sim::MtrrLayoutFromName(v.Text());
         // The name is rejected before the optional is read on the next line, which again needs
         // Fail not to return.
         if (!layout) v.Fail("takes typical or clean, not '" + v.Text() + "'");
         o.initialMtrrs = *layout;
       }},
      {"--microcode-revision", "R", "microcode revision the processors run (hexadecimal, 32 bits)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         o.microcodeRevision = v.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex);
       }},
      {"--microcode", "FILE...",
       "microcode patches the policy hands out, in order (a file may hold several back to back), repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         std::string error;
         // Each call gets a single file. Build applies this row once per value in the order given,
         // and the true that ends the row lets one --microcode be followed by several files.
         if (!ReadMicrocodeFiles({v.Text()}, &o.microcodePatches, &error)) v.Fail(error);
       },
       true},
      {"--core-voltage", "MV", "core voltage IA32_PERF_STATUS reports, in millivolts (0 to 7999; default 1000)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         o.coreVoltageMv = static_cast<uint32_t>(v.Unsigned(0, 7999));
       }},
      {"--microcode-revision-of", "APICID:R", "the revision that processor starts with (hexadecimal), repeatable",
       OptionGroup::kPlatform, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [id, revision] = v.Split(':', "APICID:R");
         // This revision belongs to a single processor, while --microcode-revision sets one for
         // the machine. They are kept in separate fields, so both can be given.
         AddOnce(o.microcodeRevisions, v, ApicId(id),
                 static_cast<uint32_t>(revision.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex)));
       }},
      {"--signature-of", "APICID:S",
       "that processor is of another stepping: its CPUID leaf 1 EAX (hexadecimal), repeatable", OptionGroup::kPlatform,
       true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [id, signature] = v.Split(':', "APICID:S");
         AddOnce(o.signatures, v, ApicId(id),
                 static_cast<uint32_t>(signature.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex)));
       }},
      {"--platform-id", "N", "IA32_PLATFORM_ID[52:50] of every processor (0 to 7)", OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) { o.platformId = static_cast<unsigned>(v.Unsigned(0, 7)); }},
      {"--tcg-after-entry", "", "install EFI_TCG_PROTOCOL only after the entry point returned", OptionGroup::kPlatform,
       false, [](const OptionValue&, scenario::Options& o) { o.tcgAfterEntry = true; }},
      {"--bsp-apic-id", "APICID", "the processor with this APIC ID is the BSP", OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) { o.bspApicId = ApicId(v); }},
      {"--firmware-selectors", "CS:DS",
       "the earlier boot phase leaves the processors on these code and data selectors of its own GDT "
       "(hexadecimal multiples of 8, 0x08 to 0x78; default 0x38:0x30)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [code, data] = v.Split(':', "CS:DS");
         // The low three bits of a selector hold the table indicator and the privilege level. A
         // multiple of 8 keeps them zero, which means the GDT and ring 0. 0x38 passes as entry 7,
         // 0x3B leaves 3 and fails. The lower bound of 0x08 rules out the null selector.
         const auto selector = [](const OptionValue& part) {
           const uint64_t value = part.Unsigned(0x08, 0x78, NumberBase::kHex);
           if (value % 8 != 0) part.Fail("takes multiples of 8");
           return static_cast<uint16_t>(value);
         };
         o.firmwareCodeSelector = selector(code);
         o.firmwareDataSelector = selector(data);
         // One descriptor cannot serve as both code and writable data, so equal selectors are
         // refused. Both halves have to be parsed before they can be compared.
         if (o.firmwareCodeSelector == o.firmwareDataSelector) v.Fail("names one selector twice");
       }},
      {"--feature-flags", "B0,B1", "the policy's two feature-flag bytes (hexadecimal)", OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [low, high] = v.Split(',', "B0,B1");
         // The byte in front of the comma is byte 0, the one that --policy-flags takes from the
         // low end of its word.
         o.featureFlags[0] = static_cast<uint8_t>(low.Unsigned(0, 0xFF, NumberBase::kHex));
         o.featureFlags[1] = static_cast<uint8_t>(high.Unsigned(0, 0xFF, NumberBase::kHex));
       }},
      {"--policy-flags", "0xHHHH",
       "the policy's feature flags as one word, hexadecimal: byte 0 in bits 7:0, byte 1 in bits 15:8 "
       "(another spelling of --feature-flags)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         const uint64_t word = v.Unsigned(0, 0xFFFF, NumberBase::kHex);
         // The cast keeps the low eight bits. The word 0x1234 gives byte 0 = 0x34 and byte 1 =
         // 0x12, the same as --feature-flags 34,12.
         o.featureFlags[0] = static_cast<uint8_t>(word);
         o.featureFlags[1] = static_cast<uint8_t>(word >> 8);
       }},
      {"--policy-revision", "N", "the policy's revision byte (0 to 255; from 2 on the APs program their prefetchers)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) {
         o.policyRevision = static_cast<uint8_t>(v.Unsigned(0, 0xFF));
       }},
      {"--bsp-selection", "MODE", "the policy's BSP selection mode (16 runs the selection)", OptionGroup::kPlatform,
       false,
       [](const OptionValue& v, scenario::Options& o) {
         o.bspSelectionMode = static_cast<uint32_t>(v.Unsigned(0, 0xFFFFFFFF));
       }},
      {"--time-dilation", "F",
       "simulated time runs F times slower than host time (1 to 1000; default $PROCSIM_TIME_DILATION)",
       OptionGroup::kPlatform, false,
       [](const OptionValue& v, scenario::Options& o) { o.timeDilation = v.Real(1.0, 1000.0); }},
      {"--legacy-bios", "", "the platform has a legacy BIOS: EFI_LEGACY_BIOS_PROTOCOL before the entry point",
       OptionGroup::kPlatform, false,
       [](const OptionValue&, scenario::Options& o) { o.legacyBios = scenario::LegacyBios::kBeforeEntry; }},
      {"--ready-to-boot", "",
       "once the entry point returned, the platform's SMM is ready: the SMM protocols and SMM_READY_NOTIFY_PROTOCOL "
       "are installed, which starts the driver's pre-boot preparation",
       OptionGroup::kAfterStartUp, false, [](const OptionValue&, scenario::Options& o) { o.readyToBoot = true; }},
      {"--raise-exception", "CPU:VECTOR",
       "once the entry point returned, processor CPU (the driver's number) takes exception VECTOR (0 to 31), "
       "repeatable",
       OptionGroup::kAfterStartUp, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [cpu, vector] = v.Split(':', "CPU:VECTOR");
         scenario::ExceptionRequest request;
         // The full 32-bit range is let through because the number of processors is not known yet.
         // CheckProcessorsExist refuses a number that is too high.
         request.processor = static_cast<unsigned>(cpu.Unsigned(0, 0xFFFFFFFF));
         request.vector = static_cast<uint8_t>(vector.Unsigned(0, 31));
         // The requests form a list, so their order is kept and the same processor and vector may
         // be given more than once.
         o.raiseExceptions.push_back(request);
       }},
      {"--change-msr", "CPU:INDEX=VALUE",
       "once the entry point returned, MSR INDEX of processor CPU (the driver's number) is set to VALUE "
       "(hexadecimal) past the processor's rules, as if something behind the driver's back changed it; "
       "repeatable",
       OptionGroup::kAfterStartUp, true,
       [](const OptionValue& v, scenario::Options& o) {
         const auto [cpu, assignment] = v.Split(':', "CPU:INDEX=VALUE");
         // The text is split twice, first at the colon and then at the equals sign: "2:0x1A0=0x1"
         // becomes processor 2, MSR 0x1A0 and value 1. The second error message repeats the whole
         // pattern, so the user sees the complete form.
         const auto [index, value] = assignment.Split('=', "CPU:INDEX=VALUE");
         scenario::MsrChange change;
         change.processor = static_cast<unsigned>(cpu.Unsigned(0, 0xFFFFFFFF));
         change.msr = static_cast<uint32_t>(index.Unsigned(0, 0xFFFFFFFF, NumberBase::kHex));
         change.value = value.Unsigned(0, UINT64_MAX, NumberBase::kHex);
         o.msrChanges.push_back(change);
       }},
  };
  return table;
}

}  // namespace

// CLI11 stores references to the map entries made here and writes to them while parsing, so this
// object has to outlive the parse. Build reads the same entries afterwards.
void ScenarioArguments::AddTo(CLI::App& command, const std::vector<OptionGroup>& groups) {
  for (const ScenarioOption& option : Table()) {
    // An option of a group that was not asked for is unknown to the command. It also gets no entry
    // in options_, which is how Build knows to pass over it.
    if (std::find(groups.begin(), groups.end(), option.group) == groups.end()) continue;
    CLI::Option* added = nullptr;
    if (option.value.empty()) {
      added = command.add_flag(option.name, flags_[option.name], option.help);
    } else if (option.repeatable) {
      // A list option in CLI11 would otherwise take every value that follows it. Without
      // severalValues each occurrence takes one, so later arguments are not swallowed.
      added =
          command.add_option(option.name, repeated_[option.name], option.help)->allow_extra_args(option.severalValues);
    } else {
      added = command.add_option(option.name, single_[option.name], option.help);
    }
    if (!option.value.empty()) added->type_name(option.value);
    added->group("Scenario options");
    // The pointer is kept because its count tells Build whether the user gave the option at all.
    options_[option.name] = added;
  }
  // Two spellings of the same two bytes: one of them at most.
  CLI::Option* word = command.get_option_no_throw("--policy-flags");
  CLI::Option* bytes = command.get_option_no_throw("--feature-flags");
  // Either pointer is null if its row was not added to this command. The exclusion works in both
  // directions, so it is declared once.
  if (word != nullptr && bytes != nullptr) word->excludes(bytes);
}

// The options passed in are the starting point, and only what the user gave is written over them.
// The rows are applied in table order, and an error in a value surfaces here, after the parse and
// not during it.
scenario::Options ScenarioArguments::Build(scenario::Options options) const {
  for (const ScenarioOption& option : Table()) {
    const auto added = options_.find(option.name);
    if (added == options_.end() || added->second->count() == 0) continue;
    if (option.value.empty()) {
      option.apply(OptionValue(option.name, ""), options);
    } else if (option.repeatable) {
      // Each occurrence is applied on its own, so an error message concerns the one text that
      // caused it.
      for (const std::string& text : repeated_.at(option.name)) option.apply(OptionValue(option.name, text), options);
    } else {
      option.apply(OptionValue(option.name, single_.at(option.name)), options);
    }
  }
  const auto dilation = options_.find("--time-dilation");
  // The environment variable is consulted if the option was not given or the command does not have
  // it, so the command line wins. It then also replaces a dilation that came in with the options.
  if (dilation == options_.end() || dilation->second->count() == 0) {
    if (const char* env = std::getenv("PROCSIM_TIME_DILATION"); env != nullptr) {
      // The variable's name stands in for the option name, so an error points to the environment.
      // The range is the same as for --time-dilation.
      options.timeDilation = OptionValue("PROCSIM_TIME_DILATION", env).Real(1.0, 1000.0);
    }
  }
  return options;
}

// Parsing can check only the form of an APIC ID. This runs once the machine has been built from
// the options and turns a mistyped ID or number into a usage error that lists what exists.
void CheckProcessorsExist(const scenario::Options& options, const sim::Machine& machine) {
  std::set<uint32_t> ids;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) ids.insert(machine.ApicId(i));
  // The machine keeps its boot processor at index 0, which the start-up checks below depend on.
  const uint32_t bsp = machine.ApicId(0);
  auto check = [&](const char* option, uint32_t id, bool apOnly) {
    if (ids.count(id) == 0) {
      throw UsageError(std::string(option) + ": no processor has APIC ID " + std::to_string(id) +
                       " (the APIC IDs are " + Ranges(ids) + ")");
    }
    // Absence, delay and hanging concern processors that are started by an IPI. On the boot
    // processor such a setting could have no effect, so it is refused rather than ignored.
    if (apOnly && id == bsp) {
      throw UsageError(std::string(option) + ": APIC ID " + std::to_string(id) +
                       " is the boot processor, which is never sent a start-up IPI");
    }
  };
  // The last argument is true for --absent-ap, --late-ap and --hang-ap. The other options describe
  // properties that the boot processor has as well, so they accept its ID.
  for (const auto& [id, value] : options.resetBist) check("--bist-fail", id, false);
  for (const auto& [id, value] : options.bistHob) check("--bist-hob", id, false);
  for (uint32_t id : options.absentAps) check("--absent-ap", id, true);
  for (const auto& [id, value] : options.microcodeRevisions) check("--microcode-revision-of", id, false);
  for (const auto& [id, value] : options.signatures) check("--signature-of", id, false);
  if (options.bspApicId) check("--bsp-apic-id", *options.bspApicId, false);
  for (const auto& [id, value] : options.lateAps) check("--late-ap", id, true);
  for (uint32_t id : options.hangAps) check("--hang-ap", id, true);
  auto checkNumber = [&](const char* option, unsigned number) {
    // These options take the driver's numbers, which start at 0 and are not APIC IDs. On a machine
    // with 4 processors 3 is the highest accepted, and 4 fails.
    if (number >= machine.ProcessorCount()) {
      throw UsageError(std::string(option) + ": no processor " + std::to_string(number) + " (the machine has " +
                       std::to_string(machine.ProcessorCount()) + ", numbered from 0)");
    }
  };
  for (const scenario::ExceptionRequest& request : options.raiseExceptions) {
    checkNumber("--raise-exception", request.processor);
  }
  for (const scenario::MsrChange& change : options.msrChanges) checkNumber("--change-msr", change.processor);
}

// An unset variable is fine and ends the check. One that is set must name an existing folder, so a
// mistake shows up here and not later as a profile that cannot be found.
void CheckProfileDirectory() {
  const char* env = std::getenv("PROCSIM_PROFILE_DIR");
  if (env == nullptr) return;
  std::error_code error;
  if (*env == '\0') throw UsageError("PROCSIM_PROFILE_DIR is set but empty");
  // The overload with an error code does not throw. A path that is missing or cannot be examined
  // gives false and gets the same message as a plain file.
  if (!std::filesystem::is_directory(env, error)) {
    throw UsageError(std::string("PROCSIM_PROFILE_DIR: ") + env + " is not a folder");
  }
}

}  // namespace procsim
