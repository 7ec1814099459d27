// What one SetMemoryAttributes call promises (mtrr_promises.h).
#include "tests/support/mtrr_promises.h"

#include <cinttypes>
#include <cstdio>

#include "tests/support/mtrr_machine.h"
#include "uefi/system_table.h"

namespace mtrrtest {

namespace {

// Judges one call by comparing the effective memory type of sampled addresses in the register
// images taken before and after it. The caller gets the addresses from CallSamples and passes them
// to CheckSetMemoryAttributesCall, which returns broken promises as text, so an empty vector means
// none was found. This helper serves the one exemption outside the request: it looks for a valid
// UC pair that differs from the pair in the same slot before the call and whose block holds the
// address.
bool IsNewUcPairHolding(const oracle::MtrrImage& before, const oracle::MtrrImage& after, uint64_t address) {
  for (size_t n = 0; n < after.variable.size(); ++n) {
    const oracle::VariablePair& pair = after.variable[n];
    if ((pair.mask & 0x800) == 0 || (pair.base & 0xFF) != oracle::kUC) continue;
    if (n < before.variable.size() && pair.base == before.variable[n].base && pair.mask == before.variable[n].mask) {
      continue;
    }
    const uint64_t base = oracle::PairBlockBase(pair, after.maxPhysicalAddressBits);
    if (address >= base && address - base < oracle::PairBlockSize(pair, after.maxPhysicalAddressBits)) return true;
  }
  return false;
}

}  // namespace

std::vector<uint64_t> CallSamples(const oracle::MtrrImage& before, const oracle::MtrrImage& after, uint64_t base,
                                  uint64_t length) {
  std::vector<uint64_t> samples = EdgesOf(before);
  for (uint64_t a : EdgesOf(after)) samples.push_back(a);
  for (uint64_t a : {base, base + length}) {
    samples.push_back(a);
    // The guard keeps a request at address 0 from wrapping to the top of the address space. Base
    // 0x100000 with length 0x1000 adds 0x100000, 0xFF000, 0x101000 and 0x100000 again; repeats
    // stay in the list.
    if (a >= 0x1000) samples.push_back(a - 0x1000);
  }
  return samples;
}

std::vector<std::string> CheckSetMemoryAttributesCall(uint64_t base, uint64_t length, int requestedType,
                                                      EFI_STATUS status, const oracle::MtrrImage& before,
                                                      const oracle::MtrrImage& after,
                                                      const std::vector<uint64_t>& samples) {
  std::vector<std::string> problems;
  char text[200];
  auto problem = [&](uint64_t address, const char* what, int was, int is) {
    std::snprintf(text, sizeof(text), "0x%" PRIX64 ": %s (was %s, now %s)", address, what,
                  oracle::TypeName(was).c_str(), oracle::TypeName(is).c_str());
    problems.push_back(text);
  };
  const uint64_t end = base + length;
  const int t = requestedType;
  const bool failedEarly = status == EFI_INVALID_PARAMETER || status == EFI_UNSUPPORTED;
  const bool failedLate = status == EFI_ACCESS_DENIED || status == EFI_OUT_OF_RESOURCES;
  // Any other status ends the check here, as no promise is defined for it; the 0xDEAD that
  // MtrrMachine returns for a stopped BSP takes this path.
  if (status != EFI_SUCCESS && !failedEarly && !failedLate) {
    problems.push_back("unexpected status " + std::to_string(status));
    return problems;
  }
  if (failedLate || failedEarly) {
    // Compares raw register values, so a rewritten pair is reported even when no address changed
    // its type.
    for (size_t n = 0; n < after.variable.size() && n < before.variable.size(); ++n) {
      if (after.variable[n].base != before.variable[n].base || after.variable[n].mask != before.variable[n].mask) {
        problems.push_back("a failed call changed pair " + std::to_string(n));
      }
    }
  }
  for (uint64_t a : samples) {
    const int was = oracle::EffectiveType(before, a);
    const int is = oracle::EffectiveType(after, a);
    const bool inside = a >= base && a < end;
    if (failedEarly) {
      if (is != was) problem(a, "changed by a call that was refused", was, is);
    } else if (failedLate) {
      if (is != was && !(inside && a < kMiB && is == t)) problem(a, "changed by a failed call", was, is);
    } else if (inside) {
      // Below 1 MiB the type must match exactly. From 1 MiB up an overlapping pair may win: WB
      // requested over an existing WT pair reads back as WT and passes, while WC reading back as
      // WT does not.
      const bool wins = is == t || (a >= kMiB && (is == oracle::kUC || (t == oracle::kWB && is == oracle::kWT)));
      if (!wins) problem(a, "inside the request", was, is);
    } else if (is != was && !(is == oracle::kUC && a >= end && IsNewUcPairHolding(before, after, a))) {
      problem(a, "outside the request", was, is);
    }
    // Tested apart from the branches above, so one address can yield two problems; an overlap
    // already undefined before the call is not held against it.
    if (is == oracle::kUndefined && was != oracle::kUndefined) problem(a, "undefined overlap", was, is);
  }
  for (const oracle::VariablePair& pair : after.variable) {
    if ((pair.mask & 0x800) != 0 && !oracle::PairIsAlignedBlock(pair, after.maxPhysicalAddressBits)) {
      std::snprintf(text, sizeof(text), "unaligned pair base 0x%" PRIX64 " mask 0x%" PRIX64, pair.base, pair.mask);
      problems.push_back(text);
    }
  }
  return problems;
}

}  // namespace mtrrtest
