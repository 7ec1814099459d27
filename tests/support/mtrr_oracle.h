// An evaluator of the processor's memory-type rules, written from the
// architecture alone and sharing no code with the driver: given the values
// of the MTRRs, the memory type an access to a physical address gets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

// Memory types; kUndefined is an overlap the architecture gives no meaning.
enum MemoryType : int {
  kUC = 0,
  kWC = 1,
  kWT = 4,
  kWP = 5,
  kWB = 6,
  kUndefined = -1,
};
std::string TypeName(int type);

struct VariablePair {
  uint64_t base = 0;  // IA32_MTRR_PHYSBASEn
  uint64_t mask = 0;  // IA32_MTRR_PHYSMASKn
};

// The MTRRs of one processor, as register values.
struct MtrrImage {
  unsigned maxPhysicalAddressBits = 36;
  uint64_t defType = 0;                // IA32_MTRR_DEF_TYPE
  uint64_t fixed[11] = {};             // 0x250, 0x258, 0x259, 0x268..0x26F
  std::vector<VariablePair> variable;  // VCNT pairs
};

// The MSR indexes of the image, in the order above, for reading it from a
// processor.
extern const uint32_t kFixedMsrs[11];

// The type of an access to Address.
int EffectiveType(const MtrrImage& image, uint64_t address);

// Whether a valid pair describes one naturally aligned power-of-two block
// (contiguous mask, base a multiple of the block size, no base bits below
// the mask), the only shape the driver means to program.
bool PairIsAlignedBlock(const VariablePair& pair, unsigned maxPhysicalAddressBits);
// The block a valid aligned pair describes.
uint64_t PairBlockBase(const VariablePair& pair, unsigned maxPhysicalAddressBits);
uint64_t PairBlockSize(const VariablePair& pair, unsigned maxPhysicalAddressBits);

}  // namespace oracle
