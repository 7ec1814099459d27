// Copy, zero and arithmetic helpers of the access layer.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hw/hw.h"

namespace {

// Checks the copy, zero, bit scan and 64-bit arithmetic helpers on the host against hand-worked
// results. The memory tests compare whole buffers with what they held before, so a wrong byte
// inside the range and a stray write outside it both show. The arithmetic tests use edge values
// such as zero, the top bit and all ones.
TEST(CopyMemoryTest, OverlappingCopiesMoveWhatTheSourceHeldBefore) {
  // Offsets of the destination from the source, both directions, with lengths
  // that leave a tail after the eight-byte words.
  for (int shift : {-9, -3, -1, 1, 3, 8, 9}) {
    for (UINTN length : {1, 7, 8, 13, 17, 32}) {
      std::array<UINT8, 96> buffer{};
      // Stepping by 7 modulo 256 gives 96 different bytes, so a copy from the wrong offset cannot
      // match by chance.
      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<UINT8>(i * 7 + 1);
      std::array<UINT8, 96> before = buffer;
      // Starting at 32 keeps each case inside the buffer: the destination runs from byte 23 (shift
      // -9) to at most byte 73 (shift 9, length 32).
      UINT8* source = buffer.data() + 32;
      UINT8* destination = source + shift;
      EXPECT_EQ(CopyMemory(destination, source, length), destination);
      EXPECT_EQ(std::memcmp(destination, before.data() + 32, length), 0) << "shift " << shift << " length " << length;
      // Nothing outside the destination changed.
      for (size_t i = 0; i < buffer.size(); ++i) {
        size_t at = static_cast<size_t>(destination - buffer.data());
        if (i < at || i >= at + length) {
          EXPECT_EQ(buffer[i], before[i]) << "byte " << i;
        }
      }
    }
  }
}

TEST(CopyMemoryTest, ZeroLengthAndSamePointerDoNothing) {
  UINT8 bytes[4] = {1, 2, 3, 4};
  // One copied byte would turn bytes[0] into 2.
  EXPECT_EQ(CopyMemory(bytes, bytes + 1, 0), bytes);
  EXPECT_EQ(CopyMemory(bytes, bytes, 4), bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
}

TEST(ZeroMemoryTest, ClearsExactlyTheLength) {
  for (UINTN length : {0, 1, 7, 8, 9, 15, 16, 23}) {
    std::array<UINT8, 40> buffer;
    buffer.fill(0xAA);
    // The odd start at byte 3 makes the range begin unaligned.
    EXPECT_EQ(ZeroMemory(buffer.data() + 3, length), buffer.data() + 3);
    for (size_t i = 0; i < buffer.size(); ++i) {
      bool inside = i >= 3 && i < 3 + length;
      EXPECT_EQ(buffer[i], inside ? 0 : 0xAA) << "length " << length << " byte " << i;
    }
  }
}

TEST(ArithmeticTest, BitScansAndPowersOfTwo) {
  // Zero has no set bit, hence -1 and floor 0. 0x00030000 has bits 16 and 17 set, so the floor is
  // 1 << 17.
  struct Case {
    UINT32 value;
    INTN highest;
    UINT32 floor;
  } cases[] = {{0, -1, 0},
               {1, 0, 1},
               {2, 1, 2},
               {3, 1, 2},
               {0x00030000, 17, 0x00020000},
               {0x80000000, 31, 0x80000000},
               {0xFFFFFFFF, 31, 0x80000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(HighestSetBit32(c.value), c.highest) << c.value;
    EXPECT_EQ(PowerOfTwoFloor32(c.value), c.floor) << c.value;
  }
}

TEST(ArithmeticTest, ShiftsMultiplyAndDivide) {
  EXPECT_EQ(LeftShift64(1, 63), 0x8000000000000000ULL);
  EXPECT_EQ(LeftShift64(0xFFFFFFFFFFFFFFFFULL, 0), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(RightShift64(0x8000000000000000ULL, 63), 1ULL);
  EXPECT_EQ(RightShift64(0x8000000000000000ULL, 1), 0x4000000000000000ULL);  // logical, not arithmetic
  // Only the low 64 bits of the product are kept.
  EXPECT_EQ(MultiplyU64ByU32(0x8000000000000001ULL, 2), 2ULL);
  EXPECT_EQ(MultiplyU64ByU32(2400000, 10), 24000000ULL);
  UINT32 remainder = 0;
  EXPECT_EQ(DivideU64ByU32(24000000, 10000, &remainder), 2400ULL);
  EXPECT_EQ(remainder, 0U);
  // The quotient needs 33 bits: 2^64 - 1 is (2^32 - 1) * (2^32 + 1).
  EXPECT_EQ(DivideU64ByU32(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF, &remainder), 0x100000001ULL);
  EXPECT_EQ(DivideU64ByU32(1000000007, 1000, nullptr), 1000000ULL);
}

}  // namespace
