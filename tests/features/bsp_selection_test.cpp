// The boot-processor selection: the lowest processor version wins, then the
// lowest APIC ID, the current BSP included; the role moves only when the
// policy asks; a comparison that runs out of time leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "features/processor_setup.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "msr/feature_control.h"
#include "platform/scenario/audit.h"
#include "platform_cpu_policy.h"
#include "tests/features/feature_boot.h"
#include "uefi/status_code.h"

namespace {

using features_test::Boot;
using features_test::Booted;
using features_test::OptionsFor;

constexpr uint32_t kProgress = 0x00000001;
constexpr uint32_t kBspSelect = 0x00011005;
constexpr uint32_t kHaswell = 0x000306C3;

unsigned IndexOfApicId(const Booted& b, uint32_t apicId) {
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) {
    if (b.Machine().ApicId(i) == apicId) return i;
  }
  return ~0U;
}

TEST(BspSelection, LowestVersionThenLowestApicIdTakesTheRoleWhenThePolicyAsks) {
  struct Case {
    const char* what;
    uint32_t mode;
    std::optional<uint32_t> bspApicId;        // the BSP at reset; none: APIC ID 0
    std::map<uint32_t, uint32_t> signatures;  // APIC ID -> another stepping
    uint32_t expectedBsp;                     // APIC ID after the start-up
    unsigned selectCodes;
  };
  const Case cases[] = {
      {"lower stepping above the BSP's APIC ID", 16, std::nullopt, {{5, kHaswell - 1}}, 5, 1},
      {"lowest of two lower steppings",
       16,
       std::nullopt,
       {{6, kHaswell - 2}, {3, kHaswell - 1}, {7, kHaswell - 2}},
       6,
       1},
      {"one version: the lowest APIC ID", 16, 4, {}, 0, 1},
      {"one version, the BSP already lowest", 16, std::nullopt, {}, 0, 1},
      {"a higher stepping never wins", 16, std::nullopt, {{2, kHaswell + 1}}, 0, 1},
      {"mode other than 16: no selection", 15, 4, {{5, kHaswell - 1}}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", features_test::kAllPolicyFlags);
    options.bspSelectionMode = c.mode;
    options.bspApicId = c.bspApicId;
    options.signatures = c.signatures;
    Booted b = Boot(options);
    ASSERT_NE(b.platform, nullptr);
    EXPECT_EQ(b.CountCode(kProgress, kBspSelect), c.selectCodes);
    ASSERT_TRUE(b.BspIndex().has_value());
    EXPECT_EQ(b.Machine().ApicId(*b.BspIndex()), c.expectedBsp);
    EXPECT_EQ(MpData->CpuRecord[MpData->BspNumber].ApicId, c.expectedBsp);
    // Every later step ran with the new BSP on every processor, the old
    // BSP among the APs.
    for (const scenario::AuditFinding& f : scenario::RunAudit(*b.platform, b.report)) {
      ADD_FAILURE() << f.check << ": processor " << f.index << " " << f.reg << " expected " << f.expected << " found "
                    << f.found;
    }
    for (unsigned i = 0; i < b.ProcessorCount(); ++i) EXPECT_EQ(b.Msr(i, IA32_FEATURE_CONTROL) & 1, 1U) << i;
  }
}

// An AP that cannot compare within 100 ms (here: the selection lock held by
// someone else) makes the selection give up; the all-AP call it started goes
// on in the background. The selection must not return before that call has
// ended, or it would collect the completions of the steps that follow and
// hand them its compare procedure.
TEST(BspSelection, TimedOutComparisonEndsBeforeTheSelectionReturnsAndMovesNothing) {
  scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", 0);
  options.signatures = {{3, kHaswell - 1}};
  Booted b = Boot(options);  // mode 0: the boot keeps APIC ID 0
  ASSERT_NE(b.platform, nullptr);
  CpuPolicy->Settings->BspSelectionMode = kBspSelectionBySelection;

  sim::Machine& machine = b.Machine();
  // The time-outs count with the TSC rate measured once at boot; a host that
  // held the BSP's thread during that short measurement leaves it several
  // times too high, and the 100 ms would outlast the hold below. Use the rate
  // the processor runs at.
  TscTicksPerMicrosecond = machine.TscFrequencyHz() / 1000000;
  __atomic_store_n(&BspSelectionLock, kSpinLockHeld, __ATOMIC_RELEASE);
  const uint64_t holdUntilNs = machine.NowNs() + 300000000;  // well past the 100 ms
  std::thread holder([&] {
    while (machine.NowNs() < holdUntilNs) std::this_thread::sleep_for(std::chrono::microseconds(200));
    __atomic_store_n(&BspSelectionLock, kSpinLockFree, __ATOMIC_RELEASE);
  });
  EFI_STATUS status = EFI_SUCCESS;
  ALL_APS_OWNER ownerAtReturn = AllApsOwnerPi;
  bool releasedBeforeReturn = false;
  ASSERT_TRUE(b.platform->RunOnBsp([&] {
    status = SelectBootProcessor(&FrameworkMpServices);
    ownerAtReturn = CurrentAllApsOwner();
    releasedBeforeReturn = machine.NowNs() >= holdUntilNs;
  }));
  holder.join();
  EXPECT_EQ(status, EFI_TIMEOUT);
  EXPECT_EQ(ownerAtReturn, AllApsOwnerNone);
  EXPECT_TRUE(releasedBeforeReturn);
  EXPECT_EQ(b.BspIndex().value_or(~0U), 0U);
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) EXPECT_EQ(MpData->CpuRecord[n].State, CpuStateIdle) << n;

  // Given the time, the same selection moves the role to the lower stepping.
  ASSERT_TRUE(b.platform->RunOnBsp([&] { status = SelectBootProcessor(&FrameworkMpServices); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(b.BspIndex().value_or(~0U), IndexOfApicId(b, 3));
}

}  // namespace
