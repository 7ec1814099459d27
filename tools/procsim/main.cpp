// procsim: boots the driver on a simulated platform and reports what it did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/sim/profile.h"
#include "tools/procsim/json_writer.h"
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
      "       procsim profiles\n"
      "\n"
      "scenario options:\n"
      "  --no-protocol NAME        leave a platform protocol out (%s)\n"
      "  --no-dxe-services         configuration table without the DXE services table\n"
      "  --no-hob-list             configuration table without the HOB list\n"
      "  --fail-page-allocation K  the K-th page allocation after the DXE core's set-up fails\n"
      "  --fail-pool-allocation K  the K-th pool allocation after the DXE core's set-up fails\n"
      "  --msr INDEX=VALUE         initial value of an MSR on every processor (hexadecimal)\n"
      "  --remove-msr INDEX        the processors do not have this MSR\n"
      "  --bist-fail CPU           processor CPU (machine index) reports a failed self-test\n"
      "  --vcnt N                  variable MTRR pairs (IA32_MTRRCAP.VCNT)\n"
      "  --microcode-revision R    microcode revision the processors run\n"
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
  if (command.verb != "boot" && command.verb != "profiles") UsageError("unknown command '" + command.verb + "'");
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
    } else if (arg == "--bist-fail") {
      o.bistFailures.push_back(static_cast<unsigned>(ParseNumber(value(), arg, 10)));
    } else if (arg == "--vcnt") {
      o.mtrrVariableCount = static_cast<unsigned>(ParseNumber(value(), arg, 10));
      if (o.mtrrVariableCount == 0 || o.mtrrVariableCount > 32) UsageError("--vcnt takes 1 to 32");
    } else if (arg == "--microcode-revision") {
      o.microcodeRevision = ParseNumber(value(), arg, 16);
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
  return command;
}

std::string StatusName(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? name : procsim::JsonWriter::FormatHex(status, 16);
}

void PrintJson(const scenario::BootReport& r) {
  procsim::JsonWriter j;
  j.BeginObject();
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
    j.EndObject();
  }
  j.EndArray();
  j.Key("stops").BeginArray();
  for (const auto& s : r.stops) {
    j.BeginObject();
    j.Key("processor").Number(s.processor);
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
    std::printf("    #%-3u APIC ID %-4u %-3s number %s\n", p.index, p.apicId, p.bsp ? "BSP" : "", number.c_str());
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
  if (!r.stops.empty()) {
    std::printf("\nProcessors stopped\n");
    for (const auto& s : r.stops) std::printf("  processor %u: %s\n", s.processor, s.message.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Command command = ParseCommandLine(argc, argv);
  if (command.verb == "profiles") {
    for (const auto& name : sim::ListProfiles()) std::printf("%s\n", name.c_str());
    return 0;
  }
  std::string error;
  auto platform = scenario::Platform::Create(command.options, &error);
  if (!platform) {
    std::fprintf(stderr, "procsim: %s\n", error.c_str());
    return kExitUsage;
  }
  scenario::BootReport report = platform->Boot();
  if (command.json) {
    PrintJson(report);
  } else {
    PrintText(report);
  }
  return report.entryReturned && !EFI_ERROR(report.entryStatus) ? 0 : 1;
}
