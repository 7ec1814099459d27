// TPL, event, event-group, timer and interrupt behaviour of the DXE core.
#include <gmock/gmock.h>

#include "dxe_fixture.h"

namespace dxe_test {
namespace {

using testing::ElementsAre;
using testing::Pair;

constexpr EFI_GUID kTestGroup = {0x1A2B3C4D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

class EventsTest : public DxeCoreTest {
 protected:
  EFI_EVENT Create(UINT32 type, EFI_TPL tpl, int value, const EFI_GUID* group = nullptr) {
    // Each tag gets its own heap allocation because the event keeps its raw address as context.
    // Growing the vector moves the unique_ptrs but leaves the tags where they are.
    tags_.push_back(std::make_unique<NotifyTag>(NotifyTag{&log_, value}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEventEx(type, tpl, LogNotify, tags_.back().get(), group, &event), EFI_SUCCESS);
    return event;
  }

  NotifyLog log_;
  std::vector<std::unique_ptr<NotifyTag>> tags_;
};

TEST_F(EventsTest, NotificationsRunHighestTplFirstAndFifoWithinALevelWhenTheTplDrops) {
  EFI_EVENT callbackA = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  EFI_EVENT notifyA = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 2);
  EFI_EVENT callbackB = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 3);
  EFI_EVENT notifyB = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 4);

  // At the highest level nothing can be dispatched, so all four notifications pile up before the
  // first one runs. Signalling 1, 2, 3, 4 must then come out as 2, 4, 1, 3: both TPL_NOTIFY
  // entries first, then both TPL_CALLBACK ones, each pair in signal order.
  const EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT event : {callbackA, notifyA, callbackB, notifyB}) {
    bs_->SignalEvent(event);
  }
  EXPECT_TRUE(log_.Entries.empty());
  bs_->RestoreTPL(old);

  EXPECT_THAT(log_.Entries,
              ElementsAre(Pair(2, TPL_NOTIFY), Pair(4, TPL_NOTIFY), Pair(1, TPL_CALLBACK), Pair(3, TPL_CALLBACK)));
  EXPECT_EQ(DxeCoreCurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventsTest, NotificationWaitsUntilTheTplDropsBelowItsLevel) {
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  EFI_EVENT notify = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 2);

  bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(callback);
  bs_->SignalEvent(notify);  // same level as the caller: not yet either
  EXPECT_TRUE(log_.Entries.empty());
  // Dropping to TPL_CALLBACK releases only the TPL_NOTIFY event. The callback is now level with
  // the current TPL and has to wait for the next drop.
  bs_->RestoreTPL(TPL_CALLBACK);
  EXPECT_THAT(log_.Order(), ElementsAre(2));
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_THAT(log_.Order(), ElementsAre(2, 1));

  // Below its level, a signal runs the notification before SignalEvent returns.
  bs_->SignalEvent(notify);
  EXPECT_THAT(log_.Order(), ElementsAre(2, 1, 2));
}

TEST_F(EventsTest, SignallingAPendingEventQueuesItOnceAndItCanBeSignalledAgainAfterwards) {
  EFI_EVENT event = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 7);
  bs_->RaiseTPL(TPL_NOTIFY);
  bs_->SignalEvent(event);
  // The first signal is still pending here, so this one adds nothing and the log shows a single 7
  // after the restore. Once that notification has run, a new signal queues it again.
  bs_->SignalEvent(event);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_THAT(log_.Order(), ElementsAre(7));
  bs_->SignalEvent(event);
  EXPECT_THAT(log_.Order(), ElementsAre(7, 7));
}

// A notification that signals a higher-level event is pre-empted by it.
struct Chain {
  EFI_BOOT_SERVICES* Bs;
  EFI_EVENT Higher;
  std::vector<std::string> Trace;
};
// The two trace entries bracket the signal. Whatever the higher event logs lands between them only
// if it runs before SignalEvent returns.
void EFIAPI ChainLow(EFI_EVENT, void* context) {
  auto* chain = static_cast<Chain*>(context);
  chain->Trace.push_back("low-start");
  chain->Bs->SignalEvent(chain->Higher);
  chain->Trace.push_back("low-end");
}
void EFIAPI ChainHigh(EFI_EVENT, void* context) {
  static_cast<Chain*>(context)->Trace.push_back("high@" + std::to_string(DxeCoreCurrentTpl()));
}

TEST_F(EventsTest, HigherNotificationSignalledFromANotificationRunsInsideIt) {
  Chain chain{bs_, nullptr, {}};
  EFI_EVENT low = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChainLow, &chain, &low), EFI_SUCCESS);
  // The event handle is written straight into the chain that ChainLow reads, so this creation has
  // to come before low is signalled.
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ChainHigh, &chain, &chain.Higher), EFI_SUCCESS);
  bs_->SignalEvent(low);
  // The 16 is the numeric value of TPL_NOTIFY, which shows that the inner notification ran at its
  // own level and not at that of its caller.
  EXPECT_THAT(chain.Trace, ElementsAre("low-start", "high@16", "low-end"));
}

TEST_F(EventsTest, SignallingOneEventOfAGroupSignalsEveryMember) {
  EFI_EVENT first = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1, &kTestGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 2, &kTestGroup);
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 3);  // not in the group
  EFI_EVENT closed = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 4, &kTestGroup);
  ASSERT_EQ(bs_->CloseEvent(closed), EFI_SUCCESS);

  bs_->SignalEvent(first);
  // Event 2 comes before the directly signalled event 1, so the whole group is queued before
  // dispatch starts and TPL decides the order. Event 3 has no group and event 4 was closed, so
  // neither appears.
  EXPECT_THAT(log_.Order(), ElementsAre(2, 1));

  // The published groups: legacy boot by GUID, exit boot services also by type.
  log_.Entries.clear();
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 5, &EFI_EVENT_LEGACY_BOOT_GUID);
  // No GUID is passed here. The type alone has to enrol the event in the exit boot services group
  // that is signalled below.
  Create(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, 6);
  DxeCoreSignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
  DxeCoreSignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EXPECT_THAT(log_.Order(), ElementsAre(5, 6));
}

// A wait event's notification signals the event when it is checked.
void EFIAPI SignalSelf(EFI_EVENT event, void* context) { static_cast<EFI_BOOT_SERVICES*>(context)->SignalEvent(event); }

TEST_F(EventsTest, CheckEventConsumesTheSignalAndRunsWaitNotifications) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);
  bs_->SignalEvent(plain);
  // A successful check clears the signalled state, which is why the same call one line later
  // answers EFI_NOT_READY.
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(plain), EFI_NOT_READY);

  EFI_EVENT waiting = nullptr;
  // Nobody signals this event from outside. CheckEvent runs SignalSelf, which signals the event,
  // and the check then finds it ready; WaitForEvent succeeds in the same way.
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SignalSelf, bs_, &waiting), EFI_SUCCESS);
  EXPECT_EQ(bs_->CheckEvent(waiting), EFI_SUCCESS);
  // Starting from 99 proves that WaitForEvent really wrote the index 0.
  UINTN index = 99;
  EXPECT_EQ(bs_->WaitForEvent(1, &waiting, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);

  // An event with a signal notification cannot be polled, so CheckEvent rejects it whether or not
  // it is signalled.
  EFI_EVENT signalling = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  EXPECT_EQ(bs_->CheckEvent(signalling), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, TimersExpireOnTicksPeriodicRelativeAndCancelled) {
  const UINT64 tick = 100000;  // the default period: 10 ms
  EFI_EVENT periodic = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  EFI_EVENT relative = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 2);
  EFI_EVENT cancelled = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 3);
  EFI_EVENT immediate = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 4);
  // Due times are multiples of the tick: the periodic timer fires on ticks 2, 4 and 6, the
  // relative one on tick 3 only, and the zero delay on tick 1. The cancelled timer would have been
  // due on tick 1 too.
  ASSERT_EQ(bs_->SetTimer(periodic, TimerPeriodic, 2 * tick), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(relative, TimerRelative, 3 * tick), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(cancelled, TimerRelative, tick), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(cancelled, TimerCancel, 0), EFI_SUCCESS);
  ASSERT_EQ(bs_->SetTimer(immediate, TimerRelative, 0), EFI_SUCCESS);

  std::vector<std::vector<int>> perTick;
  for (int count = 0; count < 6; ++count) {
    // Clearing the log before each tick makes every entry of perTick hold just what that tick
    // caused. Tick 5 therefore yields an empty list.
    log_.Entries.clear();
    DxeCoreTimerTick();
    perTick.push_back(log_.Order());
  }
  EXPECT_THAT(perTick, ElementsAre(ElementsAre(4), ElementsAre(1), ElementsAre(2), ElementsAre(1), ElementsAre(),
                                   ElementsAre(1)));
  EXPECT_EQ(DxeCoreSystemTime(), 6 * tick);
  // This event lacks EVT_TIMER, so it cannot be given a timer.
  EXPECT_EQ(bs_->SetTimer(Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 5), TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, ExpiredTimerNotificationsWaitWhileTheTplIsAboveThem) {
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  bs_->SetTimer(timer, TimerRelative, 0);
  bs_->RaiseTPL(TPL_NOTIFY);
  // The tick still expires the timer at TPL_NOTIFY, but the callback-level notification stays
  // queued until the restore.
  DxeCoreTimerTick();
  EXPECT_TRUE(log_.Entries.empty());
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_THAT(log_.Entries, ElementsAre(Pair(1, TPL_CALLBACK)));
}

TEST_F(EventsTest, BadTplCallsAreIgnoredAndCounted) {
  bs_->RaiseTPL(TPL_NOTIFY);
  // A refused RaiseTPL returns the current level and leaves it unchanged. The three bad calls here
  // are a raise to a lower level, a restore to a higher one and a raise past TPL_HIGH_LEVEL; the
  // valid restore at the end must not add to the count.
  EXPECT_EQ(bs_->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lower
  bs_->RestoreTPL(TPL_HIGH_LEVEL);                     // higher
  EXPECT_EQ(bs_->RaiseTPL(TPL_HIGH_LEVEL + 1), TPL_NOTIFY);
  EXPECT_EQ(DxeCoreCurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(DxeCoreBadTplCallCount(), 3u);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(DxeCoreBadTplCallCount(), 3u);
}

TEST_F(EventsTest, CreateAndUseOfBadEventsIsRefused) {
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Function;
  };
  const Case cases[] = {
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, LogNotify},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, LogNotify},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, LogNotify},
      {0x00000400, 0, nullptr},
  };
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(c.Type, c.Tpl, c.Function, nullptr, &event), EFI_INVALID_PARAMETER) << c.Type;
  }
  EXPECT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_EVENT event = nullptr;
  // The type already selects the exit boot services group, so naming another group with it is
  // refused.
  EXPECT_EQ(bs_->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LogNotify, nullptr, &kTestGroup, &event),
            EFI_INVALID_PARAMETER);

  int notAnEvent = 0;
  ASSERT_EQ(bs_->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  // Three kinds of bad handle: null, the address of something that was never an event, and an
  // event that has been closed. Each service has to recognise them without relying on the pointer
  // being non-null.
  for (EFI_EVENT bad : {static_cast<EFI_EVENT>(nullptr), static_cast<EFI_EVENT>(&notAnEvent), event}) {
    EXPECT_EQ(bs_->SignalEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->CloseEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->CheckEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->SetTimer(bad, TimerRelative, 1), EFI_INVALID_PARAMETER);
  }
}

// ---- Interrupts through the CPU architectural protocol ----

int gAcknowledged = 0;
void Acknowledge() { ++gAcknowledged; }

TEST_F(EventsTest, CpuProtocolGetsTheTimerHandlerAndOwnsTheInterruptFlagAtHighLevel) {
  // The counter is global because the acknowledge hook is a plain function without context, so it
  // is reset before use.
  gAcknowledged = 0;
  // The timer settings have to be in place before the CPU protocol is installed, since that
  // installation is what makes the core register its handler.
  ASSERT_NE(Boot([](DxeCoreConfig& config) {
              config.TimerVector = 0x40;
              config.TimerPeriod100ns = 5000;
              config.TimerInterruptAcknowledge = Acknowledge;
            }),
            nullptr);
  FakeCpuArch cpu;
  InstallCpu(cpu);
  ASSERT_EQ(cpu.Registered.size(), 1u);
  EXPECT_EQ(cpu.Registered[0].first, 0x40);
  EXPECT_EQ(DxeCoreTimerRegistrationStatus(), EFI_SUCCESS);
  EXPECT_TRUE(cpu.InterruptsOn);

  const EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(cpu.InterruptsOn);
  bs_->RestoreTPL(old);
  EXPECT_TRUE(cpu.InterruptsOn);

  // The registered handler is the tick: it acknowledges, then advances time.
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 1);
  bs_->SetTimer(timer, TimerRelative, 0);
  // Calling the handler directly plays one timer interrupt. System time moves by the configured
  // period, 5000 units of 100 ns, and the zero-delay timer expires on this first tick.
  cpu.Registered[0].second(0x40, EFI_SYSTEM_CONTEXT{nullptr});
  EXPECT_EQ(gAcknowledged, 1);
  EXPECT_EQ(DxeCoreSystemTime(), 5000u);
  EXPECT_THAT(log_.Order(), ElementsAre(1));
  EXPECT_TRUE(cpu.InterruptsOn);
  // The flag starts off and ends on, so with every disable matched by an enable, the enables lead
  // by exactly one.
  EXPECT_EQ(cpu.Enables, cpu.Disables + 1);
}

TEST_F(EventsTest, StallWaitsOnTheCounterAndLetsTimerInterruptsIn) {
  ASSERT_NE(Boot([](DxeCoreConfig& config) { config.TscFrequencyHz = 2000000000; }), nullptr);
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, 1);
  bs_->SetTimer(timer, TimerPeriodic, 0);
  UINT64 pauses = 0;
  // The hook ticks on every hundredth pause. A periodic timer with period 0 fires on each tick, so
  // the log size counts the ticks that got through during the stall.
  SetPauseHook([&] {
    if (++pauses % 100 == 0) {
      DxeCoreTimerTick();  // an interrupt taken at PAUSE
    }
  });
  const UINT64 start = FakeTsc();
  ASSERT_EQ(bs_->Stall(1000), EFI_SUCCESS);
  // The hook refers to the local pauses, so it is removed before that variable goes out of scope.
  SetPauseHook(nullptr);
  const UINT64 waited = FakeTsc() - start;
  // 1000 microseconds at 2 GHz are 2,000,000 counts. With 1000 counts per pause, the wait may
  // overshoot by less than one pause.
  EXPECT_GE(waited, 2000000u);
  EXPECT_LT(waited, 2000000u + kTscTicksPerPause);
  EXPECT_EQ(log_.Entries.size(), pauses / 100);
}

}  // namespace
}  // namespace dxe_test
