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

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/booted_platform.h"

namespace {

// limit: the processors the platform states it can hold (the policy's
// processor factors), as a board built for that machine would.
void BM_MpStartup(benchmark::State& state, const std::string& profile, UINT32 limit) {
  double startupUs = 0;
  double numbered = 0;
  for ([[maybe_unused]] auto _ : state) {
    testsupport::BootOptions options;
    options.profile = profile;
    options.maxProcessorFactors[3] = limit;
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration is one boot; the start-up's figures are the median of the
// boots (a host that runs a simulated processor late now and then makes
// single boots slow), with the fastest and the slowest beside it.
void BM_MpStartupFloor(benchmark::State& state) {
  const auto cpus = static_cast<unsigned>(state.range(0));
  sim::SyntheticTopology topology;
  topology.packages = 1;
  topology.cores = cpus == 1 ? 1 : cpus / 2;
  topology.threadsPerCore = cpus == 1 ? 1 : 2;
  topology.htt = cpus != 1;
  std::vector<double> startupUs;
  std::vector<double> waitUs;
  std::vector<double> bootWallMs;
  double numbered = 0;
  for ([[maybe_unused]] auto _ : state) {
    testsupport::BootOptions options;
    options.syntheticProfile = sim::SyntheticProfile(topology);
    options.maxProcessorFactors[3] = cpus;  // a board for one package of that many
    options.timeDilation = 1;
    testsupport::BootResult result;
    std::string error;
    const auto begin = std::chrono::steady_clock::now();
    auto platform = testsupport::BootedPlatform::Boot(options, &result, &error);
    bootWallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (!platform || !result.haveSummary) {
      state.SkipWithError(error.empty() ? "no MP start-up" : error.c_str());
      return;
    }
    startupUs.push_back(static_cast<double>(result.summary.StartupMicroseconds));
    waitUs.push_back(static_cast<double>(result.summary.ReportWaitMicroseconds));
    numbered = static_cast<double>(result.summary.NumberOfCpus);
  }
  const double median = Median(startupUs);
  state.counters["startup_us"] = median;
  state.counters["startup_min_us"] = *std::min_element(startupUs.begin(), startupUs.end());
  state.counters["startup_max_us"] = *std::max_element(startupUs.begin(), startupUs.end());
  state.counters["report_wait_us"] = Median(waitUs);
  state.counters["ratio_to_fixed_waits"] = median / kFixedWaitsUs;
  state.counters["boot_wall_ms"] = Median(bootWallMs);
  state.counters["numbered"] = numbered;
}
BENCHMARK(BM_MpStartupFloor)->Arg(1)->Arg(8)->Arg(64)->ArgName("cpus")->Iterations(21)->Unit(benchmark::kMillisecond);

// One package, every thread reports: the wait ends at the count.
BENCHMARK_CAPTURE(BM_MpStartup, Haswell_1x8, std::string("GenuineIntel00306C3_Haswell"), 8)
    ->Unit(benchmark::kMillisecond);
// Two packages: the BSP's package's count is not the machine's, so the wait
// runs its full time (the second package's APIC IDs are beyond the table).
BENCHMARK_CAPTURE(BM_MpStartup, HaswellEP_2x36, std::string("GenuineIntel00306F2_HaswellEP"), 72)
    ->Unit(benchmark::kMillisecond);
// Two packages of processors without the thread-count MSR: the full wait.
BENCHMARK_CAPTURE(BM_MpStartup, Harpertown_2x4, std::string("GenuineIntel0010676_Harpertown"), 8)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
