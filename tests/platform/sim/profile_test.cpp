// Loading processor profiles from the CPUID dumps of real machines.
#include "platform/sim/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using sim::LoadProfile;
using sim::ParseProfile;
using sim::Profile;

// The dumps the repository holds, listed from its folder whatever
// PROCSIM_PROFILE_DIR says.
std::vector<std::string> RepositoryProfiles() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  const std::string suffix = "_CPUID.txt";
  for (const auto& entry : fs::directory_iterator(PROCINIT_REPOSITORY_PROFILES)) {
    const std::string file = entry.path().filename().string();
    // The size test comes first so that the subtraction cannot wrap on a short file name. Being
    // strict, it also drops a file named by the suffix alone, which would give an empty profile
    // name.
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(file.substr(0, file.size() - suffix.size()));
    }
  }
  // A directory iterator gives no particular order, and the names are later compared with
  // ListProfiles element by element.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ProfileLoading, TheDefaultFolderIsTheRepositorysOwn) {
  const char* set = std::getenv("PROCSIM_PROFILE_DIR");
  // Copied before unsetenv, which may invalidate the pointer getenv returned. The pointer itself
  // is afterwards used only to tell unset from set to an empty value.
  const std::string saved = set != nullptr ? set : "";
  ::unsetenv("PROCSIM_PROFILE_DIR");
  const std::string folder = sim::ProfileDirectory();
  const std::vector<std::string> listed = sim::ListProfiles();
  // Restored ahead of the checks, so the tests that follow see the caller's environment whatever
  // the outcome here.
  if (set != nullptr) ::setenv("PROCSIM_PROFILE_DIR", saved.c_str(), 1);
  // Compares the directories themselves, so two spellings of one path count as equal.
  EXPECT_TRUE(std::filesystem::equivalent(folder, PROCINIT_REPOSITORY_PROFILES)) << folder;
  const std::vector<std::string> repository = RepositoryProfiles();
  // Without a minimum, two empty lists would compare equal and the test would pass on an empty
  // folder.
  EXPECT_GE(repository.size(), 20U) << PROCINIT_REPOSITORY_PROFILES;
  EXPECT_EQ(listed, repository);
}

TEST(ProfileLoading, EveryDumpLoadsByNameAndByPath) {
  const std::vector<std::string> names = RepositoryProfiles();
  // An empty list would skip the loop and check nothing.
  ASSERT_GE(names.size(), 20U) << "profile folder " << PROCINIT_REPOSITORY_PROFILES;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string error;
    std::optional<Profile> byPath =
        LoadProfile(std::string(PROCINIT_REPOSITORY_PROFILES) + "/" + name + "_CPUID.txt", &error);
    ASSERT_TRUE(byPath.has_value()) << error;
    EXPECT_EQ(byPath->name, name);
    // By name from the default folder (unless the environment names another).
    std::optional<Profile> byName = byPath;
    // When the variable is set, byName stays a copy of byPath: the comparisons of the two then
    // hold trivially, while the remaining checks still examine the dump.
    if (std::getenv("PROCSIM_PROFILE_DIR") == nullptr) byName = LoadProfile(name, &error);
    ASSERT_TRUE(byName.has_value()) << error;
    EXPECT_EQ(byName->path, byPath->path);
    EXPECT_EQ(byPath->cpus.size(), byName->cpus.size());
    EXPECT_FALSE(byName->cpus.empty());
    EXPECT_GT(byName->ratio, 0U);
    EXPECT_GT(byName->busMhz, 0U);
    // Dump names begin with the 12-character CPUID vendor string, such as GenuineIntel or
    // AuthenticAMD.
    EXPECT_EQ(byName->vendor, name.substr(0, 12));
    // Every logical processor has its own initial APIC ID, agreeing with
    // leaf 1 EBX[31:24] in its low byte.
    std::set<uint32_t> ids;
    for (const sim::ProfileCpu& cpu : byName->cpus) {
      // insert() reports false in second when the ID was already there.
      EXPECT_TRUE(ids.insert(cpu.apicId).second) << "duplicate APIC ID " << cpu.apicId;
      EXPECT_EQ(cpu.apicId & 0xFF, cpu.Find(1)->ebx >> 24);
    }
  }
}

struct ProfileExpectation {
  const char* name;
  size_t cpus;
  uint32_t ratio, busMhz;
  unsigned physicalBits;
  unsigned cpu;  // the processor whose placement is checked
  uint32_t apicId, package, core, thread;
};

TEST(ProfileLoading, HeaderTopologyAndAddressWidthMatchTheDumps) {
  // A processor's index is its place in the dump, not its APIC ID: entry 4 of Nehalem-EP has ID 1.
  // IDs may also have gaps, as on Silvermont, where entry 1 is core 1 with ID 4. The Silvermont
  // ratio drops the remainder: 1740 MHz over a 100 MHz bus gives 17.
  const ProfileExpectation cases[] = {
      {"GenuineIntel00306C3_Haswell", 8, 34, 100, 39, 1, 1, 0, 0, 1},
      {"GenuineIntel00006F6_Conroe", 2, 11, 267, 36, 1, 1, 0, 1, 0},
      // No "Package / Core / Thread" line: derived from the APIC ID.
      {"GenuineIntel0000F43_P4_Prescott", 2, 16, 200, 36, 1, 1, 0, 0, 1},
      {"GenuineIntel00106A2_Nehalem-EP", 8, 20, 133, 40, 4, 1, 0, 0, 1},
      // No "CPU Type" header: the brand string's 1.74 GHz, the base
      // frequency of leaf 0x16.
      {"GenuineIntel0030679_Silvermont", 2, 17, 100, 36, 1, 4, 0, 1, 0},
      {"GenuineIntel0050654_SkylakeX", 20, 33, 100, 46, 0, 0, 0, 0, 0},
      {"AuthenticAMD0800F11_K17_Zen2", 16, 34, 100, 48, 0, 0, 0, 0, 0},
  };
  for (const ProfileExpectation& expected : cases) {
    SCOPED_TRACE(expected.name);
    std::string error;
    std::optional<Profile> profile = LoadProfile(expected.name, &error);
    ASSERT_TRUE(profile.has_value()) << error;
    EXPECT_EQ(profile->cpus.size(), expected.cpus);
    EXPECT_EQ(profile->ratio, expected.ratio);
    EXPECT_EQ(profile->busMhz, expected.busMhz);
    EXPECT_EQ(profile->MaxPhysicalAddressBits(), expected.physicalBits);
    // The size check above does not end the test, so at() is used to throw on a short list instead
    // of reading past it.
    const sim::ProfileCpu& cpu = profile->cpus.at(expected.cpu);
    EXPECT_EQ(cpu.apicId, expected.apicId);
    EXPECT_EQ(cpu.package, expected.package);
    EXPECT_EQ(cpu.core, expected.core);
    EXPECT_EQ(cpu.thread, expected.thread);
  }
}

TEST(ProfileLoading, SubLeavesKeepTheirNumbers) {
  std::optional<Profile> haswell = LoadProfile("GenuineIntel00306C3_Haswell", nullptr);
  ASSERT_TRUE(haswell.has_value());
  EXPECT_EQ(haswell->brand, "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(haswell->cpus[0].Find(4, 3)->eax, 0x1C03C163U);
  // Leaf 0xB repeats the requested sub-leaf number in the low byte of ECX, here 1, so an answer
  // taken from another sub-leaf would show.
  EXPECT_EQ(haswell->cpus[0].Find(0xB, 1)->ecx, 0x201U);
  // EDX of leaf 0xB is the x2APIC ID of the processor that runs CPUID, which shows that each
  // processor keeps its own leaves.
  EXPECT_EQ(haswell->cpus[3].Find(0xB, 0)->edx, 3U);
  // The Prescott dump repeats leaf 4 without sub-leaf marks.
  std::optional<Profile> prescott = LoadProfile("GenuineIntel0000F43_P4_Prescott", nullptr);
  ASSERT_TRUE(prescott.has_value());
  // Unmarked repeats are numbered by their order from 0, so sub-leaf 1 is the second line.
  EXPECT_EQ(prescott->cpus[0].Find(4, 1)->eax, 0x00004143U);
  // Sub-leaf marks are hexadecimal and may skip numbers.
  std::optional<Profile> tigerLake = LoadProfile("GenuineIntel00806C1_TigerLake_01", nullptr);
  ASSERT_TRUE(tigerLake.has_value());
  // A skipped number gives a null pointer, not the nearest sub-leaf. The next number, 0xB, is
  // present and is checked for null before it is read.
  EXPECT_EQ(tigerLake->cpus[0].Find(0xD, 0xA), nullptr);
  ASSERT_NE(tigerLake->cpus[0].Find(0xD, 0xB), nullptr);
  EXPECT_EQ(tigerLake->cpus[0].Find(0xD, 0xB)->eax, 0x10U);
}

TEST(ProfileLoading, DefaultProfileIsAClientWithHyperThreading) {
  std::optional<Profile> profile = LoadProfile(sim::DefaultProfileName(), nullptr);
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->IsIntel());
  // All eight processors are in package 0, with two threads on each of its four cores.
  EXPECT_EQ(profile->cpus.size(), 8U);
  EXPECT_EQ(profile->CoresInPackage(0), 4U);
  EXPECT_EQ(profile->ThreadsInPackage(0), 8U);
  EXPECT_NE(profile->cpus[0].Find(1)->edx & (1U << 28), 0U);  // HTT
}

TEST(ProfileLoading, SyntheticNamesGiveDenseTopologies) {
  std::optional<Profile> big = LoadProfile("synthetic-2x16x2", nullptr);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->name, "synthetic-2x16x2");
  // 2 x 16 x 2 = 64 is also the largest total accepted, as the refused shapes below show.
  ASSERT_EQ(big->cpus.size(), 64U);
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_EQ(big->cpus[i].apicId, i);
    EXPECT_EQ(big->cpus[i].Find(1)->ebx >> 24, i);
  }
  // The second package holds the upper half of the IDs, 32 to 63.
  EXPECT_EQ(big->ThreadsInPackage(1), 32U);
  EXPECT_EQ(big->CoresInPackage(1), 16U);
  // Three cores of two threads leave a gap: core bits round up to a power of two.
  std::optional<Profile> odd = LoadProfile("synthetic-1x3x2", nullptr);
  ASSERT_TRUE(odd.has_value());
  ASSERT_EQ(odd->cpus.size(), 6U);
  // One thread bit and two core bits: the last processor is core 2, thread 1, so its ID is 2 * 2 +
  // 1 = 5. IDs 6 and 7, the fourth core's, stay unused.
  EXPECT_EQ(odd->cpus[5].apicId, 5U);

  // A bad shape is said as such, not looked up as a dump file.
  const struct {
    const char* name;
    // A fragment the error must contain. Counts are checked one by one and then as a product:
    // 2x16x4 has each count in range but makes 128. Text that does not fit the pattern gets the
    // pattern itself as its message, and so does 0002, despite its value of 2.
    const char* says;
  } kBadShapes[] = {
      {"synthetic-0x1x1", "packages must be 1 to 64"},
      {"synthetic-1x0x2", "cores must be 1 to 64"},
      {"synthetic-1x65x1", "cores must be 1 to 64"},
      {"synthetic-2x16x4", "= 128 processors, more than the 64"},
      {"synthetic-3x16x2", "= 96 processors"},
      {"synthetic-1x2", "synthetic-PxCxT"},
      {"synthetic-1x2x2x", "synthetic-PxCxT"},
      {"synthetic-1x2x", "synthetic-PxCxT"},
      {"synthetic-", "synthetic-PxCxT"},
      {"synthetic-axbxc", "synthetic-PxCxT"},
      {"synthetic-1x2x0002", "synthetic-PxCxT"},
  };
  for (const auto& shape : kBadShapes) {
    SCOPED_TRACE(shape.name);
    std::string error;
    EXPECT_FALSE(LoadProfile(shape.name, &error).has_value());
    EXPECT_NE(error.find(shape.says), std::string::npos) << error;
    // "cannot read" is the message for a dump path that does not open.
    EXPECT_EQ(error.find("cannot read"), std::string::npos) << error;
  }
}

TEST(ProfileLoading, TwoProcessorsWithOneApicIdAreRefusedNamingBoth) {
  const std::string leaf0 = "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n";
  // The APIC ID is written into the top byte of leaf 1's EBX, as two hex digits, so IDs must stay
  // below 256.
  auto section = [&](int n, uint32_t apicId) {
    char leaf1[80];
    std::snprintf(leaf1, sizeof(leaf1), "CPUID 00000001: 000306C3-%02X100800-7FFAFBFF-BFEBFBFF\n", apicId);
    return "------[ Logical CPU #" + std::to_string(n) + " ]------\n" + leaf0 + leaf1;
  };
  std::string error;
  // The IDs are 0, 2, 4, 2: the twins are not neighbours, so comparing each processor with the one
  // before it would miss them.
  EXPECT_FALSE(ParseProfile(section(0, 0) + section(1, 2) + section(2, 4) + section(3, 2), "Twins", &error));
  EXPECT_EQ(error, "profile Twins: logical processors #1 and #3 have the same initial APIC ID 0x2");
  // The same sections with distinct IDs load, which pins the refusal above on the repeated ID.
  EXPECT_TRUE(ParseProfile(section(0, 0) + section(1, 2), "Distinct", &error).has_value()) << error;
}

TEST(ProfileLoading, MalformedInputIsAnErrorNotACrash) {
  const std::string cpuHeader = "------[ Logical CPU #0 ]------\n";
  const std::string leaf0 = "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n";
  const std::string leaf1 = "CPUID 00000001: 000306C3-00100800-7FFAFBFF-BFEBFBFF\n";
  // Builds a dump that is complete except for the width under test. EAX of leaf 0x80000008 has the
  // physical width in its low byte and the linear width, 0x30 = 48, in the next: 72 bits gives
  // 0x3048. Leaf 0x80000000 announces that the leaf exists.
  auto addressBits = [&](unsigned bits) {
    char leaf[80];
    std::snprintf(leaf, sizeof(leaf), "CPUID 80000008: %08X-00000000-00000000-00000000\n", 0x3000 | bits);
    return cpuHeader + leaf0 + leaf1 + "CPUID 80000000: 80000008-00000000-00000000-00000000\n" + leaf;
  };
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"empty", "", "no logical processor"},
      {"header only", "------[ CPU Info ]------\nCPU Type : x (34 x 100)\n", "no logical processor"},
      {"bad register hex", cpuHeader + leaf0 + "CPUID 00000001: 000306C3-0010080Z-7FFAFBFF-BFEBFBFF\n", "line 3"},
      {"short registers", cpuHeader + leaf0 + "CPUID 00000001: 000306C3-00100800\n", "line 3"},
      {"bad leaf", cpuHeader + "CPUID 0000000G: 00000000-00000000-00000000-00000000\n", "line 2"},
      {"bad sub-leaf mark", cpuHeader + leaf0 + leaf1 + "CPUID 00000004: 1C004121-01C0003F-0000003F-00000000 [SL x]\n",
       "sub-leaf"},
      {"no leaf 1", cpuHeader + leaf0, "leaves 0 and 1"},
      // No mask can be formed from more than 63 address bits.
      {"72 address bits", addressBits(72), "72 physical-address bits"},
      {"31 address bits", addressBits(31), "31 physical-address bits"},
      {"binary",
       std::string("\x7F"
                   "ELF\0\0\x01",
                   7),
       "binary"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    std::string error;
    EXPECT_FALSE(sim::ParseProfile(test.text, "broken", &error).has_value());
    EXPECT_NE(error.find(test.message), std::string::npos) << error;
    // Each message also carries the profile name passed to the parser.
    EXPECT_NE(error.find("broken"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(LoadProfile("/nonexistent/dir/Nothing_CPUID.txt", &error).has_value());
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  // A bare name that matches no dump gets a different message from a path that cannot be opened.
  EXPECT_FALSE(LoadProfile("NoSuchProfile", &error).has_value());
  EXPECT_NE(error.find("no such profile"), std::string::npos) << error;
  // Opening a directory for reading can succeed on Linux, so this case has a message of its own.
  EXPECT_FALSE(LoadProfile("/tmp", &error).has_value());
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
}

TEST(ProfileLoading, DirectoryComesFromTheEnvironmentWhenSet) {
  namespace fs = std::filesystem;
  // The process ID keeps test processes running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("procsim-profiles-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, which flushes the dump to disk before the loader
    // reads it.
    std::ofstream file(dir / "Tiny_CPUID.txt");
    file << "------[ Logical CPU #0 ]------\n"
            "CPUID 00000000: 00000001-756E6547-6C65746E-49656E69\n"
            "CPUID 00000001: 00000F43-00000800-00000000-00000000\n";
  }
  ::setenv("PROCSIM_PROFILE_DIR", dir.c_str(), 1);
  std::vector<std::string> names = sim::ListProfiles();
  std::optional<Profile> tiny = LoadProfile("Tiny", nullptr);
  ::unsetenv("PROCSIM_PROFILE_DIR");
  // The results are already in memory, so the folder goes before the checks and a failing one
  // leaves nothing behind.
  fs::remove_all(dir);
  EXPECT_EQ(names, std::vector<std::string>{"Tiny"});
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->cpus.size(), 1U);
  // Only the product is fixed; how it divides into ratio and bus clock is left open.
  EXPECT_EQ(tiny->ratio * tiny->busMhz, 2000U);  // nothing says the frequency: 2 GHz
}

}  // namespace
