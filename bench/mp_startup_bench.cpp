// The MP start-up's speed goal: when MSR_CORE_THREAD_COUNT reports exactly
// the processors present, the wait for the APs ends as soon as the last one
// has reported, instead of running its full 100 ms. Each run boots the
// driver on a profile and reports the start-up time the driver measured
// (first IPI to idle APs, simulated microseconds) and the processors it
// numbered.
//
// BM_MpStartupFloor gives the same at 1, 8 and 64 processors of one package,
// with simulated time running at host speed, as a ratio to the waits the
// start-up prescribes (10 ms after INIT, 200 us after each start-up IPI,
// 110 us inside each of the three IPI sends: 10.73 ms), and the host wall
// time of the whole boot (machine, DXE core, entry point).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "tests/support/booted_platform.h"

namespace {

void BM_MpStartup(benchmark::State& state, const std::string& profile) {
  double startupUs = 0;
  double numbered = 0;
  for ([[maybe_unused]] auto _ : state) {
    testsupport::BootOptions options;
    options.profile = profile;
    testsupport::BootResult result;
    std::string error;
    auto platform = testsupport::BootedPlatform::Boot(options, &result, &error);
    if (!platform || !result.haveSummary) {
      state.SkipWithError(error.empty() ? "no MP start-up" : error.c_str());
      return;
    }
    startupUs = static_cast<double>(result.summary.StartupMicroseconds);
    numbered = static_cast<double>(result.summary.NumberOfCpus);
  }
  state.counters["startup_us"] = startupUs;
  state.counters["numbered"] = numbered;
}

constexpr double kFixedWaitsUs = 10000 + 2 * 200 + 3 * 110;

void BM_MpStartupFloor(benchmark::State& state) {
  const auto cpus = static_cast<unsigned>(state.range(0));
  sim::SyntheticTopology topology;
  topology.packages = 1;
  topology.cores = cpus == 1 ? 1 : cpus / 2;
  topology.threadsPerCore = cpus == 1 ? 1 : 2;
  topology.htt = cpus != 1;
  double startupUs = 0;
  double numbered = 0;
  double bootWallMs = 0;
  for ([[maybe_unused]] auto _ : state) {
    testsupport::BootOptions options;
    options.syntheticProfile = sim::SyntheticProfile(topology);
    options.timeDilation = 1;
    testsupport::BootResult result;
    std::string error;
    const auto begin = std::chrono::steady_clock::now();
    auto platform = testsupport::BootedPlatform::Boot(options, &result, &error);
    bootWallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!platform || !result.haveSummary) {
      state.SkipWithError(error.empty() ? "no MP start-up" : error.c_str());
      return;
    }
    startupUs = static_cast<double>(result.summary.StartupMicroseconds);
    numbered = static_cast<double>(result.summary.NumberOfCpus);
  }
  state.counters["startup_us"] = startupUs;
  state.counters["ratio_to_fixed_waits"] = startupUs / kFixedWaitsUs;
  state.counters["boot_wall_ms"] = bootWallMs;
  state.counters["numbered"] = numbered;
}
BENCHMARK(BM_MpStartupFloor)->Arg(1)->Arg(8)->Arg(64)->ArgName("cpus")->Iterations(10)->Unit(benchmark::kMillisecond);

// One package, every thread reports: the wait ends at the count.
BENCHMARK_CAPTURE(BM_MpStartup, Haswell_1x8, std::string("GenuineIntel00306C3_Haswell"))->Unit(benchmark::kMillisecond);
// Two packages, the count of the BSP's package is reached first.
BENCHMARK_CAPTURE(BM_MpStartup, HaswellEP_2x36, std::string("GenuineIntel00306F2_HaswellEP"))
    ->Unit(benchmark::kMillisecond);
// Two packages whose reports overshoot the count: the full wait.
BENCHMARK_CAPTURE(BM_MpStartup, Harpertown_2x4, std::string("GenuineIntel0010676_Harpertown"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
