// End-to-end fixture of the MP start-up: the simulated machine with the AP
// start-up model configured per test (reset BIST, absent and late APs), the
// DXE core with its BIST HOB, the platform protocols, and the driver's entry
// point on the BSP. What the start-up produced is read back from the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mp/mp_startup.h"
#include "mp_data.h"
#include "platform/sim/machine.h"

namespace testsupport {

struct BootOptions {
  std::string profile;  // name; empty: the default profile
  std::optional<sim::Profile> syntheticProfile;
  unsigned cpus = 0;
  sim::ApStartupOptions apStartup;
  std::optional<std::vector<CPU_BIST_ENTRY>> bistHob;  // none: no CPU_BIST_HOB at all
  UINT32 maxProcessorFactors[4] = {1, 1, 1, 64};
  UINT8 featureFlags[2] = {0x01, 0x00};
  UINT32 s3PlatformValue = 0;
  double timeDilation = 0;  // 0: the machine's default
};

struct BootResult {
  EFI_STATUS entryStatus = EFI_ABORTED;
  bool entryReturned = false;
  bool haveSummary = false;
  MP_STARTUP_SUMMARY summary{};
  std::vector<MP_PROCESSOR_REPORT> numbered;
  std::vector<sim::StopRecord> stops;
  std::vector<std::pair<uint32_t, uint32_t>> statusCodes;  // type, value
  struct Code {
    uint32_t type;
    uint32_t value;
    std::vector<uint8_t> data;  // with its data header
  };
  std::vector<Code> codes;
  uint64_t entryNs = 0;  // simulated time of the entry point

  const MP_PROCESSOR_REPORT* ByApicId(uint32_t apicId) const;
  unsigned CountStatusCode(uint32_t type, uint32_t value) const;
};

class BootedPlatform {
 public:
  ~BootedPlatform();
  // Builds the platform and runs the entry point; null (with *error) when the
  // machine cannot be built.
  static std::unique_ptr<BootedPlatform> Boot(const BootOptions& options, BootResult* result, std::string* error);
  sim::Machine& Machine() { return *machine_; }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace testsupport
