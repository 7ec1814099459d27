// The information block of one processor: identification decode, status
// words, brand strings and family codes, frequency and voltage, and both
// topology methods, on a simulated processor whose CPUID leaves the test
// chooses.
#include "info/cpu_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mp/mp_records.h"
#include "msr/misc.h"
#include "tests/info/info_fixture.h"

namespace info_test {
namespace {

std::u16string BrandOf(const CPU_INFO_BLOCK& info) { return std::u16string(info.BrandString); }

TEST(FamilyModelSteppingTest, DecodesDisplayFamilyAndModel) {
  struct Case {
    UINT32 signature;
    UINT16 family;
    UINT8 model, stepping, type;
  };
  const Case cases[] = {
      {0x000206A7, 6, 0x2A, 7, 0},   // extended model joins family 6
      {0x00000F43, 15, 4, 3, 0},     // family 15 + extended family 0
      {0x00100F42, 16, 4, 2, 0},     // extended family added to 15
      {0x00000695, 6, 9, 5, 0},      // family 6 without extended model
      {0x00A20F10, 25, 0x21, 0, 0},  // family 15 + 10: extended model too
      {0x00011651, 6, 0x15, 1, 1},   // type in bits 13:12
      {0x00050F21, 15, 0x52, 1, 0},  // family 15 takes the extended model
      {0x00030521, 5, 2, 1, 0},      // other families ignore the extended model
  };
  for (const Case& c : cases) {
    UINT16 family = 0;
    UINT8 model = 0, stepping = 0, type = 0xFF;
    DecodeFamilyModelStepping(c.signature, &family, &model, &stepping, &type);
    EXPECT_EQ(family, c.family) << std::hex << c.signature;
    EXPECT_EQ(model, c.model) << std::hex << c.signature;
    EXPECT_EQ(stepping, c.stepping) << std::hex << c.signature;
    EXPECT_EQ(type, c.type) << std::hex << c.signature;
  }
  // Outputs not asked for are not written.
  UINT8 stepping = 0;
  DecodeFamilyModelStepping(0x000306C3, nullptr, nullptr, &stepping, nullptr);
  EXPECT_EQ(stepping, 3);

  OneProcessorMachine machine(OneProcessorOf());
  UINT16 family = 0;
  UINT8 model = 0;
  ASSERT_TRUE(machine.Run([&] { GetCpuFamilyModelStepping(&family, &model, nullptr, nullptr); }));
  EXPECT_EQ(family, 6);
  EXPECT_EQ(model, 0x3C);
}

TEST(ProcessorStatusTest, StatusWordsFollowStateCauseAndBspRole) {
  auto data = std::make_unique<MP_DATA>();
  std::memset(data.get(), 0, sizeof(MP_DATA));
  data->NumberOfCpus = 2;
  data->BspNumber = 0;
  MpData = data.get();
  struct Case {
    UINTN number;
    UINT32 state;
    UINT32 cause;
    UINT32 status;
  };
  const Case cases[] = {
      {1, CpuStateIdle, 0, 0x141},        {0, CpuStateIdle, 0, 0x341},      {1, CpuStateBusy, 0, 0x141},
      {1, CpuStateDisabled, 4, 0x143},    {1, CpuStateDisabled, 1, 0x143},  {1, CpuStateDisabled, 2, 0x143},
      {1, CpuStateDisabled, 8, 0x143},    {1, CpuStateDisabled, 32, 0x143}, {1, CpuStateDisabled, 128, 0x142},
      {1, CpuStateDisabled, 256, 0x142},  {1, CpuStateDisabled, 0, 0x147},  {1, CpuStateDisabled, 16, 0x147},
      {1, CpuStateDisabled, 0x81, 0x147},
  };
  for (const Case& c : cases) {
    data->CpuRecord[c.number].State = c.state;
    data->DisableCause[c.number] = c.cause;
    EXPECT_EQ(GetProcessorStatus(c.number), c.status) << "processor " << c.number << " cause " << c.cause;
  }
  // The BSP role moved: the bit follows BspNumber.
  data->CpuRecord[1].State = CpuStateIdle;
  data->BspNumber = 1;
  EXPECT_EQ(GetProcessorStatus(0), 0x141U);
  EXPECT_EQ(GetProcessorStatus(1), 0x341U);
  MpData = nullptr;
}

TEST(BrandStringTest, LeadingSpacesAreDroppedAndPrefixesChooseTheFamily) {
  struct Case {
    std::string cpuid;  // the 48 bytes of leaves 0x80000002-4 (NUL padded)
    std::string brand;  // BrandString
    UINT32 family;
  };
  const Case cases[] = {
      {"       Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz", "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz", 0xB3},
      {std::string(48, ' '), "", 198},
      {"Genuine Intel(R) CPU 0000 @ 2.00GHz", "Genuine Intel(R) CPU 0000 @ 2.00GHz", 198},
      {"Intel(R) Core(TM) i5-2500K CPU @ 3.30GHz", "Intel(R) Core(TM) i5-2500K CPU @ 3.30GHz", 205},
      {"Intel(R) Core(TM) i3-2100 CPU @ 3.10GHz", "Intel(R) Core(TM) i3-2100 CPU @ 3.10GHz", 206},
      {"Intel(R) Core(TM) i79-9999", "Intel(R) Core(TM) i79-9999", 198},  // a prefix match
      {"Intel(R) Core(TM) i7", "Intel(R) Core(TM) i7", 198},              // exactly the prefix
      {"Intel(R) Core(TM) i", "Intel(R) Core(TM) i", 198},                // shorter than every prefix
      {"   Intel(R) Pentium(R) CPU G620 @ 2.60GHz", "Intel(R) Pentium(R) CPU G620 @ 2.60GHz", 0x0B},
      {"Intel(R) Celeron(R) CPU 847 @ 1.10GHz", "Intel(R) Celeron(R) CPU 847 @ 1.10GHz", 0x0F},
      {"intel(r) xeon(r) cpu", "intel(r) xeon(r) cpu", 198},  // case-sensitive
      // 48 characters and no NUL: the compare stays within the 48 bytes.
      {"Intel(R) Celeron(R) CPU" + std::string(25, 'X'), "Intel(R) Celeron(R) CPU" + std::string(25, 'X'), 0x0F},
  };
  for (const Case& c : cases) {
    sim::Profile profile = OneProcessorOf();
    SetBrand(&profile, c.cpuid);
    OneProcessorMachine machine(profile);
    const CPU_INFO_BLOCK info = machine.Collect();
    EXPECT_EQ(info.BrandStringValid, 1) << c.cpuid;
    EXPECT_EQ(BrandOf(info), std::u16string(c.brand.begin(), c.brand.end())) << c.cpuid;
    EXPECT_EQ(info.ProcessorFamily, c.family) << c.cpuid;
    EXPECT_EQ(info.VersionStringId, 2) << c.cpuid;
    EXPECT_EQ(info.ManufacturerStringId, 4) << c.cpuid;
  }
}

TEST(BrandStringTest, NoBrandStringWithoutAllThreeExtendedLeaves) {
  struct Case {
    const char* what;
    UINT32 highestExtended;
    UINT32 leaf80000002Eax;
  };
  const Case cases[] = {
      {"no extended leaves", 0, 0x65746E49},
      {"extended leaves end at 0x80000001", 0x80000001, 0x65746E49},
      {"extended leaves end at 0x80000003", 0x80000003, 0x65746E49},
      {"leaf 0x80000002 reads zero", 0x80000008, 0},
  };
  for (const Case& c : cases) {
    sim::Profile profile = OneProcessorOf();
    SetBrand(&profile, "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz");
    const sim::CpuidLeaf* brand = profile.cpus[0].Find(0x80000002);
    SetLeaf(&profile, 0x80000002, 0, c.leaf80000002Eax, brand->ebx, brand->ecx, brand->edx);
    SetLeaf(&profile, 0x80000000, 0, c.highestExtended, 0, 0, 0);
    OneProcessorMachine machine(profile);
    const CPU_INFO_BLOCK info = machine.Collect();
    EXPECT_EQ(info.BrandStringValid, 0) << c.what;
    EXPECT_EQ(info.BrandString[0], 0) << c.what;
    EXPECT_EQ(info.VersionStringId, 2) << c.what;
    // No text to match: the no-match family.
    EXPECT_EQ(info.ProcessorFamily, 198U) << c.what;
  }
}

TEST(CollectCpuInfoTest, FillsEveryFieldOfAnIntelProcessor) {
  sim::Profile profile = OneProcessorOf();
  OneProcessorMachine machine(profile, [](sim::MachineConfig& config) {
    config.microcodeRevision = 0x1C;
    config.coreVoltage = 0x2000;
  });
  const CPU_INFO_BLOCK info = machine.Collect();
  const sim::ProfileCpu& cpu = profile.cpus[0];
  EXPECT_EQ(info.CoreFrequency, 3400U);  // ratio 34 of the dump
  EXPECT_EQ(info.Voltage, 1000);
  EXPECT_EQ(info.MicrocodeRevision, 0x1CU);
  EXPECT_EQ(BrandOf(info), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(info.ProcessorFamily, 0xC6U);
  const UINT32 leaf1[4] = {cpu.Find(1)->eax, cpu.Find(1)->ebx, cpu.Find(1)->ecx, cpu.Find(1)->edx};
  EXPECT_EQ(info.ProcessorId[0], leaf1[0]);
  EXPECT_EQ(info.ProcessorId[1], leaf1[1]);
  EXPECT_EQ(info.ProcessorId[3], leaf1[3]);
  const sim::CpuidLeaf* leaf2 = cpu.Find(2);
  EXPECT_EQ(info.CacheDescriptors[0], leaf2->eax);
  EXPECT_EQ(info.CacheDescriptors[1], leaf2->ebx);
  EXPECT_EQ(info.CacheDescriptors[2], leaf2->ecx);
  EXPECT_EQ(info.CacheDescriptors[3], leaf2->edx);
  EXPECT_EQ(info.ApicBase, 0xFEE00000U);
  EXPECT_EQ(info.ApicId, 0U);
  EXPECT_NE(info.ApicVersion, 0U);
  EXPECT_EQ(info.ProcessorStatus, 0x341U);
  EXPECT_EQ(info.Location[0] | info.Location[1] | info.Location[2] | info.Location[3], 0U);
  EXPECT_EQ(info.BistResult, 0U);
  // The whole block was cleared first.
  for (UINT8 byte : info.Reserved) EXPECT_EQ(byte, 0);
}

TEST(CollectCpuInfoTest, FrequencyAndVoltageFromTheirMsrs) {
  struct Case {
    UINT32 ratio;
    unsigned voltageField;  // IA32_PERF_STATUS[47:32], 1/8192 V
    UINT64 frequency;
    UINT16 millivolts;
  };
  const Case cases[] = {
      {34, 0x2000, 3400, 1000},
      {255, 0x199A, 25500, 800},
      {1, 0, 100, 0},
      {0, 0xFFFF, 0, 7999},
  };
  for (const Case& c : cases) {
    OneProcessorMachine machine(OneProcessorOf(), [&](sim::MachineConfig& config) {
      config.msrOverrides[MSR_PLATFORM_INFO] = UINT64{c.ratio} << 8;
      config.coreVoltage = c.voltageField;
    });
    const CPU_INFO_BLOCK info = machine.Collect();
    EXPECT_EQ(info.CoreFrequency, c.frequency) << "ratio " << c.ratio;
    EXPECT_EQ(info.Voltage, c.millivolts) << "field 0x" << std::hex << c.voltageField;
  }
}

TEST(CollectCpuInfoTest, AnotherVendorGetsTheUnknownIdsAndNoIntelMsrAccess) {
  // The dump's processor has none of the Intel model-specific registers:
  // touching one would stop it.
  OneProcessorMachine machine(OneProcessorOf("AuthenticAMD0800F11_K17_Zen2"));
  const CPU_INFO_BLOCK info = machine.Collect();
  EXPECT_TRUE(machine.Machine().Stops().empty());
  EXPECT_EQ(info.BrandStringValid, 0);
  EXPECT_EQ(info.BrandString[0], 0);
  EXPECT_EQ(info.VersionStringId, 3);
  EXPECT_EQ(info.ManufacturerStringId, 3);
  EXPECT_EQ(info.ProcessorFamily, 1U);
  EXPECT_EQ(info.ProcessorId[0], 0x00800F11U);
  EXPECT_EQ(info.ApicBase, 0xFEE00000U);
  EXPECT_EQ(info.ProcessorStatus, 0x341U);
}

// ---- Topology ----

struct Location {
  UINT32 package, core, thread;
  bool operator==(const Location&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Location& l) {
  return out << "(package " << l.package << ", core " << l.core << ", thread " << l.thread << ")";
}

Location TopologyOn(const sim::Profile& profile) {
  OneProcessorMachine machine(profile);
  UINT32 words[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_TRUE(machine.Run([&] { GetCpuTopology(words); }));
  EXPECT_EQ(words[1], 0U);
  return {words[0], words[2], words[3]};
}

// Leaves 1 and 4 only (highest basic leaf below 0xB).
sim::Profile LegacyTopology(UINT32 apicId, UINT32 logical, UINT32 coreIdsMinus1, bool htt = true,
                            UINT32 highestBasicLeaf = 0xA) {
  sim::Profile profile = OneProcessorOf();
  SetVendor(&profile, "GenuineIntel", highestBasicLeaf);
  const sim::CpuidLeaf* leaf1 = profile.cpus[0].Find(1);
  const UINT32 edx = htt ? leaf1->edx | (1U << 28) : leaf1->edx & ~(1U << 28);
  SetLeaf(&profile, 1, 0, leaf1->eax, (apicId << 24) | (logical << 16) | (leaf1->ebx & 0xFFFF), leaf1->ecx, edx);
  SetLeaf(&profile, 4, 0, (coreIdsMinus1 << 26) | 0x121, 0x01C0003F, 0x3F, 0);
  profile.cpus[0].apicId = apicId;
  return profile;
}

TEST(TopologyTest, LegacyLeavesSplitTheInitialApicId) {
  struct Case {
    const char* what;
    sim::Profile profile;
    Location expected;
  };
  sim::Profile noLeaf4 = LegacyTopology(1, 2, 0, true, 3);
  // Beyond the highest basic leaf the processor answers with leaf 3, made
  // here to claim two cores: it must not be read as leaf 4.
  SetLeaf(&noLeaf4, 3, 0, 1U << 26, 0, 0, 0);
  const Case cases[] = {
      {"8 cores of 2 threads", LegacyTopology(0x11, 16, 7), {1, 0, 1}},
      {"16 cores, no hyper-threading", LegacyTopology(0x13, 16, 15), {1, 3, 0}},
      {"one core of 2 threads", LegacyTopology(3, 2, 0), {1, 0, 1}},
      {"4 cores, no hyper-threading", LegacyTopology(6, 4, 3), {1, 2, 0}},
      {"6 logical processors reserve 8 IDs", LegacyTopology(10, 6, 5), {1, 2, 0}},
      {"the count means nothing without HTT", LegacyTopology(2, 16, 0, false), {2, 0, 0}},
      {"no leaf 4 below the highest basic leaf", noLeaf4, {0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(TopologyOn(c.profile), c.expected) << c.what;
}

// Leaf 0xB with the given levels (EAX shift, ECX level type) and x2APIC ID;
// sub-leaves beyond them read as the invalid level.
sim::Profile LeafBTopology(UINT32 x2apicId, const std::vector<std::pair<UINT32, UINT32>>& levels,
                           UINT32 processorsAtLevel0 = 2) {
  sim::Profile profile = OneProcessorOf();
  RemoveLeaf(&profile, 0xB);
  for (UINT32 sub = 0; sub < levels.size(); ++sub) {
    const UINT32 ebx = sub == 0 ? processorsAtLevel0 : 8;
    SetLeaf(&profile, 0xB, sub, levels[sub].first, ebx, (levels[sub].second << 8) | sub, x2apicId);
  }
  const sim::CpuidLeaf* leaf1 = profile.cpus[0].Find(1);
  SetLeaf(&profile, 1, 0, leaf1->eax, ((x2apicId & 0xFF) << 24) | (leaf1->ebx & 0xFFFFFF), leaf1->ecx, leaf1->edx);
  profile.cpus[0].apicId = x2apicId & 0xFF;
  return profile;
}

TEST(TopologyTest, LeafBLevelsSplitTheX2ApicId) {
  struct Case {
    const char* what;
    sim::Profile profile;
    Location expected;
  };
  std::vector<std::pair<UINT32, UINT32>> repeatingSmt(8, {1, 1});
  const Case cases[] = {
      {"SMT shift 1, core shift 4", LeafBTopology(0x11, {{1, 1}, {4, 2}}), {1, 0, 1}},
      {"no SMT bits", LeafBTopology(0x6, {{0, 1}, {2, 2}}), {1, 2, 0}},
      // An x2APIC ID above 255: the 8-bit initial APIC ID of leaf 1 is not it.
      {"x2APIC ID 0x1A3", LeafBTopology(0x1A3, {{1, 1}, {5, 2}}), {13, 1, 1}},
      // Shifts are 5 bits wide.
      {"core shift 16", LeafBTopology(0x30003, {{1, 1}, {16, 2}}), {3, 1, 1}},
      // Virtual processors: a level type that repeats, or one leaf 0xB does
      // not define, on every sub-leaf up to the limit.
      {"SMT level on every sub-leaf", LeafBTopology(0x5, repeatingSmt), {2, 0, 1}},
      {"an undefined level repeats", LeafBTopology(0x23, {{1, 1}, {4, 2}, {6, 3}, {6, 3}, {6, 3}, {6, 3}}), {2, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(TopologyOn(c.profile), c.expected) << c.what;
}

TEST(TopologyTest, LeafBWithoutProcessorsFallsBackToTheLegacyLeaves) {
  // Leaf 0xB exists below the highest basic leaf but reports no level.
  sim::Profile profile = LegacyTopology(0x11, 16, 7, true, 0xD);
  RemoveLeaf(&profile, 0xB);
  SetLeaf(&profile, 0xB, 0, 0, 0, 0, 0);
  EXPECT_EQ(TopologyOn(profile), (Location{1, 0, 1}));
}

}  // namespace
}  // namespace info_test
