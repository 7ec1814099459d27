// The CPUID-dump loader over dumps made of the input.
//
// The input is the dump's text. Whatever the bytes, the loader either
// refuses the dump with a message, or gives a profile the simulated machine
// can be built from:
//   - at least one logical processor, every one with CPUID leaves 0 and 1,
//     and no two with one initial APIC ID;
//   - a non-turbo frequency (ratio and bus clock) that is not 0;
//   - a physical-address width a processor can have (32 to 52 bits);
//   - every leaf it lists found again by Find, and the package counts adding
//     up to the processors.
// The first line, when it is short, is also tried as a synthetic profile
// name ("synthetic-PxCxT"), whose shape must then fit the 64 processors the
// machine has room for.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/sim/profile.h"

namespace {

// A broken promise stops the run, naming the check.
void Check(bool Holds, int Line = __builtin_LINE()) {
  if (Holds) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, Line);
  __builtin_trap();
}

void CheckProfile(const sim::Profile& profile) {
  Check(!profile.cpus.empty());
  std::set<uint32_t> apicIds;
  std::set<uint32_t> packages;
  for (const sim::ProfileCpu& cpu : profile.cpus) {
    Check(cpu.Find(0) != nullptr && cpu.Find(1) != nullptr);
    Check(apicIds.insert(cpu.apicId).second);
    packages.insert(cpu.package);
    for (const sim::CpuidLeaf& leaf : cpu.leaves) {
      const sim::CpuidLeaf* found = cpu.Find(leaf.leaf, leaf.subLeaf);
      Check(found != nullptr && found->leaf == leaf.leaf && found->subLeaf == leaf.subLeaf);
    }
  }
  Check(profile.ratio != 0 && profile.busMhz != 0 && profile.NonTurboFrequencyHz() != 0);
  const unsigned width = profile.MaxPhysicalAddressBits();
  Check(width >= 32 && width <= 52);
  size_t counted = 0;
  for (uint32_t package : packages) {
    const unsigned threads = profile.ThreadsInPackage(package);
    Check(threads != 0 && profile.CoresInPackage(package) <= threads);
    counted += threads;
  }
  Check(counted == profile.cpus.size());
  (void)profile.Signature();
  (void)profile.IsIntel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  std::string error;
  const std::optional<sim::Profile> profile = sim::ParseProfile(text, "fuzz", &error);
  if (profile) {
    CheckProfile(*profile);
  } else {
    Check(!error.empty());
  }

  const std::string name = text.substr(0, text.find('\n'));
  if (name.size() <= 32) {
    std::string why;
    const std::optional<sim::SyntheticTopology> topology = sim::ParseSyntheticProfileName(name, &why);
    if (topology) {
      const uint64_t processors = uint64_t{topology->packages} * topology->cores * topology->threadsPerCore;
      Check(processors >= 1 && processors <= 64);
      CheckProfile(sim::SyntheticProfile(*topology));
    }
  }
  return 0;
}
