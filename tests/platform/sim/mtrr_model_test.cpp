// The simulated processors' MTRRs: the writes that fault as on real
// processors, and the layouts the earlier boot phase leaves.
#include "platform/sim/mtrr_model.h"

#include <gtest/gtest.h>

#include "hw/hw.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/mtrr_machine.h"

namespace {

using mtrrtest::FixedPattern;

// Values for MSR 0xFE, MTRRCAP: the low byte counts the variable pairs, bit 8 reports the fixed
// registers and bit 10 the WC type. The two constants, 0x50A and 0x10A, differ in bit 10 alone, so
// when one write fares differently under them, WC support is the cause.
constexpr uint64_t kCapWithWc = 10 | (1 << 8) | (1 << 10);
constexpr uint64_t kCapWithoutWc = 10 | (1 << 8);

// A WRMSR on a fresh machine (39 address bits, 10 pairs); true when it
// faulted, which stops the BSP (no IDT is loaded).
bool WriteFaults(uint32_t msr, uint64_t value, uint64_t capabilities) {
  sim::MachineConfig config = testsupport::ConfigFor();
  config.cpuCount = 1;
  config.timerPeriodNs = 0;
  config.msrOverrides[0xFE] = capabilities;
  std::unique_ptr<sim::Machine> machine = testsupport::MakeMachine(config);
  if (machine == nullptr) return false;
  const bool returned = machine->RunOnBsp([&] {
    DisableCaching();
    WriteMsr64(msr, value);
  });
  if (!returned) {
    const std::vector<sim::StopRecord> stops = machine->Stops();
    EXPECT_EQ(stops.size(), 1u);
    if (!stops.empty()) {
      // Vector 13 is #GP, which WRMSR raises for reserved bits and types. A stop with another
      // vector fails the test here, although the function still returns true.
      EXPECT_EQ(stops[0].vector, 13) << stops[0].message;
    }
  } else {
    // An MSR the model does not hold reads as all ones, which equals no value in the table below,
    // so it fails the comparison too.
    EXPECT_EQ(machine->PeekMsr(0, msr).value_or(~0ULL), value) << "accepted but not stored";
  }
  return !returned;
}

TEST(MtrrModel, WritesThatFault) {
  struct Case {
    const char* what;
    uint32_t msr;
    uint64_t value;
    uint64_t capabilities;
    bool faults;
  };
  // Types 2, 3 and 7 are reserved in every MTRR. With 39 address bits, bit 38 is the highest a
  // base may set and bit 39 the first that faults. The 2 GiB mask is 2^39 - 2^31 = 0x7F80000000,
  // plus the valid flag in bit 11, which gives 0x7F80000800. In DEF_TYPE, 0xC00 sets the two
  // enable bits, 10 and 11.
  const Case cases[] = {
      {"fixed, every byte WB", 0x250, FixedPattern(6), kCapWithWc, false},
      {"fixed, type 2 in byte 0", 0x250, (FixedPattern(6) & ~0xFFULL) | 2, kCapWithWc, true},
      {"fixed, type 3 in byte 7", 0x26F, (FixedPattern(5) & ~(0xFFULL << 56)) | (3ULL << 56), kCapWithWc, true},
      {"fixed, type 7", 0x259, 0x0700, kCapWithWc, true},
      {"fixed, WC with WC support", 0x268, FixedPattern(1), kCapWithWc, false},
      {"fixed, WC without WC support", 0x268, FixedPattern(1), kCapWithoutWc, true},
      {"PHYSBASE, WC without WC support", 0x200, 0x80000001, kCapWithoutWc, true},
      {"PHYSBASE, type 0xFF", 0x202, 0x800000FF, kCapWithWc, true},
      {"PHYSBASE, bits 8-10", 0x200, 0x80000106, kCapWithWc, true},
      {"PHYSBASE, bit MAXPHYADDR", 0x200, (1ULL << 39) | 6, kCapWithWc, true},
      {"PHYSBASE, the top address bit", 0x200, (1ULL << 38) | 6, kCapWithWc, false},
      {"PHYSMASK, bit 0", 0x201, 0x7F80000801, kCapWithWc, true},
      {"PHYSMASK, bit MAXPHYADDR", 0x201, 0xFF80000800, kCapWithWc, true},
      {"PHYSMASK, valid 2 GiB", 0x201, 0x7F80000800, kCapWithWc, false},
      {"DEF_TYPE, bit 9", 0x2FF, 0xE06, kCapWithWc, true},
      {"DEF_TYPE, type 2", 0x2FF, 0xC02, kCapWithWc, true},
      {"DEF_TYPE, enabled WB", 0x2FF, 0xC06, kCapWithWc, false},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteFaults(c.msr, c.value, c.capabilities), c.faults) << c.what;
}

TEST(MtrrModel, TypicalLayout) {
  // Each range is a base and a length: RAM ends at 0xA0000, at 2 GiB and at 5 GiB (0x140000000).
  const std::vector<sim::MemoryRange> ram = {{0x10000, 0x90000}, {0x100000, 0x7FF00000}, {0x100000000, 0x40000000}};
  const std::map<uint32_t, uint64_t> msrs = sim::MtrrLayoutMsrs(sim::MtrrLayout::kTypical, 10, 39, ram);
  oracle::MtrrImage image;
  image.maxPhysicalAddressBits = 39;
  image.defType = msrs.at(0x2FF);
  for (int k = 0; k < 11; ++k) image.fixed[k] = msrs.at(oracle::kFixedMsrs[k]);
  // Pair n has its base at 0x200 + 2n and its mask one above, so the last pair read is 0x212 and
  // 0x213. A register missing from the layout makes at() throw.
  for (unsigned n = 0; n < 10; ++n) image.variable.push_back({msrs.at(0x200 + 2 * n), msrs.at(0x201 + 2 * n)});
  // The addresses sit on both sides of each change of type: 0x7FFFF000 is the last page of low RAM
  // and 0x80000000 the first address past it.
  const std::pair<uint64_t, int> expected[] = {
      {0x0, oracle::kWB},        {0x9F000, oracle::kWB},     {0xA0000, oracle::kUC},     {0xBF000, oracle::kUC},
      {0xC0000, oracle::kWP},    {0xC8000, oracle::kWB},     {0xEF000, oracle::kWB},     {0xF0000, oracle::kWP},
      {0xFF000, oracle::kWP},    {0x100000, oracle::kWB},    {0x7FFFF000, oracle::kWB},  {0x80000000, oracle::kUC},
      {0xFEE00000, oracle::kUC}, {0x100000000, oracle::kWB}, {0x13FFFF000, oracle::kWB}, {0x140000000, oracle::kUC},
  };
  for (const auto& [address, type] : expected) {
    EXPECT_EQ(oracle::EffectiveType(image, address), type) << std::hex << address;
  }
  for (const oracle::VariablePair& pair : image.variable) {
    // Bit 11 of the mask is the valid flag; a pair without it has no effect on memory types.
    if ((pair.mask & 0x800) != 0) {
      EXPECT_TRUE(oracle::PairIsAlignedBlock(pair, 39));
    }
  }
}

TEST(MtrrModel, CleanLayout) {
  const std::map<uint32_t, uint64_t> msrs = sim::MtrrLayoutMsrs(sim::MtrrLayout::kClean, 8, 36, {{0, 1ULL << 31}});
  // Both enable bits with default type 0: everything is UC, although 2 GiB of RAM was passed in.
  EXPECT_EQ(msrs.at(0x2FF), 0xC00u);
  for (uint32_t msr : oracle::kFixedMsrs) EXPECT_EQ(msrs.at(msr), 0u);
  // Eight pairs fill 0x200 to 0x20F, so 0x210 would be the base of a ninth.
  for (uint32_t msr = 0x200; msr < 0x210; ++msr) EXPECT_EQ(msrs.at(msr), 0u);
  EXPECT_EQ(msrs.count(0x210), 0u) << "a pair the processor does not have";
  EXPECT_EQ(sim::MtrrLayoutFromName("clean"), sim::MtrrLayout::kClean);
  EXPECT_EQ(sim::MtrrLayoutFromName("typical"), sim::MtrrLayout::kTypical);
  EXPECT_FALSE(sim::MtrrLayoutFromName("fancy").has_value());
}

}  // namespace
