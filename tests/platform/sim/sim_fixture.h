// Shared fixtures of the simulated-machine tests: a machine built from a
// named profile, and a test-owned IDT whose gates lead to 8-byte stub records
// (CALL rel32, vector, NOP) the way the driver lays its stubs out.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "hw/hw.h"
#include "platform/sim/machine.h"

namespace simtest {

inline sim::MachineConfig ConfigFor(const std::string& profileName = sim::DefaultProfileName()) {
  std::string error;
  std::optional<sim::Profile> profile = sim::LoadProfile(profileName, &error);
  EXPECT_TRUE(profile.has_value()) << error;
  sim::MachineConfig config;
  if (profile) config.profile = *profile;
  config.printStops = false;  // the tests read the stop records instead
  return config;
}

inline std::unique_ptr<sim::Machine> MakeMachine(const sim::MachineConfig& config) {
  std::string error;
  std::unique_ptr<sim::Machine> machine = sim::Machine::Create(config, &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

inline std::unique_ptr<sim::Machine> MakeMachine(const std::string& profileName = sim::DefaultProfileName(),
                                                 const std::function<void(sim::MachineConfig&)>& adjust = {}) {
  sim::MachineConfig config = ConfigFor(profileName);
  if (adjust) adjust(config);
  return MakeMachine(config);
}

// The message of the last stop, or "" when nothing stopped.
inline std::string LastStop(const sim::Machine& machine) {
  std::vector<sim::StopRecord> stops = machine.Stops();
  return stops.empty() ? std::string() : stops.back().message;
}

// 256 interrupt gates, stubs and handlers, owned by the test.
struct TestIdt {
  alignas(16) UINT8 gates[256 * 16] = {};
  alignas(8) UINT8 stubs[256 * 8] = {};
  EFI_CPU_INTERRUPT_HANDLER handlers[256] = {};

  TestIdt() {
    for (unsigned vector = 0; vector < 256; ++vector) {
      UINT8* stub = stubs + 8 * vector;
      stub[0] = 0xE8;  // CALL rel32 (the target is never run by the model)
      stub[5] = static_cast<UINT8>(vector);
      stub[6] = static_cast<UINT8>(vector >> 8);
      stub[7] = 0x90;
      SetGate(vector, reinterpret_cast<UINT64>(stub));
    }
  }

  void SetGate(unsigned vector, UINT64 offset, UINT8 type = 0x8E) {
    UINT8* gate = gates + 16 * vector;
    std::memset(gate, 0, 16);
    gate[0] = static_cast<UINT8>(offset);
    gate[1] = static_cast<UINT8>(offset >> 8);
    gate[2] = 0x38;  // selector
    gate[5] = type;
    gate[6] = static_cast<UINT8>(offset >> 16);
    gate[7] = static_cast<UINT8>(offset >> 24);
    UINT32 high = static_cast<UINT32>(offset >> 32);
    std::memcpy(gate + 8, &high, 4);
  }

  // On the calling processor: LIDT and the handler table.
  void Load() {
    PSEUDO_DESCRIPTOR idtr{static_cast<UINT16>(sizeof(gates) - 1), reinterpret_cast<UINT64>(gates)};
    LoadIdtr(&idtr);
    SetInterruptDispatchTable(handlers);
  }
};

}  // namespace simtest
