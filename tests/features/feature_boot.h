// The features tests' platform: a scenario booted once, with what the
// driver's configuration left behind read back from the machine and from the
// MP data (the restore log, the feature words).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mp_data.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"

namespace features_test {

// The policy's two flag bytes as one word: byte 0 in bits 7:0, byte 1 in
// bits 15:8.
constexpr uint16_t kAllPolicyFlags = 0x3FFF;
scenario::Options OptionsFor(const std::string& profile, uint16_t policyFlags);

struct Booted {
  std::unique_ptr<scenario::Platform> platform;
  scenario::BootReport report;

  sim::Machine& Machine() const { return platform->Machine(); }
  unsigned ProcessorCount() const { return Machine().ProcessorCount(); }
  uint64_t Msr(unsigned index, uint32_t msr) const { return Machine().PeekMsr(index, msr).value_or(0xDEAD); }
  uint64_t Writes(unsigned index, uint32_t msr) const;
  // Every record of the log, in order, and those one processor made.
  std::vector<MSR_RESTORE_RECORD> Log() const;
  std::vector<MSR_RESTORE_RECORD> LogOf(uint32_t apicId) const;
  unsigned CountCode(uint32_t type, uint32_t value) const;
  // Machine index of the processor the BSP flag names.
  std::optional<unsigned> BspIndex() const;
};

// Builds and boots; the test fails (and the result is empty) when the
// platform cannot be built or the entry point does not return success.
Booted Boot(const scenario::Options& options);

}  // namespace features_test
