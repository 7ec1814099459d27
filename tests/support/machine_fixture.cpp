/*
 * Builds machines from profiles and manages their lifetime around a test. The ConfigFor overloads
 * lead to the one taking a profile, and both MakeMachine overloads to the one taking a
 * configuration. MachineTest keeps machine, boot services and driver state in step, taking them
 * down in the reverse of the order they were set up.
 */
#include "tests/support/machine_fixture.h"

#include <vector>

#include "driver/driver_entry.h"

namespace testsupport {

sim::MachineConfig ConfigFor(const sim::Profile& profile) {
  sim::MachineConfig config;
  config.profile = profile;
  config.printStops = false;  // the tests read the stop records instead
  return config;
}

std::optional<sim::MachineConfig> ConfigFor(const std::string& profileName, std::string* error) {
  std::optional<sim::Profile> profile = sim::LoadProfile(profileName, error);
  if (!profile) return std::nullopt;
  return ConfigFor(*profile);
}

sim::MachineConfig ConfigFor(const std::string& profileName) {
  std::string error;
  std::optional<sim::MachineConfig> config = ConfigFor(profileName, &error);
  EXPECT_TRUE(config.has_value()) << "profile " << profileName << ": " << error;
  // EXPECT_TRUE does not end the function, so a configuration must still be returned after a
  // failure.
  return config.value_or(ConfigFor(sim::Profile{}));
}

std::unique_ptr<sim::Machine> MakeMachine(const sim::MachineConfig& config) {
  std::string error;
  std::unique_ptr<sim::Machine> machine = sim::Machine::Create(config, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

std::unique_ptr<sim::Machine> MakeMachine(const std::string& profileName,
                                          const std::function<void(sim::MachineConfig&)>& adjust) {
  sim::MachineConfig config = ConfigFor(profileName);
  if (adjust) adjust(config);
  return MakeMachine(config);
}

std::string LastStop(const sim::Machine& machine) {
  std::vector<sim::StopRecord> stops = machine.Stops();
  return stops.empty() ? std::string() : stops.back().message;
}

::testing::AssertionResult RunsOnBsp(sim::Machine& machine, const std::function<void()>& fn) {
  if (machine.RunOnBsp(fn)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the BSP stopped: " << LastStop(machine);
}

void ResetDriverState() { ResetDriverStateForLoad(); }

void MachineTest::CreateMachine(const sim::MachineConfig& config, BootServices bootServices) {
  // The boot services hold a plain pointer to the machine, so they go first. The old machine must
  // be gone before Create, as both would claim the same identity-mapped ranges.
  boot_.reset();
  machine_.reset();
  std::string error;
  machine_ = sim::Machine::Create(config, &error);
  // Returns from here on failure, so nothing below meets a null machine.
  ASSERT_NE(machine_, nullptr) << error;
  ResetDriverState();
  // Comes after the reset because the constructor sets FirmwareBootServices, which a later reset
  // could undo.
  if (bootServices == BootServices::kFake) boot_ = std::make_unique<FakeBootServices>(machine_.get());
}

void MachineTest::TearDown() {
  boot_.reset();
  machine_.reset();
  ResetDriverState();
}

}  // namespace testsupport
