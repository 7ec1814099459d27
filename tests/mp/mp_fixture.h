// The machine of the MP tests: a real profile, or a synthetic one whose
// topology a test chooses, without the timer interrupt (no DXE core serves
// it), with the fake boot services whose allocations and stalls a test
// controls.
#pragma once

#include <string>

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/mp_startup.h"
#include "tests/support/machine_fixture.h"

namespace mp_test {

// Logical processors of a synthetic profile: packages x cores x threads,
// APIC ID = (package << packageShift) | (core << coreShift) | thread.
using Topology = sim::SyntheticTopology;
using sim::SyntheticProfile;
using testsupport::FakeBootServices;

class MpMachineTest : public testsupport::MachineTest {
 protected:
  // The MP tests' configuration of a profile, for a test to adjust.
  static sim::MachineConfig MpConfig(const sim::Profile& profile, unsigned cpuCount = 0) {
    sim::MachineConfig config = testsupport::ConfigFor(profile);
    config.cpuCount = cpuCount;
    config.timerPeriodNs = 0;
    return config;
  }

  // Builds the machine; fails the test when it cannot.
  void CreateMachine(const sim::MachineConfig& config) {
    MachineTest::CreateMachine(config, testsupport::BootServices::kFake);
  }
  void CreateMachine(const sim::Profile& profile, unsigned cpuCount = 0) { CreateMachine(MpConfig(profile, cpuCount)); }
  void CreateMachine(const std::string& profileName, unsigned cpuCount = 0) {
    std::string error;
    auto profile = sim::LoadProfile(profileName, &error);
    ASSERT_TRUE(profile.has_value()) << error;
    CreateMachine(*profile, cpuCount);
  }
};

}  // namespace mp_test
