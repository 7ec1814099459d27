// Spin locks and interlocked counters taken by several processors at once:
// each simulated processor is its own host thread.
#include <gtest/gtest.h>

#include <atomic>

#include "hw/hw.h"
#include "tests/support/machine_fixture.h"

namespace {

constexpr unsigned kProcessors = 4;
constexpr unsigned kRounds = 5000;

// Runs fn(processor number) on the BSP and three APs at the same time.
void OnFourProcessors(sim::Machine& machine, const std::function<void(unsigned)>& fn) {
  std::atomic<unsigned> ready{0};
  auto body = [&](unsigned number) {
    ready.fetch_add(1);
    while (ready.load() < kProcessors) CpuPause();  // start together
    fn(number);
  };
  for (unsigned ap = 1; ap < kProcessors; ++ap) ASSERT_TRUE(machine.StartProcessor(ap, [&, ap] { body(ap); }));
  ASSERT_TRUE(testsupport::RunsOnBsp(machine, [&] { body(0); }));
  for (unsigned ap = 1; ap < kProcessors; ++ap) {
    EXPECT_TRUE(machine.WaitForProcessor(ap)) << testsupport::LastStop(machine);
  }
}

TEST(SpinLockTest, OneHolderAtATime) {
  auto machine = testsupport::MakeMachine();
  ASSERT_NE(machine, nullptr);
  SPIN_LOCK8 lock = kSpinLockFree;
  // Plain (non-atomic) words changed only under the lock: a second holder
  // would lose updates or see the marker of another.
  UINT64 counter = 0;
  unsigned holder = ~0U;
  std::atomic<unsigned> overlaps{0};
  OnFourProcessors(*machine, [&](unsigned number) {
    for (unsigned i = 0; i < kRounds; ++i) {
      AcquireSpinLock(&lock);
      if (holder != ~0U) overlaps.fetch_add(1);
      holder = number;
      counter = counter + 1;
      holder = ~0U;
      ReleaseSpinLock(&lock);
    }
  });
  EXPECT_EQ(counter, UINT64{kProcessors} * kRounds);
  EXPECT_EQ(overlaps.load(), 0U);
  EXPECT_EQ(lock, kSpinLockFree);
}

TEST(SpinLockTest, InterlockedIncrementCountsEveryProcessorAndWraps) {
  auto machine = testsupport::MakeMachine();
  ASSERT_NE(machine, nullptr);
  UINT32 counter = 0;
  std::atomic<unsigned> notAbove{0};
  OnFourProcessors(*machine, [&](unsigned) {
    UINT32 previous = 0;
    for (unsigned i = 0; i < kRounds; ++i) {
      UINT32 now = InterlockedIncrement32(&counter);
      // The value read afterwards includes this increment and perhaps others.
      if (now > previous) notAbove.fetch_add(1);
      previous = now;
    }
  });
  EXPECT_EQ(counter, kProcessors * kRounds);
  EXPECT_EQ(notAbove.load(), kProcessors * kRounds);

  UINT32 top = 0xFFFFFFFF;
  UINT32 result = 1;
  ASSERT_TRUE(machine->RunOnBsp([&] { result = InterlockedIncrement32(&top); }));
  EXPECT_EQ(result, 0U);
  EXPECT_EQ(top, 0U);
}

}  // namespace
