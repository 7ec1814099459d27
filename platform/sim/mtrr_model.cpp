// Memory type range registers of the simulated processors.
#include "platform/sim/mtrr_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "msr/mtrr.h"

namespace sim {

namespace {

// In ascending address order: one 64 KiB-granular register, two of 16 KiB, eight of 4 KiB.
// ReadMtrrRegisters stores fixed[k] in this order, so reordering the list changes the meaning of
// k.
constexpr uint32_t kFixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr uint64_t k4GiB = 1ULL << 32;

bool IsFixed(uint32_t index) {
  return index == IA32_MTRR_FIX64K_00000 || index == IA32_MTRR_FIX16K_80000 || index == IA32_MTRR_FIX16K_A0000 ||
         (index >= IA32_MTRR_FIX4K_C0000 && index <= IA32_MTRR_FIX4K_F8000);
}

// Bases sit at even distances from the first one: 0x202 is a base, 0x203 its mask. Masks hold no
// memory type and so must not match.
bool IsPhysBase(uint32_t index) {
  return index >= IA32_MTRR_PHYSBASE0 && index < IA32_MTRR_FIX64K_00000 && ((index - IA32_MTRR_PHYSBASE0) & 1) == 0;
}

bool ValidType(uint64_t type, bool writeCombining) {
  return type == kMtrrTypeUncacheable || (type == kMtrrTypeWriteCombining && writeCombining) ||
         type == kMtrrTypeWriteThrough || type == kMtrrTypeWriteProtected || type == kMtrrTypeWriteBack;
}

// Expects a type that ValidType has refused; WC gets its own text because it is refused only for
// lack of support.
std::string TypeFault(uint64_t type, bool writeCombining) {
  char text[96];
  if (type == kMtrrTypeWriteCombining && !writeCombining) {
    std::snprintf(text, sizeof(text), "memory type 1 (WC) is not supported (IA32_MTRRCAP bit 10 clear)");
  } else {
    std::snprintf(text, sizeof(text), "memory type %" PRIu64 " is invalid", type);
  }
  return text;
}

// Naturally aligned blocks that tile [base, end), largest first where the
// alignment allows.
void AppendBlocks(uint64_t base, uint64_t end, std::vector<std::pair<uint64_t, uint64_t>>* blocks) {
  while (base < end) {
    // The lowest set bit of base is its natural alignment; 0 has none, so it starts from the
    // largest power of two. Halving then fits the block to the rest. [0, 0xC0000000) gives 2 GiB
    // at 0 and 1 GiB at 0x80000000.
    uint64_t size = base == 0 ? (1ULL << 63) : (base & (0 - base));
    while (size > end - base) size >>= 1;
    blocks->push_back({base, size});
    base += size;
  }
}

// Repeats the type in all eight bytes, one per sub-range: type 6 gives 0x0606060606060606.
uint64_t Pattern(uint8_t type) { return 0x0101010101010101ULL * type; }

}  // namespace

// Judges memory types only, and nullopt means no objection. Other indexes, the PHYSMASK registers
// among them, pass unexamined.
std::optional<std::string> CheckMtrrWrite(uint32_t index, uint64_t value, uint64_t mtrrCap) {
  const bool writeCombining = (mtrrCap & IA32_MTRRCAP_WC) != 0;
  if (index == IA32_MTRR_DEF_TYPE || IsPhysBase(index)) {
    if (!ValidType(value & 0xFF, writeCombining)) return TypeFault(value & 0xFF, writeCombining);
  } else if (IsFixed(index)) {
    for (int byte = 0; byte < 8; ++byte) {
      const uint64_t type = (value >> (8 * byte)) & 0xFF;
      if (!ValidType(type, writeCombining)) return TypeFault(type, writeCombining) + " in byte " + std::to_string(byte);
    }
  }
  return std::nullopt;
}

std::optional<MtrrLayout> MtrrLayoutFromName(const std::string& name) {
  if (name == "typical") return MtrrLayout::kTypical;
  if (name == "clean") return MtrrLayout::kClean;
  return std::nullopt;
}

std::map<uint32_t, uint64_t> MtrrLayoutMsrs(MtrrLayout layout, unsigned variableCount, unsigned width,
                                            const std::vector<MemoryRange>& ram) {
  std::map<uint32_t, uint64_t> msrs;
  msrs[IA32_MTRR_DEF_TYPE] = IA32_MTRR_DEF_TYPE_E | IA32_MTRR_DEF_TYPE_FE | kMtrrTypeUncacheable;
  for (uint32_t fixed : kFixedMsrs) msrs[fixed] = 0;
  for (unsigned n = 0; n < variableCount; ++n) {
    msrs[IA32_MTRR_PHYSBASE0 + 2 * n] = 0;
    msrs[IA32_MTRR_PHYSMASK0 + 2 * n] = 0;
  }
  // Up to here the MTRRs are enabled, the fixed ranges are UC and no variable pair is valid, so
  // the clean layout makes all memory UC.
  if (layout == MtrrLayout::kClean) return msrs;

  msrs[IA32_MTRR_FIX64K_00000] = Pattern(kMtrrTypeWriteBack);    // 0 - 0x7FFFF
  msrs[IA32_MTRR_FIX16K_80000] = Pattern(kMtrrTypeWriteBack);    // 0x80000 - 0x9FFFF
  msrs[IA32_MTRR_FIX16K_A0000] = Pattern(kMtrrTypeUncacheable);  // legacy video
  msrs[0x268] = Pattern(kMtrrTypeWriteProtected);                // video BIOS 0xC0000 - 0xC7FFF
  for (uint32_t fixed = 0x269; fixed <= 0x26D; ++fixed) msrs[fixed] = Pattern(kMtrrTypeWriteBack);  // shadows
  msrs[0x26E] = Pattern(kMtrrTypeWriteProtected);  // system BIOS 0xF0000 - 0xFFFFF
  msrs[0x26F] = Pattern(kMtrrTypeWriteProtected);

  // RAM below the PCI hole is described from 0 up, so the low megabyte and
  // any gap below the top of low RAM are WB too, as firmware does.
  uint64_t lowTop = 0;
  // Starts at 4 GiB so that a machine without RAM above it yields an empty interval and no blocks.
  uint64_t highTop = k4GiB;
  for (const MemoryRange& range : ram) {
    const uint64_t end = range.base + range.length;
    if (end <= k4GiB)
      lowTop = std::max(lowTop, end);
    else
      highTop = std::max(highTop, end);
  }
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  AppendBlocks(0, lowTop, &blocks);
  AppendBlocks(k4GiB, highTop, &blocks);
  // A width of 64 is handled apart because shifting by 64 is undefined; 0 - 1 then gives all ones.
  const uint64_t pageMask = ((width >= 64 ? 0 : (1ULL << width)) - 1) & ~0xFFFULL;
  // Low blocks were appended first and so get the pairs first. Blocks beyond the last pair are
  // left out and keep the default type UC; spare pairs stay 0 and invalid.
  for (unsigned n = 0; n < variableCount && n < blocks.size(); ++n) {
    msrs[IA32_MTRR_PHYSBASE0 + 2 * n] = (blocks[n].first & pageMask) | kMtrrTypeWriteBack;
    // Negating a power of two sets every bit from it upward, which is the mask of a naturally
    // aligned block. For 1 GiB and width 36 the result is 0xFC0000000, or 0xFC0000800 with the
    // valid bit.
    msrs[IA32_MTRR_PHYSMASK0 + 2 * n] = ((0 - blocks[n].second) & pageMask) | IA32_MTRR_PHYSMASK_VALID;
  }
  return msrs;
}

MtrrRegisters ReadMtrrRegisters(const Machine& machine, unsigned processor) {
  MtrrRegisters registers;
  registers.maxPhysicalAddressBits = machine.Config().profile.MaxPhysicalAddressBits();
  // An absent register reads as 0. Without IA32_MTRRCAP the pair count is therefore 0 and variable
  // stays empty.
  registers.capabilities = machine.PeekMsr(processor, IA32_MTRRCAP).value_or(0);
  registers.variableCount = static_cast<unsigned>(registers.capabilities & IA32_MTRRCAP_VCNT_MASK);
  registers.defType = machine.PeekMsr(processor, IA32_MTRR_DEF_TYPE).value_or(0);
  for (int k = 0; k < 11; ++k) registers.fixed[k] = machine.PeekMsr(processor, kFixedMsrs[k]).value_or(0);
  for (unsigned n = 0; n < registers.variableCount; ++n) {
    registers.variable.push_back({machine.PeekMsr(processor, IA32_MTRR_PHYSBASE0 + 2 * n).value_or(0),
                                  machine.PeekMsr(processor, IA32_MTRR_PHYSMASK0 + 2 * n).value_or(0)});
  }
  return registers;
}

}  // namespace sim
