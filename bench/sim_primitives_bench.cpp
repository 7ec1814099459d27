// Cost of the simulated access layer: every primitive the driver calls in a
// loop (PAUSE in spin loops, RDTSC in time-outs, RDMSR/WRMSR in MTRR work)
// goes through the processor model, its checks for raised exceptions and the
// timer. These figures bound how fast the host build boots the driver.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "hw/hw.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/sim/machine.h"
#include "platform/sim/probe.h"

namespace {

std::unique_ptr<sim::Machine> MakeMachine(uint64_t timerPeriodNs) {
  std::string error;
  sim::MachineConfig config;
  config.profile = *sim::LoadProfile(sim::DefaultProfileName(), &error);
  config.timerPeriodNs = timerPeriodNs;
  return sim::Machine::Create(config, &error);
}

// Runs the benchmark loop as the BSP; the BSP thread checks the timer at
// every call, so the timer state is part of what is measured.
template <typename Body>
void OnBsp(benchmark::State& state, Body body, uint64_t timerPeriodNs = 1000000) {
  auto machine = MakeMachine(timerPeriodNs);
  if (machine == nullptr) {
    state.SkipWithError("no machine");
    return;
  }
  machine->RunOnBsp([&] {
    for ([[maybe_unused]] auto _ : state) body();
  });
}

void BM_ReadTsc(benchmark::State& state) {
  OnBsp(state, [] { benchmark::DoNotOptimize(ReadTsc()); });
}
BENCHMARK(BM_ReadTsc);

void BM_ReadTscTimerOff(benchmark::State& state) {
  OnBsp(
      state, [] { benchmark::DoNotOptimize(ReadTsc()); }, 0);
}
BENCHMARK(BM_ReadTscTimerOff);

void BM_CpuPause(benchmark::State& state) {
  OnBsp(state, [] { CpuPause(); });
}
BENCHMARK(BM_CpuPause);

void BM_ReadMsr(benchmark::State& state) {
  OnBsp(state, [] { benchmark::DoNotOptimize(ReadMsr64(IA32_MISC_ENABLE)); });
}
BENCHMARK(BM_ReadMsr);

void BM_WriteMtrrInBracket(benchmark::State& state) {
  OnBsp(state, [] {
    DisableCaching();
    WriteMsr64(IA32_MTRR_PHYSBASE0, 0x6);
    EnableCaching();
  });
}
BENCHMARK(BM_WriteMtrrInBracket);

void BM_Cpuid(benchmark::State& state) {
  OnBsp(state, [] {
    UINT32 eax;
    ReadCpuidEx(4, 2, &eax, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(eax);
  });
}
BENCHMARK(BM_Cpuid);

// The same RDMSR with a probe attached that drops what it sees, as the boot
// recorder drops register reads: the price of recording a timeline. Without
// a probe (BM_ReadMsr) the hook is one load of a null pointer.
class DroppingProbe final : public sim::Probe {
 public:
  void Observe(const sim::ProbeEvent& event) override { benchmark::DoNotOptimize(event.index); }
};

void BM_ReadMsrWithProbe(benchmark::State& state) {
  auto machine = MakeMachine(1000000);
  if (machine == nullptr) {
    state.SkipWithError("no machine");
    return;
  }
  DroppingProbe probe;
  machine->SetProbe(&probe);
  machine->RunOnBsp([&] {
    for (auto _ : state) benchmark::DoNotOptimize(ReadMsr64(IA32_MISC_ENABLE));
  });
  machine->SetProbe(nullptr);
}
BENCHMARK(BM_ReadMsrWithProbe);

}  // namespace
