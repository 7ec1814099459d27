// The round trip of the MP services with a procedure that returns at once:
// PI StartupAllAPs and StartupThisAP, blocking, per idle mode, at 8 and 64
// processors. Each run boots once, then makes every call of the benchmark's
// loop inside one run on the BSP, so the times are those of the calls
// alone, not of handing the BSP work from the benchmark's thread: the wall
// time per iteration is the host's, sim_us_per_call what the BSP waits on
// the machine's clock.
#include <benchmark/benchmark.h>

#include <string>

#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "tests/support/booted_platform.h"

namespace {

void EFIAPI ReturnAtOnce(void*) {}

enum class Call { kAllAps, kThisAp };

void BM_MpServicesRoundTrip(benchmark::State& state, Call call) {
  const auto mode = static_cast<UINT32>(state.range(0));
  const auto cpus = static_cast<unsigned>(state.range(1));
  sim::SyntheticTopology topology;
  topology.packages = 1;
  topology.cores = cpus / 2;
  topology.threadsPerCore = 2;
  testsupport::BootOptions options;
  options.syntheticProfile = sim::SyntheticProfile(topology);
  options.featureFlags[1] = 0x01;  // MONITOR/MWAIT allowed
  testsupport::BootResult result;
  std::string error;
  auto platform = testsupport::BootedPlatform::Boot(options, &result, &error);
  if (!platform || !result.haveSummary || MpData == nullptr) {
    state.SkipWithError(error.empty() ? "no MP start-up" : error.c_str());
    return;
  }
  sim::Machine& machine = platform->Machine();
  uint64_t calls = 0;
  uint64_t simulatedNs = 0;
  bool failed = false;
  (void)machine.RunOnBsp([&] {
    auto* exchange = reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
    SharedStore(&exchange->ApIdleMode, mode);
  });
  (void)machine.RunOnBsp([&] {
    for ([[maybe_unused]] auto _ : state) {
      const uint64_t begin = machine.NowNs();
      const EFI_STATUS status =
          call == Call::kAllAps
              ? PiMpServices.StartupAllAPs(&PiMpServices, ReturnAtOnce, FALSE, nullptr, 0, nullptr, nullptr)
              : PiMpServices.StartupThisAP(&PiMpServices, ReturnAtOnce, 1, nullptr, 0, nullptr, nullptr);
      simulatedNs += machine.NowNs() - begin;
      failed = failed || status != EFI_SUCCESS;
      ++calls;
    }
  });
  if (failed) state.SkipWithError("a call failed");
  state.counters["numbered"] = static_cast<double>(MpData->NumberOfCpus);
  state.counters["sim_us_per_call"] = calls != 0 ? static_cast<double>(simulatedNs) / 1000.0 / calls : 0;
}

// In HLT idle every dispatch restarts the AP with INIT + start-up IPI (the
// AP's host thread goes back to waiting for the start): a few rounds only.
void HltArguments(benchmark::internal::Benchmark* b) {
  b->Args({1, 8})->Args({1, 64})->ArgNames({"idle_mode", "cpus"})->Iterations(20)->Unit(benchmark::kMicrosecond);
}
void WakeArguments(benchmark::internal::Benchmark* b) {
  b->Args({2, 8})->Args({3, 8})->Args({2, 64})->Args({3, 64});
  b->ArgNames({"idle_mode", "cpus"})->Unit(benchmark::kMicrosecond);
  // A host that runs a simulated processor late now and then moves a run's
  // mean: the median of several runs is the figure.
  b->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_MpServicesRoundTrip, StartupAllAPs, Call::kAllAps)->Apply(HltArguments);
BENCHMARK_CAPTURE(BM_MpServicesRoundTrip, StartupAllAPs, Call::kAllAps)->Apply(WakeArguments);
BENCHMARK_CAPTURE(BM_MpServicesRoundTrip, StartupThisAP, Call::kThisAp)->Apply(HltArguments);
BENCHMARK_CAPTURE(BM_MpServicesRoundTrip, StartupThisAP, Call::kThisAp)->Apply(WakeArguments);

}  // namespace

BENCHMARK_MAIN();
