// EFI_CPU_ARCH_PROTOCOL on the simulated machine: handler registration, the
// cache flush, the interrupt state with and without SMM, and the timer value
// with its period measured once against the metronome.
#include "cpuarch/cpu_arch.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpuarch/descriptor_tables.h"
#include "cpuarch_fixture.h"

namespace cpuarch_test {
namespace {

// Two empty handlers are enough because the tests only compare their addresses: the entry in the
// table shows which registration is in force.
void EFIAPI FirstHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}
void EFIAPI SecondHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

using CpuArchProtocolTest = CpuArchMachineTest;

// The steps run in order against one table, so each result at vector 0x40 depends on the steps
// before it. FirstHandler takes the free entry, SecondHandler is then refused and leaves it in
// place, and a null handler frees the entry. A second null is an error because nothing is
// registered any more, and only then can SecondHandler get in. Reordering the rows changes the
// expected statuses.
TEST_F(CpuArchProtocolTest, RegisterInterruptHandlerChecksRangeThenOccupancy) {
  struct Step {
    EFI_EXCEPTION_TYPE vector;
    EFI_CPU_INTERRUPT_HANDLER handler;
    EFI_STATUS status;
    EFI_CPU_INTERRUPT_HANDLER entryAfter;  // table entry of the vector afterwards (in range only)
  };
  const std::vector<Step> steps = {
      {256, FirstHandler, EFI_UNSUPPORTED, nullptr},
      {256, nullptr, EFI_UNSUPPORTED, nullptr},
      {-1, FirstHandler, EFI_UNSUPPORTED, nullptr},  // compared unsigned: far above 255
      {0x40, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {0x40, FirstHandler, EFI_SUCCESS, FirstHandler},
      {0x40, SecondHandler, EFI_ALREADY_STARTED, FirstHandler},
      {0x40, nullptr, EFI_SUCCESS, nullptr},
      {0x40, nullptr, EFI_INVALID_PARAMETER, nullptr},
      {0x40, SecondHandler, EFI_SUCCESS, SecondHandler},
      {255, FirstHandler, EFI_SUCCESS, FirstHandler},
      {0, FirstHandler, EFI_SUCCESS, FirstHandler},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), step.vector, step.handler), step.status) << "step " << i;
    // Vectors 256 and -1 have no entry, so this check keeps the test itself from indexing outside
    // the table.
    if (step.vector >= 0 && step.vector < 256) {
      EXPECT_EQ(InterruptHandlerTable[step.vector], step.entryAfter) << "step " << i;
    }
  }
}

TEST_F(CpuArchProtocolTest, FlushDataCacheRunsOnlyTheTwoFlushesTheProcessorHas) {
  struct Case {
    UINT32 type;
    EFI_STATUS status;
    uint64_t wbinvd;
    uint64_t invd;
  };
  // Plain numbers rather than enumerators, so that 3, which names no flush, can be passed as well.
  const Case cases[] = {
      {0, EFI_SUCCESS, 1, 0},      // write back and invalidate
      {1, EFI_UNSUPPORTED, 0, 0},  // write back only: no such instruction
      {2, EFI_SUCCESS, 0, 1},      // invalidate
      {3, EFI_UNSUPPORTED, 0, 0},
  };
  for (const Case& c : cases) {
    // Counts start from zero in each case, so the figures below belong to one call alone.
    machine_->ResetCounters();
    EFI_STATUS status = EFI_SUCCESS;
    OnBsp([&] { status = Cpu()->FlushDataCache(Cpu(), 0x100000, 0x1000, static_cast<EFI_CPU_FLUSH_TYPE>(c.type)); });
    EXPECT_EQ(status, c.status) << "type " << c.type;
    // Both counters are checked for every type: a refused type must execute neither instruction,
    // and type 2 must not write the cache back on the way.
    EXPECT_EQ(machine_->Counters(0).wbinvd, c.wbinvd) << "type " << c.type;
    EXPECT_EQ(machine_->Counters(0).invd, c.invd) << "type " << c.type;
  }
}

// The state the protocol reports and the processor's interrupt flag are recorded separately
// because they differ in SMM: after EnableInterrupt the protocol reports TRUE while the flag stays
// clear.
TEST_F(CpuArchProtocolTest, InterruptStateFollowsTheProtocolAndInSmmSkipsSti) {
  struct Case {
    const char* what;
    bool smmBasePresent;
    BOOLEAN inSmm;
    bool interruptFlagAfterEnable;
  };
  const Case cases[] = {
      {"no SMM Base protocol", false, FALSE, true},
      {"SMM Base, not in SMM", true, FALSE, true},
      {"in SMM", true, TRUE, false},
  };
  for (const Case& c : cases) {
    FakeSmmBase smmBase(c.inSmm);
    SmmBase = c.smmBasePresent ? &smmBase.protocol : nullptr;
    // The protocol states start as the opposite of what is expected, so a GetInterruptState that
    // stores nothing fails the test.
    BOOLEAN afterEnable = FALSE;
    BOOLEAN afterDisable = TRUE;
    bool flagAfterEnable = false;
    bool flagAfterDisable = true;
    OnBsp([&] {
      EXPECT_EQ(Cpu()->EnableInterrupt(Cpu()), EFI_SUCCESS);
      flagAfterEnable = GetInterruptFlag() != 0;
      EXPECT_EQ(Cpu()->GetInterruptState(Cpu(), &afterEnable), EFI_SUCCESS);
      EXPECT_EQ(Cpu()->DisableInterrupt(Cpu()), EFI_SUCCESS);
      flagAfterDisable = GetInterruptFlag() != 0;
      EXPECT_EQ(Cpu()->GetInterruptState(Cpu(), &afterDisable), EFI_SUCCESS);
    });
    // The global points into a fake that lives for one pass of the loop, so it is cleared before
    // that fake is destroyed.
    SmmBase = nullptr;
    EXPECT_EQ(afterEnable, TRUE) << c.what;
    EXPECT_EQ(flagAfterEnable, c.interruptFlagAfterEnable) << c.what;
    EXPECT_EQ(afterDisable, FALSE) << c.what;
    EXPECT_FALSE(flagAfterDisable) << c.what;
  }
  EXPECT_EQ(Cpu()->GetInterruptState(Cpu(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(CpuArchProtocolTest, GetTimerValueChecksItsArgumentsBeforeReadingAnything) {
  FakeMetronome metronome(machine_.get(), 10);
  Metronome = &metronome.protocol;
  OnBsp([&] {
    // Arbitrary non-zero values that show whether a refused call wrote to its outputs.
    UINT64 value = 7;
    UINT64 period = 9;
    EXPECT_EQ(Cpu()->GetTimerValue(Cpu(), 0, nullptr, &period), EFI_INVALID_PARAMETER);
    // Timer 0 is the only one accepted; index 1 is refused even though both pointers are valid.
    EXPECT_EQ(Cpu()->GetTimerValue(Cpu(), 1, &value, &period), EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(period, 9u);

    // Without a period output the metronome is never asked.
    const UINT64 before = ReadTsc();
    EXPECT_EQ(Cpu()->GetTimerValue(Cpu(), 0, &value, nullptr), EFI_SUCCESS);
    // Strict bounds hold because two reads of the simulated TSC never return the same value.
    EXPECT_GT(value, before);
    EXPECT_LT(value, ReadTsc());
  });
  EXPECT_EQ(metronome.calls, 0u);
}

TEST_F(CpuArchProtocolTest, TimerPeriodIsMeasuredOnceAndIsFemtosecondsPerTick) {
  const uint64_t ticksPerMicrosecond = machine_->TscFrequencyHz() / 1000000;
  // Below one tick per microsecond the measurement has no usable rate and would fail, so the test
  // stops here instead of reporting misleading errors later.
  ASSERT_GT(ticksPerMicrosecond, 0u);
  FakeMetronome metronome(machine_.get(), 10);  // 1 us ticks
  Metronome = &metronome.protocol;
  UINT64 periods[2] = {};
  OnBsp([&] {
    for (UINT64& period : periods) {
      UINT64 value = 0;
      EXPECT_EQ(Cpu()->GetTimerValue(Cpu(), 0, &value, &period), EFI_SUCCESS);
    }
  });
  EXPECT_EQ(metronome.calls, 1u) << "the second call must use the cached rate";
  ExpectMeasuredRate(TscTicksPerMicrosecond, machine_->TscFrequencyHz());
  // A microsecond is 1000000000 fs, and the division truncates: at 3400 ticks per microsecond the
  // period is 294117 fs. The expected value uses the cached rate, not the nominal frequency,
  // because a measured rate may differ slightly from it.
  EXPECT_EQ(periods[0], 1000000000 / TscTicksPerMicrosecond);
  EXPECT_EQ(periods[1], periods[0]);
}

TEST_F(CpuArchProtocolTest, MeasurementRunsWithInterruptsOffAndRestoresThem) {
  FakeMetronome metronome(machine_.get(), 10);
  UINT64 rate = 0;
  BOOLEAN stateAfter = FALSE;
  bool flagAfter = false;
  OnBsp([&] {
    // Interrupts must be on beforehand, or restoring them could not be told from leaving them off.
    Cpu()->EnableInterrupt(Cpu());
    EXPECT_EQ(GetTscTicksPerMicrosecond(&metronome.protocol, &rate), EFI_SUCCESS);
    flagAfter = GetInterruptFlag() != 0;
    Cpu()->GetInterruptState(Cpu(), &stateAfter);
    Cpu()->DisableInterrupt(Cpu());
  });
  // The fake notes both values while it is being called, which shows that the flag and the
  // protocol's own state are off during the wait.
  EXPECT_FALSE(metronome.interruptFlagInside);
  EXPECT_EQ(metronome.interruptStateInside, 0);
  EXPECT_TRUE(flagAfter);
  EXPECT_EQ(stateAfter, TRUE);
  ExpectMeasuredRate(rate, machine_->TscFrequencyHz());
}

// No usable rate: the measurement fails without caching, and GetTimerValue
// still hands out the counter but leaves the period alone.
TEST_F(CpuArchProtocolTest, WithoutAUsableRateThePeriodIsAnErrorNeverADivisionByZero) {
  struct Case {
    const char* what;
    bool located;
    UINT32 tickPeriod;
    // Number of WaitForTick calls that fail before one succeeds; 1000 is more than the measurement
    // ever tries.
    unsigned failures;
    // False makes WaitForTick return without letting the tick's time pass.
    bool waits;
    unsigned callsPerRequest;  // WaitForTick calls of one measurement
  };
  const Case cases[] = {
      {"metronome not located yet", false, 10, 0, true, 0},
      {"tick period 0", true, 0, 0, true, 0},
      {"tick period x 1000 beyond 32 bits", true, kMaxMetronomeTickPeriod + 1, 0, true, 0},
      {"WaitForTick always fails", true, 10, 1000, true, kWaitForTickAttempts},
      // 1000 ticks of 0.43 s that end at once: under one TSC tick per us.
      {"counter slower than 1 MHz", true, kMaxMetronomeTickPeriod, 0, false, 1},
  };
  for (const Case& c : cases) {
    // Each case starts without a cached rate or other state from the previous one.
    ResetCpuArchState();
    FakeMetronome metronome(machine_.get(), c.tickPeriod);
    metronome.failures = c.failures;
    metronome.waits = c.waits;
    Metronome = c.located ? &metronome.protocol : nullptr;
    UINT64 value = 0;
    // The period and rate start with recognisable values that a failed request must leave
    // untouched.
    UINT64 period = 12345;
    UINT64 rate = 777;
    EFI_STATUS timerStatus = EFI_SUCCESS;
    EFI_STATUS rateStatus = EFI_SUCCESS;
    bool flagAfter = false;
    OnBsp([&] {
      Cpu()->EnableInterrupt(Cpu());
      timerStatus = Cpu()->GetTimerValue(Cpu(), 0, &value, &period);
      // Skipped without a metronome, since this call takes the protocol pointer directly and a
      // null one is a different error, EFI_INVALID_PARAMETER.
      if (c.located) rateStatus = GetTscTicksPerMicrosecond(&metronome.protocol, &rate);
      flagAfter = GetInterruptFlag() != 0;
      Cpu()->DisableInterrupt(Cpu());
    });
    EXPECT_EQ(timerStatus, EFI_DEVICE_ERROR) << c.what;
    EXPECT_NE(value, 0u) << c.what << ": the counter value is still stored";
    EXPECT_EQ(period, 12345u) << c.what;
    // Zero means no rate is cached. In the slow-counter case the ticks claim about 430 s while
    // almost none pass, so the ticks per microsecond truncate to 0, which must be refused rather
    // than stored and divided by.
    EXPECT_EQ(TscTicksPerMicrosecond, 0u) << c.what;
    EXPECT_TRUE(flagAfter) << c.what << ": interrupts come back on";
    if (c.located) {
      EXPECT_EQ(rateStatus, EFI_DEVICE_ERROR) << c.what;
      EXPECT_EQ(rate, 777u) << c.what;
      // Nothing was cached, so the second request measured again.
      EXPECT_EQ(metronome.calls, 2 * c.callsPerRequest) << c.what;
    }
  }
  // The last case left the global pointing at a fake that no longer exists.
  Metronome = nullptr;
}

TEST_F(CpuArchProtocolTest, AFewWaitForTickFailuresAreRetried) {
  FakeMetronome metronome(machine_.get(), 10);
  // One failure short of the limit, so the last permitted attempt succeeds. Together with the case
  // that always fails, this pins the number of attempts exactly.
  metronome.failures = kWaitForTickAttempts - 1;
  UINT64 rate = 0;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  OnBsp([&] { status = GetTscTicksPerMicrosecond(&metronome.protocol, &rate); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(metronome.calls, kWaitForTickAttempts);
  ExpectMeasuredRate(rate, machine_->TscFrequencyHz());
}

TEST_F(CpuArchProtocolTest, MeasurementRejectsNullArguments) {
  FakeMetronome metronome(machine_.get(), 10);
  UINT64 rate = 0;
  EXPECT_EQ(GetTscTicksPerMicrosecond(nullptr, &rate), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetTscTicksPerMicrosecond(&metronome.protocol, nullptr), EFI_INVALID_PARAMETER);
  // Neither refused call may have waited for a tick, although the second was given a working
  // metronome.
  EXPECT_EQ(metronome.calls, 0u);
}

}  // namespace
}  // namespace cpuarch_test
