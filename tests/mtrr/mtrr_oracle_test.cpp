// The oracle itself, against cases worked out by hand from the processor's
// rules: a wrong oracle would pass a wrong driver.
#include "tests/support/mtrr_oracle.h"

#include <gtest/gtest.h>

namespace {

using oracle::MtrrImage;
using oracle::VariablePair;

constexpr unsigned kWidth = 39;
constexpr uint64_t kPageBits = ((1ULL << kWidth) - 1) & ~0xFFFULL;

VariablePair P(uint64_t base, uint64_t size, int type) {
  return {base | static_cast<uint64_t>(type), ((0 - size) & kPageBits) | 0x800};
}

MtrrImage Image(uint64_t defType, std::vector<VariablePair> pairs) {
  MtrrImage image;
  image.maxPhysicalAddressBits = kWidth;
  image.defType = defType;
  image.variable = std::move(pairs);
  // Every fixed byte differs, so a wrong register or byte shows.
  for (int k = 0; k < 11; ++k) {
    image.fixed[k] = 0;
    for (int j = 0; j < 8; ++j) {
      const int type = (k * 8 + j) % 3 == 0 ? 6 : (k * 8 + j) % 3 == 1 ? 4 : 5;
      image.fixed[k] |= static_cast<uint64_t>(type) << (8 * j);
    }
  }
  return image;
}

// Byte j of fixed register k as Image sets it.
int FixedByte(int k, int j) { return (k * 8 + j) % 3 == 0 ? 6 : (k * 8 + j) % 3 == 1 ? 4 : 5; }

TEST(MtrrOracle, EffectiveTypes) {
  const std::vector<VariablePair> pairs = {P(0, 0x80000000, 6), P(0x70000000, 0x10000000, 0),
                                           P(0x40000000, 0x40000000, 4), P(0x100000000, 0x100000000, 1),
                                           P(0x180000000, 0x1000, 6)};
  struct Case {
    const char* what;
    uint64_t defType;
    uint64_t address;
    int expected;
  };
  const Case cases[] = {
      {"MTRRs disabled", 0x406, 0x1000, oracle::kUC},
      {"64K fixed range 0x50000", 0xC00, 0x50000, FixedByte(0, 5)},
      {"16K fixed range 0x9C000", 0xC00, 0x9C000, FixedByte(1, 7)},
      {"16K fixed range 0xA4000", 0xC00, 0xA4000, FixedByte(2, 1)},
      {"4K fixed range 0xC9000", 0xC00, 0xC9000, FixedByte(4, 1)},
      {"4K fixed range 0xFF000", 0xC00, 0xFFFFF, FixedByte(10, 7)},
      {"fixed ranges off: variable below 1 MiB", 0x800, 0x50000, oracle::kWB},
      {"one WB pair", 0xC00, 0x10000000, oracle::kWB},
      {"WB and WT: WT", 0xC00, 0x50000000, oracle::kWT},
      {"WB, WT and UC: UC", 0xC00, 0x70000000, oracle::kUC},
      {"no pair: default type", 0xC05, 0x90000000, oracle::kWP},
      {"WC alone", 0xC00, 0x100000000, oracle::kWC},
      {"WC and WB: undefined", 0xC00, 0x180000000, oracle::kUndefined},
      {"just past a 4K pair", 0xC00, 0x180001000, oracle::kWC},
  };
  const MtrrImage base = Image(0, pairs);
  for (const Case& c : cases) {
    MtrrImage image = base;
    image.defType = c.defType;
    EXPECT_EQ(oracle::EffectiveType(image, c.address), c.expected) << c.what;
  }
}

TEST(MtrrOracle, MaskBitsAboveTheWidthAreIgnored) {
  // A mask written for 36 bits on a 39-bit processor leaves 38:36 clear, so
  // the block repeats every 64 GiB.
  MtrrImage image = Image(0xC00, {{0x6, 0xF80000800}});
  EXPECT_EQ(oracle::EffectiveType(image, 0x10000000), oracle::kWB);
  EXPECT_EQ(oracle::EffectiveType(image, 0x1010000000), oracle::kWB);
  EXPECT_EQ(oracle::EffectiveType(image, 0x90000000), oracle::kUC);
}

TEST(MtrrOracle, AlignedBlockShape) {
  EXPECT_TRUE(oracle::PairIsAlignedBlock(P(0x40000000, 0x40000000, 6), kWidth));
  EXPECT_TRUE(oracle::PairIsAlignedBlock(P(0, 1ULL << kWidth, 6), kWidth));
  // 1 MiB at 0x180000: the base has bit 19 inside the block.
  EXPECT_FALSE(oracle::PairIsAlignedBlock(P(0x180000, 0x100000, 6), kWidth));
  EXPECT_FALSE(oracle::PairIsAlignedBlock({0x6, 0x7FFFFEF000 | 0x800}, kWidth));  // hole in the mask
  EXPECT_EQ(oracle::PairBlockSize(P(0x40000000, 0x40000000, 6), kWidth), 0x40000000u);
  EXPECT_EQ(oracle::PairBlockBase(P(0x40000000, 0x40000000, 6), kWidth), 0x40000000u);
}

}  // namespace
