// The feature and baseline MSRs of the simulated processor: which exist on
// which profile, the writes each refuses, and what they change in CPUID and
// the MONITOR instruction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "tests/support/machine_fixture.h"
#include "x86/cpuid.h"

namespace {

using testsupport::LastStop;
using testsupport::MakeMachine;

// Runs MSR accesses on simulated machines and checks what the processor accepts, refuses and
// changes as a result. Each test builds a machine from a named profile, sometimes with a callback
// that edits the configuration first, then runs a lambda on one of its processors. No test here
// loads an IDT, so a fault stops the processor: the run reports false, and the stop record holds
// the vector and message. PeekMsr reads registers from outside without running code on the
// processor.
struct MsrWrite {
  UINT32 msr;
  UINT64 value;
};

// Executes CPUID afresh on each call, so the result reflects the MSR writes made just before. The
// index follows the output order, 0 for EAX to 3 for EDX, and must stay within it.
UINT32 CpuidRegister(UINT32 leaf, int reg) {
  UINT32 r[4] = {};
  ReadCpuid(leaf, &r[0], &r[1], &r[2], &r[3]);
  return r[reg];
}

// Each case: accepted writes on the profile's BSP, then the access that must
// raise #GP with the message.
TEST(SimFeatureMsrs, WritesTheProcessorRefuses) {
  const struct {
    const char* what;
    const char* profile;
    std::vector<MsrWrite> before;
    MsrWrite access;
    const char* message;
    // Edits the configuration before the machine is built. Only the XD case needs it; the others
    // run their profile as it is.
    std::function<void(sim::MachineConfig&)> adjust = {};
  } cases[] = {
      {"SENTER enables without SMX",
       "GenuineIntel00006F6_Conroe",
       {},
       {IA32_FEATURE_CONTROL, 0xFF00},
       "reserved bits 0xFF00"},
      {"VMX inside SMX without SMX",
       "GenuineIntel00006F6_Conroe",
       {},
       {IA32_FEATURE_CONTROL, 0x2},
       "reserved bits 0x2"},
      {"feature control without VMX or SMX",
       "GenuineIntel0000F43_P4_Prescott",
       {},
       {IA32_FEATURE_CONTROL, 0},
       "no MSR 0x3A"},
      // 0x306A9 reads bits 7:3 and 30:16 as set; writing them back faults.
      {"feature control read back on Ivy Bridge",
       "GenuineIntel00306A9_IvyBridge",
       {},
       {IA32_FEATURE_CONTROL, IA32_FEATURE_CONTROL_QUIRK_BITS | 0x5},
       "reserved bits 0x7FFF00F8"},
      {"feature control after its lock",
       "GenuineIntel00306C3_Haswell",
       {{IA32_FEATURE_CONTROL, 0x1}},
       {IA32_FEATURE_CONTROL, 0x5},
       "locked"},
      {"AES configuration without AES", "GenuineIntel00106A2_Nehalem-EP", {}, {IA32_AES_CONFIG, 0x3}, "no MSR 0x13C"},
      {"XD disable without XD",
       "GenuineIntel0010661_ConroeL",
       {},
       {IA32_MISC_ENABLE, 0x400000001ULL},
       "reserved bits 0x400000000",
       [](sim::MachineConfig& c) {
         for (sim::ProfileCpu& cpu : c.profile.cpus) {
           for (sim::CpuidLeaf& leaf : cpu.leaves) {
             // With NX gone from every processor's leaf, bit 34 of IA32_MISC_ENABLE becomes
             // reserved. The case writes 0x400000001, and the message names only 0x400000000
             // because bit 0 is acceptable.
             if (leaf.leaf == CPUID_LEAF_EXTENDED_FEATURES_1) leaf.edx &= ~CPUID_80000001_EDX_NX;
           }
         }
       }},
      {"TM1 without the thermal monitor", "synthetic-1x2x1", {}, {IA32_MISC_ENABLE, 0x9}, "reserved bits 0x8"},
      {"prefetcher control before Nehalem",
       "GenuineIntel00006F6_Conroe",
       {},
       {MSR_MISC_FEATURE_CONTROL, 0x3},
       "no MSR 0x1A4"},
      {"performance control without EIST",
       "GenuineIntel00106C2_DiamondvilleDC",
       {},
       {IA32_PERF_CTL, 0},
       "no MSR 0x199"},
      {"DCA capability is read only", "GenuineIntel00106A2_Nehalem-EP", {}, {IA32_CPU_DCA_CAP, 1}, "read-only"},
      {"machine-check control read only", "GenuineIntel00306C3_Haswell", {}, {0x179, 9}, "read-only"},
      {"no tenth machine-check bank", "GenuineIntel00306C3_Haswell", {}, {0x424, 0}, "no MSR 0x424"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // A new machine for each case keeps a lock bit or a stop from carrying over into the next.
    auto machine = MakeMachine(test.profile, test.adjust);
    ASSERT_NE(machine, nullptr);
    EXPECT_FALSE(machine->RunOnBsp([&] {
      for (const MsrWrite& write : test.before) WriteMsr64(write.msr, write.value);
      WriteMsr64(test.access.msr, test.access.value);
    }));
    // The count also guards the index below: with no stop recorded there would be no element 0 to
    // read.
    ASSERT_EQ(machine->Stops().size(), 1U) << test.what;
    EXPECT_NE(LastStop(*machine).find(test.message), std::string::npos) << LastStop(*machine);
    // Vector 13 is #GP.
    EXPECT_EQ(machine->Stops()[0].vector, 13);
  }
}

TEST(SimFeatureMsrs, FeatureControlOfIvyBridgeSteppings) {
  const struct {
    UINT32 signature;
    UINT64 reset;
  } cases[] = {
      {0x000306A9, IA32_FEATURE_CONTROL_QUIRK_BITS},
      {0x000306A6, IA32_FEATURE_CONTROL_QUIRK_BITS},
      {0x000306A5, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.signature);
    auto machine = MakeMachine("GenuineIntel00306A9_IvyBridge", [&](sim::MachineConfig& c) {
      for (sim::ProfileCpu& cpu : c.profile.cpus) {
        for (sim::CpuidLeaf& leaf : cpu.leaves) {
          // The signature is EAX of leaf 1. Everything else stays Ivy Bridge, so a different reset
          // value can come only from the stepping.
          if (leaf.leaf == 1) leaf.eax = test.signature;
        }
      }
    });
    ASSERT_NE(machine, nullptr);
    // Nothing has run on the processor yet, so this is the reset value.
    EXPECT_EQ(machine->PeekMsr(0, IA32_FEATURE_CONTROL), test.reset);
    // VMX outside SMX and the lock take (this part has no SMX); the bits read
    // back stay as they were.
    EXPECT_TRUE(machine->RunOnBsp([] { WriteMsr64(IA32_FEATURE_CONTROL, 0x5); }));
    // For 0x306A9 the result is 0x7FFF00F8 | 0x5 = 0x7FFF00FD; for 0x306A5 it is plain 0x5.
    EXPECT_EQ(machine->PeekMsr(0, IA32_FEATURE_CONTROL), test.reset | 0x5);
  }
}

TEST(SimFeatureMsrs, MiscEnableChangesWhatCpuidAndMonitorSee) {
  auto machine = MakeMachine("GenuineIntel00306C3_Haswell");
  ASSERT_NE(machine, nullptr);
  machine->RunOnBsp([] {
    // Every later write starts from this saved value, so each one also undoes the change before
    // it.
    const UINT64 misc = ReadMsr64(IA32_MISC_ENABLE);
    ASSERT_NE(CpuidRegister(CPUID_LEAF_EXTENDED_FEATURES_1, 3) & CPUID_80000001_EDX_NX, 0U);
    WriteMsr64(IA32_MISC_ENABLE, misc | IA32_MISC_ENABLE_XD_DISABLE);
    EXPECT_EQ(CpuidRegister(CPUID_LEAF_EXTENDED_FEATURES_1, 3) & CPUID_80000001_EDX_NX, 0U);
    // XD disable is clear again in this value, which is why NX is back two checks later. The limit
    // cuts leaf 0 to 2 but leaves the extended leaves readable.
    WriteMsr64(IA32_MISC_ENABLE, misc | IA32_MISC_ENABLE_LIMIT_CPUID);
    EXPECT_EQ(CpuidRegister(CPUID_LEAF_VENDOR, 0), 2U);
    EXPECT_NE(CpuidRegister(CPUID_LEAF_EXTENDED_FEATURES_1, 3) & CPUID_80000001_EDX_NX, 0U);
    // Dropping the limit along with the MONITOR bit brings the highest leaf back to 0xD.
    WriteMsr64(IA32_MISC_ENABLE, misc & ~IA32_MISC_ENABLE_MONITOR);
    EXPECT_EQ(CpuidRegister(CPUID_LEAF_FEATURES, 2) & CPUID_01_ECX_MONITOR, 0U);
    EXPECT_EQ(CpuidRegister(CPUID_LEAF_VENDOR, 0), 0xDU);
  });
  // The result of the run above is not checked, so this is what shows that all three writes were
  // accepted.
  EXPECT_TRUE(machine->Stops().empty()) << LastStop(*machine);
  // MONITOR itself is gone while the bit is clear.
  EXPECT_FALSE(machine->RunOnBsp([] {
    static UINT64 line = 0;
    CpuMonitor(&line, 0, 0);
  }));
  // Vector 6 is #UD. The list was empty before this run, so entry 0 belongs to MONITOR.
  EXPECT_EQ(machine->Stops().at(0).vector, 6);
}

TEST(SimFeatureMsrs, CpuidLimitIsReservedBelowLeafThree) {
  auto machine = MakeMachine("GenuineIntel00306C3_Haswell", [](sim::MachineConfig& c) {
    for (sim::ProfileCpu& cpu : c.profile.cpus) {
      for (sim::CpuidLeaf& leaf : cpu.leaves) {
        // EAX of leaf 0 is the highest standard leaf; at 2 there is nothing for the limit to hide.
        if (leaf.leaf == 0) leaf.eax = 2;
      }
    }
  });
  ASSERT_NE(machine, nullptr);
  // Setting the bit on top of the current value leaves the limit, bit 22 or 0x400000, as the only
  // new bit that can be refused.
  EXPECT_FALSE(machine->RunOnBsp(
      [] { WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) | IA32_MISC_ENABLE_LIMIT_CPUID); }));
  EXPECT_NE(LastStop(*machine).find("reserved bits 0x400000"), std::string::npos) << LastStop(*machine);
}

// The AES configuration belongs to the core: a thread sees its sibling's
// lock and cannot write past it.
TEST(SimFeatureMsrs, AesConfigurationIsSharedByTheThreadsOfACore) {
  auto machine = MakeMachine("GenuineIntel00306C3_Haswell");  // APIC IDs 2k and 2k + 1 share core k
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(machine->RunOnBsp([] { WriteMsr64(IA32_AES_CONFIG, 0x3); }));
  EXPECT_EQ(machine->PeekMsr(1, IA32_AES_CONFIG), 0x3U);
  // Processor 2 is on the next core. PeekMsr returns an optional, so matching 0x0 also shows that
  // the register exists there.
  EXPECT_EQ(machine->PeekMsr(2, IA32_AES_CONFIG), 0x0U);
  // Locks the second core with a different value, showing that each core keeps its own copy. The
  // wait must come before the peek at its sibling, processor 3.
  ASSERT_TRUE(machine->StartProcessor(2, [] { WriteMsr64(IA32_AES_CONFIG, 0x1); }));
  EXPECT_TRUE(machine->WaitForProcessor(2));
  EXPECT_EQ(machine->PeekMsr(3, IA32_AES_CONFIG), 0x1U);
  // The value equals what the register already holds, yet the write still faults: once locked,
  // even an unchanged value is refused.
  ASSERT_TRUE(machine->StartProcessor(1, [] { WriteMsr64(IA32_AES_CONFIG, 0x3); }));
  EXPECT_FALSE(machine->WaitForProcessor(1));
  EXPECT_NE(LastStop(*machine).find("AES configuration is locked"), std::string::npos) << LastStop(*machine);
}

TEST(SimFeatureMsrs, BaselineControlFollowsPlatformInfoBit16) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present);
    auto machine = MakeMachine("GenuineIntel00306C3_Haswell", [&](sim::MachineConfig& c) {
      if (present) c.msrOverrides[MSR_PLATFORM_INFO] = 0x12200 | MSR_PLATFORM_INFO_BASELINE_CONTROL;
    });
    ASSERT_NE(machine, nullptr);
    // An empty optional means the processor has no such MSR, so this checks existence and not
    // contents.
    EXPECT_EQ(machine->PeekMsr(0, MSR_BASELINE_CONTROL).has_value(), present);
  }
}

}  // namespace
