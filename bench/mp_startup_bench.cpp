// The MP start-up's speed goal: when MSR_CORE_THREAD_COUNT reports exactly
// the processors present, the wait for the APs ends as soon as the last one
// has reported, instead of running its full 100 ms. Each run boots the
// driver on a profile and reports the start-up time the driver measured
// (first IPI to idle APs, simulated microseconds) and the processors it
// numbered.
#include <benchmark/benchmark.h>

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
