// procsim: boots the driver on a simulated platform and reports what it did.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/sim/mtrr_model.h"
#include "platform/sim/profile.h"
#include "tools/procsim/json_writer.h"
#include "tools/procsim/microcode_tool.h"
#include "tools/procsim/mtrr_report.h"
#include "tools/procsim/stress.h"
#include "uefi/status_name.h"

namespace {

constexpr int kExitUsage = 2;

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "procsim: %s (see 'procsim --help')\n", message.c_str());
  std::exit(kExitUsage);
}

void PrintHelp() {
  std::printf(
      "usage: procsim boot [--profile NAME|FILE] [--cpus N] [--json] [scenario options]\n"
      "       procsim mtrr --requests FILE [--initial typical|clean] [--vcnt N] [--json] [scenario options]\n"
      "       procsim stress --seconds S --seed N [--cpus N] [--idle-mode 1|2|3] [--profile NAME|FILE]\n"
      "       procsim microcode make|check ... (see 'procsim microcode --help')\n"
      "       procsim profiles\n"
      "\n"
      "profiles: a dump's name or file, or synthetic-PxCxT (P packages of C cores of T threads,\n"
      "          at most 64 processors, APIC IDs packed without gaps)\n"
      "\n"
      "scenario options:\n"
      "  --no-protocol NAME        leave a platform protocol out (%s)\n"
      "  --no-dxe-services         configuration table without the DXE services table\n"
      "  --no-hob-list             configuration table without the HOB list\n"
      "  --fail-page-allocation K  the K-th page allocation after the DXE core's set-up fails\n"
      "  --fail-pool-allocation K  the K-th pool allocation after the DXE core's set-up fails\n"
      "  --msr INDEX=VALUE         initial value of an MSR on every processor (hexadecimal)\n"
      "  --remove-msr INDEX        the processors do not have this MSR\n"
      "  --bist-fail APICID:VALUE  the processor's self-test result (EAX at reset), repeatable\n"
      "  --bist-hob APICID:VALUE   an entry of the earlier phase's BIST HOB, repeatable\n"
      "  --absent-ap APICID        that processor never answers a start-up IPI\n"
      "  --late-ap APICID:US       that processor answers US microseconds after the start-up IPI\n"
      "  --max-cpus N              the policy's processor factors multiply to N\n"
      "  --vcnt N                  variable MTRR pairs (IA32_MTRRCAP.VCNT)\n"
      "  --initial LAYOUT          MTRRs the earlier boot phase left: typical (default) or clean\n"
      "  --requests FILE           (mtrr) one 'base length attribute' request per line, hexadecimal,\n"
      "                            made through SetMemoryAttributes after the start-up\n"
      "  --microcode-revision R    microcode revision the processors run (hexadecimal)\n"
      "  --microcode FILE...       microcode patches the policy hands out, in order (a file may hold several)\n"
      "  --microcode-revision-of APICID:R  the revision that processor starts with (hexadecimal)\n"
      "  --signature-of APICID:S   that processor is of another stepping: CPUID leaf 1 EAX (hexadecimal)\n"
      "  --platform-id N           IA32_PLATFORM_ID[52:50] of every processor (0 to 7)\n"
      "  --tcg-after-entry         install EFI_TCG_PROTOCOL only after the entry point returned\n"
      "  --bsp-apic-id N           the processor with this APIC ID is the BSP\n"
      "  --feature-flags B0,B1     the policy's two feature-flag bytes (hexadecimal)\n"
      "  --bsp-selection MODE      the policy's BSP selection mode\n"
      "  --time-dilation F         simulated time runs F times slower than host time\n"
      "  --raise-exception CPU:VEC raise exception VEC on processor CPU after the entry returned\n",
      [] {
        std::string names;
        for (const auto& n : scenario::PlatformProtocolNames()) names += (names.empty() ? "" : ", ") + n;
        return names;
      }()
          .c_str());
}

uint64_t ParseNumber(const std::string& text, const std::string& option, int base = 0) {
  if (text.empty()) UsageError("missing value for " + option);
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-') {
    UsageError("bad value '" + text + "' for " + option);
  }
  return value;
}

struct Command {
  std::string verb;
  bool json = false;
  sim::MtrrLayout initialMtrrs = sim::MtrrLayout::kTypical;
  std::string requestsFile;
  std::vector<std::string> microcodeFiles;
  scenario::Options options;
};

Command ParseCommandLine(int argc, char** argv) {
  Command command;
  if (argc < 2) UsageError("no command");
  command.verb = argv[1];
  if (command.verb == "--help" || command.verb == "-h" || command.verb == "help") {
    PrintHelp();
    std::exit(0);
  }
  if (command.verb != "boot" && command.verb != "mtrr" && command.verb != "profiles")
    UsageError("unknown command '" + command.verb + "'");
  auto& o = command.options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      std::exit(0);
    } else if (arg == "--json") {
      command.json = true;
    } else if (arg == "--profile") {
      o.profile = value();
    } else if (arg == "--cpus") {
      o.cpus = static_cast<unsigned>(ParseNumber(value(), arg, 10));
      if (o.cpus == 0 || o.cpus > 64) UsageError("--cpus takes 1 to 64");
    } else if (arg == "--no-protocol") {
      std::string name = value();
      auto protocol = scenario::PlatformProtocolFromName(name);
      if (!protocol) UsageError("unknown platform protocol '" + name + "'");
      o.absentProtocols.insert(*protocol);
    } else if (arg == "--no-dxe-services") {
      o.noDxeServicesTable = true;
    } else if (arg == "--no-hob-list") {
      o.noHobList = true;
    } else if (arg == "--fail-page-allocation") {
      o.failPageAllocation = ParseNumber(value(), arg, 10);
    } else if (arg == "--fail-pool-allocation") {
      o.failPoolAllocation = ParseNumber(value(), arg, 10);
    } else if (arg == "--msr") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos) UsageError("--msr takes INDEX=VALUE");
      o.msrOverrides[static_cast<uint32_t>(ParseNumber(v.substr(0, eq), arg, 16))] =
          ParseNumber(v.substr(eq + 1), arg, 16);
    } else if (arg == "--remove-msr") {
      o.removedMsrs.insert(static_cast<uint32_t>(ParseNumber(value(), arg, 16)));
    } else if (arg == "--bist-fail" || arg == "--bist-hob" || arg == "--late-ap") {
      std::string v = value();
      auto colon = v.find(':');
      if (colon == std::string::npos) UsageError(arg + " takes APICID:VALUE");
      const auto apicId = static_cast<uint32_t>(ParseNumber(v.substr(0, colon), arg, 0));
      const uint64_t number = ParseNumber(v.substr(colon + 1), arg, 0);
      if (arg == "--late-ap") {
        o.lateAps[apicId] = number;
      } else {
        if (number > 0xFFFFFFFFULL) UsageError("self-test result above 32 bits for " + arg);
        (arg == "--bist-fail" ? o.resetBist : o.bistHob)[apicId] = static_cast<uint32_t>(number);
      }
    } else if (arg == "--absent-ap") {
      o.absentAps.insert(static_cast<uint32_t>(ParseNumber(value(), arg, 0)));
    } else if (arg == "--max-cpus") {
      const uint64_t count = ParseNumber(value(), arg, 0);
      if (count == 0 || count > 0xFFFFFFFFULL) UsageError("--max-cpus takes 1 to 4294967295");
      o.maxCpus = static_cast<uint32_t>(count);
    } else if (arg == "--initial") {
      const std::string name = value();
      const std::optional<sim::MtrrLayout> layout = sim::MtrrLayoutFromName(name);
      if (!layout) UsageError("--initial takes typical or clean, not '" + name + "'");
      command.initialMtrrs = *layout;
    } else if (arg == "--requests") {
      command.requestsFile = value();
    } else if (arg == "--vcnt") {
      o.mtrrVariableCount = static_cast<unsigned>(ParseNumber(value(), arg, 10));
      if (o.mtrrVariableCount == 0 || o.mtrrVariableCount > 32) UsageError("--vcnt takes 1 to 32");
    } else if (arg == "--microcode-revision") {
      o.microcodeRevision = ParseNumber(value(), arg, 16);
    } else if (arg == "--microcode") {
      command.microcodeFiles.push_back(value());
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) command.microcodeFiles.emplace_back(argv[++i]);
    } else if (arg == "--microcode-revision-of" || arg == "--signature-of") {
      std::string v = value();
      auto colon = v.find(':');
      if (colon == std::string::npos) UsageError(arg + " takes APICID:VALUE");
      const auto apicId = static_cast<uint32_t>(ParseNumber(v.substr(0, colon), arg, 0));
      const uint64_t number = ParseNumber(v.substr(colon + 1), arg, 16);
      if (number > 0xFFFFFFFFULL) UsageError("value above 32 bits for " + arg);
      (arg == "--signature-of" ? o.signatures : o.microcodeRevisions)[apicId] = static_cast<uint32_t>(number);
    } else if (arg == "--platform-id") {
      o.platformId = static_cast<unsigned>(ParseNumber(value(), arg, 10));
      if (o.platformId > 7) UsageError("--platform-id takes 0 to 7");
    } else if (arg == "--tcg-after-entry") {
      o.tcgAfterEntry = true;
    } else if (arg == "--bsp-apic-id") {
      o.bspApicId = static_cast<uint32_t>(ParseNumber(value(), arg, 0));
    } else if (arg == "--feature-flags") {
      std::string v = value();
      auto comma = v.find(',');
      if (comma == std::string::npos) UsageError("--feature-flags takes B0,B1");
      o.featureFlags[0] = static_cast<uint8_t>(ParseNumber(v.substr(0, comma), arg, 16));
      o.featureFlags[1] = static_cast<uint8_t>(ParseNumber(v.substr(comma + 1), arg, 16));
    } else if (arg == "--bsp-selection") {
      o.bspSelectionMode = static_cast<uint32_t>(ParseNumber(value(), arg, 0));
    } else if (arg == "--time-dilation") {
      std::string v = value();
      char* end = nullptr;
      o.timeDilation = std::strtod(v.c_str(), &end);
      if (end == nullptr || *end != '\0' || !(o.timeDilation >= 1.0 && o.timeDilation <= 1000.0)) {
        UsageError("--time-dilation takes a factor from 1 to 1000");
      }
    } else if (arg == "--raise-exception") {
      std::string v = value();
      auto colon = v.find(':');
      if (colon == std::string::npos) UsageError("--raise-exception takes CPU:VECTOR");
      scenario::ExceptionRequest request;
      request.processor = static_cast<unsigned>(ParseNumber(v.substr(0, colon), arg, 10));
      uint64_t vector = ParseNumber(v.substr(colon + 1), arg, 0);
      if (vector > 255) UsageError("exception vector above 255");
      request.vector = static_cast<uint8_t>(vector);
      o.raiseExceptions.push_back(request);
    } else {
      UsageError("unknown option '" + arg + "'");
    }
  }
  if (command.verb == "mtrr" && command.requestsFile.empty()) UsageError("mtrr needs --requests FILE");
  return command;
}

// The MTRR parts of the report: every processor's MTRRs and the GCD map as
// the machine and the DXE core hold them after the start-up, and the
// requests of 'procsim mtrr' with their statuses.
struct MtrrReport {
  std::vector<sim::MtrrRegisters> mtrrs;  // by machine index
  std::vector<procsim::GcdRange> gcd;
  const std::vector<procsim::MtrrRequest>* requests = nullptr;
};

std::string StatusName(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? name : procsim::JsonWriter::FormatHex(status, 16);
}

// Bytes as lower-case hexadecimal, in memory order.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

void PrintJson(const scenario::BootReport& r, const MtrrReport& m) {
  procsim::JsonWriter j;
  j.BeginObject();
  if (m.requests != nullptr) {
    j.Key("requests").BeginArray();
    for (const procsim::MtrrRequest& request : *m.requests) {
      j.BeginObject();
      j.Key("base").Hex(request.base);
      j.Key("length").Hex(request.length);
      j.Key("attributes").Hex(request.attributes);
      j.Key("status").String(request.ran ? StatusName(request.status) : "not run");
      j.EndObject();
    }
    j.EndArray();
  }
  j.Key("profile").String(r.profile);
  j.Key("brand").String(r.brand);
  j.Key("entry_status").String(r.entryReturned ? StatusName(r.entryStatus) : "stopped");
  j.Key("protocols").BeginArray();
  for (const auto& p : r.protocols) j.String(p);
  j.EndArray();
  j.Key("status_codes").BeginArray();
  for (const auto& s : r.statusCodes) {
    j.BeginObject();
    j.Key("type").Hex32(s.type);
    j.Key("value").Hex32(s.value);
    j.Key("data_size").Number(s.dataSize);
    j.Key("meaning").String(scenario::DescribeStatusCode(s.type, s.value));
    j.EndObject();
  }
  j.EndArray();
  j.Key("processors").BeginArray();
  for (const auto& p : r.processors) {
    j.BeginObject();
    if (p.number) {
      j.Key("number").Number(*p.number);
    } else {
      j.Key("number").Null();
    }
    j.Key("apic_id").Number(p.apicId);
    j.Key("bsp").Bool(p.bsp);
    if (p.index < m.mtrrs.size()) {
      j.Key("mtrrs");
      procsim::WriteMtrrs(j, m.mtrrs[p.index]);
    }
    auto optional = [&](const char* key, const std::optional<uint32_t>& v) {
      if (v) {
        j.Key(key).Number(*v);
      } else {
        j.Key(key).Null();
      }
    };
    optional("state", p.state);
    optional("bist", p.bist);
    optional("disable_cause", p.disableCause);
    j.Key("parked").Bool(p.parked);
    if (p.parked) j.Key("startup").String(p.startup);
    j.EndObject();
  }
  j.EndArray();
  if (r.mp) {
    j.Key("mp").BeginObject();
    j.Key("number_of_cpus").Number(r.mp->numberOfCpus);
    j.Key("max_cpus").Number(r.mp->maxCpus);
    j.Key("wakeup_buffer").Hex(r.mp->wakeupBuffer);
    j.Key("idle_mode").Number(r.mp->idleMode);
    j.Key("startup_us").Number(r.mp->startupUs);
    j.EndObject();
  } else {
    j.Key("mp").Null();
  }
  j.Key("stops").BeginArray();
  for (const auto& s : r.stops) {
    j.BeginObject();
    j.Key("index").Number(s.processor);
    if (s.number) {
      j.Key("processor").Number(*s.number);
    } else {
      j.Key("processor").Null();
    }
    if (s.vector >= 0) {
      j.Key("vector").Number(static_cast<uint64_t>(s.vector));
    } else {
      j.Key("vector").Null();
    }
    j.Key("error_code").Hex(s.errorCode);
    j.Key("message").String(s.message);
    j.EndObject();
  }
  j.EndArray();
  j.Key("exceptions").BeginArray();
  for (const auto& e : r.exceptions) {
    j.BeginObject();
    j.Key("processor").Number(e.processor);
    j.Key("vector").Number(e.vector);
    j.Key("error_code").Hex(e.errorCode);
    j.Key("status_value").Hex32(e.statusValue);
    j.Key("rip").Hex(e.rip);
    j.EndObject();
  }
  j.EndArray();
  j.Key("memory_map").BeginArray();
  for (const auto& m : r.memoryMap) {
    j.BeginObject();
    j.Key("base").Hex(m.base);
    j.Key("length").Hex(m.length);
    j.Key("kind").String(m.kind);
    j.EndObject();
  }
  j.EndArray();
  j.Key("gcd");
  procsim::WriteGcd(j, m.gcd);
  j.Key("microcode").BeginArray();
  for (const auto& e : r.microcode) {
    j.BeginObject();
    if (e.number) {
      j.Key("number").Number(*e.number);
    } else {
      j.Key("number").Null();
    }
    j.Key("index").Number(e.index);
    j.Key("apic_id").Number(e.apicId);
    j.Key("signature").Hex32(e.signature);
    j.Key("revision").Hex32(e.revision);
    if (e.status) {
      j.Key("status").String(StatusName(*e.status));
    } else {
      j.Key("status").Null();
    }
    j.EndObject();
  }
  j.EndArray();
  if (r.tpm) {
    j.Key("tpm").BeginObject();
    j.Key("pcr1").String(HexBytes(r.tpm->pcr1));
    j.Key("events").BeginArray();
    for (const auto& e : r.tpm->events) {
      j.BeginObject();
      j.Key("pcr").Number(e.pcr);
      j.Key("type").Number(e.type);
      j.Key("digest").String(HexBytes(e.digest));
      j.Key("data").String(HexBytes(e.data));
      j.Key("hashed_length").Number(e.hashedLength);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  } else {
    j.Key("tpm").Null();
  }
  j.EndObject();
  std::cout << j.Take() << "\n";
}

void PrintText(const scenario::BootReport& r) {
  std::printf("Platform\n");
  std::printf("  profile      %s\n", r.profile.c_str());
  if (!r.brand.empty()) std::printf("  brand        %s\n", r.brand.c_str());
  std::printf("  processors   %zu\n", r.processors.size());
  for (const auto& p : r.processors) {
    std::string number = p.number ? std::to_string(*p.number) : "-";
    std::string detail;
    if (p.state) detail += " state " + std::to_string(*p.state);
    if (p.bist && *p.bist != 0) detail += " bist " + procsim::JsonWriter::FormatHex(*p.bist, 8);
    if (p.disableCause && *p.disableCause != 0) detail += " disabled (cause " + std::to_string(*p.disableCause) + ")";
    if (p.parked) detail += " parked" + (p.startup.empty() ? std::string() : ": " + p.startup);
    std::printf("    #%-3u APIC ID %-4u %-3s number %-3s%s\n", p.index, p.apicId, p.bsp ? "BSP" : "", number.c_str(),
                detail.c_str());
  }
  if (r.mp) {
    std::printf("  MP start-up  %llu processors numbered (limit %llu), wake-up page 0x%llX, idle mode %u, %llu us\n",
                static_cast<unsigned long long>(r.mp->numberOfCpus), static_cast<unsigned long long>(r.mp->maxCpus),
                static_cast<unsigned long long>(r.mp->wakeupBuffer), r.mp->idleMode,
                static_cast<unsigned long long>(r.mp->startupUs));
  }
  std::printf("  memory map\n");
  for (const auto& m : r.memoryMap) {
    std::printf("    0x%012llX-0x%012llX  %s\n", static_cast<unsigned long long>(m.base),
                static_cast<unsigned long long>(m.base + m.length - 1), m.kind.c_str());
  }
  std::printf("\nEntry point\n");
  if (r.entryReturned) {
    std::printf("  CpuDriverEntry returned %s\n", StatusName(r.entryStatus).c_str());
  } else {
    std::printf("  CpuDriverEntry did not return: the boot processor stopped\n");
  }
  std::printf("\nProtocols installed by the driver\n");
  if (r.protocols.empty()) std::printf("  (none)\n");
  for (const auto& p : r.protocols) std::printf("  %s\n", p.c_str());
  std::printf("\nStatus codes reported (%zu)\n", r.statusCodes.size());
  if (r.statusCodes.empty()) std::printf("  (none)\n");
  for (const auto& s : r.statusCodes) {
    std::printf("  type 0x%08X value 0x%08X data %u bytes  %s\n", s.type, s.value, s.dataSize,
                scenario::DescribeStatusCode(s.type, s.value).c_str());
  }
  if (!r.exceptions.empty()) {
    std::printf("\nExceptions reported\n");
    for (const auto& e : r.exceptions) {
      std::printf("  processor %u: vector %u, error code 0x%llX, RIP 0x%llX (status value 0x%08X)\n", e.processor,
                  e.vector, static_cast<unsigned long long>(e.errorCode), static_cast<unsigned long long>(e.rip),
                  e.statusValue);
    }
  }
  if (!r.microcode.empty()) {
    std::printf("\nMicrocode\n");
    for (const auto& e : r.microcode) {
      const std::string number = e.number ? std::to_string(*e.number) : "-";
      std::printf("  #%-3u number %-3s signature 0x%08X revision 0x%08X  %s\n", e.index, number.c_str(), e.signature,
                  e.revision, e.status ? StatusName(*e.status).c_str() : "no attempt");
    }
  }
  if (r.tpm) {
    std::printf("\nTPM\n  PCR 1 %s\n", HexBytes(r.tpm->pcr1).c_str());
    for (const auto& e : r.tpm->events) {
      std::printf("  event: PCR %u type %u digest %s over %llu bytes, data %s\n", e.pcr, e.type,
                  HexBytes(e.digest).c_str(), static_cast<unsigned long long>(e.hashedLength),
                  HexBytes(e.data).c_str());
    }
  }
  if (!r.stops.empty()) {
    std::printf("\nProcessors stopped\n");
    for (const auto& s : r.stops) std::printf("  processor %u: %s\n", s.processor, s.message.c_str());
  }
}

// The layout the earlier boot phase left, unless --msr gives a register
// its own value.
void ReadMtrrRequests(const std::string& path, std::vector<procsim::MtrrRequest>* requests) {
  std::ifstream file(path);
  if (!file) UsageError("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  if (!procsim::ParseMtrrRequests(text.str(), requests, &error)) UsageError(path + ": " + error);
}

std::string TypeName(uint64_t type) {
  switch (type) {
    case 0:
      return "UC";
    case 1:
      return "WC";
    case 4:
      return "WT";
    case 5:
      return "WP";
    case 6:
      return "WB";
    default:
      return "type " + std::to_string(type);
  }
}

void PrintMtrrText(const MtrrReport& m) {
  if (m.requests != nullptr) {
    std::printf("\nSetMemoryAttributes requests\n");
    for (const procsim::MtrrRequest& r : *m.requests) {
      std::printf("  0x%012llX +0x%llX attributes 0x%llX: %s\n", static_cast<unsigned long long>(r.base),
                  static_cast<unsigned long long>(r.length), static_cast<unsigned long long>(r.attributes),
                  r.ran ? StatusName(r.status).c_str() : "not run");
    }
  }
  if (m.mtrrs.empty()) return;
  const sim::MtrrRegisters& bsp = m.mtrrs[0];
  bool same = true;
  for (const sim::MtrrRegisters& other : m.mtrrs) {
    same = same && other.defType == bsp.defType &&
           std::equal(std::begin(other.fixed), std::end(other.fixed), std::begin(bsp.fixed)) &&
           other.variable.size() == bsp.variable.size() &&
           std::equal(other.variable.begin(), other.variable.end(), bsp.variable.begin(),
                      [](const auto& a, const auto& b) { return a.base == b.base && a.mask == b.mask; });
  }
  std::printf("\nMTRRs of machine processor 0 (%s on every processor)\n", same ? "the same" : "NOT the same");
  std::printf("  IA32_MTRR_DEF_TYPE 0x%llX: %s, fixed ranges %s, default %s\n",
              static_cast<unsigned long long>(bsp.defType), (bsp.defType & 0x800) ? "enabled" : "disabled",
              (bsp.defType & 0x400) ? "on" : "off", TypeName(bsp.defType & 0xFF).c_str());
  const uint64_t addressMask = (1ULL << bsp.maxPhysicalAddressBits) - 1;
  for (size_t n = 0; n < bsp.variable.size(); ++n) {
    const auto& pair = bsp.variable[n];
    if ((pair.mask & 0x800) == 0) continue;
    const uint64_t size = (~(pair.mask & addressMask & ~0xFFFULL) & addressMask) + 1;
    std::printf("  pair %zu: 0x%012llX +0x%llX %s\n", n, static_cast<unsigned long long>(pair.base & ~0xFFFULL),
                static_cast<unsigned long long>(size), TypeName(pair.base & 0xFF).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "stress") == 0) return procsim::RunStressCommand(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "microcode") == 0) return procsim::RunMicrocodeCommand(argc, argv);
  Command command = ParseCommandLine(argc, argv);
  if (!command.microcodeFiles.empty()) {
    std::string error;
    if (!procsim::ReadMicrocodeFiles(command.microcodeFiles, &command.options.microcodePatches, &error)) {
      UsageError(error);
    }
  }
  if (command.verb == "profiles") {
    for (const auto& name : sim::ListProfiles()) std::printf("%s\n", name.c_str());
    return 0;
  }
  std::vector<procsim::MtrrRequest> requests;
  if (command.verb == "mtrr") ReadMtrrRequests(command.requestsFile, &requests);
  command.options.initialMtrrs = command.initialMtrrs;
  std::string error;
  auto platform = scenario::Platform::Create(command.options, &error);
  if (!platform) {
    std::fprintf(stderr, "procsim: %s\n", error.c_str());
    return kExitUsage;
  }
  scenario::BootReport report = platform->Boot();
  MtrrReport mtrr;
  if (command.verb == "mtrr") {
    if (report.entryReturned) (void)procsim::RunMtrrRequests(*platform, &requests);
    mtrr.requests = &requests;
  }
  for (unsigned p = 0; p < platform->Machine().ProcessorCount(); ++p) {
    mtrr.mtrrs.push_back(sim::ReadMtrrRegisters(platform->Machine(), p));
  }
  if (report.entryReturned) mtrr.gcd = procsim::ReadGcdMap(*platform);
  if (command.json) {
    PrintJson(report, mtrr);
  } else {
    PrintText(report);
    PrintMtrrText(mtrr);
  }
  return report.entryReturned && !EFI_ERROR(report.entryStatus) ? 0 : 1;
}
