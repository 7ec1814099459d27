// Processor profiles: the CPUID results of every logical processor of a real
// machine, read from a text dump, plus the few facts of the dump's header that
// the simulated machine needs (vendor, brand, non-turbo ratio, bus clock).
//
// Dump format: a header with "CPU Type : ... 3400 MHz (34 x 100)", then one
// section per logical processor ("------[ Logical CPU #n ]------" or
// "------[ CPUID Registers / Logical CPU #n ]------") with an
// "allcpu: Package P / Core C / Thread T" line and lines
// "CPUID LLLLLLLL: EAX-EBX-ECX-EDX [SL nn] ...". Sections the loader does not
// know (MSR lists, cache summaries, APIC pages) are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One CPUID result. Leaves with sub-leaves appear once per sub-leaf.
struct CpuidLeaf {
  uint32_t leaf = 0;
  uint32_t subLeaf = 0;
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct ProfileCpu {
  uint32_t apicId = 0;  // initial APIC ID: leaf 0xB EDX where the leaf exists, else leaf 1 EBX[31:24]
  uint32_t package = 0, core = 0, thread = 0;
  std::vector<CpuidLeaf> leaves;  // in dump order

  // The dump's entry for (leaf, sub-leaf), or null.
  const CpuidLeaf* Find(uint32_t leaf, uint32_t subLeaf = 0) const;
};

struct Profile {
  std::string name;              // file name without "_CPUID.txt"
  std::string path;              // file it was loaded from ("" when parsed from text)
  std::string vendor;            // CPUID leaf 0 vendor string, e.g. "GenuineIntel"
  std::string brand;             // brand string of leaves 0x80000002-4 (trimmed), or the header's CPU name
  uint32_t ratio = 0;            // non-turbo ratio
  uint32_t busMhz = 0;           // bus clock in MHz
  std::vector<ProfileCpu> cpus;  // dump order; cpus[0] becomes the BSP

  bool IsIntel() const { return vendor == "GenuineIntel"; }
  // Leaf 1 EAX of the first processor.
  uint32_t Signature() const;
  // Physical-address width from leaf 0x80000008 EAX[7:0]; 36 without that leaf.
  unsigned MaxPhysicalAddressBits() const;
  // Logical processors and distinct cores in the given package.
  unsigned ThreadsInPackage(uint32_t package) const;
  unsigned CoresInPackage(uint32_t package) const;
  uint64_t NonTurboFrequencyHz() const { return uint64_t{ratio} * busMhz * 1000000ULL; }
};

// Whether CPUID results of the leaf depend on ECX (the sub-leaf); all other
// leaves ignore ECX.
bool LeafHasSubLeaves(uint32_t leaf);

// Parses a dump. On failure returns nullopt and, when error is given, a
// message naming the line and what is wrong. Two logical processors with one
// initial APIC ID are refused, naming both, and so is a processor whose
// physical-address width (leaf 0x80000008) is outside 32 to 52 bits.
std::optional<Profile> ParseProfile(const std::string& text, const std::string& name, std::string* error);

// A machine that no dump describes: every processor GenuineIntel family 6
// with leaves 0, 1, 4 (and 0xB on request) and the extended leaves, its APIC
// IDs packed from the topology (thread bits, then core bits, then package).
struct SyntheticTopology {
  unsigned packages = 1;
  unsigned cores = 2;
  unsigned threadsPerCore = 2;
  bool htt = true;                // CPUID.1:EDX[28]
  bool x2apic = false;            // CPUID.1:ECX[21]
  bool monitor = true;            // CPUID.1:ECX[3]
  bool leafB = false;             // CPUID leaf 0xB reports x2APIC IDs
  std::vector<uint32_t> apicIds;  // explicit IDs (one processor each) instead of the product
};
Profile SyntheticProfile(const SyntheticTopology& topology);
// "synthetic-PxCxT": P packages of C cores of T threads (each 1 to 64, at
// most 64 processors in all), as LoadProfile accepts it by name. On failure
// returns nullopt and, when error is given, what is wrong with the shape.
std::optional<SyntheticTopology> ParseSyntheticProfileName(const std::string& name, std::string* error = nullptr);

// Loads a profile by file path, by name (file name without "_CPUID.txt")
// from ProfileDirectory(), or a synthetic one by its "synthetic-PxCxT" name.
std::optional<Profile> LoadProfile(const std::string& pathOrName, std::string* error);

// The folder of dumps: $PROCSIM_PROFILE_DIR when set, else the profiles/
// folder of the source tree.
std::string ProfileDirectory();
// Names of every dump in ProfileDirectory(), sorted.
std::vector<std::string> ListProfiles();
// A client part with 4 cores and hyper-threading (8 logical processors).
std::string DefaultProfileName();

}  // namespace sim
