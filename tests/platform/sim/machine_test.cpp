// The simulated machine: memory, MSR rules and faults, CPUID rules, control
// registers, time and processor threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "hw/hw.h"
#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/processor.h"
#include "tests/support/machine_fixture.h"

namespace {

using testsupport::LastStop;
using testsupport::MakeMachine;

struct Cpuid {
  UINT32 eax, ebx, ecx, edx;
  bool operator==(const Cpuid& other) const {
    return eax == other.eax && ebx == other.ebx && ecx == other.ecx && edx == other.edx;
  }
};

Cpuid CpuidOf(UINT32 leaf, UINT32 subLeaf = 0) {
  Cpuid r{};
  ReadCpuidEx(leaf, subLeaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
  return r;
}

// ---- Memory ----

TEST(SimMemory, PhysicalAddressesAreHostPointers) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  for (UINT64 address : {0x10000ULL, 0x87000ULL, 0x10000000ULL, 0x4FFFF000ULL}) {
    *reinterpret_cast<volatile UINT32*>(address) = static_cast<UINT32>(address ^ 0x5A5A5A5A);
  }
  ASSERT_TRUE(machine->RunOnBsp([] {
    for (UINT64 address : {0x10000ULL, 0x87000ULL, 0x10000000ULL, 0x4FFFF000ULL}) {
      EXPECT_EQ(MmioRead32(address), static_cast<UINT32>(address ^ 0x5A5A5A5A));
    }
    MmioWrite16(0x20002, 0xBEEF);
  }));
  EXPECT_EQ(*reinterpret_cast<volatile UINT16*>(0x20002), 0xBEEF);
}

TEST(SimMemory, ModelServesPageZeroTheApicsAndHoles) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  // The EBDA (1 KB) sits at the top of conventional memory.
  EXPECT_EQ(*reinterpret_cast<volatile UINT8*>(0x9FC00), 1);
  ASSERT_TRUE(machine->RunOnBsp([] {
    EXPECT_EQ(MmioRead16(0x40E), 0x9FC0);  // EBDA segment
    EXPECT_EQ(MmioRead16(0x413), 639);     // conventional memory in KB
    MmioWrite16(0x413, 635);
    EXPECT_EQ(MmioRead16(0x413), 635);
    EXPECT_EQ(MmioRead32(0xFEE00020) >> 24, 0U);      // the BSP's local APIC ID
    EXPECT_EQ(MmioRead32(0xFEE00030) & 0xFF, 0x14U);  // version
    MmioWrite8(0xFEC00000, 0x01);
    EXPECT_EQ(MmioRead32(0xFEC00010), 0x00170020U);  // I/O APIC version, 24 entries
    MmioWrite8(0xFEC00000, 0x10);
    EXPECT_EQ(MmioRead32(0xFEC00010), 0x10000U);  // redirection entry 0 masked
    MmioWrite32(0xFEC00010, 0x700);
    EXPECT_EQ(MmioRead32(0xFEC00010), 0x700U);
    EXPECT_EQ(MmioRead32(0x1000000), 0xFFFFFFFFU);  // nothing at 16 MB
    MmioWrite32(0x1000000, 0);
    EXPECT_EQ(MmioRead8(0xA0000), 0xFF);
  }));
  ASSERT_TRUE(machine->StartProcessor(5, [] { EXPECT_EQ(MmioRead32(0xFEE00020) >> 24, 5U); }));
  EXPECT_TRUE(machine->WaitForProcessor(5));
}

TEST(SimMemory, MapCoversTheAddressSpaceWithoutGaps) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  std::vector<sim::MemoryRegion> map = machine->MemoryMap();
  UINT64 at = 0;
  std::vector<std::pair<UINT64, UINT64>> ram;
  for (const sim::MemoryRegion& region : map) {
    EXPECT_EQ(region.base, at);
    at = region.base + region.length;
    if (region.kind == sim::MemoryKind::kRam) ram.push_back({region.base, region.length});
  }
  EXPECT_EQ(at, 0x100000000ULL);
  EXPECT_EQ(ram, (std::vector<std::pair<UINT64, UINT64>>{{0x10000, 0x90000}, {0x10000000, 0x40000000}}));
  EXPECT_EQ(map.front().kind, sim::MemoryKind::kModelServed);
  EXPECT_EQ(map.back().kind, sim::MemoryKind::kHole);
}

TEST(SimMemory, MachinesComeOneAfterAnotherAndATakenAddressIsAnError) {
  for (int round = 0; round < 3; ++round) {
    auto first = MakeMachine();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sim::Machine::Current(), first.get());
    std::string error;
    EXPECT_EQ(sim::Machine::Create(testsupport::ConfigFor(), &error), nullptr);
    EXPECT_NE(error.find("taken"), std::string::npos) << error;
  }
  EXPECT_EQ(sim::Machine::Current(), nullptr);

  const struct {
    std::function<void(sim::MachineConfig&)> adjust;
    const char* message;
  } invalid[] = {
      {[](sim::MachineConfig& c) {
         c.memory = {{0x10000, 0x1234}};
       },
       "page-aligned"},
      {[](sim::MachineConfig& c) {
         c.memory = {{0xFEE00000, 0x1000}};
       },
       "APIC"},
      {[](sim::MachineConfig& c) {
         c.memory = {{0x10000, 0x10000}, {0x18000, 0x10000}};
       },
       "overlaps"},
      {[](sim::MachineConfig& c) { c.cpuCount = 9; }, "8 processors"},
      {[](sim::MachineConfig& c) { c.bistFailures = {8}; }, "BIST"},
  };
  for (const auto& test : invalid) {
    sim::MachineConfig config = testsupport::ConfigFor();
    test.adjust(config);
    std::string error;
    EXPECT_EQ(sim::Machine::Create(config, &error), nullptr);
    EXPECT_NE(error.find(test.message), std::string::npos) << error;
  }
}

// ---- MSRs ----

TEST(SimMsrs, ValuesDerivedFromTheProfileAndTheConfiguration) {
  auto machine = MakeMachine(sim::DefaultProfileName(), [](sim::MachineConfig& c) {
    c.mtrrVariableCount = 8;
    c.platformId = 5;
    c.microcodeRevision = 0x19;
    c.cpuCount = 4;
    c.bistFailures = {2};
    c.msrOverrides[0x199] = 0x1F00;
    c.removedMsrs = {MSR_BASELINE_CONTROL};
  });
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(machine->ProcessorCount(), 4U);
  EXPECT_EQ(machine->BistResult(2), 1U);
  EXPECT_EQ(machine->BistResult(1), 0U);
  EXPECT_EQ(machine->TscFrequencyHz(), 3400000000ULL);
  EXPECT_EQ(machine->PeekMsr(0, MSR_CORE_THREAD_COUNT), 0x40008ULL);  // 4 cores, 8 threads in the package
  EXPECT_EQ(machine->PeekMsr(0, MSR_PLATFORM_INFO).value() & MSR_PLATFORM_INFO_RATIO_MASK, 34ULL << 8);
  EXPECT_EQ(machine->PeekMsr(0, IA32_MTRRCAP), 8ULL | IA32_MTRRCAP_FIX | IA32_MTRRCAP_WC);
  EXPECT_EQ(machine->PeekMsr(0, IA32_PLATFORM_ID), 5ULL << 50);
  EXPECT_EQ(machine->PeekMsr(3, 0x199), 0x1F00ULL);
  EXPECT_EQ(machine->PeekMsr(0, MSR_BASELINE_CONTROL), std::nullopt);
  EXPECT_EQ(machine->PeekMsr(0, IA32_MTRR_PHYSBASE0 + 16), std::nullopt);  // only 8 pairs
  EXPECT_EQ(machine->PeekMsr(0, IA32_APIC_BASE), 0xFEE00900ULL);           // enabled, BSP
  EXPECT_EQ(machine->PeekMsr(1, IA32_APIC_BASE), 0xFEE00800ULL);
  ASSERT_TRUE(machine->RunOnBsp([] {
    // Writing 0 and executing CPUID leaf 1 is how the revision is read.
    WriteMsr64(IA32_BIOS_SIGN_ID, 0);
    EXPECT_EQ(ReadMsr64(IA32_BIOS_SIGN_ID), 0U);
    ReadCpuid(1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(ReadMsr64(IA32_BIOS_SIGN_ID) >> 32, 0x19U);
  }));
}

TEST(SimMsrs, WhichMsrsExistFollowsVendorAndCpuid) {
  const struct {
    const char* profile;
    UINT32 msr;
    bool present;
  } cases[] = {
      {"GenuineIntel00306C3_Haswell", IA32_FEATURE_CONTROL, true},  // VMX and SMX
      {"GenuineIntel00306C3_Haswell", IA32_AES_CONFIG, true},
      {"GenuineIntel00306C3_Haswell", IA32_PLATFORM_DCA_CAP, false},  // no DCA
      {"GenuineIntel00106A2_Nehalem-EP", IA32_DCA_0_CAP, true},
      {"GenuineIntel00106A2_Nehalem-EP", IA32_AES_CONFIG, false},
      {"GenuineIntel00006F6_Conroe", IA32_FEATURE_CONTROL, true},  // VMX only
      {"GenuineIntel0000F43_P4_Prescott", IA32_FEATURE_CONTROL, false},
      // Model-specific registers of the Nehalem generation and later.
      {"GenuineIntel0000F43_P4_Prescott", MSR_PLATFORM_INFO, false},
      {"GenuineIntel0010676_Harpertown", MSR_PIC_MSG_CONTROL, false},
      {"GenuineIntel0010676_Harpertown", MSR_CORE_THREAD_COUNT, false},
      {"GenuineIntel00106C2_DiamondvilleDC", MSR_MISC_FEATURE_CONTROL, false},  // first Atom generation
      {"GenuineIntel00106A2_Nehalem-EP", MSR_PIC_MSG_CONTROL, true},
      {"GenuineIntel0030679_Silvermont", MSR_MISC_FEATURE_CONTROL, true},
      {"GenuineIntel00306C3_Haswell", MSR_PLATFORM_INFO, true},
      {"GenuineIntel00306C3_Haswell", MSR_BASELINE_CONTROL, false},   // MSR_PLATFORM_INFO[16] clear
      {"GenuineIntel0010661_ConroeL", IA32_PERF_CTL, false},          // no EIST
      {"GenuineIntel0000F43_P4_Prescott", MSR_MISC_PWR_MGMT, false},  // no TM2
      {"GenuineIntel0000F43_P4_Prescott", IA32_THERM_INTERRUPT, true},
      {"AuthenticAMD0800F11_K17_Zen2", IA32_APIC_BASE, true},
      {"AuthenticAMD0800F11_K17_Zen2", IA32_MTRR_DEF_TYPE, true},
      {"AuthenticAMD0800F11_K17_Zen2", 0x400, true},  // machine-check bank 0
      {"AuthenticAMD0800F11_K17_Zen2", IA32_MISC_ENABLE, false},
      {"AuthenticAMD0800F11_K17_Zen2", IA32_PLATFORM_ID, false},
      {"AuthenticAMD0800F11_K17_Zen2", IA32_BIOS_SIGN_ID, false},
      {"AuthenticAMD0800F11_K17_Zen2", MSR_CORE_THREAD_COUNT, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.profile) + " MSR " + std::to_string(test.msr));
    auto machine = MakeMachine(test.profile);
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->PeekMsr(0, test.msr).has_value(), test.present);
  }
  // The banks follow IA32_MCG_CAP.
  auto machine = MakeMachine(sim::DefaultProfileName(), [](sim::MachineConfig& c) { c.msrOverrides[0x179] = 3; });
  ASSERT_NE(machine, nullptr);
  EXPECT_TRUE(machine->PeekMsr(0, 0x40B).has_value());
  EXPECT_FALSE(machine->PeekMsr(0, 0x40C).has_value());
  EXPECT_FALSE(machine->PeekMsr(0, 0x17B).has_value());  // MCG_CTL_P clear
}

struct MsrWrite {
  UINT32 msr;
  UINT64 value;
};

TEST(SimMsrs, ForbiddenAccessesStopTheProcessorWithoutAnIdt) {
  const struct {
    const char* what;
    std::vector<MsrWrite> before;  // accepted writes
    bool read;
    MsrWrite access;  // the faulting one
    const char* message;
  } cases[] = {
      {"unknown MSR read", {}, true, {0x12345678, 0}, "RDMSR 0x12345678: the processor has no MSR"},
      {"unknown MSR write", {}, false, {0xC0011022, 5}, "WRMSR 0xC0011022 value 0x5"},
      {"read-only MTRRCAP", {}, false, {IA32_MTRRCAP, 0x50A}, "read-only"},
      {"reserved APIC base bit 9", {}, false, {IA32_APIC_BASE, 0xFEE00B00}, "reserved bits 0x200"},
      {"APIC base beyond the address width",
       {},
       false,
       {IA32_APIC_BASE, 0x80FEE00900ULL},
       "reserved bits 0x8000000000"},
      {"x2APIC back to xAPIC",
       {{IA32_APIC_BASE, 0xFEE00D00}},
       false,
       {IA32_APIC_BASE, 0xFEE00900},
       "x2APIC mode cannot"},
      {"disabled straight to x2APIC", {{IA32_APIC_BASE, 0xFEE00100}}, false, {IA32_APIC_BASE, 0xFEE00D00}, "disabled"},
      {"x2APIC without enable", {}, false, {IA32_APIC_BASE, 0xFEE00500}, "invalid"},
      {"x2APIC MSR in xAPIC mode", {}, true, {IA32_X2APIC_APICID, 0}, "only in x2APIC mode"},
      {"feature control locked", {{IA32_FEATURE_CONTROL, 0x5}}, false, {IA32_FEATURE_CONTROL, 0x4}, "locked"},
      {"feature control reserved bit", {}, false, {IA32_FEATURE_CONTROL, 0x8}, "reserved bits 0x8"},
      {"AES configuration locked", {{IA32_AES_CONFIG, 0x3}}, false, {IA32_AES_CONFIG, 0x3}, "locked"},
      {"MTRR memory type 2", {}, false, {IA32_MTRR_DEF_TYPE, 0xC02}, "memory type 2"},
      {"fixed MTRR type 7 in byte 4", {}, false, {IA32_MTRR_FIX4K_C0000, 0x0606060706060606ULL}, "byte 4"},
      {"machine-check status not 0", {{0x401, 0}}, false, {0x401, 1}, "only 0"},
      // The reset value (fast strings, TM1, EIST, MONITOR and the read-only
      // bits 7, 11, 12) plus reserved bit 1.
      {"MISC_ENABLE reserved bit 1", {}, false, {IA32_MISC_ENABLE, 0x5188B}, "reserved bits 0x2"},
      // Execute-disable switched off in IA32_MISC_ENABLE: NXE is reserved.
      {"EFER.NXE with XD disabled",
       {{IA32_MISC_ENABLE, 0x51889 | IA32_MISC_ENABLE_XD_DISABLE}},
       false,
       {IA32_EFER, IA32_EFER_LME | IA32_EFER_LMA | IA32_EFER_NXE},
       "IA32_MISC_ENABLE[34]"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    auto machine = MakeMachine();
    ASSERT_NE(machine, nullptr);
    bool returned = machine->RunOnBsp([&] {
      for (const MsrWrite& write : test.before) WriteMsr64(write.msr, write.value);
      if (test.read) {
        ReadMsr64(test.access.msr);
      } else {
        WriteMsr64(test.access.msr, test.access.value);
      }
    });
    EXPECT_FALSE(returned);
    std::vector<sim::StopRecord> stops = machine->Stops();
    ASSERT_EQ(stops.size(), 1U);
    EXPECT_EQ(stops[0].processor, 0U);
    EXPECT_EQ(stops[0].vector, 13);
    EXPECT_EQ(stops[0].errorCode, 0U);
    EXPECT_NE(stops[0].message.find("processor 0"), std::string::npos) << stops[0].message;
    EXPECT_NE(stops[0].message.find(test.message), std::string::npos) << stops[0].message;
    EXPECT_NE(stops[0].message.find("#GP"), std::string::npos) << stops[0].message;
    // The BSP stays stopped.
    EXPECT_TRUE(machine->IsStopped(0));
    EXPECT_FALSE(machine->RunOnBsp([] {}));
  }
}

TEST(SimMsrs, WritableBitsAndModeChanges) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(machine->RunOnBsp([] {
    // Read-only bits of IA32_MISC_ENABLE survive a read-modify-write.
    UINT64 misc = ReadMsr64(IA32_MISC_ENABLE);
    WriteMsr64(IA32_MISC_ENABLE, misc | IA32_MISC_ENABLE_LIMIT_CPUID);
    EXPECT_EQ(ReadMsr64(IA32_MISC_ENABLE), misc | IA32_MISC_ENABLE_LIMIT_CPUID);
    // xAPIC -> x2APIC, then through the disabled state back to xAPIC.
    WriteMsr64(IA32_APIC_BASE, 0xFEE00D00);
    EXPECT_EQ(ReadMsr64(IA32_X2APIC_APICID), 0U);
    WriteMsr64(IA32_X2APIC_SIVR, 0x10F);
    EXPECT_EQ(ReadMsr64(IA32_X2APIC_SIVR), 0x10FU);
    WriteMsr64(IA32_APIC_BASE, 0xFEE00100);
    WriteMsr64(IA32_APIC_BASE, 0xFEE00900);
    EXPECT_EQ(MmioRead32(0xFEE00020), 0U);
    // Feature control: configuration, then lock.
    WriteMsr64(IA32_FEATURE_CONTROL, 0xFF06);
    WriteMsr64(IA32_FEATURE_CONTROL, 0xFF07);
    EXPECT_EQ(ReadMsr64(IA32_FEATURE_CONTROL), 0xFF07U);
    // Machine-check status clears with 0; a bank's control takes all ones.
    WriteMsr64(0x400, ~0ULL);
    WriteMsr64(0x401, 0);
    EXPECT_EQ(ReadMsr64(0x400), ~0ULL);
    // NXE follows IA32_MISC_ENABLE[34]: writable once execute-disable is on
    // again.
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) | IA32_MISC_ENABLE_XD_DISABLE);
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) & ~IA32_MISC_ENABLE_XD_DISABLE);
    WriteMsr64(IA32_EFER, ReadMsr64(IA32_EFER) | IA32_EFER_NXE);
    EXPECT_NE(ReadMsr64(IA32_EFER) & IA32_EFER_NXE, 0U);
  }));
  // x2APIC ID of another processor is its full APIC ID.
  ASSERT_TRUE(machine->StartProcessor(3, [] {
    WriteMsr64(IA32_APIC_BASE, 0xFEE00C00);
    EXPECT_EQ(ReadMsr64(IA32_X2APIC_APICID), 3U);
  }));
  EXPECT_TRUE(machine->WaitForProcessor(3));
  EXPECT_TRUE(machine->Stops().empty()) << LastStop(*machine);
}

// ---- CPUID ----

TEST(SimCpuid, ArchitecturalRules) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(machine->RunOnBsp([] {
    const Cpuid highestBasic = CpuidOf(0xD, 0);
    EXPECT_EQ(CpuidOf(0).eax, 0xDU);
    // Beyond the maximum (basic or extended): the highest basic leaf.
    EXPECT_EQ(CpuidOf(0x20), highestBasic);
    EXPECT_EQ(CpuidOf(0x80000009), highestBasic);
    EXPECT_EQ(CpuidOf(0x40000000), highestBasic);
    // ECX is ignored by leaves without sub-leaves, used by those with.
    EXPECT_EQ(CpuidOf(1, 7), CpuidOf(1, 0));
    EXPECT_EQ(CpuidOf(0x80000004, 3), CpuidOf(0x80000004, 0));
    EXPECT_EQ(CpuidOf(4, 0).eax, 0x1C004121U);
    EXPECT_EQ(CpuidOf(4, 3).eax, 0x1C03C163U);
    EXPECT_EQ(CpuidOf(4, 4), (Cpuid{0, 0, 0, 0}));  // no fifth cache
    // Leaf 0xB past the last level: invalid level, sub-leaf and x2APIC ID.
    EXPECT_EQ(CpuidOf(0xB, 2), (Cpuid{0, 0, 2, 0}));
    // Limit CPUID: leaf 0 reports 2 and leaf 4 answers as beyond the maximum,
    // with leaf 2's descriptors (whose low byte is never 0).
    const Cpuid leaf2 = CpuidOf(2);
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) | IA32_MISC_ENABLE_LIMIT_CPUID);
    EXPECT_EQ(CpuidOf(0).eax, 2U);
    EXPECT_EQ(CpuidOf(4, 0), leaf2);
    EXPECT_NE(CpuidOf(4, 7).eax & 0x1F, 0U);
    EXPECT_EQ(CpuidOf(1, 0).eax, 0x000306C3U);
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) & ~IA32_MISC_ENABLE_LIMIT_CPUID);
    EXPECT_EQ(CpuidOf(4, 0).eax, 0x1C004121U);
    // MONITOR disabled in IA32_MISC_ENABLE disappears from leaf 1.
    EXPECT_NE(CpuidOf(1).ecx & (1U << 3), 0U);
    WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) & ~IA32_MISC_ENABLE_MONITOR);
    EXPECT_EQ(CpuidOf(1).ecx & (1U << 3), 0U);
  }));
  EXPECT_GE(machine->Counters(0).cpuid, 15U);
  // Another vendor answers leaves beyond the maximum with zeros.
  machine.reset();
  machine = MakeMachine("AuthenticAMD0800F11_K17_Zen2");
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(machine->RunOnBsp([] { EXPECT_EQ(CpuidOf(0x7FFFFFFF), (Cpuid{0, 0, 0, 0})); }));
}

TEST(SimCpuid, EachProcessorReportsItsOwnApicId) {
  const struct {
    const char* profile;
    UINT32 lastApicId;
  } cases[] = {
      {"GenuineIntel00306C3_Haswell", 7}, {"GenuineIntel00106A2_Nehalem-EP", 7}, {"GenuineIntel0030679_Silvermont", 4}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.profile);
    auto machine = MakeMachine(test.profile);
    ASSERT_NE(machine, nullptr);
    std::vector<std::atomic<UINT32>> leaf1(machine->ProcessorCount());
    std::vector<std::atomic<UINT32>> leafB(machine->ProcessorCount());
    auto probe = [&](unsigned index) {
      UINT32 ebx;
      UINT32 edx;
      ReadCpuid(1, nullptr, &ebx, nullptr, nullptr);
      ReadCpuidEx(0xB, 0, nullptr, nullptr, nullptr, &edx);
      leaf1[index] = ebx >> 24;
      leafB[index] = edx;
    };
    ASSERT_TRUE(machine->RunOnBsp([&] { probe(0); }));
    for (unsigned i = 1; i < machine->ProcessorCount(); ++i)
      ASSERT_TRUE(machine->StartProcessor(i, [&, i] { probe(i); }));
    for (unsigned i = 0; i < machine->ProcessorCount(); ++i) {
      if (i > 0) {
        EXPECT_TRUE(machine->WaitForProcessor(i));
      }
      EXPECT_EQ(leaf1[i], machine->ApicId(i)) << "processor " << i;
      EXPECT_EQ(leafB[i], machine->ApicId(i)) << "processor " << i;
    }
    EXPECT_EQ(machine->ApicId(machine->ProcessorCount() - 1), test.lastApicId);
  }
}

// ---- Control registers, FPU, idle ----

TEST(SimControlRegisters, ResetStateAndInvalidLoads) {
  {
    auto machine = MakeMachine();
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->PeekControlRegister(0, sim::ControlRegister::kCr0), 0x80010033U);
    ASSERT_TRUE(machine->RunOnBsp([] {
      EXPECT_EQ(ReadCodeSegment(), 0x38U);
      EXPECT_FALSE(GetInterruptFlag());
      WriteCr0(ReadCr0() | CR0_CD | CR0_NW);  // CD=1 NW=1 is valid
      WriteCr4(ReadCr4() & ~CR4_OSFXSR);
      WriteCr4(ReadCr4() | CR4_OSFXSR);
      LoadMxcsr(0x1F80);
    }));
  }
  const struct {
    const char* what;
    std::function<void()> run;
    int vector;
    const char* message;
  } cases[] = {
      {"NW without CD", [] { WriteCr0((ReadCr0() & ~CR0_CD) | CR0_NW); }, 13, "NW=1 with CD=0"},
      {"LDMXCSR without OSFXSR",
       [] {
         WriteCr4(ReadCr4() & ~CR4_OSFXSR);
         LoadMxcsr(0x1F80);
       },
       6, "LDMXCSR 0x1F80 with CR4.OSFXSR clear"},
      {"CR4 reserved bit", [] { WriteCr4(ReadCr4() | (1ULL << 15)); }, 13, "reserved bits 0x8000"},
      {"paging off in long mode", [] { WriteCr0(ReadCr0() & ~(1ULL << 31)); }, 13, "paging"},
      {"MONITOR disabled",
       [] {
         WriteMsr64(IA32_MISC_ENABLE, ReadMsr64(IA32_MISC_ENABLE) & ~IA32_MISC_ENABLE_MONITOR);
         static UINT64 line;
         CpuMonitor(&line, 0, 0);
       },
       6, "MONITOR"},
      {"HLT with interrupts off", [] { CpuHalt(); }, -1, "HLT with interrupts disabled"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    auto machine = MakeMachine();
    ASSERT_NE(machine, nullptr);
    EXPECT_FALSE(machine->RunOnBsp(test.run));
    std::vector<sim::StopRecord> stops = machine->Stops();
    ASSERT_EQ(stops.size(), 1U);
    EXPECT_EQ(stops[0].vector, test.vector);
    EXPECT_NE(stops[0].message.find(test.message), std::string::npos) << stops[0].message;
  }
}

// ---- Time ----

TEST(SimTime, TscIsStrictlyIncreasingAcrossProcessorsAndFollowsTheDilation) {
  auto machine = MakeMachine(sim::DefaultProfileName(), [](sim::MachineConfig& c) { c.timeDilation = 4.0; });
  ASSERT_NE(machine, nullptr);
  std::atomic<UINT64> handover{0};
  ASSERT_TRUE(machine->RunOnBsp([&] {
    UINT64 previous = ReadTsc();
    for (int i = 0; i < 10000; ++i) {
      UINT64 now = ReadTsc();
      ASSERT_GT(now, previous);
      previous = now;
    }
    handover = ReadTsc();
  }));
  std::atomic<UINT64> onAp{0};
  ASSERT_TRUE(machine->StartProcessor(1, [&] { onAp = ReadTsc(); }));
  ASSERT_TRUE(machine->WaitForProcessor(1));
  EXPECT_GT(onAp.load(), handover.load());

  // 80 ms of host time are 20 ms of simulated time at dilation 4. The bounds
  // are wide: only the factor is checked, not the host's punctuality.
  UINT64 simStart = machine->NowNs();
  UINT64 tscStart = machine->PeekMsr(0, IA32_TIME_STAMP_COUNTER).value();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  UINT64 simNs = machine->NowNs() - simStart;
  UINT64 ticks = machine->PeekMsr(0, IA32_TIME_STAMP_COUNTER).value() - tscStart;
  EXPECT_GE(simNs, 19000000U);
  EXPECT_LT(simNs, 60000000U);
  EXPECT_NEAR(static_cast<double>(ticks) / static_cast<double>(simNs), 3.4, 0.1);  // 3.4 GHz
}

// ---- Processor threads ----

TEST(SimProcessors, HaltAndMwaitWaitForTheirWakeUp) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  // HLT on an AP ends with a wake-up.
  std::atomic<bool> halted{false};
  std::atomic<bool> resumed{false};
  ASSERT_TRUE(machine->StartProcessor(1, [&] {
    halted = true;
    CpuHalt();
    resumed = true;
  }));
  while (!halted) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(resumed.load());
  machine->WakeProcessor(1);
  EXPECT_TRUE(machine->WaitForProcessor(1));
  EXPECT_TRUE(resumed.load());

  // MWAIT ends when another processor stores to the monitored line.
  auto* mailbox = reinterpret_cast<UINT64*>(0x10001000);
  std::atomic<bool> armed{false};
  ASSERT_TRUE(machine->StartProcessor(2, [&] {
    while (SharedLoad(mailbox) == 0) {
      CpuMonitor(mailbox, 0, 0);
      armed = true;
      if (SharedLoad(mailbox) == 0) CpuMwait(0x21, 0);
    }
  }));
  while (!armed) std::this_thread::yield();
  ASSERT_TRUE(machine->RunOnBsp([&] { SharedStore(mailbox, UINT64{0x6E755202}); }));
  EXPECT_TRUE(machine->WaitForProcessor(2));

  // MWAIT may end for no reason the code can see; the model's safety time-out
  // is such an end, and it says so, with what the line held when MONITOR
  // armed: code that waits for a word already there has lost its wake-up
  // (here the signal came before MONITOR and nobody looked again).
  auto* quiet = reinterpret_cast<UINT64*>(0x10002000);
  std::atomic<bool> timedOut{false};
  std::atomic<bool> woken{true};
  std::atomic<UINT64> seenWhenArmed{0};
  ASSERT_TRUE(machine->StartProcessor(1, [&] {
    SharedStore(quiet, UINT64{0x6E755201});
    CpuMonitor(quiet, 0, 0);
    CpuMwait(0, 0);
    timedOut = sim::Processor::Current()->MwaitEndedBySafetyTimeout();
    seenWhenArmed = sim::Processor::Current()->MonitoredValueWhenArmed(quiet);
    CpuMonitor(mailbox, 0, 0);
    SharedStore(mailbox, UINT64{0});  // the store ends the next MWAIT at once
    CpuMwait(0, 0);
    woken = sim::Processor::Current()->MwaitEndedBySafetyTimeout();
  }));
  EXPECT_TRUE(machine->WaitForProcessor(1));
  EXPECT_TRUE(timedOut.load());
  EXPECT_EQ(seenWhenArmed.load(), 0x6E755201U);
  EXPECT_FALSE(woken.load());

  // A processor halted when its machine goes away does not hold the machine up.
  ASSERT_TRUE(machine->StartProcessor(3, [] { CpuHalt(); }));
  machine.reset();
  EXPECT_NE(MakeMachine(), nullptr);
}

TEST(SimProcessors, TwoThreadsExchangeWhichProcessorTheyAre) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  auto apicId = [] {
    UINT32 ebx;
    ReadCpuid(1, nullptr, &ebx, nullptr, nullptr);
    return ebx >> 24;
  };
  std::atomic<int> step{0};
  std::atomic<UINT32> apSawBefore{99};
  std::atomic<UINT32> apSawAfter{99};
  ASSERT_TRUE(machine->StartProcessor(3, [&] {
    apSawBefore = apicId();
    while (step.load() < 1) CpuPause();
    machine->BecomeProcessor(0);
    apSawAfter = apicId();
    step = 2;
  }));
  UINT32 bspBefore = 99;
  UINT32 bspAfter = 99;
  ASSERT_TRUE(machine->RunOnBsp([&] {
    bspBefore = apicId();
    machine->BecomeProcessor(3);
    step = 1;
    while (step.load() < 2) CpuPause();
    bspAfter = apicId();
  }));
  EXPECT_TRUE(machine->WaitForProcessor(0));
  EXPECT_EQ(bspBefore, 0U);
  EXPECT_EQ(bspAfter, 3U);
  EXPECT_EQ(apSawBefore.load(), 3U);
  EXPECT_EQ(apSawAfter.load(), 0U);
  // The DXE core's thread stays the BSP thread: RunOnBsp now runs as processor 3.
  UINT32 later = 99;
  ASSERT_TRUE(machine->RunOnBsp([&] { later = apicId(); }));
  EXPECT_EQ(later, 3U);
}

TEST(SimProcessors, AResetProcessorLeavesItsCodeAndCanStartAgain) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  std::atomic<bool> halted{false};
  std::atomic<bool> resumed{false};
  ASSERT_TRUE(machine->StartProcessor(2, [&] {
    halted = true;
    CpuHalt();
    resumed = true;  // never: the reset takes the processor away
  }));
  while (!halted) std::this_thread::yield();
  EXPECT_FALSE(machine->StartProcessor(2, [] {}));  // still running
  machine->ResetProcessor(2);
  EXPECT_FALSE(machine->IsRunning(2));
  std::atomic<bool> again{false};
  ASSERT_TRUE(machine->StartProcessor(2, [&] { again = ReadMsr64(IA32_APIC_BASE) != 0; }));
  EXPECT_TRUE(machine->WaitForProcessor(2));
  EXPECT_TRUE(again.load());
  EXPECT_FALSE(resumed.load());
}

// Each AP's host thread is there from the machine's start, as the processor
// is; INIT sends that thread back to waiting for its next start, and the
// next start runs on it again: starts make no threads.
TEST(SimProcessors, EachApKeepsOneHostThreadAcrossStartsAndInits) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  const uint64_t built = machine->HostThreadsCreated();
  EXPECT_EQ(built, machine->ProcessorCount() - 1);
  std::thread::id first;
  ASSERT_TRUE(machine->StartProcessor(4, [&] { first = std::this_thread::get_id(); }));
  EXPECT_TRUE(machine->WaitForProcessor(4));
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> started{false};
    std::thread::id seen;
    ASSERT_TRUE(machine->StartProcessor(4, [&] {
      seen = std::this_thread::get_id();
      started = true;
      for (;;) CpuPause();  // until INIT
    }));
    while (!started) std::this_thread::yield();
    machine->ResetProcessor(4);
    EXPECT_EQ(seen, first) << "round " << round;
  }
  EXPECT_EQ(machine->HostThreadsCreated(), built);
}

// HLT ends for an interrupt the processor takes or INIT, never for a store
// or an interrupt held while IF is clear; MWAIT ends for a store to its line
// (also of the value already there) and not for one to the next line. The
// safety time-out is long here: it must not end a wait before a store that a
// loaded host brings late.
TEST(SimProcessors, HltAndMwaitEndOnlyForWhatEndsThemOnAProcessor) {
  auto machine = MakeMachine(sim::DefaultProfileName(),
                             [](sim::MachineConfig& config) { config.mwaitSafetyTimeoutNs = 200000000; });
  ASSERT_NE(machine, nullptr);
  auto* word = reinterpret_cast<UINT64*>(0x10003000);
  std::atomic<bool> halted{false};
  std::atomic<bool> resumed{false};
  ASSERT_TRUE(machine->StartProcessor(1, [&] {
    ClearInterruptFlag();
    halted = true;
    CpuHalt();
    resumed = true;
  }));
  while (!halted) std::this_thread::yield();
  ASSERT_TRUE(machine->RunOnBsp([&] { SharedStore(word, UINT64{1}); }));
  machine->State().processors[1]->RequestInterrupt(0x40);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(resumed.load());
  EXPECT_TRUE(machine->IsRunning(1));
  machine->ResetProcessor(1);  // INIT
  EXPECT_FALSE(machine->IsRunning(1));
  EXPECT_FALSE(resumed.load());

  struct MwaitCase {
    const char* name;
    uint64_t storeAt;  // offset from the monitored word
    UINT64 value;
    bool endsByStore;
  };
  const MwaitCase cases[] = {
      {"a store of a new value to the line", 8, 7, true},
      {"a store of the value the line holds", 0, 1, true},
      {"a store to the next line", 64, 7, false},
  };
  for (const MwaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine->RunOnBsp([&] {
      SharedStore(word, UINT64{1});
      SharedStore(word + 1, UINT64{0});
      SharedStore(word + 8, UINT64{0});
    }));
    std::atomic<bool> armed{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> timedOut{false};
    ASSERT_TRUE(machine->StartProcessor(2, [&] {
      CpuMonitor(word, 0, 0);
      armed = true;
      CpuMwait(0, 0);
      timedOut = sim::Processor::Current()->MwaitEndedBySafetyTimeout();
      ended = true;
    }));
    while (!armed) std::this_thread::yield();
    ASSERT_TRUE(machine->RunOnBsp([&] { SharedStore(word + c.storeAt / 8, c.value); }));
    EXPECT_TRUE(machine->WaitForProcessor(2));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(timedOut.load(), !c.endsByStore);
  }
}

// A processor the firmware keeps resetting (an AP woken from HLT by INIT and
// start-up IPIs for every procedure) must not leave a host thread behind for
// every reset.
TEST(SimProcessors, ResetsEndTheThreadsTheyTakeTheCodeFrom) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  auto hostThreads = [] {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
  };
  const size_t before = hostThreads();
  for (int round = 0; round < 300; ++round) {
    std::atomic<bool> started{false};
    ASSERT_TRUE(machine->StartProcessor(3, [&] {
      started = true;
      for (;;) CpuPause();  // a procedure that never returns
    }));
    while (!started) std::this_thread::yield();
    machine->ResetProcessor(3);
  }
  EXPECT_LT(hostThreads(), before + 10);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(machine->StartProcessor(3, [&] { ran = ReadMsr64(IA32_APIC_BASE) != 0; }));
  EXPECT_TRUE(machine->WaitForProcessor(3));
  EXPECT_TRUE(ran.load());
}

TEST(SimProcessors, AStoppedApLeavesTheOthersRunning) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  ASSERT_TRUE(machine->StartProcessor(6, [] { ReadMsr64(0xDEAD); }));
  EXPECT_FALSE(machine->WaitForProcessor(6));
  std::vector<sim::StopRecord> stops = machine->Stops();
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].processor, 6U);
  EXPECT_EQ(stops[0].apicId, 6U);
  EXPECT_NE(stops[0].message.find("processor 6 (APIC ID 0x6)"), std::string::npos) << stops[0].message;
  EXPECT_FALSE(machine->StartProcessor(6, [] {}));
  EXPECT_TRUE(machine->RunOnBsp([] { ReadMsr64(IA32_APIC_BASE); }));
}

}  // namespace
