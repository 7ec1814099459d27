/*
 * Turns a profile and a flag word into scenario options, boots a platform from them and reads back
 * what the driver left. Register values and write counts come from the simulated machine and
 * status codes from the boot report, but the restore log comes from the global MpData. The log
 * therefore belongs to whichever boot set MpData last, not to a particular Booted object.
 */
#include "tests/features/feature_boot.h"

#include <gtest/gtest.h>

#include "mp/mp_records.h"
#include "msr/apic.h"

namespace features_test {

scenario::Options OptionsFor(const std::string& profile, uint16_t policyFlags) {
  scenario::Options options;
  options.profile = profile;
  // kAllPolicyFlags, 0x3FFF, becomes 0xFF in byte 0 and 0x3F in byte 1.
  options.featureFlags[0] = static_cast<uint8_t>(policyFlags);
  options.featureFlags[1] = static_cast<uint8_t>(policyFlags >> 8);
  return options;
}

uint64_t Booted::Writes(unsigned index, uint32_t msr) const {
  const sim::ProcessorCounters counters = Machine().Counters(index);
  auto it = counters.msrWrites.find(msr);
  return it != counters.msrWrites.end() ? it->second : 0;
}

std::vector<MSR_RESTORE_RECORD> Booted::Log() const {
  if (MpData == nullptr) return {};
  // The records are copied out, so a caller can keep an earlier log and compare it after more have
  // been added.
  return {MpData->MsrRestoreLog, MpData->MsrRestoreLog + MpData->MsrRestoreLogCount};
}

std::vector<MSR_RESTORE_RECORD> Booted::LogOf(uint32_t apicId) const {
  std::vector<MSR_RESTORE_RECORD> records;
  for (const MSR_RESTORE_RECORD& record : Log()) {
    if (record.ApicId == apicId) records.push_back(record);
  }
  return records;
}

unsigned Booted::CountCode(uint32_t type, uint32_t value) const {
  unsigned count = 0;
  for (const scenario::StatusCode& code : report.statusCodes) count += code.type == type && code.value == value;
  return count;
}

std::optional<unsigned> Booted::BspIndex() const {
  for (unsigned i = 0; i < ProcessorCount(); ++i) {
    // Msr() gives 0xDEAD for a register it cannot read. Bit 8, the BSP flag, is clear in that
    // value, so such a processor is not mistaken for the BSP.
    if ((Msr(i, IA32_APIC_BASE) & IA32_APIC_BASE_BSP) != 0) return i;
  }
  return std::nullopt;
}

Booted Boot(const scenario::Options& options) {
  Booted booted;
  std::string error;
  booted.platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(booted.platform, nullptr) << error;
  // Callers have to check `platform` before using the other helpers, which go through it without a
  // null check.
  if (booted.platform == nullptr) return booted;
  booted.report = booted.platform->Boot();
  EXPECT_TRUE(booted.report.entryReturned);
  EXPECT_EQ(booted.report.entryStatus, EFI_SUCCESS);
  for (const scenario::ProcessorStop& stop : booted.report.stops) ADD_FAILURE() << stop.message;
  return booted;
}

}  // namespace features_test
