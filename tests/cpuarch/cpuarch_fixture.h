// Fixtures of the CPU architectural services tests: a one-processor simulated
// machine with the driver's state as at load, a metronome whose ticks pass on
// the machine's clock, and an SMM Base protocol that answers InSmm.
#pragma once

#include <gtest/gtest.h>

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "hw/hw.h"
#include "tests/support/machine_fixture.h"
#include "uefi/smm_base.h"

namespace cpuarch_test {

// The simulated clock runs this many times slower than the host, so the few
// microseconds the host spends around a metronome wait stay well below one
// TSC tick per microsecond of the measurement.
constexpr double kMeasurementTimeDilation = 50.0;

class CpuArchMachineTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    sim::MachineConfig config = testsupport::ConfigFor();
    config.cpuCount = 1;
    config.timerPeriodNs = 0;
    config.timeDilation = kMeasurementTimeDilation;
    Configure(config);
    CreateMachine(config);
  }

  // A fixture's changes to the machine before it is built.
  virtual void Configure(sim::MachineConfig& config) {}

  EFI_CPU_ARCH_PROTOCOL* Cpu() { return &CpuArchProtocol; }
};

// The rate a measurement may report: the counter's own, or more when the
// host deschedules the measuring thread between the metronome's last reading
// and the caller's (never less). A loaded host can take a time slice there,
// so only a factor of two is ruled out.
inline void ExpectMeasuredRate(UINT64 rate, uint64_t tscFrequencyHz) {
  const uint64_t exact = tscFrequencyHz / 1000000;
  EXPECT_GE(rate, exact);
  EXPECT_LT(rate, 2 * exact);
}

// A metronome whose WaitForTick fails a set number of times, then waits the
// ticks out on the simulated clock (or returns at once when told not to
// wait). It notes what the caller left the interrupt state as.
struct FakeMetronome {
  EFI_METRONOME_ARCH_PROTOCOL protocol;  // first, so This leads back here
  sim::Machine* machine = nullptr;
  unsigned failures = 0;  // calls that fail before one succeeds
  bool waits = true;
  unsigned calls = 0;
  bool interruptFlagInside = false;
  UINT8 interruptStateInside = 0;

  FakeMetronome(sim::Machine* m, UINT32 tickPeriod) : protocol{WaitForTick, tickPeriod}, machine(m) {}

  static EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber) {
    auto* self = reinterpret_cast<FakeMetronome*>(This);
    ++self->calls;
    self->interruptFlagInside = GetInterruptFlag() != 0;
    self->interruptStateInside = InterruptState;
    if (self->failures > 0) {
      --self->failures;
      return EFI_DEVICE_ERROR;
    }
    if (self->waits) {
      // Counted on the time-stamp counter itself, so the caller's two
      // readings are never closer than the ticks asked for; only a host
      // thread descheduled between the last reading here and the caller's
      // makes them farther apart.
      const uint64_t ticks = self->machine->TscFrequencyHz() / 10000000 * TickNumber * This->TickPeriod;
      const uint64_t start = ReadTsc();
      while (ReadTsc() - start < ticks) CpuPause();
    }
    return EFI_SUCCESS;
  }
};

// The Framework SMM Base protocol, only InSmm answered.
struct FakeSmmBase {
  EFI_SMM_BASE_PROTOCOL protocol{};
  BOOLEAN inSmm = FALSE;

  explicit FakeSmmBase(BOOLEAN smm) : inSmm(smm) { protocol.InSmm = InSmm; }

  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* Result) {
    *Result = reinterpret_cast<FakeSmmBase*>(This)->inSmm;
    return EFI_SUCCESS;
  }
};

}  // namespace cpuarch_test
