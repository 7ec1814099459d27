// The simulated machine as the tests build it, and the fixture every suite
// that runs driver code on it derives from: the machine from a profile (a
// real dump or a synthetic topology), its processor count, timer and time
// dilation as the test configures them; code run as the BSP; the driver's
// state as at load before the machine's first use and after the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim/machine.h"
#include "tests/support/fake_boot_services.h"

namespace testsupport {

// The configuration tests start from: the profile, its stops recorded for the
// test to read rather than printed; every other field the machine's default,
// for the test to change.
sim::MachineConfig ConfigFor(const sim::Profile& profile);
// The same from a profile name or path; nullopt (with *error) when it cannot
// be read. For code that reports errors itself (benchmarks, stand-ins that
// throw).
std::optional<sim::MachineConfig> ConfigFor(const std::string& profileName, std::string* error);
// The same inside a test: a failure of the test when the profile cannot be
// read (the configuration then has no processors, and no machine builds).
sim::MachineConfig ConfigFor(const std::string& profileName = sim::DefaultProfileName());

// Builds the machine; null, and a failure of the test with the reason, when
// it cannot be built.
std::unique_ptr<sim::Machine> MakeMachine(const sim::MachineConfig& config);
std::unique_ptr<sim::Machine> MakeMachine(const std::string& profileName = sim::DefaultProfileName(),
                                          const std::function<void(sim::MachineConfig&)>& adjust = {});

// The message of the last stop, or "" when nothing stopped.
std::string LastStop(const sim::Machine& machine);

// Runs fn as the BSP: success when fn returned, a failure naming the stop
// when the BSP stopped instead (a fault without a handler, HLT with
// interrupts off, ...).
::testing::AssertionResult RunsOnBsp(sim::Machine& machine, const std::function<void()>& fn);

// Every global of the driver back to what it holds when the image is loaded.
void ResetDriverState();

// Whether the fixture's machine comes with the small boot services of
// fake_boot_services.h installed as the driver's boot services table.
enum class BootServices { kNone, kFake };

// One machine per test at a time: each CreateMachine ends the previous one
// first, because a live machine holds the identity-mapped ranges.
class MachineTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Builds machine_ (a fatal failure of the test when it cannot), resets the
  // driver's state as at load, then installs the boot services asked for.
  void CreateMachine(const sim::MachineConfig& config, BootServices bootServices = BootServices::kNone);

  // Runs fn as the BSP; a fatal failure of the test when the BSP stopped.
  template <typename Fn>
  void OnBsp(Fn&& fn) {
    ASSERT_TRUE(RunsOnBsp(*machine_, std::forward<Fn>(fn)));
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<FakeBootServices> boot_;  // with BootServices::kFake
};

}  // namespace testsupport
