// Loader of CPUID dump files.
#include "platform/sim/profile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#ifndef PROCSIM_DEFAULT_PROFILE_DIR
// Can be set by the build; ProfileDirectory falls back to it when the environment names no
// directory.
#define PROCSIM_DEFAULT_PROFILE_DIR "cpuid-dumps"
#endif

namespace sim {
namespace {

// ListProfiles strips this ending and LoadProfile adds it back, so listed names can be passed
// straight to LoadProfile.
constexpr const char* kProfileSuffix = "_CPUID.txt";

// The result points into the caller's text and lives only as long as that text. Removing '\r' lets
// dumps with CRLF line ends parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts one to eight hex digits and nothing else, not even blanks around them. On input such as
// "12G" *out may already hold 0x12 when false comes back, so use it only after true.
bool ParseHex32(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseDecimal(std::string_view s, uint32_t* out) {
  s = Trim(s);
  if (s.empty()) return false;
  // A number beyond 32 bits comes back as an error from from_chars, and the end test rejects
  // trailing text such as "34a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// "CPU Type : ... 3400 MHz (34 x 100)": the last bracket is ratio x bus clock.
void ParseCpuType(std::string_view value, Profile* profile) {
  size_t open = value.rfind('(');
  size_t close = value.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
  std::string_view inner = value.substr(open + 1, close - open - 1);
  size_t x = inner.find(" x ");
  if (x == std::string_view::npos) return;
  uint32_t ratio = 0;
  uint32_t bus = 0;
  // Both numbers are stored or neither is. A ratio left at 0 tells ParseProfile to work out the
  // clock from other sources.
  if (ParseDecimal(inner.substr(0, x), &ratio) && ParseDecimal(inner.substr(x + 3), &bus) && ratio != 0 && bus != 0) {
    profile->ratio = ratio;
    profile->busMhz = bus;
  }
}

// "allcpu: Package 0 / Core 1 / Thread 0: Valid"
bool ParseTopology(std::string_view line, ProfileCpu* cpu) {
  // Values are collected here first, so a line that lacks one of the keys leaves the processor
  // untouched.
  uint32_t values[3];
  const char* keys[3] = {"Package ", "Core ", "Thread "};
  for (int i = 0; i < 3; ++i) {
    size_t at = line.find(keys[i]);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + std::strlen(keys[i]));
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (!ParseDecimal(rest.substr(0, end), &values[i])) return false;
  }
  cpu->package = values[0];
  cpu->core = values[1];
  cpu->thread = values[2];
  return true;
}

// Joins the 16 bytes of each of the three leaves, low byte first within a register, into at most
// 48 characters. One missing leaf gives an empty string, which makes ParseProfile use the name
// from the dump header.
std::string BrandFromLeaves(const ProfileCpu& cpu) {
  std::string brand;
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    const CpuidLeaf* entry = cpu.Find(leaf);
    if (entry == nullptr) return "";
    for (uint32_t reg : {entry->eax, entry->ebx, entry->ecx, entry->edx}) {
      for (int i = 0; i < 4; ++i) brand.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
    }
  }
  // Cuts the text at its first zero byte, since short brands are padded with zeros.
  brand.resize(std::strlen(brand.c_str()));
  return std::string(Trim(brand));
}

// The topology of a processor whose dump has no "Package / Core / Thread"
// line, derived from its APIC ID the way the architecture lays it out.
void DeriveTopology(ProfileCpu* cpu) {
  const CpuidLeaf* leaf1 = cpu->Find(1);
  const CpuidLeaf* leaf4 = cpu->Find(4, 0);
  // The count in EBX bits 16 to 23 means something only when the HTT bit (28) of EDX is set;
  // without it the package is taken to have one logical processor.
  uint32_t logical = (leaf1 != nullptr && (leaf1->edx & (1U << 28)) != 0) ? (leaf1->ebx >> 16) & 0xFF : 1;
  // A cache type of 0 in the low five bits marks an empty sub-leaf, whose core field is ignored.
  // The field holds the count minus one, hence the + 1.
  uint32_t cores = leaf4 != nullptr && (leaf4->eax & 0x1F) != 0 ? (leaf4->eax >> 26) + 1 : 1;
  if (logical == 0) logical = 1;
  uint32_t threadsPerCore = std::max<uint32_t>(1, logical / cores);
  auto bitsFor = [](uint32_t n) {
    // Finds the smallest width that can number n items: 1 needs 0 bits, 3 and 4 need 2.
    unsigned bits = 0;
    while ((1U << bits) < n) ++bits;
    return bits;
  };
  // With 8 logical processors and 4 cores there are 2 threads per core, so 1 thread bit and 2 core
  // bits. APIC ID 0xB (binary 1011) then splits into thread 1, core 1, package 1.
  unsigned threadBits = bitsFor(threadsPerCore);
  unsigned coreBits = bitsFor(std::max<uint32_t>(1, logical >> threadBits));
  cpu->thread = cpu->apicId & ((1U << threadBits) - 1);
  cpu->core = (cpu->apicId >> threadBits) & ((1U << coreBits) - 1);
  cpu->package = cpu->apicId >> (threadBits + coreBits);
}

constexpr unsigned kDefaultPhysicalAddressBits = 36;  // without leaf 0x80000008
constexpr unsigned kMinPhysicalAddressBits = 32;
constexpr unsigned kMaxPhysicalAddressBits = 52;

// Returns the width as the dump states it, or the default when leaf 0x80000008 is absent, zero or
// above the highest extended leaf. The range is not checked here; ParseProfile does that for each
// processor.
unsigned AddressWidthOf(const ProfileCpu& cpu) {
  const CpuidLeaf* ext = cpu.Find(0x80000000);
  const CpuidLeaf* size = cpu.Find(0x80000008);
  if (ext == nullptr || ext->eax < 0x80000008 || size == nullptr || (size->eax & 0xFF) == 0) {
    return kDefaultPhysicalAddressBits;
  }
  return size->eax & 0xFF;
}

// Always returns false, so a bool function can report and leave in one statement. Line number 0
// means the problem belongs to no single line and is left out of the text; a null error pointer
// drops the message.
bool Fail(std::string* error, const std::string& name, size_t lineNumber, const std::string& what) {
  if (error != nullptr) {
    std::ostringstream out;
    out << "profile " << name;
    if (lineNumber != 0) out << ", line " << lineNumber;
    out << ": " << what;
    *error = out.str();
  }
  return false;
}

// Finishes one processor: sub-leaf numbers for repeated leaves without a
// "[SL nn]" mark, its APIC ID and topology. False when the section lacks the
// leaves every processor has.
bool FinishCpu(ProfileCpu* cpu, bool haveTopology, std::string* why) {
  if (cpu->Find(0) == nullptr || cpu->Find(1) == nullptr) {
    *why = "logical processor without CPUID leaves 0 and 1";
    return false;
  }
  const CpuidLeaf* leaf0 = cpu->Find(0);
  // Leaf 0xB counts only if leaf 0 announces it and its EBX is nonzero. It carries a full 32-bit
  // APIC ID, while leaf 1 has room for just 8 bits.
  const CpuidLeaf* leafB = leaf0->eax >= 0xB ? cpu->Find(0xB, 0) : nullptr;
  if (leafB != nullptr && leafB->ebx != 0) {
    cpu->apicId = leafB->edx;
  } else {
    cpu->apicId = cpu->Find(1)->ebx >> 24;
  }
  // Must come after the APIC ID is set, because DeriveTopology splits that ID into its fields.
  if (!haveTopology) DeriveTopology(cpu);
  return true;
}

}  // namespace

// Tells ParseProfile which leaves may repeat without a mark. A repeated unmarked line of a listed
// leaf becomes the next sub-leaf; for other leaves it counts as a duplicate and is dropped.
bool LeafHasSubLeaves(uint32_t leaf) {
  switch (leaf) {
    case 0x4:
    case 0x7:
    case 0xB:
    case 0xD:
    case 0xF:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x17:
    case 0x18:
    case 0x1A:
    case 0x1B:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x23:
    case 0x24:
    case 0x8000001D:
    case 0x80000020:
    case 0x80000026:
      return true;
    default:
      return false;
  }
}

// Both numbers must match exactly. The pointer refers into leaves, so adding a leaf afterwards can
// leave it dangling.
const CpuidLeaf* ProfileCpu::Find(uint32_t leaf, uint32_t subLeaf) const {
  for (const CpuidLeaf& entry : leaves) {
    if (entry.leaf == leaf && entry.subLeaf == subLeaf) return &entry;
  }
  return nullptr;
}

// Speaks for the whole machine through its first processor, and gives 0 if there is none.
uint32_t Profile::Signature() const {
  const CpuidLeaf* leaf1 = cpus.empty() ? nullptr : cpus[0].Find(1);
  return leaf1 != nullptr ? leaf1->eax : 0;
}

unsigned Profile::MaxPhysicalAddressBits() const {
  return cpus.empty() ? kDefaultPhysicalAddressBits : AddressWidthOf(cpus[0]);
}

unsigned Profile::ThreadsInPackage(uint32_t package) const {
  return static_cast<unsigned>(
      std::count_if(cpus.begin(), cpus.end(), [&](const ProfileCpu& c) { return c.package == package; }));
}

unsigned Profile::CoresInPackage(uint32_t package) const {
  // Threads of one core carry the same core number, so a set counts that core once.
  std::set<uint32_t> cores;
  for (const ProfileCpu& c : cpus) {
    if (c.package == package) cores.insert(c.core);
  }
  return static_cast<unsigned>(cores.size());
}

// Works as a line-by-line state machine: a "------[" line closes the open processor and may start
// another, and other lines are read according to whether a processor is open. Checks across
// processors and the vendor, brand and clock come after the loop. On failure the caller gets
// nullopt, not a partial profile.
std::optional<Profile> ParseProfile(const std::string& text, const std::string& name, std::string* error) {
  Profile profile;
  profile.name = name;
  std::string headerName;
  std::istringstream in(text);
  std::string rawLine;
  size_t lineNumber = 0;
  bool inCpu = false;
  bool haveTopology = false;
  ProfileCpu cpu;
  std::map<uint32_t, uint32_t> unmarkedCount;  // per leaf, for sub-leaves without "[SL nn]"
  std::string section;                         // "#n" of the section being read
  std::vector<std::string> sections;           // per processor, in dump order

  // Does nothing outside a processor section, so it can be called at each section line and again
  // at the end. Processors and section labels are appended together, which keeps their indexes
  // equal for the error messages further down.
  auto finish = [&](size_t at) -> bool {
    if (!inCpu) return true;
    std::string why;
    if (!FinishCpu(&cpu, haveTopology, &why)) return Fail(error, name, at, why);
    profile.cpus.push_back(std::move(cpu));
    sections.push_back(section);
    // The moved-from object is replaced by a fresh one so that the next section does not inherit
    // leaves or topology.
    cpu = ProfileCpu();
    inCpu = false;
    return true;
  };

  while (std::getline(in, rawLine)) {
    ++lineNumber;
    std::string_view line = Trim(rawLine);
    if (line.empty()) continue;
    if (line.find('\0') != std::string_view::npos) {
      Fail(error, name, lineNumber, "binary data");
      return std::nullopt;
    }
    if (line.substr(0, 7) == "------[") {
      // The previous processor has to be closed before section is overwritten, or it would be
      // stored under the next one's label.
      if (!finish(lineNumber)) return std::nullopt;
      // A processor section is "Logical CPU #n" or "CPUID Registers / Logical
      // CPU #n"; "MSR Registers / Logical CPU #n" and the rest are skipped.
      bool isCpu = line.find("Logical CPU #") != std::string_view::npos && line.find("MSR") == std::string_view::npos;
      if (isCpu) {
        const size_t mark = line.find("Logical CPU #");
        size_t digits = mark + std::strlen("Logical CPU #");
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
        section = "#" + std::string(line.substr(mark + std::strlen("Logical CPU #"),
                                                digits - mark - std::strlen("Logical CPU #")));
        // A heading without a number is labelled by its position among the processors read so far.
        if (section == "#") section = "#" + std::to_string(profile.cpus.size());
        inCpu = true;
        haveTopology = false;
        unmarkedCount.clear();
      }
      continue;
    }
    if (!inCpu) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (key == "CPU Type") ParseCpuType(value, &profile);
      if (key == "CPUID CPU Name") headerName = std::string(value);
      continue;
    }
    if (line.substr(0, 7) == "allcpu:") {
      // If the line cannot be parsed this stays false, and FinishCpu derives the topology from the
      // APIC ID instead.
      haveTopology = ParseTopology(line, &cpu);
      continue;
    }
    if (line.substr(0, 6) != "CPUID ") continue;  // cache summaries and the like
    // "CPUID 0000000B: 00000001-00000002-00000100-00000000 [SL 00] ..."
    std::string_view rest = line.substr(6);
    size_t colon = rest.find(':');
    CpuidLeaf entry;
    if (colon == std::string_view::npos || !ParseHex32(rest.substr(0, colon), &entry.leaf)) {
      Fail(error, name, lineNumber, "malformed CPUID line (leaf)");
      return std::nullopt;
    }
    std::string_view regs = Trim(rest.substr(colon + 1));
    uint32_t* out[4] = {&entry.eax, &entry.ebx, &entry.ecx, &entry.edx};
    for (int i = 0; i < 4; ++i) {
      // Each register is exactly eight digits, with a '-' after the first three. The length tests
      // come first because they guard the access to regs[8].
      if (regs.size() < 8 || !ParseHex32(regs.substr(0, 8), out[i]) || (i < 3 && (regs.size() < 9 || regs[8] != '-'))) {
        Fail(error, name, lineNumber, "malformed CPUID line (registers)");
        return std::nullopt;
      }
      regs.remove_prefix(i < 3 ? 9 : 8);
    }
    // The sub-leaf number in a mark is hexadecimal, so "[SL 0A]" means sub-leaf 10.
    size_t mark = regs.find("[SL ");
    if (mark != std::string_view::npos) {
      size_t close = regs.find(']', mark);
      if (close == std::string_view::npos ||
          !ParseHex32(Trim(regs.substr(mark + 4, close - mark - 4)), &entry.subLeaf)) {
        Fail(error, name, lineNumber, "malformed sub-leaf mark");
        return std::nullopt;
      }
    } else if (LeafHasSubLeaves(entry.leaf)) {
      // Numbers unmarked lines by order of appearance: the first line of leaf 4 becomes sub-leaf
      // 0, the second 1. The counts restart with each processor.
      entry.subLeaf = unmarkedCount[entry.leaf]++;
    }
    if (cpu.Find(entry.leaf, entry.subLeaf) != nullptr) continue;  // repeated line: first one wins
    cpu.leaves.push_back(entry);
  }
  // No section line follows the last processor if the dump ends with it, so it is closed here.
  if (!finish(lineNumber)) return std::nullopt;
  if (profile.cpus.empty()) {
    Fail(error, name, 0, "no logical processor sections with CPUID lines");
    return std::nullopt;
  }
  // Two processors answering to one APIC ID cannot both be started or
  // addressed: the start-up would wait for a processor that never checks in.
  std::map<uint32_t, size_t> byApicId;
  for (size_t i = 0; i < profile.cpus.size(); ++i) {
    // On a clash emplace leaves the map alone and returns the earlier entry, whose index names the
    // first of the two processors in the message.
    const auto [at, inserted] = byApicId.emplace(profile.cpus[i].apicId, i);
    if (!inserted) {
      char id[16];
      std::snprintf(id, sizeof(id), "0x%X", profile.cpus[i].apicId);
      Fail(error, name, 0,
           "logical processors " + sections[at->second] + " and " + sections[i] + " have the same initial APIC ID " +
               id);
      return std::nullopt;
    }
  }

  // Every address the machine and the driver form is below 2^width: a
  // processor has 32 to 52 physical-address bits, and a width beyond 63
  // would not even make a mask.
  for (size_t i = 0; i < profile.cpus.size(); ++i) {
    const unsigned width = AddressWidthOf(profile.cpus[i]);
    if (width < kMinPhysicalAddressBits || width > kMaxPhysicalAddressBits) {
      Fail(error, name, 0,
           "logical processor " + sections[i] + ": CPUID 80000008 gives " + std::to_string(width) +
               " physical-address bits; a processor has " + std::to_string(kMinPhysicalAddressBits) + " to " +
               std::to_string(kMaxPhysicalAddressBits));
      return std::nullopt;
    }
  }

  // Cannot be null: the list is not empty at this point, and FinishCpu refused any processor
  // without leaf 0.
  const CpuidLeaf* leaf0 = profile.cpus[0].Find(0);
  // The vendor text is spread over EBX, EDX and ECX in this order, low byte first, not in register
  // order.
  for (uint32_t reg : {leaf0->ebx, leaf0->edx, leaf0->ecx}) {
    for (int i = 0; i < 4; ++i) profile.vendor.push_back(static_cast<char>((reg >> (8 * i)) & 0xFF));
  }
  profile.brand = BrandFromLeaves(profile.cpus[0]);
  if (profile.brand.empty()) profile.brand = headerName;

  if (profile.ratio == 0) {
    // No "CPU Type" header: the base frequency of leaf 0x16, else the
    // frequency in the brand string, at a 100 MHz bus clock.
    const CpuidLeaf* leaf16 = leaf0->eax >= 0x16 ? profile.cpus[0].Find(0x16) : nullptr;
    uint32_t mhz = leaf16 != nullptr ? (leaf16->eax & 0xFFFF) : 0;
    if (mhz == 0) {
      // For a brand ending in "@ 3.40GHz" the search goes back to the blank before the number.
      // strtod reads 3.40 and stops at the G, which gives 3400 MHz.
      size_t at = profile.brand.rfind("GHz");
      size_t start = at == std::string::npos ? std::string::npos : profile.brand.rfind(' ', at);
      if (start != std::string::npos) {
        double ghz = std::strtod(profile.brand.c_str() + start + 1, nullptr);
        mhz = static_cast<uint32_t>(std::lround(ghz * 1000.0));
      }
    }
    // The last resort when neither leaf 0x16 nor the brand gives a frequency.
    if (mhz == 0) mhz = 2000;
    profile.busMhz = 100;
    // Rounds to the nearest 100 MHz, so 3392 MHz gives ratio 34. The lower bound of 1 keeps a very
    // low frequency from ending as ratio 0.
    profile.ratio = std::max<uint32_t>(1, (mhz + 50) / 100);
  }
  return profile;
}

std::string ProfileDirectory() {
  // The environment is read at each call, and a variable set to an empty string counts as unset.
  const char* env = std::getenv("PROCSIM_PROFILE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return PROCSIM_DEFAULT_PROFILE_DIR;
}

namespace {

void AddLeaf(ProfileCpu& cpu, uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  cpu.leaves.push_back({leaf, subLeaf, eax, ebx, ecx, edx});
}

unsigned BitsFor(unsigned count) {
  unsigned bits = 0;
  while ((1U << bits) < count) ++bits;
  return bits;
}

}  // namespace

// Builds the CPUID leaves and the topology fields from the same bit widths, so what software
// decodes from the leaves agrees with the package, core and thread numbers stored beside them.
Profile SyntheticProfile(const SyntheticTopology& t) {
  Profile profile;
  profile.name = "synthetic";
  profile.vendor = "GenuineIntel";
  profile.brand = "Synthetic processor";
  profile.ratio = 20;
  profile.busMhz = 100;
  // Explicit IDs are one package: its ID space (leaves 1, 4 and 0xB) holds
  // every ID below 64 that is given.
  unsigned cores = t.cores;
  for (uint32_t id : t.apicIds) {
    // With 2 threads per core, ID 13 belongs to core 6, so cores grows to at least 7. Without
    // this, leaves 4 and 0xB would describe an ID space too small for the given IDs.
    if (id < 64) cores = std::max(cores, (id >> BitsFor(t.threadsPerCore)) + 1);
  }
  const unsigned threadBits = BitsFor(t.threadsPerCore);
  const unsigned coreBits = BitsFor(cores);
  std::vector<ProfileCpu> cpus;
  auto add = [&](uint32_t apicId, uint32_t package, uint32_t core, uint32_t thread) {
    ProfileCpu cpu;
    cpu.apicId = apicId;
    cpu.package = package;
    cpu.core = core;
    cpu.thread = thread;
    const uint32_t logical = cores * t.threadsPerCore;
    AddLeaf(cpu, 0, 0, t.leafB ? 0xB : 4, 0x756E6547, 0x6C65746E, 0x49656E69);  // "GenuineIntel"
    const uint32_t ecx = (t.monitor ? 1U << 3 : 0) | (t.x2apic ? 1U << 21 : 0) | (1U << 0);
    // HTT, APIC, MSR, MTRR, and the machine-check exception and architecture.
    const uint32_t edx = (t.htt ? 1U << 28 : 0) | (1U << 9) | (1U << 5) | (1U << 12) | (1U << 7) | (1U << 14);
    // Leaf 1 has 8 bits each for the APIC ID and the logical count, so larger values are cut here;
    // leaf 0xB below carries the ID in full.
    AddLeaf(cpu, 1, 0, 0x000506E3, ((apicId & 0xFF) << 24) | ((logical & 0xFF) << 16) | 0x0800, ecx, edx);
    for (uint32_t sub = 0; sub < 4; ++sub) {
      AddLeaf(cpu, 4, sub, ((cores - 1) << 26) | ((sub + 1) << 5) | (sub == 0 ? 1 : (sub == 1 ? 2 : 3)), 0, 0, 0);
    }
    // The zero cache type ends the list for software that walks leaf 4.
    AddLeaf(cpu, 4, 4, 0, 0, 0, 0);
    // Sub-leaf 0 gives the shift from APIC ID to core, sub-leaf 1 the shift to package. For 4
    // cores of 2 threads these are 1 and 3, with counts 2 and 8. Sub-leaf 2 has zero EBX, which
    // ends the walk.
    if (t.leafB) {
      AddLeaf(cpu, 0xB, 0, threadBits, t.threadsPerCore, 0x100, apicId);
      AddLeaf(cpu, 0xB, 1, threadBits + coreBits, logical, 0x201, apicId);
      AddLeaf(cpu, 0xB, 2, 0, 0, 2, apicId);
    }
    AddLeaf(cpu, 0x80000000, 0, 0x80000008, 0, 0, 0);
    AddLeaf(cpu, 0x80000001, 0, 0, 0, 0, 1U << 20 | 1U << 29);
    AddLeaf(cpu, 0x80000008, 0, 39, 0, 0, 0);
    cpus.push_back(cpu);
  };
  if (!t.apicIds.empty()) {
    for (uint32_t id : t.apicIds) add(id, 0, id >> threadBits, id & ((1U << threadBits) - 1));
  } else {
    for (unsigned p = 0; p < t.packages; ++p) {
      for (unsigned c = 0; c < t.cores; ++c) {
        for (unsigned th = 0; th < t.threadsPerCore; ++th) {
          // Fields are whole bits wide, so IDs can have gaps: 3 cores of 2 threads take 1 thread
          // bit and 2 core bits, package 0 uses IDs 0 to 5 and package 1 starts at 8.
          add((p << (threadBits + coreBits)) | (c << threadBits) | th, p, c, th);
        }
      }
    }
  }
  profile.cpus = cpus;
  return profile;
}

std::optional<SyntheticTopology> ParseSyntheticProfileName(const std::string& name, std::string* error) {
  static const char kPrefix[] = "synthetic-";
  auto fail = [&](const std::string& what) -> std::optional<SyntheticTopology> {
    if (error != nullptr) *error = "profile " + name + ": " + what;
    return std::nullopt;
  };
  if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return fail("not a synthetic-PxCxT name");
  const char* kParts[3] = {"packages", "cores", "threads per core"};
  unsigned parts[3] = {};
  size_t at = sizeof(kPrefix) - 1;
  for (unsigned i = 0; i < 3; ++i) {
    size_t digits = 0;
    unsigned value = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
      // Digits past the fourth are counted but not added, so a very long number cannot overflow.
      // It has either passed 64 already or shows up through its digit count.
      if (digits < 4) value = value * 10 + static_cast<unsigned>(name[at] - '0');
      ++at;
      ++digits;
    }
    // An 'x' must follow the first two numbers, and the name must end right after the third.
    if (digits == 0 || (i < 2 && (at >= name.size() || name[at] != 'x')) || (i == 2 && at != name.size())) {
      return fail(
          "a synthetic machine is named synthetic-PxCxT, with P packages, C cores and T threads per core "
          "as decimal numbers");
    }
    if (value == 0 || value > 64) return fail(std::string(kParts[i]) + " must be 1 to 64");
    // A text such as "001" passes the range test with value 1 and is caught here by its length.
    if (digits > 2) return fail("write the numbers of synthetic-PxCxT without leading zeros");
    parts[i] = value;
    if (i < 2) ++at;
  }
  // Each factor is at most 64, so the product stays far below the limit of unsigned.
  const unsigned total = parts[0] * parts[1] * parts[2];
  if (total > 64) {
    return fail(std::to_string(parts[0]) + " x " + std::to_string(parts[1]) + " x " + std::to_string(parts[2]) + " = " +
                std::to_string(total) + " processors, more than the 64 a synthetic machine may have");
  }
  SyntheticTopology topology;
  topology.packages = parts[0];
  topology.cores = parts[1];
  topology.threadsPerCore = parts[2];
  return topology;
}

std::optional<Profile> LoadProfile(const std::string& pathOrName, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path(pathOrName);
  if (pathOrName.empty()) {
    Fail(error, "''", 0, "empty profile name");
    return std::nullopt;
  }
  // Names that start with "synthetic-" are machines no dump describes.
  if (pathOrName.find('/') == std::string::npos && pathOrName.rfind("synthetic-", 0) == 0) {
    // Applies only to names without a slash, so a dump file whose name has this prefix can still
    // be opened as "./synthetic-...".
    std::optional<SyntheticTopology> topology = ParseSyntheticProfileName(pathOrName, error);
    if (!topology) return std::nullopt;
    Profile profile = SyntheticProfile(*topology);
    profile.name = pathOrName;
    return profile;
  }
  // A regular file that exists under the given name is taken before the profile directory is
  // consulted. The error_code overload makes a failed lookup answer false instead of throwing.
  bool isPath = pathOrName.find('/') != std::string::npos || fs::is_regular_file(path, ec);
  if (!isPath) path = fs::path(ProfileDirectory()) / (pathOrName + kProfileSuffix);
  std::string name = path.filename().string();
  // The ending is removed for paths as well, so a dump gets the same profile name whether it was
  // given by path or by name.
  if (name.size() > std::strlen(kProfileSuffix) &&
      name.compare(name.size() - std::strlen(kProfileSuffix), std::string::npos, kProfileSuffix) == 0) {
    name.resize(name.size() - std::strlen(kProfileSuffix));
  }
  // Tested before opening because on some platforms a stream opens on a directory without error
  // and fails only when read.
  if (fs::is_directory(path, ec)) {
    Fail(error, name, 0, "cannot read " + path.string() + ": is a directory");
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Fail(error, name, 0,
         "cannot read " + path.string() + (isPath ? "" : " (no such profile in " + ProfileDirectory() + ")"));
    return std::nullopt;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  std::optional<Profile> profile = ParseProfile(contents.str(), name, error);
  if (profile) profile->path = path.string();
  return profile;
}

// A missing or unreadable directory gives an empty list, not an exception. An error midway ends
// the loop and keeps the names found so far.
std::vector<std::string> ListProfiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(ProfileDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    size_t suffix = std::strlen(kProfileSuffix);
    if (file.size() > suffix && file.compare(file.size() - suffix, suffix, kProfileSuffix) == 0) {
      names.push_back(file.substr(0, file.size() - suffix));
    }
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string DefaultProfileName() { return "GenuineIntel00306C3_Haswell"; }

}  // namespace sim
