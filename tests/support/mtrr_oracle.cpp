// The memory-type rules of the processor, as the architecture states them.
#include "tests/support/mtrr_oracle.h"

namespace oracle {

const uint32_t kFixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

std::string TypeName(int type) {
  switch (type) {
    case kUC:
      return "UC";
    case kWC:
      return "WC";
    case kWT:
      return "WT";
    case kWP:
      return "WP";
    case kWB:
      return "WB";
    case kUndefined:
      return "undefined";
    default:
      return "type " + std::to_string(type);
  }
}

namespace {

constexpr uint64_t kEnable = 1ULL << 11;
constexpr uint64_t kFixedEnable = 1ULL << 10;
constexpr uint64_t kValid = 1ULL << 11;

// Register and byte that hold the type of an address below 1 MiB.
int FixedType(const MtrrImage& image, uint64_t address) {
  unsigned reg;
  unsigned byte;
  if (address < 0x80000) {  // eight 64 KiB ranges
    reg = 0;
    byte = static_cast<unsigned>(address >> 16);
  } else if (address < 0xC0000) {  // sixteen 16 KiB ranges in two registers
    const unsigned unit = static_cast<unsigned>((address - 0x80000) >> 14);
    reg = 1 + unit / 8;
    byte = unit % 8;
  } else {  // sixty-four 4 KiB ranges in eight registers
    const unsigned unit = static_cast<unsigned>((address - 0xC0000) >> 12);
    reg = 3 + unit / 8;
    byte = unit % 8;
  }
  return static_cast<int>((image.fixed[reg] >> (8 * byte)) & 0xFF);
}

uint64_t AddressBits(unsigned width) { return width >= 64 ? ~0ULL : (1ULL << width) - 1; }

}  // namespace

int EffectiveType(const MtrrImage& image, uint64_t address) {
  if ((image.defType & kEnable) == 0) {
    return kUC;
  }
  if (address < 0x100000 && (image.defType & kFixedEnable) != 0) {
    return FixedType(image, address);
  }
  const uint64_t bits = AddressBits(image.maxPhysicalAddressBits) & ~0xFFFULL;
  bool any = false;
  bool sawUc = false;
  bool sawWt = false;
  bool sawWb = false;
  bool sawOther = false;
  int first = -2;
  bool allSame = true;
  for (const VariablePair& pair : image.variable) {
    if ((pair.mask & kValid) == 0) continue;
    const uint64_t mask = pair.mask & bits;
    if ((address & mask) != (pair.base & mask)) continue;
    const int type = static_cast<int>(pair.base & 0xFF);
    if (!any) first = type;
    if (type != first) allSame = false;
    any = true;
    sawUc |= type == kUC;
    sawWt |= type == kWT;
    sawWb |= type == kWB;
    sawOther |= type != kUC && type != kWT && type != kWB;
  }
  if (!any) return static_cast<int>(image.defType & 0xFF);
  if (allSame) return first;
  if (sawUc) return kUC;
  if (!sawOther && sawWt && sawWb) return kWT;
  return kUndefined;
}

bool PairIsAlignedBlock(const VariablePair& pair, unsigned maxPhysicalAddressBits) {
  const uint64_t bits = AddressBits(maxPhysicalAddressBits) & ~0xFFFULL;
  const uint64_t mask = pair.mask & bits;
  // The mask must be ones from some bit up to the top of the address, and
  // zero below it: its complement within the address bits plus the page
  // offset is then 2^k - 1.
  const uint64_t span = (~mask & AddressBits(maxPhysicalAddressBits));
  if ((span & (span + 1)) != 0) return false;
  // The match ignores base bits inside the block: with any set, the pair
  // describes the aligned block around the base, not the one asked for.
  return (pair.base & bits & span) == 0;
}

uint64_t PairBlockBase(const VariablePair& pair, unsigned maxPhysicalAddressBits) {
  return pair.base & pair.mask & AddressBits(maxPhysicalAddressBits) & ~0xFFFULL;
}

uint64_t PairBlockSize(const VariablePair& pair, unsigned maxPhysicalAddressBits) {
  const uint64_t bits = AddressBits(maxPhysicalAddressBits) & ~0xFFFULL;
  return (~(pair.mask & bits) & AddressBits(maxPhysicalAddressBits)) + 1;
}

}  // namespace oracle
