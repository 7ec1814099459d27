// S3 resume replayed from the SMRAM copy alone: on every profile, with and
// without a legacy BIOS, with patches and without, after SetMemoryAttributes
// calls, every logged MSR and MTRR of every processor comes back as it was.
// And the replay sees what is wrong when something is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "cpu_arch_protocol.h"
#include "mp/mp_records.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/sim/profile.h"
#include "smram_cpu_data_format.h"
#include "tests/s3/s3_fixture.h"
#include "uefi/guids.h"

namespace {

using s3_test::Booted;

struct Request {
  UINT64 base;
  UINT64 length;
  UINT64 attributes;
};
// A device window made uncached, a write-combined frame buffer, memory
// above 4 GiB made write-back.
const Request kRequests[] = {
    {0xC0000000, 0x10000000, EFI_MEMORY_UC},
    {0xD0000000, 0x1000000, EFI_MEMORY_WC},
    {0x100000000, 0x40000000, EFI_MEMORY_WB},
};

// Its status is the MTRR code's business (a range beyond a narrow
// processor's address width is refused); the S3 data must hold whatever
// the MTRRs then are.
void SetMemoryAttributes(Booted& booted, const Request& request) {
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_TRUE(booted.Run([&] {
    void* interface = nullptr;
    ASSERT_EQ(
        booted.platform->SystemTable()->BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface),
        EFI_SUCCESS);
    auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
    status = cpu->SetMemoryAttributes(cpu, request.base, request.length, request.attributes);
  }));
  EXPECT_NE(status, EFI_NOT_STARTED);
}

std::string Describe(const scenario::S3ResumeReport& r) {
  std::string text = r.failure;
  for (const std::string& problem : r.suspendProblems) text += "; " + problem;
  for (const std::string& stop : r.stops) text += "; stopped: " + stop;
  for (const scenario::S3Difference& d : r.differences) {
    char line[160];
    std::snprintf(line, sizeof(line), "; APIC ID %u %s 0x%X: 0x%llX -> 0x%llX", d.apicId, d.what.c_str(), d.msr,
                  static_cast<unsigned long long>(d.before.value_or(~0ULL)),
                  static_cast<unsigned long long>(d.after.value_or(~0ULL)));
    text += line;
  }
  return text;
}

// The configurations take turns over the profiles, so every one of them
// meets every profile family without a boot per pair.
struct Configuration {
  bool legacyBios;
  bool patch;
  bool mwait;
};
constexpr Configuration kConfigurations[] = {
    {false, false, false},
    {true, true, false},
    {false, true, true},
    {true, false, true},
};

class S3ResumeOnProfile : public testing::TestWithParam<std::string> {};

TEST_P(S3ResumeOnProfile, ComesBackAsItWas) {
  const std::vector<std::string> profiles = sim::ListProfiles();
  const size_t turn = static_cast<size_t>(std::find(profiles.begin(), profiles.end(), GetParam()) - profiles.begin());
  for (const Configuration& configuration : {kConfigurations[turn % 4], kConfigurations[(turn + 1) % 4]}) {
    SCOPED_TRACE(std::string(configuration.legacyBios ? "legacy BIOS" : "no legacy BIOS") +
                 (configuration.patch ? ", a patch" : ", no patch") + (configuration.mwait ? ", MWAIT" : ", HLT"));
    scenario::Options options;
    options.profile = GetParam();
    if (configuration.legacyBios) options.legacyBios = scenario::LegacyBios::kBeforeEntry;
    if (configuration.mwait) options.featureFlags[1] = 0x01;
    if (configuration.patch) {
      const std::optional<sim::Profile> profile = sim::LoadProfile(GetParam(), nullptr);
      ASSERT_TRUE(profile);
      const sim::CpuidLeaf* leaf1 = profile->cpus[0].Find(1);
      ASSERT_NE(leaf1, nullptr);
      options.microcodePatches = {s3_test::Patch(leaf1->eax, 0x40)};
    }
    Booted booted = s3_test::Boot(options);
    ASSERT_TRUE(booted.platform);
    ASSERT_EQ(booted.report.entryStatus, EFI_SUCCESS);
    for (const Request& request : kRequests) SetMemoryAttributes(booted, request);
    booted.platform->ReadyToBoot();
    const scenario::BootReport report = booted.platform->Collect();
    ASSERT_TRUE(report.s3);
    const scenario::S3ResumeReport resume = booted.platform->SuspendAndResume();
    EXPECT_TRUE(resume.Clean()) << Describe(resume);
    EXPECT_EQ(resume.processorsCompared, report.mp->numberOfCpus);
    EXPECT_EQ(resume.processorsRestored, report.mp->numberOfCpus);
    EXPECT_GT(resume.mtrrsCompared, 0U);
    const bool intel = report.brand.find("AMD") == std::string::npos;
    // Every Intel processor logs at least its IA32_MISC_ENABLE.
    if (intel) {
      EXPECT_GE(resume.msrsCompared, report.mp->numberOfCpus);
    }
    if (configuration.patch && intel) {
      for (const scenario::MicrocodeEntry& entry : booted.platform->MicrocodeReport()) {
        if (entry.number) {
          EXPECT_EQ(entry.revision, 0x40U) << "APIC ID " << entry.apicId;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProfile, S3ResumeOnProfile, testing::ValuesIn(sim::ListProfiles()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The power cycle leaves nothing of the boot in the processors, also not in
// the registers a core's threads share: a lock the driver set is gone, so the
// resume path can (and must) write the logged value again.
TEST(S3Resume, ThePowerCycleLeavesTheLocksOfTheBootBehind) {
  scenario::Options options = s3_test::ReadyToBoot();
  options.profile = "GenuineIntel00306C3_Haswell";
  options.featureFlags[0] = 0xFF;
  options.featureFlags[1] = 0xFF;
  Booted booted = s3_test::Boot(options);
  ASSERT_TRUE(booted.platform);
  ASSERT_EQ(booted.report.entryStatus, EFI_SUCCESS);
  sim::Machine& machine = booted.Machine();
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    ASSERT_EQ(machine.PeekMsr(i, IA32_AES_CONFIG).value_or(0) & IA32_AES_CONFIG_LOCK, IA32_AES_CONFIG_LOCK) << i;
    ASSERT_EQ(machine.PeekMsr(i, IA32_FEATURE_CONTROL).value_or(0) & IA32_FEATURE_CONTROL_LOCK,
              IA32_FEATURE_CONTROL_LOCK)
        << i;
  }
  ASSERT_TRUE(machine.PowerCycleProcessors());
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    EXPECT_EQ(machine.PeekMsr(i, IA32_AES_CONFIG).value_or(~0ULL) & IA32_AES_CONFIG_LOCK, 0U) << i;
    EXPECT_EQ(machine.PeekMsr(i, IA32_FEATURE_CONTROL).value_or(~0ULL) & IA32_FEATURE_CONTROL_LOCK, 0U) << i;
    EXPECT_EQ(machine.PeekMsr(i, IA32_MTRR_DEF_TYPE), 0U) << i;
  }
}

// What the replay reports when the state before the suspend is not what the
// copy says: an MTRR change made after the save comes back as it was saved
// on every processor, and a copy without its signature is not resumed.
TEST(S3Resume, SeesWhatTheCopyLacks) {
  {
    Booted booted = s3_test::Boot(s3_test::ReadyToBoot());
    ASSERT_TRUE(booted.platform);
    SetMemoryAttributes(booted, kRequests[1]);
    const scenario::S3ResumeReport resume = booted.platform->SuspendAndResume();
    EXPECT_TRUE(resume.resumed) << resume.failure;
    std::set<uint32_t> processors;
    for (const scenario::S3Difference& d : resume.differences) {
      EXPECT_EQ(d.what, "MTRR");
      processors.insert(d.apicId);
    }
    EXPECT_EQ(processors.size(), booted.report.mp->numberOfCpus);
  }
  {
    Booted booted = s3_test::Boot(s3_test::ReadyToBoot());
    ASSERT_TRUE(booted.platform);
    UINT64 base = 0;
    UINT64 size = 0;
    ASSERT_TRUE(SmmCpuDataCopy(&base, &size));
    booted.Run([&] {
      booted.Machine().RunInSmm([&] {
        const UINT8 zero = 0;
        ASSERT_TRUE(booted.Machine().SmramWrite(base, &zero, 1));
      });
    });
    const scenario::S3ResumeReport resume = booted.platform->SuspendAndResume();
    EXPECT_FALSE(resume.resumed);
    EXPECT_NE(resume.failure.find("signature"), std::string::npos) << resume.failure;
    EXPECT_FALSE(resume.Clean());
  }
}

}  // namespace
