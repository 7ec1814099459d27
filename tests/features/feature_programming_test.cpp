// The optional features on the booted platform: the capability every
// processor shares, found from the real dumps, the enable mask of the policy,
// what each processor ends with, the restore records in their order, the Ivy
// Bridge read quirk, DCA and the way out of x2APIC mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_info_protocol.h"
#include "features/processor_setup.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "platform/scenario/audit.h"
#include "platform_cpu_policy.h"
#include "tests/features/feature_boot.h"
#include "tests/support/machine_fixture.h"
#include "uefi/guids.h"
#include "x86/cpuid.h"

namespace {

using features_test::Boot;
using features_test::Booted;
using features_test::kAllPolicyFlags;
using features_test::OptionsFor;

// One row of the table below. Each row boots twice in EveryProfile, with all policy flags and with
// none, and the capability must be the same both times, since the policy narrows only the enabled
// set.
struct ProfileFeatures {
  const char* profile;
  UINT64 capability;  // from the dump: the features of the leaves of every processor, ANDed
  // With every flag on, the writes to repeat on resume outgrow the log's
  // 1024 records (56 processors at about 24 each).
  bool logFullWithEveryFlag = false;
};

// SMX 0x01, VMX 0x02, XD 0x04, DCA 0x08, x2APIC 0x10, AES 0x20, HT 0x40.
const ProfileFeatures kProfiles[] = {
    {"AuthenticAMD0800F11_K17_Zen2", 0x24},
    {"GenuineIntel00006F6_Conroe", 0x06},
    {"GenuineIntel0000F43_P4_Prescott", 0x04},
    {"GenuineIntel0010661_ConroeL", 0x04},
    {"GenuineIntel0010676_Harpertown", 0x0E},
    {"GenuineIntel00106A2_Nehalem-EP", 0x5E},
    {"GenuineIntel00106C2_DiamondvilleDC", 0x04},
    {"GenuineIntel00206A7_SandyBridge2", 0x77},
    {"GenuineIntel00206D5_SandyBridgeEP", 0x7F},
    {"GenuineIntel0030679_Silvermont", 0x26},
    {"GenuineIntel00306A9_IvyBridge", 0x66},
    {"GenuineIntel00306C3_Haswell", 0x77},
    {"GenuineIntel00306E4_IvyBridgeE", 0x7E},
    {"GenuineIntel00306F2_HaswellEP", 0x5F},
    {"GenuineIntel00406F1_BroadwellE", 0x7E},
    {"GenuineIntel0050654_SkylakeX", 0x7E},
    {"GenuineIntel0050657_CascadeLakeW", 0x7F, true},
    {"GenuineIntel00506C9_Goldmont", 0x36},
    {"GenuineIntel00506E3_Skylake", 0x37},
    {"GenuineIntel00806C1_TigerLake_01", 0x76},
    {"GenuineIntel0090672_AlderLake_02", 0x76},
    {"GenuineIntel00A0671_RocketLake_01", 0x77},
};

// What the policy flags allow: SMX byte 0 bit 5, VMX bit 4, XD bit 3, DCA
// bit 2, x2APIC byte 1 bit 1; HT always, AES never.
UINT64 AllowedBy(uint16_t flags) {
  // The bits outside kFeatureAll start out set, as they do in FeatureEnableMask, and each flag
  // adds one feature. AES lies inside kFeatureAll and no flag adds it, so it drops out of every
  // result.
  UINT64 allowed = kFeatureHyperThreading | ~kFeatureAll;
  if (flags & kPolicySmx) allowed |= kFeatureSmx;
  if (flags & kPolicyVmx) allowed |= kFeatureVmx;
  if (flags & kPolicyExecuteDisable) allowed |= kFeatureExecuteDisable;
  if (flags & kPolicyDca) allowed |= kFeatureDca;
  // The x2APIC flag sits in the high byte of the flag word, so it is tested after a shift by 8;
  // the X2Apic test at the end builds its flags with the matching shift to the left.
  if ((flags >> 8) & kPolicyX2Apic) allowed |= kFeatureX2Apic;
  return allowed;
}

// The parameter is a pair of one profile row and one policy flag word, so a failure names both the
// processor type and the policy it was booted with.
class EveryProfile : public ::testing::TestWithParam<std::tuple<ProfileFeatures, uint16_t>> {};

// Checks one boot from the summary down to the registers: first the capability and enable mask in
// the report, then the protocol, then the registers of each numbered processor, and last the
// audit, which may complain only about a log that is expected to be full.
TEST_P(EveryProfile, ProcessorsEndAsTheCapabilityAndThePolicySayAndTheAuditFindsNothing) {
  const auto& [profile, flags] = GetParam();
  Booted b = Boot(OptionsFor(profile.profile, flags));
  ASSERT_NE(b.platform, nullptr);
  ASSERT_TRUE(b.report.features.has_value());
  EXPECT_EQ(b.report.features->capability, profile.capability);
  // For Haswell, 0x77 with every flag gives 0x57, because AES (0x20) is never in the mask; with no
  // flag only HT remains, 0x40.
  const UINT64 enabled = profile.capability & AllowedBy(flags);
  EXPECT_EQ(b.report.features->enabled, enabled);

  // CPU_INFO_PROTOCOL carries the capability, not the enabled set.
  CPU_INFO_PROTOCOL* info = nullptr;
  // Boot services may be called only on the boot processor, hence the detour through RunOnBsp. The
  // status is dropped because info stays null when the lookup fails, and the assertion after the
  // call catches that.
  ASSERT_TRUE(b.platform->RunOnBsp([&] {
    (void)b.platform->SystemTable()->BootServices->LocateProtocol(&CPU_INFO_PROTOCOL_GUID, nullptr,
                                                                  reinterpret_cast<void**>(&info));
  }));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Revision, 1);
  EXPECT_EQ(info->Version, 0x01070000U);
  EXPECT_EQ(info->Features, profile.capability);

  // rfind with position 0 can match only at the start, which makes it a prefix test. The XD and
  // AES checks below use Intel registers, so the AMD profile has to skip them although its
  // capability 0x24 holds both features.
  const bool intel = std::string(profile.profile).rfind("GenuineIntel", 0) == 0;
  for (const scenario::ProcessorEntry& p : b.report.processors) {
    if (!p.number) continue;
    SCOPED_TRACE("APIC ID " + std::to_string(p.apicId));
    if (intel && (profile.capability & kFeatureExecuteDisable)) {
      // The register bit is a disable bit, so it must be set exactly when XD is not enabled.
      EXPECT_EQ((b.Msr(p.index, IA32_MISC_ENABLE) & IA32_MISC_ENABLE_XD_DISABLE) != 0,
                (enabled & kFeatureExecuteDisable) == 0);
    }
    // Either feature is enough, since VMX and SMX share this one register and its lock.
    if (profile.capability & (kFeatureVmx | kFeatureSmx)) {
      // Ivy Bridge reads these bits back as set, so they are masked out before the comparison; the
      // FeatureControlQuirk tests look at them on their own.
      const UINT64 control = b.Msr(p.index, IA32_FEATURE_CONTROL) & ~IA32_FEATURE_CONTROL_QUIRK_BITS;
      // The lock is expected even when the policy allows neither feature: with flags 0 the whole
      // value is the lock bit alone, which keeps later code from turning the features on.
      UINT64 expected = IA32_FEATURE_CONTROL_LOCK;
      if (enabled & kFeatureVmx) expected |= IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX;
      // SMX brings the SENTER bits 0xFF00, and bit 1 for VMX inside SMX only where the processor
      // has VMX. With both features enabled the sum is 0x1 + 0x4 + 0xFF02 = 0xFF07, the lock value
      // the restore log test expects.
      if (enabled & kFeatureSmx) expected |= 0xFF00 | (profile.capability & kFeatureVmx ? 0x2 : 0);
      EXPECT_EQ(control, expected);
    } else {
      // Without VMX and SMX in the capability the register must be left untouched, so the write
      // count is checked and not the value.
      EXPECT_EQ(b.Writes(p.index, IA32_FEATURE_CONTROL), 0U);
    }
    if (profile.capability & kFeatureDca) {
      // The two DCA registers move in opposite directions: enabling sets bit 0 of the platform
      // register and clears the software block, disabling does the reverse.
      EXPECT_EQ(b.Msr(p.index, IA32_PLATFORM_DCA_CAP) & 1, enabled & kFeatureDca ? 1U : 0U);
      EXPECT_EQ((b.Msr(p.index, IA32_DCA_0_CAP) & IA32_DCA_0_CAP_SOFTWARE_BLOCK) != 0, (enabled & kFeatureDca) == 0);
    }
    if (profile.capability & kFeatureX2Apic) {
      EXPECT_EQ((b.Msr(p.index, IA32_APIC_BASE) & IA32_APIC_BASE_EXTD) != 0, (enabled & kFeatureX2Apic) != 0);
    }
    // This tests the capability and not the enabled set, because AES is never in the enable mask;
    // the value 0x3 is expected under both policies. The second thread of a core shows it too,
    // although only the first one writes it.
    if (intel && (profile.capability & kFeatureAes)) {
      EXPECT_EQ(b.Msr(p.index, IA32_AES_CONFIG), 0x3U);
    }
  }

  // The log overflows only for a marked profile and only with every flag on; the same profile with
  // flags 0 must still fit.
  const bool logFull = profile.logFullWithEveryFlag && flags == kAllPolicyFlags;
  EXPECT_EQ(b.CountCode(0x80000002, 0x03050005), logFull ? 1U : 0U);
  // One kind of audit finding is tolerated, the full restore log, and only where the overflow is
  // expected. Any other finding fails the test at once, and the count after the loop also fails it
  // if the expected finding is absent or repeated.
  unsigned fullLogFindings = 0;
  for (const scenario::AuditFinding& f : scenario::RunAudit(*b.platform, b.report)) {
    if (logFull && f.check == "restore-log" && f.reg == "MSR restore log") {
      ++fullLogFindings;
      continue;
    }
    ADD_FAILURE() << f.check << ": processor " << f.index << " " << f.reg << " expected " << f.expected << " found "
                  << f.found;
  }
  EXPECT_EQ(fullLogFindings, logFull ? 1U : 0U);
}

// The product of 22 profiles and 2 flag words gives 44 tests.
INSTANTIATE_TEST_SUITE_P(PolicyFlagsAllOnAndAllOff, EveryProfile,
                         ::testing::Combine(::testing::ValuesIn(kProfiles),
                                            ::testing::Values(kAllPolicyFlags, uint16_t{0})),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).profile;
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, so the dash in Nehalem-EP becomes an underscore. The cast
                           // matters because isalnum is undefined for negative char values.
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name + (std::get<1>(info.param) != 0 ? "_AllOn" : "_AllOff");
                         });

// Needs no booted platform: it fills an MP_DATA by hand and calls InitializeFeatureMasks directly,
// once with no flag and once for each flag by itself, so that a flag wired to the wrong feature
// shows up.
TEST(FeatureMasks, EnableMaskFollowsThePolicyFlagsOfTheMpData) {
  const struct {
    const char* what;
    UINT8 MP_DATA::*flag;
    UINT64 feature;
  } cases[] = {
      {"SMX", &MP_DATA::SmxEnabled, kFeatureSmx},
      {"VMX", &MP_DATA::VmxEnabled, kFeatureVmx},
      {"XD", &MP_DATA::ExecuteDisableEnabled, kFeatureExecuteDisable},
      {"DCA", &MP_DATA::DcaEnabled, kFeatureDca},
      {"x2APIC", &MP_DATA::X2ApicEnabled, kFeatureX2Apic},
  };
  // Static storage keeps the block off the stack. It is cleared again before each round, because a
  // flag left over from the round before would add its feature to the mask.
  static MP_DATA data;
  std::memset(&data, 0, sizeof(data));
  InitializeFeatureMasks(&data);
  // Nothing allowed: only HT (and the unused high bits) stay; AES never.
  EXPECT_EQ(FeatureEnableMask,
            ~(kFeatureSmx | kFeatureVmx | kFeatureExecuteDisable | kFeatureDca | kFeatureX2Apic | kFeatureAes));
  // The capability starts with all bits set because each processor ANDs its own features into it;
  // starting from 0 would lose every feature.
  EXPECT_EQ(FeatureCapability, ~0ULL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&data, 0, sizeof(data));
    data.*c.flag = 1;
    // Flags that select nothing here leave the mask alone.
    data.HyperThreadingEnabled = 1;
    data.MachineCheckEnabled = 1;
    InitializeFeatureMasks(&data);
    // Bits above kFeatureAll stay set in the mask, so they are cut off before the comparison.
    EXPECT_EQ(FeatureEnableMask & kFeatureAll, kFeatureHyperThreading | c.feature);
  }
  // The masks are globals, so they are put back for the tests that follow in the same process.
  ResetFeatureProgrammingState();
}

// Haswell has SMX, VMX, XD, x2APIC, AES and two threads a core (APIC IDs 2k
// and 2k + 1), no DCA.
TEST(FeatureRestoreLog, EachProcessorLogsConfigurationThenLockAndOnePrimaryAesRecord) {
  // The machine-check flag is on so that bank records precede the feature records and the order
  // between the two groups is tested as well.
  const uint16_t flags = kPolicyVmx | kPolicySmx | kPolicyMachineCheck;
  struct Case {
    const char* what;
    std::optional<UINT64> preset;  // IA32_FEATURE_CONTROL as the earlier phase left it
    UINT64 configuration;
    UINT64 lock;
  };
  // 0xFF06 is the value without the lock: 0xFF00 and 0x2 for SMX, 0x4 for VMX. An unlocked
  // register gets the same value plus bit 0 as its second record. A register already locked at 0x5
  // cannot take it, so the second record holds the 0x5 it has.
  for (const Case& c : {Case{"unlocked", std::nullopt, 0xFF06, 0xFF07}, Case{"already locked", 0x5, 0xFF06, 0x5}}) {
    SCOPED_TRACE(c.what);
    scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", flags);
    if (c.preset) options.msrOverrides[IA32_FEATURE_CONTROL] = *c.preset;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      const uint32_t apicId = b.Machine().ApicId(i);
      SCOPED_TRACE("APIC ID " + std::to_string(apicId));
      // The expected log is built in the order the set-up must append it. The first thread of a
      // core ends with 1 + 9 + 4 + 3 = 17 records, the second with 16, as it has no AES record.
      std::vector<std::pair<UINT32, UINT64>> expected = {{MSR_PIC_MSG_CONTROL, 0}};
      // Each bank takes four registers, so the nine control registers run from 0x400 to 0x420.
      // Status records follow only for banks 5 to 8, from 0x415 to 0x421.
      for (UINT32 bank = 0; bank < 9; ++bank) expected.emplace_back(0x400 + 4 * bank, ~0ULL);
      for (UINT32 bank = 5; bank < 9; ++bank) expected.emplace_back(0x401 + 4 * bank, 0);
      expected.emplace_back(IA32_FEATURE_CONTROL, c.configuration);
      if ((apicId & 1) == 0) expected.emplace_back(IA32_AES_CONFIG, 0x3);
      // The lock has to come after the configuration, because a write to a locked register faults
      // and a replay in another order would hit that.
      expected.emplace_back(IA32_FEATURE_CONTROL, c.lock);
      std::vector<std::pair<UINT32, UINT64>> logged;
      for (const MSR_RESTORE_RECORD& r : b.LogOf(apicId)) logged.emplace_back(r.MsrIndex, r.Value);
      // The vectors are compared element by element, so a wrong order fails just like a wrong
      // value.
      EXPECT_EQ(logged, expected);
      // A locked register is never written; it would fault.
      EXPECT_EQ(b.Writes(i, IA32_FEATURE_CONTROL), c.preset ? 0U : 2U);
      EXPECT_EQ(b.Writes(i, IA32_AES_CONFIG), (apicId & 1) == 0 ? 1U : 0U);
    }
  }
}

// The policy is 0 here, which shows that AES is handled whatever the flags say. The record must
// hold the 0x1 found in the register, not the usual 0x3.
TEST(FeatureRestoreLog, LockedAesConfigurationIsLoggedAsReadAndNotWritten) {
  scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", 0);
  options.msrOverrides[IA32_AES_CONFIG] = 0x1;  // locked with AES enabled
  Booted b = Boot(options);
  ASSERT_NE(b.platform, nullptr);
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    EXPECT_EQ(b.Writes(i, IA32_AES_CONFIG), 0U);
    EXPECT_EQ(b.Msr(i, IA32_AES_CONFIG), 0x1U);
    unsigned records = 0;
    for (const MSR_RESTORE_RECORD& r : b.LogOf(b.Machine().ApicId(i))) {
      if (r.MsrIndex != IA32_AES_CONFIG) continue;
      ++records;
      EXPECT_EQ(r.Value, 0x1U);
    }
    // The first thread of each core logs the register even though nobody writes it; the second
    // thread logs nothing.
    EXPECT_EQ(records, (b.Machine().ApicId(i) & 1) == 0 ? 1U : 0U);
  }
}

// Calls ReadFeatureControl alone on a bare machine. The signatures bracket the rule: 0x306A9 is
// family 6, model 0x3A, stepping 9 and 0x306A6 the first stepping affected; 0x306A5 is one too
// low, and 0x306E4 is another model, 0x3E.
TEST(FeatureControlQuirk, IvyBridgeFromStepping6LosesTheBitsItReadsBack) {
  const struct {
    UINT32 signature;
    bool cleared;
  } cases[] = {{0x000306A9, true}, {0x000306A6, true}, {0x000306A5, false}, {0x000306E4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    auto machine = testsupport::MakeMachine("GenuineIntel00306A9_IvyBridge", [&](sim::MachineConfig& config) {
      // CPUID leaf 1 returns the signature in EAX, so replacing that one value turns the Ivy
      // Bridge dump into each of the other processors while its remaining leaves stay the same.
      for (sim::CpuidLeaf& leaf : config.profile.cpus[0].leaves) {
        if (leaf.leaf == 1) leaf.eax = c.signature;
      }
    });
    ASSERT_NE(machine, nullptr);
    // The register is seeded with the quirk bits on top of 0x5, so a read that clears too much or
    // too little differs from both expected values.
    machine->PopulateMsr(0, IA32_FEATURE_CONTROL, IA32_FEATURE_CONTROL_QUIRK_BITS | 0x5);
    UINT64 read = 0;
    ASSERT_TRUE(machine->RunOnBsp([&] { read = ReadFeatureControl(); }));
    EXPECT_EQ(read, c.cleared ? 0x5 : IA32_FEATURE_CONTROL_QUIRK_BITS | 0x5);
  }
}

TEST(FeatureControlQuirk, IvyBridgeBootsAndLogsValuesWithoutTheBitsReadBack) {
  Booted b = Boot(OptionsFor("GenuineIntel00306A9_IvyBridge", kPolicyVmx));
  ASSERT_NE(b.platform, nullptr);
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    // The register still shows the quirk bits after the boot; only the values that went into the
    // log are free of them.
    EXPECT_EQ(b.Msr(i, IA32_FEATURE_CONTROL), IA32_FEATURE_CONTROL_QUIRK_BITS | 0x5);
    std::vector<UINT64> values;
    for (const MSR_RESTORE_RECORD& r : b.LogOf(b.Machine().ApicId(i))) {
      if (r.MsrIndex == IA32_FEATURE_CONTROL) values.push_back(r.Value);
    }
    // The configuration 0x4 allows VMX outside SMX, and 0x5 adds the lock. This profile has no SMX
    // (0x66 lacks bit 0), so no 0xFF02 appears.
    EXPECT_EQ(values, (std::vector<UINT64>{0x4, 0x5}));
  }
}

// Covers the three ways DCA can go: enabled, left alone because the processor lacks it, and
// blocked by the policy.
TEST(Dca, EnabledOnlyWithTheProcessorsCapabilityAndBlockedWhenThePolicySaysNo) {
  struct Case {
    const char* what;
    uint16_t flags;
    std::optional<UINT64> cpuDcaCap;
    std::vector<std::pair<UINT32, UINT64>> records;  // each processor's, in order
    UINT64 platformDca;
    UINT64 dca0;
  };
  // Enabling turns the platform register on before it lifts the software block, and disabling sets
  // the block before it turns the platform register off. The block is bit 24, so 0x1000005 without
  // it is 0x5. In the middle row nothing is written, and both registers keep the values they
  // started with.
  const Case cases[] = {
      {"allowed", kPolicyDca, std::nullopt, {{IA32_PLATFORM_DCA_CAP, 1}, {IA32_DCA_0_CAP, 0x5}}, 1, 0x5},
      {"allowed without IA32_CPU_DCA_CAP type 0", kPolicyDca, 0, {}, 0, 0x1000005},
      {"not allowed", 0, std::nullopt, {{IA32_DCA_0_CAP, 0x1000005}, {IA32_PLATFORM_DCA_CAP, 0}}, 0, 0x1000005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options = OptionsFor("GenuineIntel00106A2_Nehalem-EP", c.flags);
    options.msrOverrides[IA32_DCA_0_CAP] = 0x1000005;  // software block on, as reset leaves it here
    if (c.cpuDcaCap) options.msrOverrides[IA32_CPU_DCA_CAP] = *c.cpuDcaCap;
    // The platform register starts at 1 when the policy forbids DCA, otherwise the final 0 would
    // prove nothing.
    if (c.flags == 0) options.msrOverrides[IA32_PLATFORM_DCA_CAP] = 1;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      std::vector<std::pair<UINT32, UINT64>> records;
      for (const MSR_RESTORE_RECORD& r : b.LogOf(b.Machine().ApicId(i))) {
        // The log also holds records of other registers, so only the two DCA registers are kept,
        // in their logged order.
        if (r.MsrIndex == IA32_PLATFORM_DCA_CAP || r.MsrIndex == IA32_DCA_0_CAP)
          records.emplace_back(r.MsrIndex, r.Value);
      }
      EXPECT_EQ(records, c.records);
      EXPECT_EQ(b.Msr(i, IA32_PLATFORM_DCA_CAP), c.platformDca);
      EXPECT_EQ(b.Msr(i, IA32_DCA_0_CAP), c.dca0);
      if (c.records.empty()) {
        // An empty list must also mean no write, not merely a write that went unlogged.
        EXPECT_EQ(b.Writes(i, IA32_PLATFORM_DCA_CAP) + b.Writes(i, IA32_DCA_0_CAP), 0U);
      }
    }
  }
}

// A feature one processor lacks is in nobody's capability and is left alone
// everywhere: the processor whose earlier phase disabled XD hides it from
// CPUID, so no processor's XD bit changes.
TEST(FeatureCapability, FeatureMissingOnOneProcessorIsProgrammedOnNone) {
  Booted b = Boot(OptionsFor("GenuineIntel00306C3_Haswell", kAllPolicyFlags));
  ASSERT_NE(b.platform, nullptr);
  // The rest is meaningful only if the first pass really enabled XD.
  ASSERT_TRUE(b.report.features->enabled & kFeatureExecuteDisable);
  sim::Machine& machine = b.Machine();
  // Only the disable bit is added; the other bits of processor 3 stay as the boot left them.
  machine.PopulateMsr(3, IA32_MISC_ENABLE, b.Msr(3, IA32_MISC_ENABLE) | IA32_MISC_ENABLE_XD_DISABLE);
  // The boot has written these registers too, so the counters start again from 0 and the counts
  // below cover the second pass alone.
  machine.ResetCounters();
  ASSERT_TRUE(b.platform->RunOnBsp([] {
    // The order matters: the masks go back to their start values, then every processor ANDs in its
    // features, and only then does any processor program them. Programming before the last one has
    // reported would still act on XD.
    InitializeFeatureMasks(MpData);
    (void)RunOnEveryProcessor(&FrameworkMpServices, DetectFeatureCapability, nullptr);
    (void)RunOnEveryProcessor(&FrameworkMpServices, ProgramFeatures, nullptr);
  }));
  // 0x77 without XD (0x04) is 0x73.
  EXPECT_EQ(FeatureCapability, 0x77U & ~kFeatureExecuteDisable);
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    EXPECT_EQ((b.Msr(i, IA32_MISC_ENABLE) & IA32_MISC_ENABLE_XD_DISABLE) != 0, i == 3);
    EXPECT_EQ(b.Writes(i, IA32_MISC_ENABLE), 0U);
  }
  EXPECT_TRUE(machine.Stops().empty());
}

// An empty procedure for the APs; that StartupAllAPs completes with it shows they can still be
// reached after the mode change.
void EFIAPI Nothing(void*) {}

// Clearing EXTD with the APIC enabled faults: the way back to xAPIC mode
// goes through the disabled state, and only when every APIC ID fits.
TEST(X2Apic, ProcessorsEnterItAsAllowedAndLeaveItThroughTheDisabledState) {
  Booted b = Boot(OptionsFor("GenuineIntel00306C3_Haswell", kPolicyX2Apic << 8));
  ASSERT_NE(b.platform, nullptr);
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    EXPECT_EQ(b.Msr(i, IA32_APIC_BASE) & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD),
              IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD);
  }
  // Entering x2APIC mode from an enabled APIC takes a single write, so the boot processor must
  // show exactly one.
  EXPECT_EQ(b.Writes(0, IA32_APIC_BASE), 1U);
  // An APIC ID beyond xAPIC's reach keeps every processor in x2APIC mode.
  EFI_STATUS status = EFI_ABORTED;
  ASSERT_TRUE(b.platform->RunOnBsp([&] {
    // The cleared bit stays cleared for the second pass below, which asks for the way out again
    // with the real APIC IDs.
    FeatureEnableMask &= ~kFeatureX2Apic;
    const UINT32 saved = MpData->CpuRecord[1].ApicId;
    // xAPIC IDs are 8 bits wide, so 0x100 is the first that does not fit. The saved ID is put back
    // right after the call, or the next pass would refuse too.
    MpData->CpuRecord[1].ApicId = 0x100;
    ProgramFeatures(nullptr);
    MpData->CpuRecord[1].ApicId = saved;
  }));
  EXPECT_NE(b.Msr(0, IA32_APIC_BASE) & IA32_APIC_BASE_EXTD, 0U);
  ASSERT_TRUE(b.platform->RunOnBsp([&] {
    (void)RunOnEveryProcessor(&FrameworkMpServices, ProgramFeatures, nullptr);
    status = FrameworkMpServices.StartupAllAPs(&FrameworkMpServices, Nothing, FALSE, nullptr, 0, nullptr, nullptr);
  }));
  EXPECT_EQ(status, EFI_SUCCESS);
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.Msr(i, IA32_APIC_BASE) & (IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD), IA32_APIC_BASE_EN);
    // The local APIC came back from its reset programmed again.
    EXPECT_NE(b.Machine().PeekMsr(i, IA32_APIC_BASE), std::nullopt);
  }
  EXPECT_TRUE(b.Machine().Stops().empty()) << (b.Machine().Stops().empty() ? "" : b.Machine().Stops()[0].message);
  UINT32 lint0 = 0;
  // The register page at this address answers only in xAPIC mode and shows the APIC of the
  // processor that reads it, so the read runs on the BSP. Offset 0x350 is LINT0, and bits 8 to 10
  // hold its delivery mode, where 7 means ExtINT.
  ASSERT_TRUE(b.platform->RunOnBsp([&] { lint0 = MmioRead32(kDefaultLocalApicBase + 0x350); }));
  EXPECT_EQ(lint0 & 0x700, 0x700U);  // ExtINT on the BSP again
}

}  // namespace
