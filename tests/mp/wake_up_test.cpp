// The BSP's side of the wake-up: the IPI sequence, the bounded wait for the
// APs' presence marks and their numbering. The APs are stood in for by the
// IPI hook, which writes each mark the way the start-up code does, so the
// timing and the numbering rules are seen without the start-up model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpuarch/cpu_arch.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "tests/mp/mp_fixture.h"

namespace mp_test {
namespace {

constexpr UINT64 kPage = 0x87000;

struct WakeCase {
  const char* name;
  std::vector<uint32_t> apicIds;  // the machine's processors, BSP first
  std::vector<uint32_t> marking;  // APs that write their mark on the start-up IPI
  UINTN maxCpus;
  std::vector<std::pair<uint32_t, uint32_t>> numbers;  // APIC ID -> table Number afterwards
  UINTN numberOfCpus;
  bool fullWait;                 // the wait runs its 100 ms instead of ending at the count
  uint64_t stallOverheadUs = 0;  // what every stall costs beyond its time
  // APs that write their mark this many microseconds after the first
  // start-up IPI (as a virtual machine's host may run them late).
  std::vector<std::pair<uint32_t, uint64_t>> lateMarks = {};
  uint64_t fullWaitUs = 100000;  // how long a full wait lasts
};

class WakeUpTest : public MpMachineTest {};

TEST_F(WakeUpTest, ApsAreNumberedInApicIdOrderWithinTheStackSlotsAndTheWaitIsBounded) {
  const WakeCase cases[] = {
      {"2, 4, 6 become 1, 2, 3", {0, 2, 4, 6}, {6, 2, 4}, 4, {{2, 1}, {4, 2}, {6, 3}}, 4, false},
      // The thread-count MSR counts one package: where the platform has room
      // for more processors than that, the count may not be the machine's.
      {"the platform's limit is above the package's count",
       {0, 2, 4, 6},
       {6, 2, 4},
       64,
       {{2, 1}, {4, 2}, {6, 3}},
       4,
       true},
      {"one AP never answers", {0, 2, 4, 6}, {2, 6}, 64, {{2, 1}, {4, 0}, {6, 2}}, 3, true},
      // A poll that costs twice its stall halves the polls, not the time.
      {"one AP never answers, on a platform whose stalls overrun",
       {0, 2, 4, 6},
       {2, 6},
       64,
       {{2, 1}, {4, 0}, {6, 2}},
       3,
       true,
       10},
      {"more reporters than stack slots", {0, 1, 2, 3, 5}, {1, 2, 3, 5}, 3, {{1, 1}, {2, 2}, {3, 0}, {5, 0}}, 3, false},
      {"an AP with APIC ID 0 is numbered but never counted", {1, 0, 2}, {0, 2}, 64, {{0, 1}, {2, 2}}, 3, true},
      // Processors still arriving when the 100 ms are up keep the wait open
      // until none has arrived for 50 ms.
      {"APs still arriving at 100 ms are waited for",
       {0, 2, 4, 6},
       {2},
       64,
       {{2, 1}, {4, 2}, {6, 3}},
       4,
       true,
       0,
       {{4, 70000}, {6, 115000}},
       165000},
      {"an AP arriving after the arrivals stopped is not",
       {0, 2, 4, 6},
       {2, 4},
       64,
       {{2, 1}, {4, 2}, {6, 0}},
       3,
       true,
       0,
       {{6, 160000}}},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology;
    topology.apicIds = c.apicIds;
    CreateMachine(SyntheticProfile(topology));
    auto* page = reinterpret_cast<uint8_t*>(kPage);
    std::memset(page, 0, 0x1000);
    auto* exchange = reinterpret_cast<AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
    exchange->BistCollection = 1;
    static MP_HEADER header;
    header = {};
    header.WakeupBuffer = kPage;
    MpHeaderBlock = &header;
    static MP_DATA data;
    data = {};
    data.NumberOfCpus = 1;
    data.MaxCpus = c.maxCpus;
    MpData = &data;
    ApWakeupBuffer = kPage;
    TscTicksPerMicrosecond = 0;
    boot_->stallOverheadUs = c.stallOverheadUs;

    std::vector<uint64_t> commands;
    uint64_t firstStartupNs = 0;
    boot_->afterStall = [&] {
      if (firstStartupNs == 0) return;
      for (const auto& [id, atUs] : c.lateMarks) {
        if (machine_->NowNs() - firstStartupNs < atUs * 1000) continue;
        if (__atomic_load_n(&exchange->BistCollection, __ATOMIC_ACQUIRE) != 0) {
          __atomic_store_n(&exchange->ApicIdTable[id].Number, 1U, __ATOMIC_RELEASE);
        }
      }
    };
    machine_->SetIpiHandler([&](unsigned, uint64_t command) {
      commands.push_back(command);
      const bool startup = ((command >> 8) & 7) == 6;
      if (!startup || (command & 0xFF) != (kPage >> 12)) return;
      if (firstStartupNs == 0) firstStartupNs = machine_->NowNs();
      for (uint32_t id : c.marking) {
        if (__atomic_load_n(&exchange->BistCollection, __ATOMIC_ACQUIRE) != 0) {
          __atomic_store_n(&exchange->ApicIdTable[id].Number, 1U, __ATOMIC_RELEASE);
        }
      }
    });
    uint64_t elapsedNs = 0;
    OnBsp([&] {
      const uint64_t start = machine_->NowNs();
      EXPECT_EQ(WakeUpAps(kPage), EFI_SUCCESS);
      elapsedNs = machine_->NowNs() - start;
    });

    ASSERT_EQ(commands.size(), 3U);
    EXPECT_EQ(commands[0] & 0xFFFFFFFF, 0x000C4500U);
    EXPECT_EQ(commands[1] & 0xFFFFFFFF, 0x000C4687U);
    EXPECT_EQ(commands[2] & 0xFFFFFFFF, 0x000C4687U);
    for (const auto& [id, number] : c.numbers) {
      EXPECT_EQ(exchange->ApicIdTable[id].Number, number) << "APIC ID " << id;
    }
    EXPECT_EQ(data.NumberOfCpus, c.numberOfCpus);
    EXPECT_EQ(header.NumberOfCpus, c.numberOfCpus);
    EXPECT_EQ(exchange->BistCollection, 0U);
    // INIT, 10 ms, start-up IPI, 200 us, start-up IPI, 200 us, then polls of
    // 10 us each, then 10 us for marks under way (the three sends stall 10 us
    // and 100 us themselves): the wait ends at the count or at 100 ms of TSC
    // time, however long each poll took beyond its stall.
    EXPECT_EQ(boot_->stalls[10000], 1U);
    EXPECT_EQ(boot_->stalls[200], 2U);
    EXPECT_EQ(boot_->stalls[100], 3U);
    // The TSC rate is measured across the wait after INIT: a stall never ends
    // early, so never below the counter's rate.
    const uint64_t tscMhz = machine_->TscFrequencyHz() / 1000000;
    EXPECT_GE(TscTicksPerMicrosecond, tscMhz);
    EXPECT_LE(TscTicksPerMicrosecond, 4 * tscMhz);
    const uint64_t polls = boot_->stalls[10] - 3 - 1;
    MP_STARTUP_SUMMARY summary{};
    ASSERT_TRUE(GetMpStartupSummary(&summary));
    if (c.fullWait) {
      EXPECT_FALSE(summary.ReportWaitEndedByCount);
      EXPECT_GE(summary.ReportWaitMicroseconds, 100000U);
      EXPECT_GE(polls, 1U);
      EXPECT_LE(polls, c.fullWaitUs / (10 + c.stallOverheadUs) + 1);
      EXPECT_GE(elapsedNs, 110'000'000U);
    } else {
      EXPECT_TRUE(summary.ReportWaitEndedByCount);
      EXPECT_LE(polls, 2U);
    }
    boot_->afterStall = nullptr;
    MpHeaderBlock = nullptr;
    MpData = nullptr;
    ApWakeupBuffer = 0;
  }
}

}  // namespace
}  // namespace mp_test
