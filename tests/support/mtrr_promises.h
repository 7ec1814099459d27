// What one SetMemoryAttributes call promises, checked with the independent
// evaluator of the processor's rules (mtrr_oracle.h) on the MTRR images
// before and after it:
//   - inside a successful request the type is the requested one, or one that
//     wins over it in the processor (UC over every type, WT over WB);
//   - outside it nothing changed, except UC in a new UC pair just above the
//     range (the excess of the subtractive split);
//   - a refused call (EFI_INVALID_PARAMETER, EFI_UNSUPPORTED) changed
//     nothing; a failed one (EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES) changed
//     no pair, and fixed ranges only inside the request, to the requested
//     type;
//   - no address became an undefined overlap, and every valid pair
//     describes a naturally aligned block.
// Shared by the property test and the request-sequence fuzzer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/mtrr_oracle.h"
#include "uefi/base.h"

namespace mtrrtest {

// The addresses worth evaluating after a call: every edge of both images
// (mtrr_machine.h's EdgesOf) and of the request, with the page below each
// request edge.
std::vector<uint64_t> CallSamples(const oracle::MtrrImage& before, const oracle::MtrrImage& after, uint64_t base,
                                  uint64_t length);

// Every broken promise of one call, as text; requestedType is the oracle's
// type of the request's attribute (any other value for an attribute that is
// no single cache type).
std::vector<std::string> CheckSetMemoryAttributesCall(uint64_t base, uint64_t length, int requestedType,
                                                      EFI_STATUS status, const oracle::MtrrImage& before,
                                                      const oracle::MtrrImage& after,
                                                      const std::vector<uint64_t>& samples);

}  // namespace mtrrtest
