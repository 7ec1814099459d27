// The MTRR and GCD parts of the procsim report, and the requests of
// 'procsim mtrr': what firmware engineers use to try a memory map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/sim/mtrr_model.h"
#include "tools/procsim/json_writer.h"
#include "uefi/base.h"

namespace procsim {

// {vcnt, maxphyaddr, def_type, fixed: [11], variable: [{base, mask}, ...]}
// as the processor's registers hold them.
void WriteMtrrs(JsonWriter& j, const sim::MtrrRegisters& registers);

struct GcdRange {
  uint64_t base = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
};
// The GCD memory-space map as the DXE core holds it now.
std::vector<GcdRange> ReadGcdMap(scenario::Platform& platform);
void WriteGcd(JsonWriter& j, const std::vector<GcdRange>& map);

struct MtrrRequest {
  uint64_t base = 0;
  uint64_t length = 0;
  uint64_t attributes = 0;
  EFI_STATUS status = EFI_SUCCESS;
  bool ran = false;  // false when the BSP stopped before the call returned
};
// One "base length attribute" per line, hexadecimal with or without 0x;
// blank lines and text after '#' are skipped.
bool ParseMtrrRequests(const std::string& text, std::vector<MtrrRequest>* requests, std::string* error);
// Each request through the driver's EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes
// on the BSP, in order. False when the protocol is missing.
bool RunMtrrRequests(scenario::Platform& platform, std::vector<MtrrRequest>* requests);

}  // namespace procsim
