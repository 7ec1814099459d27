// The baseline MSRs on the booted platform: machine-check banks under both
// clear flags, the prefetchers by policy revision, the CPUID limit of the
// pre-boot preparation, and the model-specific registers only where the
// processor has them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "features/processor_setup.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "platform_cpu_policy.h"
#include "tests/features/feature_boot.h"
#include "tests/support/machine_fixture.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

namespace {

using features_test::Boot;
using features_test::Booted;
using features_test::OptionsFor;

constexpr UINT64 kRecordedError = 0xBE00000000800400ULL;  // a status the earlier boot left in every bank

// Haswell: 9 banks. Banks 0 to 4 keep what they recorded unless a clear flag
// asks; only the logged clear is repeated on resume.
TEST(MachineCheck, BanksClearedAndLoggedAsTheTwoClearFlagsSay) {
  // `firstCleared` is the lowest bank whose status reads 0 after the boot, and `firstLogged` the
  // lowest whose clear is in the restore log. Banks from there up to 8 are treated alike, so 5
  // stands for banks 5 to 8. The second row is the one where the two differ: banks 0 to 4 are
  // cleared but not logged.
  struct Case {
    const char* what;
    uint16_t flags;
    unsigned firstCleared;
    unsigned firstLogged;
  };
  const uint16_t on = kPolicyMachineCheck;
  // These two flags belong to the policy's second flag byte, so they move to bits 15:8 of the word
  // that OptionsFor splits again.
  const uint16_t all = kPolicyClearAllMcBanksLogged << 8;
  const uint16_t low = kPolicyClearMcBanks0To4 << 8;
  const Case cases[] = {
      {"neither flag", on, 5, 5},
      {"clear banks 0 to 4 unlogged", static_cast<uint16_t>(on | low), 0, 5},
      {"clear every bank logged", static_cast<uint16_t>(on | all), 0, 0},
      {"both flags", static_cast<uint16_t>(on | all | low), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", c.flags);
    // Each status starts out non-zero, otherwise a cleared bank would look the same as one left
    // alone.
    for (UINT32 bank = 0; bank < 9; ++bank) options.msrOverrides[McBankStatus(bank)] = kRecordedError;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      SCOPED_TRACE("processor " + std::to_string(i));
      std::vector<UINT32> loggedStatus;
      unsigned loggedControls = 0;
      for (const MSR_RESTORE_RECORD& r : b.LogOf(b.Machine().ApicId(i))) {
        // The log holds records of other registers too, so only those from bank 0 up to the end of
        // bank 8 are taken.
        if (r.MsrIndex >= IA32_MC0_CTL && r.MsrIndex < McBankCtl(9)) {
          // A bank has four consecutive registers, with the control at offset 0 and the status at
          // offset 1. Bank 5's status is 21 registers after IA32_MC0_CTL: 21 % 4 is 1, and (21 -
          // 1) / 4 gives bank 5. A record of one of the other two registers would fall into the
          // else branch and upset the count of nine controls.
          if ((r.MsrIndex - IA32_MC0_CTL) % 4 == 1) {
            EXPECT_EQ(r.Value, 0U);
            loggedStatus.push_back((r.MsrIndex - IA32_MC0_STATUS) / 4);
          } else {
            EXPECT_EQ(r.Value, ~0ULL);
            ++loggedControls;
          }
        }
      }
      EXPECT_EQ(loggedControls, 9U);
      std::vector<UINT32> expectedLogged;
      for (UINT32 bank = c.firstLogged; bank < 9; ++bank) expectedLogged.push_back(bank);
      // Comparing the lists also checks order and duplicates: the first row needs exactly 5, 6, 7,
      // 8.
      EXPECT_EQ(loggedStatus, expectedLogged);
      for (UINT32 bank = 0; bank < 9; ++bank) {
        EXPECT_EQ(b.Msr(i, McBankCtl(bank)), ~0ULL);
        EXPECT_EQ(b.Msr(i, McBankStatus(bank)), bank >= c.firstCleared ? 0 : kRecordedError) << "bank " << bank;
      }
      EXPECT_NE(b.Machine().PeekControlRegister(i, sim::ControlRegister::kCr4) & CR4_MCE, 0U);
    }
  }
}

TEST(MachineCheck, ZeroBanksStillEnableTheExceptionAndAnOffPolicyTouchesNothing) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", enabled ? kPolicyMachineCheck : 0);
    // The bank count is the low byte of IA32_MCG_CAP, so 0 reports a processor with no banks.
    if (enabled) options.msrOverrides[IA32_MCG_CAP] = 0;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      // Both counts are unsigned, so the sum is 0 only when neither register of bank 0 was
      // written.
      EXPECT_EQ(b.Writes(i, IA32_MC0_CTL) + b.Writes(i, IA32_MC0_STATUS), 0U);
      // An AP takes CR4.MCE at every wake-up too, as the flag says.
      EXPECT_EQ((b.Machine().PeekControlRegister(i, sim::ControlRegister::kCr4) & CR4_MCE) != 0, enabled);
    }
  }
}

TEST(MachineCheck, ProcessorWithoutTheArchitectureGetsNoWrites) {
  auto machine = testsupport::MakeMachine("GenuineIntel00306C3_Haswell", [](sim::MachineConfig& c) {
    // Only the leaves of the first processor are changed, which is why the checks below look at
    // processor 0 alone.
    for (sim::CpuidLeaf& leaf : c.profile.cpus[0].leaves) {
      if (leaf.leaf == 1) leaf.edx &= ~CPUID_01_EDX_MCA;
    }
  });
  ASSERT_NE(machine, nullptr);
  const UINT64 cr4 = machine->PeekControlRegister(0, sim::ControlRegister::kCr4);
  // The function is called directly on the BSP instead of through a driver boot, so the write
  // counter is not mixed with writes from other start-up steps.
  ASSERT_TRUE(machine->RunOnBsp([] { InitializeMachineCheck(1); }));
  EXPECT_EQ(machine->Counters(0).msrWrites.size(), 0U);
  EXPECT_EQ(machine->PeekControlRegister(0, sim::ControlRegister::kCr4), cr4);
}

// The APIs program the prefetchers during their initialisation, after their
// microcode attempt, only for a policy of revision 2 or later; a prefetcher
// is only ever disabled there, and the BSP is left as it is.
TEST(Prefetchers, DisabledOnApsByPolicyRevisionAndFlags) {
  // `preset` is the register's value before the boot on every processor, with none counting as 0.
  // `apValue` and `apWrites` are what an AP must show afterwards; the BSP must keep the preset and
  // have no writes.
  struct Case {
    const char* what;
    uint8_t revision;
    uint16_t flags;
    std::optional<UINT64> preset;
    UINT64 apValue;
    uint64_t apWrites;
  };
  const uint16_t keepL2 = kPolicyKeepL2Prefetcher << 8;
  const uint16_t keepAdjacent = kPolicyKeepAdjacentLinePrefetcher << 8;
  // The flags say what to keep, so a clear flag sets the disable bit: bit 0 for L2, bit 1 for the
  // adjacent line. Keeping a prefetcher does not clear a bit that is already set, so the last row
  // stays at 0x1. That row still expects one write, while the row above it, whose value comes to
  // 0, expects none.
  const Case cases[] = {
      {"revision 1", 1, 0, std::nullopt, 0, 0},
      {"revision 2, both disabled", 2, 0, std::nullopt, 0x3, 1},
      {"revision 2, L2 kept", 2, keepL2, std::nullopt, 0x2, 1},
      {"revision 2, adjacent line kept", 2, keepAdjacent, std::nullopt, 0x1, 1},
      {"revision 2, both kept", 2, static_cast<uint16_t>(keepL2 | keepAdjacent), std::nullopt, 0, 0},
      {"revision 2, both kept, one already off", 2, static_cast<uint16_t>(keepL2 | keepAdjacent), 0x1, 0x1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", c.flags);
    options.policyRevision = c.revision;
    if (c.preset) options.msrOverrides[MSR_MISC_FEATURE_CONTROL] = *c.preset;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    // If no processor carries the BSP flag, index 0 is taken as the BSP.
    const unsigned bsp = b.BspIndex().value_or(0);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(b.Msr(i, MSR_MISC_FEATURE_CONTROL), i == bsp ? c.preset.value_or(0) : c.apValue);
      EXPECT_EQ(b.Writes(i, MSR_MISC_FEATURE_CONTROL), i == bsp ? 0 : c.apWrites);
    }
  }
  // A processor without the register is never asked.
  Booted conroe = Boot(OptionsFor("GenuineIntel00006F6_Conroe", 0));
  ASSERT_NE(conroe.platform, nullptr);
  // Reads are counted because even a read of a register the processor lacks would fault.
  EXPECT_EQ(conroe.Machine().Counters(1).msrReads.count(MSR_MISC_FEATURE_CONTROL), 0U);
}

// A copy of a dump whose every processor reports highest basic leaf 2.
std::string ProfileWithHighestLeafTwo() {
  const std::string source = sim::ProfileDirectory() + "/GenuineIntel00006F6_Conroe_CPUID.txt";
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  std::string dump = text.str();
  const std::string leaf0 = "CPUID 00000000: 0000000A";
  // The replacement has the same length and no longer matches, so searching again from the same
  // position moves on to the next processor's leaf 0, and the loop ends after the last one. Only
  // the highest-leaf value changes; the rest of each line stays.
  for (size_t at = dump.find(leaf0); at != std::string::npos; at = dump.find(leaf0, at)) {
    dump.replace(at, leaf0.size(), "CPUID 00000000: 00000002");
  }
  // The process ID keeps test processes running side by side from writing the same file. The
  // caller removes it.
  std::string path = ::testing::TempDir() + "procinit_leaf2_" + std::to_string(getpid()) + "_CPUID.txt";
  // The temporary stream is closed at the end of this statement, so the dump is complete on disk
  // before the path is handed out.
  std::ofstream(path) << dump;
  return path;
}

// At the pre-boot preparation: the limit as the policy says where the
// processor has leaf 3, never below; then each processor's whole
// IA32_MISC_ENABLE goes to the log, once.
TEST(CpuidLimit, SetAsThePolicySaysOnlyWhereLeafThreeExists) {
  // `flag` is what the policy asks, `limited` whether the limit bit must be set afterwards, and
  // `leaf0` the highest basic leaf CPUID then reports. In the last row `leaf0` is 2 without the
  // limit, because the profile itself says so.
  struct Case {
    const char* what;
    std::string profile;
    bool flag;
    bool limited;
    UINT32 leaf0;
  };
  const std::string leafTwo = ProfileWithHighestLeafTwo();
  const Case cases[] = {
      {"asked", "GenuineIntel00306C3_Haswell", true, true, 2},
      {"not asked: the earlier phase's limit goes", "GenuineIntel00306C3_Haswell", false, false, 0xD},
      {"asked, highest leaf 2", leafTwo, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Booted b = Boot(OptionsFor(c.profile, c.flag ? kPolicyLimitCpuidMaxVal : 0));
    ASSERT_NE(b.platform, nullptr);
    if (!c.flag) {
      for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
        // This plays the part of an earlier phase that had set the limit. Without it the pass
        // might find the bit clear already, and the row would not show that it gets removed.
        b.Machine().PopulateMsr(i, IA32_MISC_ENABLE, b.Msr(i, IA32_MISC_ENABLE) | IA32_MISC_ENABLE_LIMIT_CPUID);
      }
    }
    // The boot has already logged records, so those from this index on are the ones the pass below
    // adds.
    const size_t before = b.Log().size();
    UINT32 leaf0 = 0;
    ASSERT_TRUE(b.platform->RunOnBsp([&] {
      (void)RunOnEveryProcessor(&FrameworkMpServices, ApplyCpuidLimit, nullptr);
      // The leaf is read in the same call on the BSP after the limit has been applied, so it shows
      // the effect on CPUID and not just the register bit.
      ReadCpuid(CPUID_LEAF_VENDOR, &leaf0, nullptr, nullptr, nullptr);
    }));
    EXPECT_EQ(leaf0, c.leaf0);
    EXPECT_TRUE(b.Machine().Stops().empty());
    const std::vector<MSR_RESTORE_RECORD> log = b.Log();
    ASSERT_EQ(log.size(), before + b.ProcessorCount());
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      const UINT64 misc = b.Msr(i, IA32_MISC_ENABLE);
      EXPECT_EQ((misc & IA32_MISC_ENABLE_LIMIT_CPUID) != 0, c.limited);
      unsigned records = 0;
      for (size_t k = before; k < log.size(); ++k) {
        // Records name a processor by APIC ID, not by machine index, and their order among
        // processors is not checked.
        if (log[k].ApicId != b.Machine().ApicId(i)) continue;
        ++records;
        EXPECT_EQ(log[k].MsrIndex, IA32_MISC_ENABLE);
        EXPECT_EQ(log[k].Value, misc);
      }
      EXPECT_EQ(records, 1U);
    }
  }
  std::filesystem::remove(leafTwo);
}

// The model-specific registers of the baseline: written and logged where the
// processor has them, never touched where it does not.
TEST(BaselineMsrs, ModelSpecificRegistersOnlyWhereTheProcessorHasThem) {
  struct Case {
    const char* profile;
    bool picMessage;  // MSR 0x2E and MSR 0xCE
    bool thermal;     // TM2: 0x1AA and 0x19B
  };
  const Case cases[] = {
      {"GenuineIntel00306C3_Haswell", true, true},
      {"GenuineIntel00006F6_Conroe", false, true},
      {"GenuineIntel0000F43_P4_Prescott", false, false},
      {"AuthenticAMD0800F11_K17_Zen2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    Booted b = Boot(OptionsFor(c.profile, 0));
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      const sim::ProcessorCounters counters = b.Machine().Counters(i);
      // `count` on this map tells whether the register was written at all, giving 0 or 1, and not
      // how often.
      EXPECT_EQ(counters.msrWrites.count(MSR_PIC_MSG_CONTROL), c.picMessage ? 1U : 0U);
      if (!c.picMessage) {
        EXPECT_EQ(counters.msrReads.count(MSR_PLATFORM_INFO), 0U);
      }
      EXPECT_EQ(counters.msrWrites.count(MSR_MISC_PWR_MGMT), c.thermal ? 1U : 0U);
      EXPECT_EQ(counters.msrWrites.count(IA32_THERM_INTERRUPT), c.thermal ? 1U : 0U);
      if (c.thermal) {
        EXPECT_NE(b.Msr(i, IA32_THERM_INTERRUPT) & IA32_THERM_INTERRUPT_CRITICAL, 0U);
        EXPECT_NE(b.Msr(i, MSR_MISC_PWR_MGMT) & MSR_MISC_PWR_MGMT_THERMAL_INTERRUPT_COORDINATION, 0U);
        EXPECT_NE(b.Msr(i, IA32_MISC_ENABLE) & IA32_MISC_ENABLE_TM1, 0U);
      }
    }
  }
}

TEST(BaselineMsrs, FastStringsMonitorAndTheBaselineControlFollowThePolicyAndThePlatform) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    scenario::Options options =
        OptionsFor("GenuineIntel00306C3_Haswell", on ? (kPolicyFastStrings | (kPolicyMonitorMwait << 8)) : 0);
    // With this platform bit set, the baseline control must come out as 1 on both passes, whatever
    // the policy flags say.
    options.msrOverrides[MSR_PLATFORM_INFO] = 0x2200 | MSR_PLATFORM_INFO_BASELINE_CONTROL;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
      const UINT64 misc = b.Msr(i, IA32_MISC_ENABLE);
      EXPECT_EQ((misc & IA32_MISC_ENABLE_FAST_STRINGS) != 0, on);
      EXPECT_EQ((misc & IA32_MISC_ENABLE_MONITOR) != 0, on);
      EXPECT_EQ(b.Msr(i, MSR_BASELINE_CONTROL), 1U);
      unsigned records = 0;
      for (const MSR_RESTORE_RECORD& r : b.LogOf(b.Machine().ApicId(i))) {
        // A record with a wrong value adds 100, so the total is 1 only for exactly one record
        // holding 1. One right and one wrong record would give 101.
        if (r.MsrIndex == MSR_BASELINE_CONTROL) records += r.Value == 1 ? 1 : 100;
      }
      EXPECT_EQ(records, 1U);
    }
  }
}

}  // namespace
