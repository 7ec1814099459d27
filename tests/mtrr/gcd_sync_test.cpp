// The GCD synchronisation against a recording DXE services table: which
// attribute each descriptor receives, in which order, and what is kept.
#include "mtrr/gcd_sync.h"

#include <gtest/gtest.h>

#include "firmware/firmware_services.h"
#include "tests/support/mtrr_machine.h"
#include "uefi/system_table.h"

namespace mtrrtest {
namespace {

// Runs the GCD synchronisation on a simulated BSP and compares the attribute writes it issues with
// lists worked out by hand. A test gives an MTRR image to an MtrrMachine, fills gcdMap with
// descriptors, starts the call through RunOnBsp and reads gcdWrites. The order of that list
// matters, because a later write replaces what an earlier one set for the same range. The range
// splitting and the type conversion are also tested alone, by direct calls on a local map and on
// plain type numbers.
constexpr uint64_t kAllCache = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP;

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type,
                                           uint64_t capabilities, uint64_t attributes = 0) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = {};
  d.BaseAddress = base;
  d.Length = length;
  d.Capabilities = capabilities;
  d.Attributes = attributes;
  d.GcdMemoryType = type;
  return d;
}

// Fixed MTRRs of a typical PC: WB below 640 KiB, UC for the legacy video
// range, WP for the ROM areas.
MtrrImage TypicalFixed(MtrrImage image) {
  // One entry per fixed-range MTRR, in ascending address order: entry 0 covers 0 to 0x7FFFF, entry
  // 1 0x80000 to 0x9FFFF, entry 2 0xA0000 to 0xBFFFF, and entries 3 to 10 cover 32 KiB each from
  // 0xC0000 to 0xFFFFF.
  image.fixed[0] = FixedPattern(oracle::kWB);
  image.fixed[1] = FixedPattern(oracle::kWB);
  image.fixed[2] = FixedPattern(oracle::kUC);
  for (int k = 3; k < 11; ++k) image.fixed[k] = FixedPattern(oracle::kWP);
  return image;
}

std::string Dump(const std::vector<GcdWrite>& writes) {
  std::string text;
  // The longest line is 62 characters, three 16-digit numbers and 14 fixed characters, so 96 bytes
  // never cut one short.
  char line[96];
  for (const GcdWrite& w : writes) {
    std::snprintf(line, sizeof(line), "  [0x%llx +0x%llx) 0x%llx\n", static_cast<unsigned long long>(w.base),
                  static_cast<unsigned long long>(w.length), static_cast<unsigned long long>(w.attributes));
    text += line;
  }
  return text;
}

TEST(SyncGcdAttributesWithMtrrs, DefaultThenPairsThenFixedRanges) {
  MtrrImage image = TypicalFixed(CleanImage(10, kWidth, oracle::kUC));
  // The pair spans the first three descriptors below, so its one type has to come out as three
  // writes.
  image.variable[0] = Pair(0, 2 * kGiB, oracle::kWB, kWidth);
  MtrrMachine m(MachineOptions{}, image);
  const MtrrImage before = m.Image();
  const uint64_t wpXp = EFI_MEMORY_WP | EFI_MEMORY_XP;
  m.gcdMap = {
      // Carries WP and XP, which every write keeps.
      Descriptor(0, kMiB, EfiGcdMemoryTypeSystemMemory, kAllCache | EFI_MEMORY_XP, wpXp),
      Descriptor(kMiB, kGiB - kMiB, EfiGcdMemoryTypeSystemMemory, kAllCache, EFI_MEMORY_UC),
      // Inside the WB pair but not capable of WB: no cache attribute at all.
      Descriptor(kGiB, kGiB, EfiGcdMemoryTypeReserved, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_MEMORY_RUNTIME),
      Descriptor(2 * kGiB, 0xFEC00000 - 2 * kGiB, EfiGcdMemoryTypeNonExistent, 0),
      Descriptor(0xFEC00000, 0x1400000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC),
  };
  // Preset to an error so that a call which never assigns the status cannot pass as a success.
  EFI_STATUS status = EfiError(0xDEAD);
  ASSERT_TRUE(m.RunOnBsp([&] { status = SyncGcdAttributesWithMtrrs(); }));
  EXPECT_EQ(status, EFI_SUCCESS);

  // Order and values both count. The range at 1 GiB shows the capability rule: the default UC is
  // among its capabilities, giving UC with RUNTIME, but WB is not, so the pair's write leaves
  // RUNTIME alone and UC is gone. Equal neighbouring fixed ranges merge: the first two registers
  // form 0 to 0xA0000 and the last eight form 0xC0000 to 0xFFFFF, whose WP bit is already part of
  // wpXp. The non-existent range gets no write.
  const std::vector<GcdWrite> expected = {
      // The default type over every existing descriptor.
      {0, kMiB, EFI_MEMORY_UC | wpXp},
      {kMiB, kGiB - kMiB, EFI_MEMORY_UC},
      {kGiB, kGiB, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
      {0xFEC00000, 0x1400000, EFI_MEMORY_UC},
      // The WB pair, descriptor by descriptor.
      {0, kMiB, EFI_MEMORY_WB | wpXp},
      {kMiB, kGiB - kMiB, EFI_MEMORY_WB},
      {kGiB, kGiB, EFI_MEMORY_RUNTIME},
      // The fixed runs.
      {0, 0xA0000, EFI_MEMORY_WB | wpXp},
      {0xA0000, 0x20000, EFI_MEMORY_UC | wpXp},
      {0xC0000, 0x40000, wpXp},
  };
  EXPECT_EQ(m.gcdWrites, expected) << Dump(m.gcdWrites);
  EXPECT_EQ(ChangedMsrs(before, m.Image()), (std::map<uint32_t, uint64_t>{}));
  EXPECT_EQ(m.livePoolBlocks, 0) << "snapshot not freed";
}

TEST(SyncGcdAttributesWithMtrrs, EveryValidPairIsReflectedAndWbGoesFirst) {
  // Eight pairs: UC ones before a WB one in MSR order still land after it.
  MtrrImage image = CleanImage(8, kWidth, oracle::kWB);
  for (unsigned n = 0; n < 7; ++n) image.variable[n] = Pair(kGiB + n * kMiB, kMiB, oracle::kUC, kWidth);
  image.variable[7] = Pair(2 * kGiB, 2 * kGiB, oracle::kWT, kWidth);
  // Replaces the seventh UC pair set by the loop, which is why six UC writes are expected further
  // down.
  image.variable[6] = Pair(4 * kGiB, 4 * kGiB, oracle::kWB, kWidth);
  MachineOptions options;
  options.vcnt = 8;
  MtrrMachine m(options, image);
  // A single descriptor over the whole address width keeps each step to one write: one for the
  // default type, eight for the pairs, one for the fixed ranges.
  m.gcdMap = {Descriptor(0, 1ULL << kWidth, EfiGcdMemoryTypeSystemMemory, kAllCache)};
  ASSERT_TRUE(m.RunOnBsp([] { (void)SyncGcdAttributesWithMtrrs(); }));

  std::vector<GcdWrite> pairs(m.gcdWrites.begin() + 1, m.gcdWrites.end() - 1);  // without default and fixed run
  // After the WB pair the others keep their register order, so the WT pair of register 7 comes
  // last.
  std::vector<GcdWrite> expected = {{4 * kGiB, 4 * kGiB, EFI_MEMORY_WB}};
  for (unsigned n = 0; n < 6; ++n) expected.push_back({kGiB + n * kMiB, kMiB, EFI_MEMORY_UC});
  expected.push_back({2 * kGiB, 2 * kGiB, EFI_MEMORY_WT});
  EXPECT_EQ(pairs, expected) << Dump(m.gcdWrites);
  EXPECT_EQ(m.gcdWrites.front(), (GcdWrite{0, 1ULL << kWidth, EFI_MEMORY_WB}));
  EXPECT_EQ(m.gcdWrites.back(), (GcdWrite{0, kMiB, EFI_MEMORY_UC})) << "all fixed ranges UC: one run";
}

TEST(SyncGcdAttributesWithMtrrs, Failures) {
  MtrrMachine m(MachineOptions{}, CleanImage(10, kWidth));
  m.gcdMap = {Descriptor(0, kGiB, EfiGcdMemoryTypeSystemMemory, kAllCache)};
  m.getMemorySpaceMapStatus = EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = EFI_SUCCESS;
  ASSERT_TRUE(m.RunOnBsp([&] { status = SyncGcdAttributesWithMtrrs(); }));
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(m.gcdWrites.empty());

  EFI_DXE_SERVICES* dxe = FirmwareDxeServices;
  // The pointer is a global shared with the other tests, so it is put back straight after the run.
  // The status still holds the first failure here, so EFI_NOT_FOUND can only come from this second
  // call.
  FirmwareDxeServices = nullptr;
  ASSERT_TRUE(m.RunOnBsp([&] { status = SyncGcdAttributesWithMtrrs(); }));
  FirmwareDxeServices = dxe;
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST(ApplyGcdCacheAttribute, OnlyTheDescriptorsTheRangeTouches) {
  MtrrMachine m(MachineOptions{}, CleanImage(10, kWidth));
  // A map with a hole between 1 MiB and 2 MiB.
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR map[] = {
      Descriptor(0, kMiB, EfiGcdMemoryTypeSystemMemory, kAllCache),
      Descriptor(2 * kMiB, 2 * kMiB, EfiGcdMemoryTypeSystemMemory, kAllCache),
      Descriptor(4 * kMiB, 4 * kMiB, EfiGcdMemoryTypeNonExistent, 0),
      Descriptor(8 * kMiB, 8 * kMiB, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC),
  };
  struct Case {
    const char* what;
    uint64_t base;
    uint64_t length;
    EFI_STATUS status;
    std::vector<GcdWrite> writes;
  };
  // A hole is treated differently at the two ends. A range from 1.5 to 2.5 MiB starts in the hole
  // and still gets its upper half, 2 to 2.5 MiB, written; a range ending at 0x100FFF has its last
  // byte in the hole and is refused whole, even the described first MiB. The range from 3 to 9 MiB
  // is cut to 3 to 4 and 8 to 9 MiB, and the second piece gets 0 because that descriptor is
  // capable of UC only.
  const Case cases[] = {
      {"inside one descriptor", 2 * kMiB + 0x1000, 0x1000, EFI_SUCCESS, {{2 * kMiB + 0x1000, 0x1000, EFI_MEMORY_WB}}},
      {"base in the hole: the descriptor below is left alone",
       kMiB + kMiB / 2,
       kMiB,
       EFI_SUCCESS,
       {{2 * kMiB, kMiB / 2, EFI_MEMORY_WB}}},
      {"across a non-existent descriptor",
       3 * kMiB,
       6 * kMiB,
       EFI_SUCCESS,
       {{3 * kMiB, kMiB, EFI_MEMORY_WB}, {8 * kMiB, kMiB, 0}}},
      {"last byte in the hole: skipped", 0, kMiB + 0x1000, EFI_NOT_FOUND, {}},
      {"beyond the map", 32 * kMiB, kMiB, EFI_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine is shared by the cases and its record accumulates, so each case starts from an
    // empty one.
    m.gcdWrites.clear();
    EXPECT_EQ(ApplyGcdCacheAttribute(map, 4, c.base, c.length, EFI_MEMORY_WB), c.status);
    EXPECT_EQ(m.gcdWrites, c.writes) << Dump(m.gcdWrites);
  }
  // Non-zero presets show that both indexes are set to 0 even when there is no descriptor to find.
  UINTN first = 7;
  UINTN last = 7;
  EXPECT_EQ(FindGcdDescriptorRange(map, 0, 0, kMiB, &first, &last), EFI_NOT_FOUND);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
}

TEST(MtrrTypeToEfiAttribute, EveryType) {
  // Type 0 is UC and has an attribute bit of its own, so a result of 0 means no attribute: the
  // reserved types 2 and 3 and anything above 6.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, EFI_MEMORY_UC}, {1, EFI_MEMORY_WC}, {2, 0}, {3, 0},    {4, EFI_MEMORY_WT},
      {5, EFI_MEMORY_WP}, {6, EFI_MEMORY_WB}, {7, 0}, {0xFF, 0},
  };
  for (const auto& [type, attribute] : cases) EXPECT_EQ(MtrrTypeToEfiAttribute(type), attribute) << type;
}

}  // namespace
}  // namespace mtrrtest
