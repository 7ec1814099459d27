// The MP start-up end to end on the simulated machine: numbering, BIST, the
// bounded wait, processors that must park, the idle mode, and every profile
// of real processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "cpuarch/cpu_arch.h"
#include "microcode/microcode_load.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "platform/dxe/platform_protocols.h"
#include "tests/mp/mp_fixture.h"
#include "tests/support/booted_platform.h"
#include "tests/support/bytes.h"

namespace mp_test {
namespace {

using testsupport::BootedPlatform;
using testsupport::BootOptions;
using testsupport::BootResult;

constexpr uint32_t kErrorMajor = 0x80000002;
constexpr uint32_t kErrorMinor = 0x40000002;
constexpr uint32_t kSelfTestError = 0x00011004;
constexpr uint32_t kNotNumberedError = 0x00010004;

BootResult BootWith(const BootOptions& options, std::unique_ptr<BootedPlatform>* keep = nullptr) {
  BootResult result;
  std::string error;
  auto platform = BootedPlatform::Boot(options, &result, &error);
  EXPECT_NE(platform, nullptr) << error;
  EXPECT_TRUE(result.entryReturned);
  if (keep != nullptr) *keep = std::move(platform);
  return result;
}

BootOptions Synthetic(std::vector<uint32_t> apicIds, bool leafB = false) {
  Topology topology;
  topology.apicIds = std::move(apicIds);
  topology.leafB = leafB;
  BootOptions options;
  options.syntheticProfile = SyntheticProfile(topology);
  return options;
}

std::vector<uint32_t> NumberedApicIds(const BootResult& result) {
  std::vector<uint32_t> ids;
  for (const MP_PROCESSOR_REPORT& entry : result.numbered) ids.push_back(entry.ApicId);
  return ids;
}

TEST(MpStartup, NumbersApsInIncreasingApicIdOrder) {
  BootResult result = BootWith(Synthetic({0, 6, 2, 4}));  // machine order differs from APIC ID order
  EXPECT_TRUE(result.stops.empty());
  ASSERT_TRUE(result.haveSummary);
  EXPECT_EQ(result.summary.NumberOfCpus, 4U);
  EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 2, 4, 6}));
  for (const MP_PROCESSOR_REPORT& entry : result.numbered) {
    EXPECT_EQ(entry.State, static_cast<UINT32>(CpuStateIdle));
    EXPECT_EQ(entry.DisableCause, 0U);
  }
  EXPECT_EQ(result.CountStatusCode(kErrorMajor, kSelfTestError), 0U);
}

struct BistCase {
  const char* name;
  std::map<uint32_t, uint32_t> resetBist;
  std::optional<std::vector<CPU_BIST_ENTRY>> hob;
  std::map<uint32_t, uint32_t> failed;  // APIC ID -> BIST the record holds; every other processor passed
  unsigned selfTestReports;             // reports are made for APs only
};

TEST(MpStartup, BistFailuresDisableTheProcessorAndAreReported) {
  const BistCase cases[] = {
      {"an AP fails at reset", {{4, 0x8000}}, std::nullopt, {{4, 0x8000}}, 1},
      {"the HOB clears a failure seen at reset", {{4, 0x8000}}, std::vector<CPU_BIST_ENTRY>{{4, 0}}, {}, 0},
      {"the HOB fails a processor, its last entry wins",
       {},
       std::vector<CPU_BIST_ENTRY>{{2, 0}, {2, 0x11}, {6, 0x22}, {6, 0}},
       {{2, 0x11}},
       1},
      {"the BSP fails in the HOB", {}, std::vector<CPU_BIST_ENTRY>{{0, 0x33}}, {{0, 0x33}}, 0},
  };
  for (const BistCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootOptions options = Synthetic({0, 2, 4, 6});
    options.apStartup.resetBist = c.resetBist;
    options.bistHob = c.hob;
    BootResult result = BootWith(options);
    ASSERT_EQ(result.numbered.size(), 4U);
    for (const MP_PROCESSOR_REPORT& entry : result.numbered) {
      auto failed = c.failed.find(entry.ApicId);
      const bool fails = failed != c.failed.end();
      EXPECT_EQ(entry.Bist, fails ? failed->second : 0U) << "APIC ID " << entry.ApicId;
      EXPECT_EQ(entry.State, fails ? static_cast<UINT32>(CpuStateDisabled) : static_cast<UINT32>(CpuStateIdle));
      EXPECT_EQ(entry.DisableCause, fails ? EFI_CPU_CAUSE_SELFTEST_FAILURE : 0U);
    }
    EXPECT_EQ(result.CountStatusCode(kErrorMajor, kSelfTestError), c.selfTestReports);
  }
}

TEST(MpStartup, AnApThatNeverAnswersCostsTheBoundedWaitOnly) {
  BootOptions options = Synthetic({0, 2, 4, 6});
  options.apStartup.absent = {4};
  std::unique_ptr<BootedPlatform> platform;
  BootResult result = BootWith(options, &platform);
  EXPECT_TRUE(result.stops.empty());
  EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 2, 6}));
  // 10 ms after INIT, the start-up IPIs, then the full 100 ms of polls; the
  // start-up goes on without the missing processor.
  EXPECT_GE(result.entryNs, 110'000'000U);
  EXPECT_EQ(result.summary.NumberOfCpus, 3U);
  EXPECT_EQ(ApInitCount, 2U);
  EXPECT_FALSE(result.summary.ReportWaitEndedByCount);
  EXPECT_GE(result.summary.ReportWaitMicroseconds, 100000U);
}

// A platform whose limit is the package's thread count: the wait ends once
// every thread has reported. The TSC rate every later bound uses is measured
// once, across the wait after INIT, and the metronome is not waited on for it.
TEST(MpStartup, TheWaitEndsAtTheCountAndTheTscRateIsMeasuredOnce) {
  BootOptions options;
  options.profile = "synthetic-1x4x2";
  options.maxProcessorFactors[3] = 8;
  std::unique_ptr<BootedPlatform> platform;
  BootResult result = BootWith(options, &platform);
  EXPECT_TRUE(result.stops.empty());
  ASSERT_TRUE(result.haveSummary);
  EXPECT_EQ(result.summary.NumberOfCpus, 8U);
  EXPECT_TRUE(result.summary.ReportWaitEndedByCount);
  EXPECT_LT(result.summary.ReportWaitMicroseconds, 100000U);
  EXPECT_EQ(MetronomeWaitCallCount(), 0U);
  const uint64_t tscMhz = platform->Machine().TscFrequencyHz() / 1000000;
  EXPECT_GE(TscTicksPerMicrosecond, tscMhz);
  EXPECT_LE(TscTicksPerMicrosecond, 4 * tscMhz);
}

// The start-up does not wait for processors it does not number, so one may
// still be on its way to its park when the boot returns (a slow host thread).
void WaitUntilUnnumberedOnesParked(sim::Machine& machine, const BootResult& result) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (unsigned i = 1; i < machine.ProcessorCount(); ++i) {
    if (result.ByApicId(machine.ApicId(i)) != nullptr) continue;
    while (machine.ApStartup(i).phase != sim::ApStartupPhase::kParked && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Every processor of the machine that reached the start-up code: numbered
// ones on their own stack slot, the others parked, each on a park slot of
// its own outside every numbered slot.
void ExpectDistinctStacks(sim::Machine& machine, const BootResult& result) {
  std::vector<uint64_t> stacks;
  const uint64_t parkArea = MpHeaderBlock->StackBase + result.summary.MaxCpus * kApStackSize;
  for (unsigned i = 1; i < machine.ProcessorCount(); ++i) {
    const sim::ApStartupState state = machine.ApStartup(i);
    const bool numbered = result.ByApicId(machine.ApicId(i)) != nullptr;
    if (numbered) {
      EXPECT_EQ(state.parkStack, 0U) << "processor " << i;
      stacks.push_back(state.mailbox);
    } else {
      EXPECT_EQ(state.phase, sim::ApStartupPhase::kParked) << "processor " << i;
      EXPECT_EQ(state.mailbox, 0U) << "processor " << i << " loaded a numbered slot's stack";
      EXPECT_GT(state.parkStack, parkArea) << "processor " << i;
      EXPECT_LE(state.parkStack, parkArea + kApParkAreaSize) << "processor " << i;
      EXPECT_EQ(state.functionCalls, 0U) << "processor " << i << " ran driver code";
      stacks.push_back(state.parkStack);
    }
  }
  std::sort(stacks.begin(), stacks.end());
  EXPECT_EQ(std::adjacent_find(stacks.begin(), stacks.end()), stacks.end()) << "two processors on one stack";
}

// The processors in the park area's slots, by APIC ID, as they named
// themselves there.
std::vector<uint32_t> ParkedApicIds(const BootResult& result) {
  std::vector<uint32_t> ids;
  const auto* slots =
      reinterpret_cast<const AP_PARK_SLOT*>(MpHeaderBlock->StackBase + result.summary.MaxCpus * kApStackSize);
  const UINT32 claimed = *reinterpret_cast<const UINT32*>(slots);
  for (UINT32 slot = 1; slot <= claimed && slot < kApParkSlots; ++slot) {
    if (slots[slot].Parked == kApParkedMark) ids.push_back(slots[slot].ApicId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The APIC IDs the "answered but not numbered" status codes name.
std::vector<uint32_t> ReportedUnnumbered(const BootResult& result) {
  std::vector<uint32_t> ids;
  for (const BootResult::Code& code : result.codes) {
    if (code.type == kErrorMinor && code.value == kNotNumberedError && code.data.size() == 28) {
      uint32_t apicId = 0;
      std::memcpy(&apicId, code.data.data() + 20, 4);
      ids.push_back(apicId);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(MpStartup, ProcessorsWithoutANumberOfTheirOwnParkOnStacksOfTheirOwn) {
  struct Case {
    const char* name;
    BootOptions options;
    std::vector<uint32_t> numbered;
    std::vector<uint32_t> parked;  // APIC IDs, as they named themselves
  };
  std::vector<Case> cases;
  cases.push_back({"APIC IDs of 64 and more", Synthetic({0, 1, 64, 2, 200}), {0, 1, 2}, {64, 200}});
  cases.push_back(
      {"an x2APIC ID whose low byte aliases another processor", Synthetic({0, 1, 0x101}, true), {0, 1}, {0x101}});
  {
    BootOptions options = Synthetic({0, 1, 2, 3, 4, 5, 6, 7});
    const UINT32 factors[4] = {1, 1, 1, 3};
    std::copy(std::begin(factors), std::end(factors), options.maxProcessorFactors);
    cases.push_back({"more reporters than stack slots", options, {0, 1, 2}, {3, 4, 5, 6, 7}});
  }
  {
    BootOptions options = Synthetic({0, 1, 2, 3});
    const UINT32 factors[4] = {2, 0x80000002, 1, 1};  // a 32-bit product would be 4
    std::copy(std::begin(factors), std::end(factors), options.maxProcessorFactors);
    cases.push_back({"factors whose 32-bit product wraps", options, {0, 1, 2, 3}, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BootedPlatform> platform;
    BootResult result = BootWith(c.options, &platform);
    EXPECT_TRUE(result.stops.empty()) << (result.stops.empty() ? "" : result.stops[0].message);
    EXPECT_EQ(NumberedApicIds(result), c.numbered);
    EXPECT_EQ(result.numbered[0].ApicId, 0U) << "the BSP's record is its own";
    WaitUntilUnnumberedOnesParked(platform->Machine(), result);
    ExpectDistinctStacks(platform->Machine(), result);
    EXPECT_EQ(ParkedApicIds(result), c.parked);
    EXPECT_EQ(ReportedUnnumbered(result), c.parked) << "each one answered and got no number";
    EXPECT_EQ(ApInitCount, c.numbered.size() - 1);
    EXPECT_EQ(MicrocodeLoadCounter, c.numbered.size());
    EXPECT_EQ(MpData->CpuRecord[0].MicrocodeLoadStatus, 0U);
  }
}

// An AP that answers after the numbering finds no number of its own: it must
// neither run the initialisation as processor 0 nor take processor 0's
// record, and the BSP's own number must still find the BSP.
TEST(MpStartup, ALateApParksOnceItArrives) {
  BootOptions options = Synthetic({0, 2, 4, 6});
  options.apStartup.lateUs = {{6, 1000000}};  // well after the numbering, even on a loaded host
  std::unique_ptr<BootedPlatform> platform;
  BootResult result = BootWith(options, &platform);
  EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 2, 4}));
  WaitUntilUnnumberedOnesParked(platform->Machine(), result);
  const sim::ApStartupState late = platform->Machine().ApStartup(3);
  EXPECT_EQ(late.phase, sim::ApStartupPhase::kParked);
  EXPECT_FALSE(late.recorded);
  EXPECT_EQ(late.functionCalls, 0U);
  EXPECT_EQ(late.mailbox, 0U);
  EXPECT_TRUE(platform->Machine().Stops().empty());
  ExpectDistinctStacks(platform->Machine(), result);
  ASSERT_NE(MpData, nullptr);
  EXPECT_EQ(MpData->CpuRecord[0].ApicId, 0U);
  EXPECT_EQ(MpData->NumberOfCpus, 3U);
  for (unsigned n = 1; n < 3; ++n) EXPECT_EQ(MpData->CpuRecord[n].State, static_cast<UINT32>(CpuStateIdle));
  EXPECT_EQ(ApInitCount, 2U);
  // Nor the record and mailbox of the first number nobody owns.
  static const CPU_RECORD kUnused{};
  EXPECT_EQ(testsupport::FirstDifferentByte(MpData->CpuRecord[3], kUnused), std::optional<size_t>{});
  const auto* unownedMailbox =
      reinterpret_cast<const UINT64*>(MpHeaderBlock->StackBase + 4 * kApStackSize - kApMailboxSize);
  for (unsigned word = 0; word < kApMailboxSize / 8; ++word) EXPECT_EQ(unownedMailbox[word], 0U) << "word " << word;
}

// A presence mark that lands after the numbering reads as number 1: the AP
// must not take processor 1's stack (on a real machine, the two would run
// on one stack and the boot would hang in the initialisation wait).
TEST(MpStartup, APresenceMarkThatLandsLateIsNoNumber) {
  BootOptions options = Synthetic({0, 2, 4, 6});
  options.apStartup.lateUs = {{6, 1000000}};
  options.apStartup.lateMarks = {6};  // it read BistCollection as set before it was delayed
  std::unique_ptr<BootedPlatform> platform;
  BootResult result = BootWith(options, &platform);
  EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 2, 4}));
  WaitUntilUnnumberedOnesParked(platform->Machine(), result);
  const sim::ApStartupState late = platform->Machine().ApStartup(3);
  EXPECT_TRUE(late.recorded);
  EXPECT_EQ(late.phase, sim::ApStartupPhase::kParked);
  EXPECT_EQ(late.mailbox, 0U);
  EXPECT_TRUE(platform->Machine().Stops().empty()) << platform->Machine().Stops()[0].message;
  ExpectDistinctStacks(platform->Machine(), result);
  EXPECT_EQ(MpData->CpuRecord[1].ApicId, 2U);
  EXPECT_EQ(MpData->CpuRecord[1].State, static_cast<UINT32>(CpuStateIdle));
}

using ProcedureFn = void(EFIAPI*)(void*);
UINT32 procedureRuns = 0;
void EFIAPI CountRun(void*) { __atomic_fetch_add(&procedureRuns, 1U, __ATOMIC_SEQ_CST); }

// Hands CountRun to each of the numbered processors through its record and
// mailbox, as dispatch does, and says how many ran it and ended finished.
unsigned RunOnAps(const std::vector<unsigned>& numbers) {
  procedureRuns = 0;
  for (unsigned n : numbers) {
    CPU_RECORD& record = MpData->CpuRecord[n];
    record.Procedure = reinterpret_cast<UINT64>(&CountRun);
    auto* mailbox = reinterpret_cast<AP_MAILBOX*>(MpHeaderBlock->StackBase + (n + 1) * kApStackSize - kApMailboxSize);
    __atomic_store_n(&mailbox->RunSignal, AP_RUN_SIGNAL | record.ApicId, __ATOMIC_RELEASE);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (__atomic_load_n(&procedureRuns, __ATOMIC_SEQ_CST) < numbers.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  unsigned finished = 0;
  for (unsigned n : numbers) {
    while (__atomic_load_n(&MpData->CpuRecord[n].State, __ATOMIC_SEQ_CST) != CpuStateFinished &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finished += MpData->CpuRecord[n].State == CpuStateFinished ? 1 : 0;
  }
  return std::min<unsigned>(finished, __atomic_load_n(&procedureRuns, __ATOMIC_SEQ_CST));
}

// After start-up the APs idle in MONITOR/MWAIT only when the policy allows it
// and the processor offers it, otherwise they poll; a run signal then brings
// each into the wrapper in either mode. Every pass of the start-up code's
// spin loops (the wait for its function, the start-up and polling modes)
// executes PAUSE: a tight loop takes the execution resources of the
// processor's sibling thread, which can be the BSP.
TEST(MpStartup, IdleApsAnswerRunSignalsInTheChosenMode) {
  struct Case {
    UINT8 policyByte1;
    AP_IDLE_MODE mode;
  };
  for (const Case& c : {Case{0x00, ApIdlePoll}, Case{0x01, ApIdleMwait}}) {
    SCOPED_TRACE(c.mode);
    BootOptions options = Synthetic({0, 1, 2, 3});
    options.featureFlags[1] = c.policyByte1;
    std::unique_ptr<BootedPlatform> platform;
    BootResult result = BootWith(options, &platform);
    ASSERT_TRUE(result.haveSummary);
    EXPECT_EQ(result.summary.IdleMode, static_cast<UINT32>(c.mode));
    if (c.mode == ApIdlePoll) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(RunOnAps({1, 2, 3}), 3U);
    EXPECT_TRUE(platform->Machine().Stops().empty());
    for (unsigned i = 1; i < 4; ++i) {
      const sim::ApStartupState state = platform->Machine().ApStartup(i);
      EXPECT_GT(state.spinPasses, 0U) << "processor " << i;
      EXPECT_EQ(state.spinPassesWithoutPause, 0U) << "processor " << i << " spun without PAUSE";
      EXPECT_EQ(state.lostWakeups, 0U) << "processor " << i;
    }
  }
}

// An AP that hangs in its initialisation must not stop the boot: the others
// are released from the microcode barrier, the BSP gives up on it after its
// bound, INITs it and leaves it disabled with a self-test report that names
// it, and every other processor works.
TEST(MpStartup, AnApThatHangsInItsInitialisationIsDisabledAndTheBootGoesOn) {
  struct Case {
    const char* name;
    BootOptions options;
    bool stops;  // the processor itself stops (a triple fault)
  };
  std::vector<Case> cases;
  {
    BootOptions options = Synthetic({0, 1, 2, 3});
    options.apStartup.hangInInit = {2};
    cases.push_back({"it spins in its initialisation procedure", options, false});
  }
  {
    // Without leaf 0x80000001 it has no EFER: the start-up code's read of it
    // faults before long mode, which the processor cannot deliver.
    BootOptions options = Synthetic({0, 1, 2, 3});
    std::vector<sim::CpuidLeaf>& leaves = options.syntheticProfile->cpus[2].leaves;
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(),
                                [](const sim::CpuidLeaf& leaf) { return leaf.leaf >= 0x80000000; }),
                 leaves.end());
    cases.push_back({"it lacks CPUID leaf 0x80000001", options, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<BootedPlatform> platform;
    BootResult result = BootWith(c.options, &platform);
    EXPECT_EQ(result.entryStatus, EFI_SUCCESS);
    EXPECT_GE(result.entryNs, 2'000'000'000U) << "the BSP waits its whole bound";
    EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 1, 2, 3}));
    const MP_PROCESSOR_REPORT* hung = result.ByApicId(2);
    ASSERT_NE(hung, nullptr);
    EXPECT_EQ(hung->Number, 2U);
    EXPECT_EQ(hung->State, static_cast<UINT32>(CpuStateDisabled));
    EXPECT_EQ(hung->DisableCause, EFI_CPU_CAUSE_SELFTEST_FAILURE);
    // The wake-up's INIT, then the BSP's (the model keeps a stopped
    // processor stopped).
    EXPECT_EQ(platform->Machine().ApStartup(2).inits, c.stops ? 1U : 2U);
    std::vector<std::pair<uint32_t, uint32_t>> named;  // APIC ID, number
    for (const BootResult::Code& code : result.codes) {
      if (code.type != kErrorMajor || code.value != kSelfTestError || code.data.size() != 28) continue;
      uint32_t fields[2];
      std::memcpy(fields, code.data.data() + 20, 8);
      named.emplace_back(fields[0], fields[1]);
    }
    EXPECT_EQ(named, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 2}}));
    for (uint32_t id : {1U, 3U}) EXPECT_EQ(result.ByApicId(id)->State, static_cast<UINT32>(CpuStateIdle));
    EXPECT_EQ(ApInitCount, 2U);
    EXPECT_EQ(RunOnAps({1, 3}), 2U);
    EXPECT_EQ(result.stops.size(), c.stops ? 1U : 0U);
    if (!c.stops) {
      // One that only hung once comes back through INIT and the start-up
      // code when it is enabled again.
      EFI_STATUS enabled = EFI_ABORTED;
      EFI_STATUS ran = EFI_ABORTED;
      procedureRuns = 0;
      ASSERT_TRUE(platform->Machine().RunOnBsp([&] {
        enabled = PiMpServices.EnableDisableAP(&PiMpServices, 2, TRUE, nullptr);
        ran = PiMpServices.StartupThisAP(&PiMpServices, CountRun, 2, nullptr, 5000000, nullptr, nullptr);
      }));
      EXPECT_EQ(enabled, EFI_SUCCESS);
      EXPECT_EQ(ran, EFI_SUCCESS);
      EXPECT_EQ(procedureRuns, 1U);
    }
    if (c.stops) {
      EXPECT_NE(result.stops[0].message.find("triple fault"), std::string::npos) << result.stops[0].message;
    }
  }
}

// On two packages the thread-count MSR counts one: the wait must not end at
// that count, or the other package's late ones are lost without a word.
TEST(MpStartup, TwoPackagesAreNumberedWholeWhenTheSecondAnswersLater) {
  for (bool leafB : {false, true}) {
    SCOPED_TRACE(leafB ? "topology from leaf 0xB" : "topology from leaves 1 and 4");
    Topology topology;
    topology.packages = 2;
    topology.cores = 2;
    topology.threadsPerCore = 2;
    topology.leafB = leafB;
    BootOptions options;
    options.syntheticProfile = SyntheticProfile(topology);
    const UINT32 factors[4] = {2, 2, 2, 1};  // the platform's limit: the machine itself
    std::copy(std::begin(factors), std::end(factors), options.maxProcessorFactors);
    // Package 1 (APIC IDs 4-7): one AP at once, the others well after
    // package 0 has all reported, still within the wait.
    options.apStartup.lateUs = {{5, 30000}, {6, 40000}, {7, 50000}};
    std::unique_ptr<BootedPlatform> platform;
    BootResult result = BootWith(options, &platform);
    EXPECT_TRUE(result.stops.empty());
    EXPECT_EQ(NumberedApicIds(result), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ReportedUnnumbered(result), std::vector<uint32_t>{});
    EXPECT_GE(result.entryNs, 110'000'000U) << "the full wait";
  }
}

// Every profile of real processors: each processor the table admits is
// numbered at most once, in APIC ID order; the rest park; nothing stops.
TEST(MpStartup, EveryProfileBootsWithEachAdmittedProcessorNumberedOnce) {
  for (const std::string& name : sim::ListProfiles()) {
    SCOPED_TRACE(name);
    BootOptions options;
    options.profile = name;
    std::unique_ptr<BootedPlatform> platform;
    const auto start = std::chrono::steady_clock::now();
    BootResult result = BootWith(options, &platform);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 60.0);
    EXPECT_TRUE(result.stops.empty()) << (result.stops.empty() ? "" : result.stops[0].message);
    sim::Machine& machine = platform->Machine();
    const std::vector<uint32_t> ids = NumberedApicIds(result);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], machine.ApicId(0));
    EXPECT_TRUE(std::is_sorted(ids.begin() + 1, ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an APIC ID numbered twice";
    for (uint32_t id : ids) EXPECT_LT(id, kApicIdTableEntries);
    for (unsigned i = 1; i < machine.ProcessorCount(); ++i) {
      const bool numbered = std::find(ids.begin(), ids.end(), machine.ApicId(i)) != ids.end();
      sim::ApStartupState state = machine.ApStartup(i);
      if (machine.ApicId(i) >= kApicIdTableEntries) {
        // The start-up does not wait for processors it cannot number, so one
        // may still be on its way to parking when the boot returns (a slow
        // host thread, as under the thread sanitizer).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (state.phase == sim::ApStartupPhase::kStarting && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          state = machine.ApStartup(i);
        }
        EXPECT_EQ(state.phase, sim::ApStartupPhase::kParked) << "APIC ID " << machine.ApicId(i);
      }
      if (!numbered) {
        EXPECT_EQ(state.number, 0U) << "APIC ID " << machine.ApicId(i);
      }
    }
    std::printf("  %-40s %2u processors, %2zu numbered, %.2f s\n", name.c_str(), machine.ProcessorCount(), ids.size(),
                seconds);
  }
}

}  // namespace
}  // namespace mp_test
