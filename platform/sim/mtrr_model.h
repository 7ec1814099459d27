// The memory type range registers of a simulated processor: the rules a
// write to them must obey, the layouts the earlier boot phase leaves in them,
// and a reader of one processor's whole set for reports.
//
// Reserved bits (PHYSBASE 10:8 and bits at or above MAXPHYADDR, PHYSMASK 10:0
// and bits at or above MAXPHYADDR, IA32_MTRR_DEF_TYPE 9:8 and 63:12) are
// caught by the writable masks of the MSR file; this model adds the check of
// the memory types themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace sim {

// Why a write of Value to MTRR Index faults (#GP), or nullopt when the
// processor accepts it: a memory type of 2, 3 or 7 and above in any byte of
// a fixed-range MTRR, in PHYSBASE or in the default type, and WC (1) when
// IA32_MTRRCAP bit 10 says write-combining is not supported. MtrrCap is the
// processor's IA32_MTRRCAP.
std::optional<std::string> CheckMtrrWrite(uint32_t index, uint64_t value, uint64_t mtrrCap);

// What the earlier boot phase left in the MTRRs.
enum class MtrrLayout {
  // WB from 0 up to the top of the RAM below 4 GiB and for the RAM above
  // 4 GiB, UC default for the PCI hole and everything else; fixed ranges WB
  // below 640 KiB, UC for the legacy video range, WP for the video BIOS and
  // the system BIOS, WB for the option-ROM shadows in between.
  kTypical,
  // Every variable pair invalid, every fixed range UC, default UC, fixed and
  // variable MTRRs enabled.
  kClean,
};
std::optional<MtrrLayout> MtrrLayoutFromName(const std::string& name);  // "typical", "clean"

// The MSR values of a layout for processors with VariableCount pairs and
// Width address bits, for MachineConfig::msrOverrides. Pairs beyond
// VariableCount are dropped (the RAM above them keeps the default type).
std::map<uint32_t, uint64_t> MtrrLayoutMsrs(MtrrLayout layout, unsigned variableCount, unsigned width,
                                            const std::vector<MemoryRange>& ram);

// One processor's MTRRs as its registers hold them.
struct MtrrRegisters {
  unsigned variableCount = 0;  // IA32_MTRRCAP.VCNT
  unsigned maxPhysicalAddressBits = 0;
  uint64_t capabilities = 0;  // IA32_MTRRCAP
  uint64_t defType = 0;       // IA32_MTRR_DEF_TYPE
  uint64_t fixed[11] = {};    // 0x250, 0x258, 0x259, 0x268 to 0x26F
  struct Pair {
    uint64_t base;
    uint64_t mask;
  };
  std::vector<Pair> variable;  // VariableCount pairs from 0x200
};
MtrrRegisters ReadMtrrRegisters(const Machine& machine, unsigned processor);

}  // namespace sim
