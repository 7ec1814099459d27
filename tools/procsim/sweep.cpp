// procsim sweep --fail-allocations: boots once to see every page and pool
// allocation a boot makes, then boots once more for each of them with that
// one allocation failing. Every boot runs in a child process of its own,
// bounded in time, so that a crash, a hang or a sanitizer report ends that
// boot only and is reported as such. Each failing boot is then held against
// what the driver owes when that allocation fails: which allocation it was
// is read from the fault-free boot, in the order the start-up makes them,
// and each has its own rule (no MP services when the MP block cannot be had,
// the next wake-up page when one is taken, no records of that processor when
// a Data Hub buffer is refused, and so on).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/procsim/cli.h"
#include "tools/procsim/report.h"
#include "tools/procsim/scenario_options.h"
#include "tools/procsim/session.h"

namespace procsim {
namespace {

using Json = nlohmann::json;

// ---- Boots in child processes ----

enum class Ending { kReturned, kCrashed, kHung, kSanitizer, kNoReport, kUsage };

// The implicit members of nlohmann::json cannot throw; the check cannot see it.
struct BootOutcome {  // NOLINT(bugprone-exception-escape)
  Ending ending = Ending::kNoReport;
  int exitCode = 0;
  int signal = 0;
  std::string diagnostics;  // what the child wrote to standard error
  Json report;              // the boot's JSON report
  double seconds = 0;
};

// The child: one boot, its JSON report on standard output, its diagnostics
// on standard error, both into files of the sweep's folder.
[[noreturn]] void BootInChild(const scenario::Options& options, const std::string& reportPath,
                              const std::string& errorPath) {
  const int out = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0) std::_Exit(kExitFailed);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  int code = kExitFailed;
  try {
    BootSession session(options);
    session.Boot();
    const Report report = session.Collect();
    std::cout << JsonReport(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    std::cout.flush();
    code = BootExitCode(report);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    code = kExitUsage;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "procsim: %s\n", error.what());
  }
  std::fflush(nullptr);
  // exit, not _exit: the sanitizers' own checks at exit (leaks) run too.
  std::exit(code);
}

bool HasSanitizerReport(const std::string& text) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
                           "MemorySanitizer", "runtime error:"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs every boot, at most jobs at a time, each killed once it has run for
// limitSeconds. The sweep itself starts no thread, so that forking it is
// sound.
std::vector<BootOutcome> RunBoots(const std::vector<scenario::Options>& boots, unsigned jobs, double limitSeconds,
                                  const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  struct Running {
    pid_t pid;
    size_t index;
    Clock::time_point start;
  };
  std::vector<BootOutcome> outcomes(boots.size());
  std::vector<Running> running;
  auto paths = [&](size_t index) {
    const std::string base = folder + "/boot" + std::to_string(index);
    return std::make_pair(base + ".json", base + ".err");
  };
  auto finish = [&](const Running& run, int status, bool hung) {
    BootOutcome& outcome = outcomes[run.index];
    outcome.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    const auto [reportPath, errorPath] = paths(run.index);
    outcome.diagnostics = ReadFile(errorPath);
    const std::string text = ReadFile(reportPath);
    if (hung) {
      outcome.ending = Ending::kHung;
    } else if (WIFSIGNALED(status)) {
      outcome.ending = Ending::kCrashed;
      outcome.signal = WTERMSIG(status);
    } else {
      outcome.exitCode = WEXITSTATUS(status);
      outcome.report = Json::parse(text, nullptr, false);
      if (HasSanitizerReport(outcome.diagnostics)) {
        outcome.ending = Ending::kSanitizer;
      } else if (outcome.exitCode == kExitUsage) {
        outcome.ending = Ending::kUsage;
      } else if (outcome.report.is_discarded() || !outcome.report.is_object()) {
        outcome.ending = Ending::kNoReport;
      } else {
        outcome.ending = Ending::kReturned;
      }
    }
    std::filesystem::remove(reportPath);
    std::filesystem::remove(errorPath);
  };

  size_t next = 0;
  while (next < boots.size() || !running.empty()) {
    while (running.size() < jobs && next < boots.size()) {
      const auto [reportPath, errorPath] = paths(next);
      std::cout.flush();
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) BootInChild(boots[next], reportPath, errorPath);
      running.push_back({pid, next, Clock::now()});
      ++next;
    }
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
      const bool over = std::chrono::duration<double>(Clock::now() - it->start).count() > limitSeconds;
      if (done == it->pid) {
        finish(*it, status, false);
        it = running.erase(it);
      } else if (over) {
        ::kill(it->pid, SIGKILL);
        ::waitpid(it->pid, &status, 0);
        finish(*it, status, true);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return outcomes;
}

std::string EndingText(const BootOutcome& outcome, double limitSeconds) {
  switch (outcome.ending) {
    case Ending::kReturned:
      return "";
    case Ending::kCrashed:
      return "the boot crashed (signal " + std::to_string(outcome.signal) + ")";
    case Ending::kHung: {
      char text[96];
      std::snprintf(text, sizeof(text), "the boot did not end within %.0f s (killed)", limitSeconds);
      return text;
    }
    case Ending::kSanitizer:
      return "a sanitizer reported a fault";
    case Ending::kNoReport:
      return "the boot wrote no report (exit code " + std::to_string(outcome.exitCode) + ")";
    case Ending::kUsage:
      return "the boot refused its options";
  }
  return "";
}

// ---- Which allocation is which ----

// The allocations of a boot, in the order the driver makes them. A site
// that this platform does not reach is simply absent.
enum class Site {
  kGcdMap,         // GetMemorySpaceMap's buffer (the GCD synchronisation)
  kMicrocodeList,  // the 88-byte patch list
  kMicrocodeCopy,  // a kept patch's copy
  kDevicePath,     // the driver handle's device path
  kPackageList,    // the HII package list
  kMpBlock,        // MpHeader and MpData
  kWakeupPage,     // a wake-up page candidate
  kApStacks,       // the AP stack area
  kWakeupBackup,   // the copy of the wake-up page kept for the hand-off
  kBistList,       // the copy of the BIST HOB's entries
  kIdtCopy,        // the IDT the APs load
  kGdtCopy,        // the GDT the APs load
  kIretqStub,      // the APs' machine-check handler
  kDataHubBuffer,  // a record buffer of the Data Hub logging
  kLanguageList,   // the HII language list read for the brand string
};

struct SiteRule {
  SiteRule(Site site, const char* name, unsigned stage) : site(site), name(name), stage(stage) {}
  SiteRule& Pool(const char* type) {
    memoryType = type;
    return *this;
  }
  SiteRule& Pages(const char* type, const char* allocation) {
    pages = true;
    memoryType = type;
    allocateType = allocation;
    return *this;
  }
  SiteRule& Size(uint64_t value) {
    size = value;
    return *this;
  }
  SiteRule& NotSize(uint64_t value) {
    notSize = value;
    return *this;
  }
  SiteRule& Repeats() {
    repeats = true;
    return *this;
  }
  SiteRule& After(Site earlier) {
    after = earlier;
    return *this;
  }

  Site site;
  const char* name;
  unsigned stage;                      // rules of one stage come in any order
  bool pages = false;                  // AllocatePages, else AllocatePool
  const char* memoryType = "";         // as the report names it
  const char* allocateType = nullptr;  // AllocatePages only
  std::optional<uint64_t> size;        // pages for AllocatePages, bytes for AllocatePool
  std::optional<uint64_t> notSize;     // a size the request must not have
  bool repeats = false;
  std::optional<Site> after;  // a site that must have come first
};

constexpr uint64_t kMpBlockPages = 10;
constexpr uint64_t kMicrocodeListBytes = 88;
constexpr uint64_t kDevicePathBytes = 40;
constexpr uint64_t kIretqStubBytes = 16;
constexpr uint64_t kDataHubBufferBytes = 272;

// In boot order: the GCD synchronisation, microcode discovery, the HII
// driver handle and package list, then the MP block and the MP start-up
// (wake-up page, stacks, backup, the MP data with its BIST list and
// descriptor-table copies), and last the Data Hub logging of the MP
// start-up's notification, whose buffers and language lists alternate. A
// request no rule matches is a site whose failure nobody has said the
// meaning of: the sweep fails it until a rule is added here.
const std::vector<SiteRule>& SiteRules() {
  constexpr const char* kReserved = "EfiReservedMemoryType";
  constexpr const char* kBootData = "EfiBootServicesData";
  constexpr const char* kMaxAddress = "AllocateMaxAddress";
  static const std::vector<SiteRule> rules = {
      SiteRule(Site::kGcdMap, "GCD memory-space map", 0).Pool(kBootData),
      SiteRule(Site::kMicrocodeList, "microcode patch list", 1).Pool(kReserved).Size(kMicrocodeListBytes),
      SiteRule(Site::kMicrocodeCopy, "microcode patch copy", 2).Pages(kReserved, kMaxAddress).Repeats(),
      SiteRule(Site::kDevicePath, "driver device path", 3).Pool(kBootData).Size(kDevicePathBytes),
      SiteRule(Site::kPackageList, "HII package list", 4).Pool(kBootData),
      SiteRule(Site::kMpBlock, "MP block", 5).Pages(kReserved, kMaxAddress).Size(kMpBlockPages),
      SiteRule(Site::kWakeupPage, "AP wake-up page", 6).Pages(kBootData, "AllocateAddress").Size(1).Repeats(),
      SiteRule(Site::kApStacks, "AP stacks", 7).Pages(kReserved, kMaxAddress),
      SiteRule(Site::kWakeupBackup, "wake-up page backup", 8).Pages(kBootData, "AllocateAnyPages").Size(1),
      SiteRule(Site::kBistList, "BIST list", 9).Pool(kReserved),
      SiteRule(Site::kIdtCopy, "IDT copy for the APs", 10).Pages(kReserved, kMaxAddress),
      SiteRule(Site::kGdtCopy, "GDT copy for the APs", 11).Pages(kReserved, kMaxAddress),
      SiteRule(Site::kIretqStub, "machine-check IRETQ stub", 12)
          .Pool(kReserved)
          .Size(kIretqStubBytes)
          .After(Site::kGdtCopy),
      SiteRule(Site::kDataHubBuffer, "Data Hub record buffer", 13).Pool(kBootData).Size(kDataHubBufferBytes).Repeats(),
      SiteRule(Site::kLanguageList, "HII language list", 13).Pool(kBootData).NotSize(kDataHubBufferBytes).Repeats(),
  };
  return rules;
}

bool Matches(const SiteRule& rule, const Json& call) {
  if (call["call"] != (rule.pages ? "AllocatePages" : "AllocatePool")) return false;
  if (call["memory_type"] != rule.memoryType) return false;
  if (rule.allocateType != nullptr && call["type"] != rule.allocateType) return false;
  const uint64_t size = rule.pages ? call["pages"].get<uint64_t>() : call["size"].get<uint64_t>();
  if (rule.size && size != *rule.size) return false;
  return !(rule.notSize && size == *rule.notSize);
}

struct Allocation {
  bool pages = false;
  uint64_t k = 0;
  size_t callIndex = 0;            // in the reference's memory_calls
  const SiteRule* rule = nullptr;  // nullptr: no rule names it
  unsigned repeat = 0;             // how many of this site came before it
};

// Names every allocation of the reference boot: each takes the first rule,
// in boot order, that it matches and that is still open (a rule closes once
// a rule of a later stage has matched, and at once unless it repeats).
std::vector<Allocation> NameAllocations(const Json& calls) {
  std::vector<Allocation> allocations;
  const std::vector<SiteRule>& rules = SiteRules();
  std::vector<unsigned> matched(rules.size(), 0);
  std::set<Site> seen;
  unsigned stage = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    const bool pages = call["call"] == "AllocatePages";
    if (!pages && call["call"] != "AllocatePool") continue;
    Allocation allocation;
    allocation.pages = pages;
    allocation.k = call["k"].get<uint64_t>();
    allocation.callIndex = i;
    for (size_t r = 0; r < rules.size(); ++r) {
      const SiteRule& rule = rules[r];
      if (rule.stage < stage || (matched[r] != 0 && !rule.repeats) || !Matches(rule, call)) continue;
      if (rule.after && seen.count(*rule.after) == 0) continue;
      seen.insert(rule.site);
      allocation.rule = &rule;
      allocation.repeat = matched[r]++;
      stage = rule.stage;
      break;
    }
    allocations.push_back(allocation);
  }
  return allocations;
}

std::string Request(const Json& call) {
  std::string text = call["call"].get<std::string>() + " ";
  if (call["call"] == "AllocatePages") {
    text += call["type"].get<std::string>() + " " + call["memory_type"].get<std::string>() + " " +
            std::to_string(call["pages"].get<uint64_t>()) + (call["pages"] == 1 ? " page" : " pages");
    if (!call["requested"].is_null()) {
      text += (call["type"] == "AllocateAddress" ? " at " : " below ") + call["requested"].get<std::string>();
    }
  } else {
    text += call["memory_type"].get<std::string>() + " " + std::to_string(call["size"].get<uint64_t>()) + " bytes";
  }
  return text;
}

// ---- What each failure must leave ----

// The reference boots a check compares against: the fault-free boot, and the
// same platform without microcode patches and without the BIST HOB (what a
// failed patch copy and a failed BIST list must look like).
struct References {
  const Json* boot = nullptr;
  const Json* withoutPatches = nullptr;
  const Json* withoutBistHob = nullptr;
};

const std::set<std::string> kMpProtocols = {"FRAMEWORK_EFI_MP_SERVICES_PROTOCOL", "EFI_MP_SERVICES_PROTOCOL"};
// What the entry point installs before the MP start-up: the CPU
// architectural protocol, MTRR_SYNC_PROTOCOL and the driver handle's device
// path.
const std::vector<std::string> kBeforeMpStartup = {"EFI_CPU_ARCH_PROTOCOL", "MTRR_SYNC_PROTOCOL",
                                                   "EFI_DEVICE_PATH_PROTOCOL"};
constexpr uint32_t kApInitProgressCode = 0x00011007;

class Checker {
 public:
  Checker(const References& references, const Json& failed) : r_(references), f_(failed) {}

  std::vector<std::string> Problems() const { return problems_; }

  void Expect(bool holds, const std::string& problem) {
    if (!holds) problems_.push_back(problem);
  }

  void EntryStatus(const std::string& status) {
    Expect(f_["entry_status"] == status,
           "entry status " + f_["entry_status"].get<std::string>() + ", expected " + status);
  }

  // Exactly these of the reference's protocols.
  void ProtocolsOf(const Json& reference, const std::vector<std::string>& only) {
    std::vector<std::string> expected;
    for (const Json& name : reference["protocols"]) {
      if (only.empty() || std::find(only.begin(), only.end(), name.get<std::string>()) != only.end()) {
        expected.push_back(name.get<std::string>());
      }
    }
    Expect(f_["protocols"] == Json(expected),
           "protocols " + f_["protocols"].dump() + ", expected " + Json(expected).dump());
  }

  // The driver serves the BSP alone: no MP protocols, no AP woken, no
  // processor numbered, nothing logged to the Data Hub (its logging is
  // registered by the MP start-up).
  void NoMpServices() {
    ProtocolsOf(*r_.boot, kBeforeMpStartup);
    for (const Json& code : f_["status_codes"]) {
      Expect(std::stoul(code["value"].get<std::string>(), nullptr, 16) != kApInitProgressCode,
             "the AP initialisation was reported: APs were woken");
    }
    for (const Json& p : f_["processors"]) {
      Expect(p["number"].is_null(), "processor " + std::to_string(p["apic_id"].get<uint64_t>()) + " was numbered");
      Expect(p["bsp"] == true || !p.contains("startup") || p["startup"] == "never woken",
             "APIC ID " + std::to_string(p["apic_id"].get<uint64_t>()) + ": " + p.value("startup", std::string()));
    }
    Expect(f_["datahub"].empty(), "the Data Hub holds records without MP services");
  }

  // The parts of the report that must equal the reference's.
  enum Part : unsigned {
    kEntry = 1,
    kProtocols = 2,
    kNumbering = 4,
    kWakeupBuffer = 8,
    kStatusCodes = 16,
    kMicrocode = 32,
    kTpm = 64,
    kDataHub = 128,
    kAll = 255,
  };
  void Same(const Json& reference, unsigned parts, const char* as = "the fault-free boot") {
    auto same = [&](const char* what, const Json& a, const Json& b) {
      Expect(a == b,
             std::string(what) + " differs from " + as + ": " + Shorten(a.dump()) + " instead of " + Shorten(b.dump()));
    };
    if ((parts & kEntry) != 0) same("entry status", f_["entry_status"], reference["entry_status"]);
    if ((parts & kProtocols) != 0) same("protocols", f_["protocols"], reference["protocols"]);
    if ((parts & kNumbering) != 0) same("numbering", Numbering(f_), Numbering(reference));
    if ((parts & kWakeupBuffer) != 0) same("wake-up page", WakeupBuffer(f_), WakeupBuffer(reference));
    if ((parts & kStatusCodes) != 0) same("status codes", f_["status_codes"], reference["status_codes"]);
    if ((parts & kMicrocode) != 0) same("microcode", Microcode(f_), Microcode(reference));
    if ((parts & kTpm) != 0) same("TPM", f_["tpm"], reference["tpm"]);
    if ((parts & kDataHub) != 0) same("Data Hub records", f_["datahub"], reference["datahub"]);
  }

  static Json Numbering(const Json& report) {
    Json numbered = Json::array();
    for (const Json& p : report["processors"]) {
      numbered.push_back({p["apic_id"], p["number"], p["state"], p["bist"], p["disable_cause"]});
    }
    return numbered;
  }
  static Json WakeupBuffer(const Json& report) {
    return report["mp"].is_null() ? Json(nullptr) : report["mp"]["wakeup_buffer"];
  }
  static Json Microcode(const Json& report) {
    Json microcode = Json::array();
    for (const Json& m : report["microcode"]) microcode.push_back({m["apic_id"], m["revision"], m["status"]});
    return microcode;
  }
  static std::string Shorten(const std::string& text) {
    return text.size() <= 160 ? text : text.substr(0, 157) + "...";
  }

  // After the failed call: each earlier allocation of its site handed back
  // (FreePages of its address and size).
  void FreedAfter(const Json& calls, size_t failedIndex, const std::vector<size_t>& earlier, const char* what) {
    for (size_t index : earlier) {
      const Json& allocation = calls[index];
      bool freed = false;
      for (size_t i = failedIndex + 1; i < calls.size(); ++i) {
        const Json& call = calls[i];
        freed = freed || (call["call"] == "FreePages" && call["address"] == allocation["address"] &&
                          call["pages"] == allocation["pages"] && call["status"] == "EFI_SUCCESS");
      }
      Expect(freed, std::string(what) + " at " + allocation["address"].get<std::string>() + " was not freed");
    }
  }

 private:
  const References& r_;
  const Json& f_;
  std::vector<std::string> problems_;
};

// The records of a Data Hub buffer: the n-th buffer of the logging belongs
// to processor 0, then to the caches (when there is a buffer for them), then
// to processors 1, 2, ...
bool InBufferGroup(const Json& record, unsigned repeat, bool cacheBuffer) {
  const bool cacheRecord = record["subclass"] == "cache" || record["name"] == "cache_association";
  if (cacheBuffer && repeat == 1) return cacheRecord;
  const unsigned number = cacheBuffer && repeat > 1 ? repeat - 1 : repeat;
  return !cacheRecord && record["subclass"] == "processor" && record["instance"] == number + 1;
}

// The version record of processor 0 falls back to the package's fixed
// version string when the brand string cannot be registered.
constexpr unsigned kVersionStringId = 2;
constexpr unsigned kUnknownStringId = 3;
bool IsProcessor0Version(const Json& record) {
  return record["subclass"] == "processor" && record["instance"] == 1 && record["name"] == "version";
}

std::vector<std::string> CheckAllocation(const Allocation& allocation, const References& refs, const Json& failed) {
  Checker check(refs, failed);
  const Json& reference = *refs.boot;
  const Json& calls = failed["memory_calls"];
  const Json& expectedCall = reference["memory_calls"][allocation.callIndex];

  // The failed call is the one the reference made at this k.
  size_t failedIndex = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i]["injected"] == true) failedIndex = i;
  }
  if (failedIndex == calls.size()) return {"no allocation failed: the boot made fewer than the reference"};
  const Json& call = calls[failedIndex];
  check.Expect(call["call"] == expectedCall["call"] && call["k"] == expectedCall["k"] &&
                   call["type"] == expectedCall["type"] && call["memory_type"] == expectedCall["memory_type"] &&
                   call["size"] == expectedCall["size"] && call["requested"] == expectedCall["requested"],
               "the failed allocation was " + Request(call) + ", the reference's " + Request(expectedCall));

  // Never a stop or an exception the reference did not have.
  check.Expect(failed["entry_status"] != "stopped", "the BSP stopped inside the entry point");
  check.Expect(failed["stops"].size() == reference["stops"].size(), "processors stopped: " + failed["stops"].dump());
  check.Expect(failed["exceptions"].size() == reference["exceptions"].size(),
               "exceptions reported: " + failed["exceptions"].dump());
  if (allocation.rule == nullptr) {
    check.Expect(false, "no rule says what this allocation's failure must do");
    return check.Problems();
  }

  using P = Checker;
  switch (allocation.rule->site) {
    case Site::kGcdMap:
    case Site::kDevicePath:
      // The synchronisation's status, or the device path's, ends the
      // start-up, after the two protocols installed before it.
      check.EntryStatus("EFI_OUT_OF_RESOURCES");
      check.ProtocolsOf(reference, {"EFI_CPU_ARCH_PROTOCOL", "MTRR_SYNC_PROTOCOL"});
      check.Expect(failed["mp"].is_null(), "MP start-up ran after the start-up failed");
      break;
    case Site::kPackageList:
      check.EntryStatus("EFI_OUT_OF_RESOURCES");
      check.ProtocolsOf(reference, kBeforeMpStartup);
      check.Expect(failed["mp"].is_null(), "MP start-up ran after the start-up failed");
      break;
    case Site::kMicrocodeList:
    case Site::kMicrocodeCopy: {
      // Discovery fails and keeps nothing: every processor finds nothing to
      // load, as on a platform without patches, and nothing is measured.
      check.Same(reference, P::kEntry | P::kProtocols | P::kNumbering | P::kWakeupBuffer);
      check.Same(*refs.withoutPatches, P::kMicrocode | P::kStatusCodes | P::kDataHub, "the boot without patches");
      check.Expect(failed["tpm"].is_null() || failed["tpm"]["events"].empty(), "a patch was measured");
      if (allocation.rule->site == Site::kMicrocodeCopy) {
        std::vector<size_t> earlier;
        for (size_t i = 0; i < failedIndex; ++i) {
          const Json& c = calls[i];
          if (c["call"] == "AllocatePages" && c["status"] == "EFI_SUCCESS" && Matches(*allocation.rule, c)) {
            earlier.push_back(i);
          }
        }
        check.FreedAfter(calls, failedIndex, earlier, "an earlier patch copy");
      }
      break;
    }
    case Site::kMpBlock:
    case Site::kIdtCopy:
    case Site::kGdtCopy:
    case Site::kIretqStub:
      check.Same(reference, P::kEntry);
      check.NoMpServices();
      break;
    case Site::kApStacks: {
      check.Same(reference, P::kEntry);
      check.NoMpServices();
      // The wake-up page taken just before goes back.
      std::vector<size_t> page;
      for (size_t i = failedIndex; i-- > 0;) {
        if (calls[i]["call"] == "AllocatePages" && calls[i]["type"] == "AllocateAddress" &&
            calls[i]["status"] == "EFI_SUCCESS") {
          page.push_back(i);
          break;
        }
      }
      check.Expect(!page.empty(), "no wake-up page was taken before the stacks");
      check.FreedAfter(calls, failedIndex, page, "the wake-up page");
      break;
    }
    case Site::kWakeupPage: {
      // The candidate is passed over: the next page down serves.
      check.Same(reference, P::kAll & ~P::kWakeupBuffer);
      const uint64_t candidate = std::stoull(expectedCall["requested"].get<std::string>(), nullptr, 16);
      const Json wakeup = Checker::WakeupBuffer(failed);
      check.Expect(wakeup.is_string() && std::stoull(wakeup.get<std::string>(), nullptr, 16) == candidate - 0x1000,
                   "wake-up page " + wakeup.dump() + ", expected the next candidate below " +
                       expectedCall["requested"].get<std::string>());
      break;
    }
    case Site::kWakeupBackup:
      // Nothing the boot shows depends on the backup (the hand-off does).
      check.Same(reference, P::kAll);
      break;
    case Site::kBistList:
      // The list stays empty: no HOB overrides, as without the HOB.
      check.Same(reference, P::kEntry | P::kProtocols | P::kWakeupBuffer | P::kMicrocode);
      check.Same(*refs.withoutBistHob, P::kNumbering | P::kStatusCodes, "the boot without the BIST HOB");
      break;
    case Site::kDataHubBuffer: {
      // The records of that buffer are skipped, every other one is logged.
      check.Same(reference, P::kAll & ~P::kDataHub);
      unsigned buffers = 0;
      for (const Json& c : reference["memory_calls"]) {
        buffers += c["call"] == "AllocatePool" && c["size"] == kDataHubBufferBytes ? 1 : 0;
      }
      // One buffer a processor, and one for the caches where the processor
      // describes them (CPUID leaf 4).
      const bool cacheBuffer =
          !reference["mp"].is_null() && buffers == reference["mp"]["number_of_cpus"].get<unsigned>() + 1;
      Json expected = Json::array();
      for (const Json& record : reference["datahub"]) {
        if (!InBufferGroup(record, allocation.repeat, cacheBuffer)) expected.push_back(record);
      }
      const bool caches = cacheBuffer && allocation.repeat == 1;
      check.Expect(caches || expected.size() < reference["datahub"].size(),
                   "the reference logged nothing from this buffer");
      check.Expect(failed["datahub"] == expected, "Data Hub records: " + std::to_string(failed["datahub"].size()) +
                                                      " logged, " + std::to_string(expected.size()) +
                                                      " expected (those of the failed buffer left out)");
      break;
    }
    case Site::kLanguageList: {
      // The brand string is not registered: the version record carries the
      // fixed version string instead; every other record is the same.
      check.Same(reference, P::kAll & ~P::kDataHub);
      Json others = Json::array();
      Json referenceOthers = Json::array();
      std::optional<Json> version;
      for (const Json& record : failed["datahub"]) {
        if (IsProcessor0Version(record)) {
          version = record;
        } else {
          others.push_back(record);
        }
      }
      for (const Json& record : reference["datahub"]) {
        if (!IsProcessor0Version(record)) referenceOthers.push_back(record);
      }
      check.Expect(others == referenceOthers, "Data Hub records other than the version differ");
      const unsigned id = version ? (*version)["value"].value("string_id", 0U) : 0;
      check.Expect(version && (id == kVersionStringId || id == kUnknownStringId),
                   "the version record is " + (version ? version->dump() : std::string("missing")) +
                       ", expected the fixed version string");
      break;
    }
  }
  return check.Problems();
}

// ---- The command ----

struct SweepCase {  // NOLINT(bugprone-exception-escape): as BootOutcome
  Allocation allocation;
  std::string site;
  std::string request;
  BootOutcome outcome;
  std::vector<std::string> problems;
  unsigned repeats = 0;  // booted again: no fault-free boot had numbered the same processors
};

struct SweepArguments {
  ScenarioArguments scenario;
  OutputArguments output;
  bool failAllocations = false;
  std::string jobs;
  std::string bootTimeout = "120";
  CLI::Option* jobsOption = nullptr;
};

Json CaseJson(const SweepCase& c) {
  Json problems = c.problems;
  return {{"kind", c.allocation.pages ? "page" : "pool"},
          {"k", c.allocation.k},
          {"site", c.site},
          {"request", c.request},
          {"entry_status", c.outcome.report.is_object() ? c.outcome.report["entry_status"] : Json(nullptr)},
          {"protocols", c.outcome.report.is_object() ? c.outcome.report["protocols"] : Json(nullptr)},
          {"seconds", c.outcome.seconds},
          {"repeats", c.repeats},
          {"passed", c.problems.empty()},
          {"problems", problems}};
}

Json NumberedApicIds(const Json& report) {
  Json ids = Json::array();
  for (const Json& p : report["processors"]) {
    if (!p["number"].is_null()) ids.push_back(p["apic_id"]);
  }
  return ids;
}

bool ServesMp(const Json& report) {
  for (const Json& name : report["protocols"]) {
    if (kMpProtocols.count(name.get<std::string>()) != 0) return true;
  }
  return false;
}

std::string ProtocolSummary(const Json& report) {
  if (!report.is_object()) return "-";
  return ServesMp(report) ? "MP services" : "no MP services";
}

// The fault-free boots, of the platform and of the platform without its
// patches and without its BIST HOB (what a failed patch copy and a failed
// BIST list must look like; the platform itself when it has none). Where the
// start-up waits for fewer processors than the platform has (several
// packages), which of them get numbered is a race the start-up allows, so a
// failing boot is held against a fault-free boot that numbered the same
// processors.
class ReferenceBoots {
 public:
  enum Kind : size_t { kPlatform, kWithoutPatches, kWithoutBistHob, kKinds };

  explicit ReferenceBoots(const scenario::Options& options) {
    options_[kPlatform] = options;
    options_[kWithoutPatches] = options;
    options_[kWithoutPatches].microcodePatches.clear();
    options_[kWithoutBistHob] = options;
    options_[kWithoutBistHob].bistHob.clear();
    boots_[kWithoutPatches] = options.microcodePatches.empty() ? kPlatform : kWithoutPatches;
    boots_[kWithoutBistHob] = options.bistHob.empty() ? kPlatform : kWithoutBistHob;
  }

  // Boots each kind count more times. False when one did not end well
  // (printed), UsageError when the options were refused.
  bool Add(size_t count, unsigned jobs, double limit, const std::string& folder) {
    std::vector<scenario::Options> boots;
    std::vector<size_t> kinds;
    for (size_t kind = 0; kind < kKinds; ++kind) {
      if (boots_[kind] != kind) continue;
      boots.insert(boots.end(), count, options_[kind]);
      kinds.insert(kinds.end(), count, kind);
    }
    const std::vector<BootOutcome> outcomes = RunBoots(boots, jobs, limit, folder);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const BootOutcome& outcome = outcomes[i];
      if (outcome.ending == Ending::kUsage) throw UsageError(FirstLine(outcome.diagnostics));
      if (outcome.ending != Ending::kReturned) {
        std::fprintf(stderr, "procsim sweep: a fault-free boot failed: %s\n%s", EndingText(outcome, limit).c_str(),
                     outcome.diagnostics.c_str());
        return false;
      }
      reports_[kinds[i]].push_back(outcome.report);
    }
    return true;
  }

  // The boot the sites are named from: of the platform's, one that numbered
  // the most processors (and so made every allocation the others made).
  const Json& Primary() const {
    const Json* best = &reports_[kPlatform].front();
    for (const Json& report : reports_[kPlatform]) {
      if (NumberedApicIds(report).size() > NumberedApicIds(*best).size()) best = &report;
    }
    return *best;
  }

  // Fault-free boots of every kind that numbered these processors; none
  // when some kind has no such boot yet.
  std::optional<References> Numbering(const Json& numbered) const {
    References refs;
    const Json** slots[kKinds] = {&refs.boot, &refs.withoutPatches, &refs.withoutBistHob};
    for (size_t kind = 0; kind < kKinds; ++kind) {
      for (const Json& report : reports_[boots_[kind]]) {
        if (NumberedApicIds(report) == numbered) {
          *slots[kind] = &report;
          break;
        }
      }
      if (*slots[kind] == nullptr) return std::nullopt;
    }
    return refs;
  }

  size_t Count() const { return reports_[kPlatform].size(); }

 private:
  scenario::Options options_[kKinds];
  size_t boots_[kKinds] = {};  // the kind whose boots stand for this one
  // Grown only between look-ups: Numbering hands out pointers into them.
  std::deque<Json> reports_[kKinds];
};

constexpr size_t kFirstReferenceBoots = 3;
constexpr unsigned kRepeats = 3;

// The allocation a boot made at the same k as the primary reference's.
std::optional<Allocation> SameAllocation(const Json& reference, const Allocation& allocation) {
  for (const Allocation& candidate : NameAllocations(reference["memory_calls"])) {
    if (candidate.pages == allocation.pages && candidate.k == allocation.k) return candidate;
  }
  return std::nullopt;
}

// Checks the case against the fault-free boots; false when none numbered
// the processors this boot numbered (or made this allocation), so that the
// case has to be booted again.
bool Evaluate(SweepCase& c, const ReferenceBoots& references, bool lastRound, double limit) {
  c.problems.clear();
  if (c.outcome.ending != Ending::kReturned) {
    c.problems.push_back(EndingText(c.outcome, limit));
    return true;
  }
  const Json& report = c.outcome.report;
  std::optional<References> refs;
  std::optional<Allocation> allocation;
  // Without MP services the numbering plays no part.
  if (ServesMp(report)) {
    const Json numbered = NumberedApicIds(report);
    refs = references.Numbering(numbered);
    if (refs) allocation = SameAllocation(*refs->boot, c.allocation);
    if (!allocation) {
      if (!lastRound) return false;
      c.problems.push_back("numbered the processors with APIC IDs " + numbered.dump() + ", as none of " +
                           std::to_string(references.Count()) + " fault-free boots did");
      refs.reset();
    }
  }
  if (!refs) {
    refs = references.Numbering(NumberedApicIds(references.Primary()));
    if (!refs) refs = References{&references.Primary(), &references.Primary(), &references.Primary()};
    allocation = c.allocation;
  }
  if (allocation->rule != c.allocation.rule) {
    c.problems.push_back(std::string("a fault-free boot that numbered the same processors made this allocation for ") +
                         (allocation->rule != nullptr ? allocation->rule->name : "no known site"));
  }
  for (std::string& problem : CheckAllocation(*allocation, *refs, report)) c.problems.push_back(std::move(problem));
  return true;
}

int RunSweep(const SweepArguments& arguments) {
  if (!arguments.failAllocations) {
    throw UsageError("say what to sweep: --fail-allocations (every page and pool allocation of a boot fails once)");
  }
  const scenario::Options options = arguments.scenario.Build();
  if (options.failPageAllocation != 0 || options.failPoolAllocation != 0) {
    throw UsageError(
        "--fail-allocations makes every allocation fail in turn: leave out --fail-page-allocation and "
        "--fail-pool-allocation");
  }
  const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
  const unsigned jobs = arguments.jobsOption->count() != 0
                            ? static_cast<unsigned>(OptionValue("--jobs", arguments.jobs).Unsigned(1, 64))
                            : std::min(4U, hardware);
  const double limit = OptionValue("--boot-timeout", arguments.bootTimeout).Real(1.0, 86400.0);
  CheckProfileDirectory();

  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / "procsim-sweep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for the boots' reports");
  const std::string folder = pattern;
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeFolder{folder};

  ReferenceBoots references(options);
  if (!references.Add(kFirstReferenceBoots, jobs, limit, folder)) return kExitFailed;
  const Json reference = references.Primary();

  std::vector<SweepCase> cases;
  std::vector<scenario::Options> boots;
  for (const Allocation& allocation : NameAllocations(reference["memory_calls"])) {
    SweepCase c;
    c.allocation = allocation;
    c.site = allocation.rule != nullptr ? allocation.rule->name : "unknown";
    c.request = Request(reference["memory_calls"][allocation.callIndex]);
    cases.push_back(c);
    scenario::Options failing = options;
    (allocation.pages ? failing.failPageAllocation : failing.failPoolAllocation) = allocation.k;
    boots.push_back(failing);
  }
  std::vector<BootOutcome> outcomes = RunBoots(boots, jobs, limit, folder);
  for (size_t i = 0; i < cases.size(); ++i) cases[i].outcome = std::move(outcomes[i]);
  // A case that numbered processors no fault-free boot numbered is booted
  // again, next to one more fault-free boot of each kind: a fault that loses
  // a processor shows in every repetition, the start-up's race does not.
  for (unsigned round = 0;; ++round) {
    const bool lastRound = round == kRepeats;
    std::vector<size_t> again;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!Evaluate(cases[i], references, lastRound, limit)) again.push_back(i);
    }
    if (again.empty()) break;
    std::vector<scenario::Options> repeated;
    repeated.reserve(again.size());
    for (size_t i : again) repeated.push_back(boots[i]);
    std::vector<BootOutcome> repeatedOutcomes = RunBoots(repeated, jobs, limit, folder);
    if (!references.Add(1, jobs, limit, folder)) return kExitFailed;
    for (size_t j = 0; j < again.size(); ++j) {
      cases[again[j]].outcome = std::move(repeatedOutcomes[j]);
      ++cases[again[j]].repeats;
    }
  }
  size_t failedCases = 0;
  uint64_t pageCount = 0;
  uint64_t poolCount = 0;
  for (const SweepCase& c : cases) {
    (c.allocation.pages ? pageCount : poolCount)++;
    failedCases += c.problems.empty() ? 0 : 1;
  }

  if (arguments.output.json) {
    Json out = {{"profile", reference["profile"]},
                {"reference",
                 {{"entry_status", reference["entry_status"]},
                  {"protocols", reference["protocols"]},
                  {"page_allocations", pageCount},
                  {"pool_allocations", poolCount}}},
                {"cases", Json::array()},
                {"passed", cases.size() - failedCases},
                {"failed", failedCases}};
    for (const SweepCase& c : cases) out["cases"].push_back(CaseJson(c));
    std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    std::printf("Profile      %s\n", reference["profile"].get<std::string>().c_str());
    std::printf("Reference    %s, %s; %llu page and %llu pool allocations\n",
                reference["entry_status"].get<std::string>().c_str(), ProtocolSummary(reference).c_str(),
                static_cast<unsigned long long>(pageCount), static_cast<unsigned long long>(poolCount));
    std::printf("\n  Kind    k  Site                        Entry status          Services        Result\n");
    for (const SweepCase& c : cases) {
      const std::string status =
          c.outcome.report.is_object() ? c.outcome.report["entry_status"].get<std::string>() : "-";
      std::printf("  %-4s %4llu  %-26s  %-20s  %-14s  %s\n", c.allocation.pages ? "page" : "pool",
                  static_cast<unsigned long long>(c.allocation.k), c.site.c_str(), status.c_str(),
                  ProtocolSummary(c.outcome.report).c_str(), c.problems.empty() ? "ok" : "FAILED");
      if (arguments.output.verbose || !c.problems.empty()) std::printf("        %s\n", c.request.c_str());
      if (c.repeats != 0) {
        std::printf("        booted %u more time%s: no fault-free boot had numbered the same processors\n", c.repeats,
                    c.repeats == 1 ? "" : "s");
      }
      for (const std::string& problem : c.problems) std::printf("        - %s\n", problem.c_str());
      if (!c.problems.empty() && !c.outcome.diagnostics.empty()) {
        std::printf("        standard error:\n%s\n", c.outcome.diagnostics.c_str());
      }
    }
    std::printf("\n%zu boots, %zu passed, %zu failed\n", cases.size(), cases.size() - failedCases, failedCases);
  }
  std::cout.flush();
  return failedCases == 0 ? kExitPassed : kExitFailed;
}

}  // namespace

void AddSweepCommand(CLI::App& procsim, CommandSet& commands) {
  auto arguments = std::make_shared<SweepArguments>();
  CLI::App* sweep = procsim.add_subcommand(
      "sweep",
      "Boot once to count the page and pool allocations of a boot, then once more for each with that one failing; "
      "every boot runs in a process of its own and must end, without a crash, a hang or a sanitizer report, with "
      "the status and the reduced service the driver owes for that allocation. Exit code 0 when every boot passed.");
  sweep->add_flag("--fail-allocations", arguments->failAllocations,
                  "each page and each pool allocation of the boot fails once, one boot each");
  arguments->jobsOption =
      sweep->add_option("--jobs", arguments->jobs, "boots at once (1 to 64; default: 4)")->type_name("N");
  sweep->add_option("--boot-timeout", arguments->bootTimeout, "host seconds a boot may take before it counts as hung")
      ->type_name("S")
      ->capture_default_str();
  arguments->output.AddTo(*sweep);
  arguments->scenario.AddTo(*sweep, {OptionGroup::kPlatform});
  commands.Add(sweep, [arguments] { return RunSweep(*arguments); });
}

}  // namespace procsim
