// The MTRR and GCD parts of the procsim report, and the requests of
// 'procsim mtrr': what firmware engineers use to try a memory map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/sim/mtrr_model.h"
#include "uefi/base.h"

namespace procsim {

// One range an MTRR gives a memory type, decoded from the registers.
struct MtrrRange {
  uint64_t base = 0;
  uint64_t last = 0;   // last byte
  uint8_t type = 0;    // memory type encoding: 0 UC, 1 WC, 4 WT, 5 WP, 6 WB
  std::string source;  // "fixed" or "pair N"
  std::string note;    // e.g. a mask that does not give one contiguous range
};
// The fixed ranges (neighbours of one type merged) when they are enabled, then
// every valid variable pair, in register order.
std::vector<MtrrRange> DecodeMtrrs(const sim::MtrrRegisters& registers);
// "UC", "WC", "WT", "WP", "WB", or "type N" for an encoding that is none.
std::string MemoryTypeName(uint64_t type);
unsigned ValidVariablePairs(const sim::MtrrRegisters& registers);
bool SameMtrrs(const sim::MtrrRegisters& a, const sim::MtrrRegisters& b);

struct GcdRange {
  uint64_t base = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
};
// The GCD memory-space map as the DXE core holds it now.
std::vector<GcdRange> ReadGcdMap(scenario::Platform& platform);

struct MtrrRequest {
  uint64_t base = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  bool ran = false;      // false when the BSP stopped before the call returned
  bool stopped = false;  // the BSP stopped inside this call
};
// One "base length attribute" per line, hexadecimal with or without 0x;
// blank lines and text after '#' are skipped.
bool ParseMtrrRequests(const std::string& text, std::vector<MtrrRequest>* requests, std::string* error);
// Each request through the driver's EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes
// on the BSP, in order. False when the protocol is missing.
bool RunMtrrRequests(scenario::Platform& platform, std::vector<MtrrRequest>* requests);

}  // namespace procsim
