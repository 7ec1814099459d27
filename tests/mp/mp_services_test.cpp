// The MP services on a booted platform: argument checks of both protocols,
// single-thread order, time-outs with the INIT reset, the background
// completions, processor information, enabling and disabling, the role
// exchange, and MTRR images reaching busy APs.
#include "mp/mp_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu_arch_protocol.h"
#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "framework_mp_services.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "pi_mp_services.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "platform/sim/mtrr_model.h"
#include "tests/support/machine_fixture.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

namespace {

// The tests boot a simulated platform, fetch the Framework and PI protocols on the BSP, hand small
// procedures to the APs and compare returned statuses, processor records and simulated registers
// with what is expected. A procedure receives a single pointer, so the protocol pointers, the
// release flag and the order log live at file scope, where BSP and AP code both reach them. Boot
// must come first: it refreshes both pointers, which belong to the platform just booted, and
// resets the flag and the log index.
FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* gFramework = nullptr;
EFI_MP_SERVICES_PROTOCOL* gPi = nullptr;
// While this is false, an AP in WaitForRelease stays busy, which lets a test look at the services'
// behaviour towards a running AP for as long as it needs. It is atomic because the BSP writes it
// while APs read it.
std::atomic<bool> gRelease{false};
std::atomic<unsigned> gOrderNext{0};
// Indexed by the ticket from gOrderNext without a range check, so a run may record at most 64
// entries before gOrderNext is set back to 0.
std::atomic<UINTN> gOrder[64];

void EFIAPI Noop(void*) {}
// Argument points to the caller's counter, so with a non-blocking start the counter has to stay in
// scope until the completion event has been seen.
void EFIAPI CountRun(void* Argument) { static_cast<std::atomic<unsigned>*>(Argument)->fetch_add(1); }
// The ticket decides the slot, so gOrder[i] holds the number of the processor that ran i-th. The
// status of WhoAmI is not looked at: if it failed, the 0 left in number would match no expected
// entry, since those begin at 1.
void EFIAPI RecordOrder(void*) {
  UINTN number = 0;
  gFramework->WhoAmI(gFramework, &number);
  gOrder[gOrderNext.fetch_add(1)] = number;
}
// Never returns: only the INIT of a time-out stops it.
void EFIAPI SpinForever(void*) {
  for (;;) CpuPause();
}
void EFIAPI WaitForRelease(void*) {
  while (!gRelease.load()) CpuPause();
}
// Returns once the calling processor's TSC has reached gSpinUntilTsc.
std::atomic<UINT64> gSpinUntilTsc{0};
void EFIAPI SpinUntilTsc(void*) {
  while (ReadTsc() < gSpinUntilTsc.load()) CpuPause();
}
// A plain counter is enough: the notification runs on the BSP, which is also the processor that
// polls the counter in WaitFor.
void EFIAPI CountSignals(EFI_EVENT, void* Context) { ++*static_cast<unsigned*>(Context); }

// What PI members return when an AP calls them.
struct FromAp {
  std::atomic<int> calls{0};
  // The initial values are the opposite of what the test expects: success where EFI_DEVICE_ERROR
  // is wanted, EFI_ABORTED where success is wanted. A procedure that never ran therefore cannot
  // pass for one that did.
  EFI_STATUS getNumber = EFI_SUCCESS;
  EFI_STATUS startupThis = EFI_SUCCESS;
  EFI_STATUS enable = EFI_SUCCESS;
  EFI_STATUS whoAmI = EFI_ABORTED;
  UINTN number = 0;
};
FromAp gFromAp;
void EFIAPI CallPiMembers(void*) {
  // Only the first entry records results, so a repeated run cannot overwrite them. The test sets
  // calls to 0 beforehand, or this return would skip the members.
  if (gFromAp.calls.fetch_add(1) != 0) return;
  UINTN a = 0;
  UINTN b = 0;
  gFromAp.getNumber = gPi->GetNumberOfProcessors(gPi, &a, &b);
  // Number 0 is the BSP, for which this call and the next return EFI_INVALID_PARAMETER when the
  // BSP makes them. Getting EFI_DEVICE_ERROR instead shows that the check of the calling processor
  // comes before the check of the number.
  gFromAp.startupThis = gPi->StartupThisAP(gPi, Noop, 0, nullptr, 0, nullptr, nullptr);
  gFromAp.enable = gPi->EnableDisableAP(gPi, 0, TRUE, nullptr);
  gFromAp.whoAmI = gPi->WhoAmI(gPi, &gFromAp.number);
}

// Owns the booted platform of one test. A test calls Boot first, since the other helpers use
// platform_ or the driver's MpData and MpHeaderBlock, and then makes its service calls inside
// OnBsp.
class MpServicesTest : public ::testing::Test {
 protected:
  void Boot(unsigned cpus, bool mwait = false, bool machineCheck = false) {
    scenario::Options options;
    options.cpus = cpus;
    // The two flags are applied differently: byte 1 is replaced as a whole, while bit 7 of byte 0
    // is added to whatever default the options carry.
    if (mwait) options.featureFlags[1] = 0x01;
    if (machineCheck) options.featureFlags[0] |= 0x80;
    Boot(options);
  }
  void Boot(const scenario::Options& options) {
    std::string error;
    // Create runs before the assignment drops a platform that platform_ still holds, so a test
    // that boots repeatedly resets platform_ first.
    platform_ = scenario::Platform::Create(options, &error);
    ASSERT_NE(platform_, nullptr) << error;
    const scenario::BootReport report = platform_->Boot();
    ASSERT_TRUE(report.entryReturned);
    OnBsp([&] {
      void* interface = nullptr;
      ASSERT_EQ(Bs()->LocateProtocol(&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
      gFramework = static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(interface);
      ASSERT_EQ(Bs()->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
      gPi = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    });
    // TearDown of the preceding test leaves gRelease true. Without this reset WaitForRelease would
    // return at once and the tests that need a busy AP would find an idle one.
    gRelease = false;
    gOrderNext = 0;
  }
  void TearDown() override {
    // Comes before the platform is destroyed, so that an AP still held in WaitForRelease, for
    // instance after a failed assertion, can leave its loop.
    gRelease = true;
    if (platform_ != nullptr) {
      EXPECT_EQ(platform_->Machine().LostWakeups(), 0U) << "an AP's MWAIT wake-up was lost";
    }
    platform_.reset();
  }
  template <typename Fn>
  void OnBsp(Fn&& fn) {
    // The tests read variables captured by reference right after this returns. Callables return
    // void, as gtest's ASSERT macros inside them require.
    ASSERT_TRUE(testsupport::RunsOnBsp(platform_->Machine(), std::forward<Fn>(fn)));
  }
  EFI_BOOT_SERVICES* Bs() { return platform_->SystemTable()->BootServices; }
  // Includes the BSP: valid processor numbers run from 0 to Count() - 1, and an all-AP call
  // reaches at most Count() - 1 processors.
  UINTN Count() const { return MpData->NumberOfCpus; }
  // Overwrites the idle mode the boot chose, in the exchange block inside the wake-up buffer, so a
  // test can pick a mode independently of the policy. It needs MpHeaderBlock, hence a completed
  // Boot.
  void SetIdleMode(UINT32 mode) {
    auto* exchange = reinterpret_cast<AP_EXCHANGE_INFO*>(MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset);
    SharedStore(&exchange->ApIdleMode, mode);
  }
  // The counter is written whenever the event is signalled, so it must outlive the last signal.
  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  EFI_EVENT CountingEvent(unsigned* counter) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignals, counter, &event), EFI_SUCCESS);
    return event;
  }
  // Lets the BSP's timer run the background checks for about Us microseconds
  // or until the counter reaches Want.
  void WaitFor(const unsigned* counter, unsigned want, UINTN us) {
    // The counter is read again after each 1 ms stall, so a limit of 2000000 means up to 2000
    // stalls. Running out of time is not reported here; callers check the counter afterwards.
    for (UINTN waited = 0; waited < us && *counter < want; waited += 1000) Bs()->Stall(1000);
  }
  // Processor numbers are the driver's and follow APIC IDs, while the machine has an index order
  // of its own; the APIC ID links the two. Returns ~0U when no processor of the machine matches.
  unsigned MachineIndexOf(UINTN number) {
    for (unsigned i = 0; i < platform_->Machine().ProcessorCount(); ++i) {
      if (platform_->Machine().ApicId(i) == MpData->CpuRecord[number].ApicId) return i;
    }
    return ~0U;
  }
  // The default skip value equals no processor number. The BSP is taken from MpData at the time of
  // the call, so the check also fits after an exchange of roles.
  void ExpectAllIdleExcept(UINTN skip = ~UINTN{0}) {
    for (UINTN n = 0; n < Count(); ++n) {
      if (n == MpData->BspNumber || n == skip) continue;
      EXPECT_EQ(MpData->CpuRecord[n].State, static_cast<UINT32>(CpuStateIdle)) << "processor " << n;
    }
  }

  std::unique_ptr<scenario::Platform> platform_;
};

TEST_F(MpServicesTest, PiArgumentChecks) {
  Boot(4);
  OnBsp([&] {
    UINTN n = 0;
    EFI_PROCESSOR_INFORMATION info{};
    BOOLEAN finished = FALSE;
    // A non-null marker that is never dereferenced. Together with finished starting as FALSE, it
    // makes the later checks for nullptr and TRUE prove that the services wrote these outputs.
    UINTN* failed = reinterpret_cast<UINTN*>(1);
    UINT32 health = PROCESSOR_HEALTH_STATUS_BIT;
    struct Case {
      const char* what;
      EFI_STATUS got;
      EFI_STATUS want;
    };
    // Must precede the table below: its rows for a disabled AP need processor 3 disabled at the
    // moment the table is initialised.
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 3, FALSE, nullptr), EFI_SUCCESS);
    // The service calls run here, in row order, while the array is initialised; the loop below
    // only compares the stored statuses. A new row must not change a state that later rows rely
    // on.
    const Case cases[] = {
        {"count, NULL output", gPi->GetNumberOfProcessors(gPi, &n, nullptr), EFI_INVALID_PARAMETER},
        {"info, NULL buffer", gPi->GetProcessorInfo(gPi, 0, nullptr), EFI_INVALID_PARAMETER},
        {"info, number past the end", gPi->GetProcessorInfo(gPi, Count(), &info), EFI_NOT_FOUND},
        {"all, NULL procedure", gPi->StartupAllAPs(gPi, nullptr, FALSE, nullptr, 0, nullptr, &failed),
         EFI_INVALID_PARAMETER},
        {"this, number past the end", gPi->StartupThisAP(gPi, Noop, Count(), nullptr, 0, nullptr, &finished),
         EFI_NOT_FOUND},
        {"this, the BSP", gPi->StartupThisAP(gPi, Noop, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER},
        {"this, NULL procedure", gPi->StartupThisAP(gPi, nullptr, 1, nullptr, 0, nullptr, nullptr),
         EFI_INVALID_PARAMETER},
        {"this, disabled AP", gPi->StartupThisAP(gPi, Noop, 3, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER},
        {"switch, number past the end", gPi->SwitchBSP(gPi, Count(), TRUE), EFI_NOT_FOUND},
        {"switch, the BSP", gPi->SwitchBSP(gPi, 0, TRUE), EFI_INVALID_PARAMETER},
        {"switch, disabled AP", gPi->SwitchBSP(gPi, 3, TRUE), EFI_INVALID_PARAMETER},
        {"enable, number past the end", gPi->EnableDisableAP(gPi, Count(), TRUE, &health), EFI_NOT_FOUND},
        {"enable, the BSP", gPi->EnableDisableAP(gPi, 0, TRUE, nullptr), EFI_INVALID_PARAMETER},
        {"who, NULL output", gPi->WhoAmI(gPi, nullptr), EFI_INVALID_PARAMETER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // The outputs are written before any check.
    EXPECT_EQ(failed, nullptr);
    // Set by the row with a number past the end, although that call returned EFI_NOT_FOUND.
    EXPECT_TRUE(finished);
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 3, TRUE, nullptr), EFI_SUCCESS);

    // Busy APs: an all-AP call is refused, this-AP calls on that AP too.
    unsigned signals = 0;
    EFI_EVENT event = CountingEvent(&signals);
    // Passing an event makes the call non-blocking, so it returns while AP 2 still waits for
    // gRelease. The refusals below depend on that, and gRelease may be set only after them.
    ASSERT_EQ(gPi->StartupThisAP(gPi, WaitForRelease, 2, event, 0, nullptr, &finished), EFI_SUCCESS);
    EXPECT_EQ(gPi->StartupAllAPs(gPi, Noop, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_READY);
    EXPECT_EQ(gPi->StartupThisAP(gPi, Noop, 2, nullptr, 0, nullptr, nullptr), EFI_NOT_READY);
    EXPECT_EQ(gPi->SwitchBSP(gPi, 2, TRUE), EFI_NOT_READY);
    // Disabling a busy AP gives EFI_INVALID_PARAMETER, unlike the three calls above, which report
    // EFI_NOT_READY for the same AP.
    EXPECT_EQ(gPi->EnableDisableAP(gPi, 2, FALSE, nullptr), EFI_INVALID_PARAMETER);
    gRelease = true;
    WaitFor(&signals, 1, 2000000);
    EXPECT_EQ(signals, 1U);
    EXPECT_TRUE(finished);
    ExpectAllIdleExcept();
  });
}

TEST_F(MpServicesTest, FrameworkArgumentChecks) {
  Boot(4);
  OnBsp([&] {
    // One byte short of the 64 the context needs: the call fails and writes 64 back. A length of
    // 100 succeeds and is also brought down to 64, so the output is the size used, not the size
    // offered.
    UINTN length = 63;
    EFI_MP_PROC_CONTEXT context{};
    EXPECT_EQ(gFramework->GetProcessorContext(gFramework, 0, &length, &context), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64U);
    length = 100;
    EXPECT_EQ(gFramework->GetProcessorContext(gFramework, 0, &length, &context), EFI_SUCCESS);
    EXPECT_EQ(length, 64U);
    EXPECT_EQ(context.Designation, EfiCpuBSP);
    struct Case {
      const char* what;
      EFI_STATUS got;
      EFI_STATUS want;
    };
    length = 64;
    const Case cases[] = {
        {"context, NULL length", gFramework->GetProcessorContext(gFramework, 0, nullptr, &context),
         EFI_INVALID_PARAMETER},
        {"context, number past the end", gFramework->GetProcessorContext(gFramework, Count(), &length, &context),
         EFI_INVALID_PARAMETER},
        {"all, NULL procedure", gFramework->StartupAllAPs(gFramework, nullptr, FALSE, nullptr, 0, nullptr, nullptr),
         EFI_INVALID_PARAMETER},
        {"this, the BSP", gFramework->StartupThisAP(gFramework, Noop, 0, nullptr, 0, nullptr), EFI_INVALID_PARAMETER},
        {"this, past the end", gFramework->StartupThisAP(gFramework, Noop, Count(), nullptr, 0, nullptr),
         EFI_INVALID_PARAMETER},
        {"switch, the BSP", gFramework->SwitchBSP(gFramework, 0, TRUE), EFI_INVALID_PARAMETER},
        {"ipi, vector 256", gFramework->SendIPI(gFramework, 1, 256, 0), EFI_INVALID_PARAMETER},
        {"ipi, delivery mode 7", gFramework->SendIPI(gFramework, 1, 0x40, 7), EFI_INVALID_PARAMETER},
        {"ipi, the BSP", gFramework->SendIPI(gFramework, 0, 0x40, 0), EFI_INVALID_PARAMETER},
        {"enable, the BSP", gFramework->EnableDisableAP(gFramework, 0, TRUE, nullptr), EFI_INVALID_PARAMETER},
        {"who, NULL", gFramework->WhoAmI(gFramework, nullptr), EFI_INVALID_PARAMETER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    // With every AP disabled the all-AP call succeeds after one pass and
    // lists them all.
    for (UINTN n = 1; n < Count(); ++n)
      ASSERT_EQ(gFramework->EnableDisableAP(gFramework, n, FALSE, nullptr), EFI_SUCCESS);
    // The filler 0xAA is no processor number here, so entries the service did not write would
    // show. With four processors the first three entries must become 1, 2 and 3.
    std::vector<UINTN> list(Count(), 0xAA);
    EXPECT_EQ(gFramework->StartupAllAPs(gFramework, Noop, FALSE, nullptr, 0, nullptr, list.data()), EFI_SUCCESS);
    for (UINTN n = 1; n < Count(); ++n) EXPECT_EQ(list[n - 1], n);
    EXPECT_EQ(gFramework->StartupThisAP(gFramework, Noop, 1, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
    // The same state, with every AP disabled, gives EFI_NOT_STARTED from the PI protocol, where
    // the Framework call above succeeded.
    EXPECT_EQ(gPi->StartupAllAPs(gPi, Noop, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_STARTED);
    // Re-enabling a processor disabled on request makes it usable again.
    for (UINTN n = 1; n < Count(); ++n)
      ASSERT_EQ(gFramework->EnableDisableAP(gFramework, n, TRUE, nullptr), EFI_SUCCESS);
    std::atomic<unsigned> runs{0};
    EXPECT_EQ(gFramework->StartupAllAPs(gFramework, CountRun, FALSE, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
    // The BSP does not run the procedure itself, so four processors give three runs.
    EXPECT_EQ(runs.load(), Count() - 1);
  });
}

TEST_F(MpServicesTest, ApsCallingServicesGetDeviceErrorExceptWhoAmI) {
  Boot(3);
  OnBsp([&] {
    gFromAp.calls = 0;
    // This call blocks until the AP is done, so the plain fields of gFromAp can be read afterwards
    // without further synchronisation.
    ASSERT_EQ(gPi->StartupThisAP(gPi, CallPiMembers, 2, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  });
  EXPECT_EQ(gFromAp.getNumber, EFI_DEVICE_ERROR);
  EXPECT_EQ(gFromAp.startupThis, EFI_DEVICE_ERROR);
  EXPECT_EQ(gFromAp.enable, EFI_DEVICE_ERROR);
  EXPECT_EQ(gFromAp.whoAmI, EFI_SUCCESS);
  EXPECT_EQ(gFromAp.number, 2U);
}

TEST_F(MpServicesTest, SingleThreadRunsApsOneAfterAnotherInNumberOrder) {
  Boot(5);
  for (int pi = 0; pi < 2; ++pi) {
    SCOPED_TRACE(pi != 0 ? "PI" : "Framework");
    // Restarts the tickets for the second protocol; otherwise its entries would land behind those
    // of the first and the comparison would read old ones.
    gOrderNext = 0;
    OnBsp([&] {
      const EFI_STATUS status =
          pi != 0 ? gPi->StartupAllAPs(gPi, RecordOrder, TRUE, nullptr, 0, nullptr, nullptr)
                  : gFramework->StartupAllAPs(gFramework, RecordOrder, TRUE, nullptr, 0, nullptr, nullptr);
      EXPECT_EQ(status, EFI_SUCCESS);
    });
    ASSERT_EQ(gOrderNext.load(), Count() - 1);
    // With five processors the log must read 1, 2, 3, 4: slot 0 belongs to AP 1 because the BSP,
    // number 0, does not take part.
    for (UINTN i = 0; i + 1 < Count(); ++i) EXPECT_EQ(gOrder[i].load(), i + 1);
    ExpectAllIdleExcept();
  }
}

TEST_F(MpServicesTest, PiTimeOutListsPendingApsAndResetsThemByInit) {
  Boot(4);
  for (BOOLEAN single : {FALSE, TRUE}) {
    SCOPED_TRACE(single ? "single thread" : "all at once");
    // Taken before the time-out and compared after it. The count must rise in both passes, so in
    // the single-thread pass also for AP 2, whose turn never came.
    const unsigned inits = platform_->Machine().ApStartup(MachineIndexOf(2)).inits;
    OnBsp([&] {
      UINTN* failed = nullptr;
      EXPECT_EQ(gPi->StartupAllAPs(gPi, SpinForever, single, nullptr, 20000, nullptr, &failed), EFI_TIMEOUT);
      ASSERT_NE(failed, nullptr);
      // Single thread: AP 1 spins, 2 and 3 never ran; all three are listed.
      std::vector<UINTN> list;
      for (UINTN i = 0; failed[i] != END_OF_CPU_LIST && i < 64; ++i) list.push_back(failed[i]);
      EXPECT_EQ(list, (std::vector<UINTN>{1, 2, 3}));
      ExpectAllIdleExcept();
      // Every timed-out AP answers again.
      std::atomic<unsigned> runs{0};
      EXPECT_EQ(gPi->StartupAllAPs(gPi, CountRun, FALSE, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
      EXPECT_EQ(runs.load(), 3U);
    });
    EXPECT_GT(platform_->Machine().ApStartup(MachineIndexOf(2)).inits, inits);
  }
  OnBsp([&] {
    // Starts as TRUE so that FALSE after the 20 ms time-out can only come from the service. The
    // same is done again before the non-blocking call below.
    BOOLEAN finished = TRUE;
    EXPECT_EQ(gPi->StartupThisAP(gPi, SpinForever, 1, nullptr, 20000, nullptr, &finished), EFI_TIMEOUT);
    EXPECT_FALSE(finished);
    // Non-blocking: the 10 ms check signals the event, Finished FALSE.
    unsigned signals = 0;
    EFI_EVENT event = CountingEvent(&signals);
    finished = TRUE;
    ASSERT_EQ(gPi->StartupThisAP(gPi, SpinForever, 2, event, 20000, nullptr, &finished), EFI_SUCCESS);
    WaitFor(&signals, 1, 2000000);
    EXPECT_EQ(signals, 1U);
    EXPECT_FALSE(finished);
    ExpectAllIdleExcept();
    // A blocking call without time-out would not return if AP 2 were still in SpinForever, so
    // success also shows that the reset brought it back.
    EXPECT_EQ(gPi->StartupThisAP(gPi, Noop, 2, nullptr, 0, nullptr, &finished), EFI_SUCCESS);
    EXPECT_TRUE(finished);
  });
}

// What a non-blocking StartupThisAP's caller sees in Finished: FALSE from the
// hand-over while the AP runs, and when the event is signalled the final
// value already: TRUE once the procedure returned, FALSE after a time-out.
struct FinishedAtSignal {
  const BOOLEAN* finished = nullptr;
  unsigned signals = 0;
  // Neither TRUE nor FALSE, so a notification that never ran is told apart from one that saw
  // either value.
  BOOLEAN value = 0xFF;
};
void EFIAPI RecordFinishedAtSignal(EFI_EVENT, void* Context) {
  auto* record = static_cast<FinishedAtSignal*>(Context);
  ++record->signals;
  // Finished is copied inside the notification itself. Reading it only after the wait would miss a
  // service that signals the event first and writes the final value later.
  record->value = *record->finished;
}

TEST_F(MpServicesTest, NonBlockingThisApFinishedIsFalseUntilTheCheckSeesTheEnd) {
  Boot(3);
  struct Case {
    const char* what;
    EFI_AP_PROCEDURE procedure;
    UINTN timeout;
    BOOLEAN atSignal;
  };
  const Case cases[] = {
      {"returns when released", WaitForRelease, 0, TRUE},
      {"never returns", SpinForever, 20000, FALSE},
  };
  OnBsp([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      gRelease = false;
      BOOLEAN finished = TRUE;
      // The notification writes through this object and reads finished, both local to one pass.
      // The event is therefore closed at the end of the pass, before they go out of scope.
      FinishedAtSignal seen;
      seen.finished = &finished;
      EFI_EVENT event = nullptr;
      ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordFinishedAtSignal, &seen, &event), EFI_SUCCESS);
      ASSERT_EQ(gPi->StartupThisAP(gPi, c.procedure, 1, event, c.timeout, nullptr, &finished), EFI_SUCCESS);
      EXPECT_FALSE(finished) << "right after the hand-over";
      Bs()->Stall(30000);  // a few periodic checks while the AP still runs
      // The 30 ms stall outlasts the 20 ms time-out of the SpinForever case, so the AP is certain
      // to be still running only in the case without a time-out.
      if (c.timeout == 0) {
        EXPECT_FALSE(finished) << "while the AP runs";
      }
      gRelease = true;
      WaitFor(&seen.signals, 1, 2000000);
      EXPECT_EQ(seen.signals, 1U);
      EXPECT_EQ(seen.value, c.atSignal);
      EXPECT_EQ(finished, c.atSignal);
      ExpectAllIdleExcept();
      (void)Bs()->CloseEvent(event);
    }
  });
}

TEST_F(MpServicesTest, NonBlockingAllApsSignalsOnceAndFillsTheListAtATimeOut) {
  Boot(4);
  OnBsp([&] {
    unsigned signals = 0;
    EFI_EVENT event = CountingEvent(&signals);
    UINTN* failed = reinterpret_cast<UINTN*>(1);
    std::atomic<unsigned> runs{0};
    ASSERT_EQ(gPi->StartupAllAPs(gPi, CountRun, FALSE, event, 0, &runs, &failed), EFI_SUCCESS);
    WaitFor(&signals, 1, 2000000);
    // The stall continues for 30 ms after the first signal, giving the periodic check several
    // chances to signal again. A count of 1 afterwards shows that the operation was closed once.
    Bs()->Stall(30000);
    EXPECT_EQ(signals, 1U);
    EXPECT_EQ(runs.load(), 3U);
    EXPECT_EQ(failed, nullptr);

    // The same event serves the second operation, so its counter has to start again from 0.
    signals = 0;
    ASSERT_EQ(gPi->StartupAllAPs(gPi, SpinForever, FALSE, event, 20000, nullptr, &failed), EFI_SUCCESS);
    WaitFor(&signals, 1, 2000000);
    Bs()->Stall(30000);
    EXPECT_EQ(signals, 1U);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed[0], 1U);
    // Three APs timed out, so entries 0 to 2 hold their numbers and entry 3 is the end mark.
    EXPECT_EQ(failed[3], END_OF_CPU_LIST);
    ExpectAllIdleExcept();
  });
}

TEST_F(MpServicesTest, FrameworkContinuationSignalsOnceWhenTheLastApFinished) {
  Boot(4);
  OnBsp([&] {
    unsigned signals = 0;
    EFI_EVENT event = CountingEvent(&signals);
    // Even with an event the Framework call first waits out its 1000 us and returns EFI_TIMEOUT.
    // Unlike a PI time-out this does not reset the APs: they go on in WaitForRelease, and the
    // event follows when the last one returns.
    EXPECT_EQ(gFramework->StartupAllAPs(gFramework, WaitForRelease, FALSE, event, 1000, nullptr, nullptr), EFI_TIMEOUT);
    // The periodic PI check must leave the Framework operation alone.
    Bs()->Stall(40000);
    EXPECT_EQ(signals, 0U);
    // A PI call meanwhile finds the APs busy and disturbs nothing.
    EXPECT_EQ(gPi->StartupAllAPs(gPi, Noop, FALSE, nullptr, 0, nullptr, nullptr), EFI_NOT_READY);
    gRelease = true;
    WaitFor(&signals, 1, 2000000);
    Bs()->Stall(30000);
    EXPECT_EQ(signals, 1U);
    ExpectAllIdleExcept();

    // The first half left the flag true, so it is cleared before AP 2 is handed a procedure that
    // must outlast its time-out.
    gRelease = false;
    signals = 0;
    EXPECT_EQ(gFramework->StartupThisAP(gFramework, WaitForRelease, 2, event, 1000, nullptr), EFI_TIMEOUT);
    Bs()->Stall(20000);
    EXPECT_EQ(signals, 0U);
    gRelease = true;
    WaitFor(&signals, 1, 2000000);
    Bs()->Stall(20000);
    EXPECT_EQ(signals, 1U);
    ExpectAllIdleExcept();
  });
}

TEST_F(MpServicesTest, ProcessorInformationAndHealth) {
  Boot(4);
  OnBsp([&] {
    EFI_PROCESSOR_INFORMATION info{};
    ASSERT_EQ(gPi->GetProcessorInfo(gPi, 0, &info), EFI_SUCCESS);
    // Bit 0 marks the BSP, bit 1 an enabled and bit 2 a healthy processor. The BSP thus shows 7, a
    // usable AP 6, a disabled but healthy one 4, and an enabled but unhealthy one 2.
    EXPECT_EQ(info.StatusFlag, 0x7U);
    EXPECT_EQ(info.ProcessorId, MpData->CpuRecord[0].ApicId);
    ASSERT_EQ(gPi->GetProcessorInfo(gPi, 1, &info), EFI_SUCCESS);
    EXPECT_EQ(info.StatusFlag, 0x6U);

    UINTN count = 0;
    UINTN enabled = 0;
    UINT32 unhealthy = 0;
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 1, FALSE, nullptr), EFI_SUCCESS);
    // A health word of 0 marks the AP unhealthy without disabling it. It therefore still counts as
    // enabled, and with AP 1 disabled the total is 3: processors 0, 2 and 3.
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 2, TRUE, &unhealthy), EFI_SUCCESS);
    ASSERT_EQ(gPi->GetNumberOfProcessors(gPi, &count, &enabled), EFI_SUCCESS);
    EXPECT_EQ(count, 4U);
    EXPECT_EQ(enabled, 3U);
    ASSERT_EQ(gPi->GetProcessorInfo(gPi, 1, &info), EFI_SUCCESS);
    EXPECT_EQ(info.StatusFlag, 0x4U);
    EXPECT_EQ(MpData->DisableCause[1], EFI_CPU_CAUSE_USER_SELECTION);
    ASSERT_EQ(gPi->GetProcessorInfo(gPi, 2, &info), EFI_SUCCESS);
    EXPECT_EQ(info.StatusFlag, 0x2U);
    UINT32 healthy = PROCESSOR_HEALTH_STATUS_BIT;
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 2, TRUE, &healthy), EFI_SUCCESS);
    ASSERT_EQ(gPi->GetProcessorInfo(gPi, 2, &info), EFI_SUCCESS);
    EXPECT_EQ(info.StatusFlag, 0x6U);
  });
}

// Time-outs of 2^32 us or more are held at 2^32 - 1 us rather than cut to
// their low 32 bits, which would make 2^32 us expire at once and 2^32 + 5 us
// after 5 us; 0 is no time-out at all.
TEST_F(MpServicesTest, LongTimeOutsAreHeldAtTheLargestAndZeroIsNone) {
  Boot(3);
  constexpr UINTN k2To32 = UINTN{1} << 32;
  struct Case {
    UINTN timeout;
    UINT64 counted;  // microseconds the deadline lies ahead
  };
  const Case cases[] = {
      {5, 5},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {k2To32, 0xFFFFFFFF},
      {k2To32 + 5, 0xFFFFFFFF},
      {10 * k2To32, 0xFFFFFFFF},
      {~UINTN{0}, 0xFFFFFFFF},
  };
  OnBsp([&] {
    EXPECT_EQ(ComputeDeadline(0), kNoDeadline);
    EXPECT_FALSE(IsDeadlineReached(ComputeDeadline(0)));
    UINT64 ticks = 0;
    ASSERT_EQ(GetTscTicksPerMicrosecond(Metronome, &ticks), EFI_SUCCESS);
    ASSERT_NE(ticks, 0U);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.timeout);
      // The deadline is computed from a TSC value between these two reads, so it must lie between
      // before + ticks * counted and after + ticks * counted. For 2^32 + 5 a cut to 5 us would
      // fall far below the lower bound.
      const UINT64 before = ReadTsc();
      const UINT64 deadline = ComputeDeadline(c.timeout);
      const UINT64 after = ReadTsc();
      EXPECT_GE(deadline, before + ticks * c.counted);
      EXPECT_LE(deadline, after + ticks * c.counted);
    }
    // Both services run a procedure of a millisecond to its end under such a
    // time-out, and leave the APs idle.
    for (UINTN timeout : {k2To32, k2To32 + 5, 10 * k2To32}) {
      SCOPED_TRACE(timeout);
      // One millisecond ahead: long enough that a time-out cut to 0 or 5 us would expire first.
      // The value is kept to check that the call did not return before the procedure had ended.
      const UINT64 spinUntil = ReadTsc() + 1000 * ticks;
      gSpinUntilTsc = spinUntil;
      BOOLEAN finished = FALSE;
      EXPECT_EQ(gPi->StartupThisAP(gPi, SpinUntilTsc, 1, nullptr, timeout, nullptr, &finished), EFI_SUCCESS);
      EXPECT_TRUE(finished);
      EXPECT_GE(ReadTsc(), spinUntil);
      // The first target has already passed, so a new one is needed or the APs would return
      // immediately and prove nothing about the time-out.
      gSpinUntilTsc = ReadTsc() + 1000 * ticks;
      UINTN* failed = nullptr;
      EXPECT_EQ(gPi->StartupAllAPs(gPi, SpinUntilTsc, FALSE, nullptr, timeout, nullptr, &failed), EFI_SUCCESS);
      EXPECT_EQ(failed, nullptr);
      ExpectAllIdleExcept();
    }
  });
}

class SwitchBspTest : public MpServicesTest, public ::testing::WithParamInterface<UINT32> {};

TEST_P(SwitchBspTest, RoundTripsKeepTheOldBspReachable) {
  // MWAIT is allowed by the policy for all three parameters; the mode actually used is the one
  // SetIdleMode writes next.
  Boot(4, /*mwait=*/true);
  SetIdleMode(GetParam());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    OnBsp([&] {
      // Execution continues on processor 2 after this call, within the same lambda, which is why
      // WhoAmI now answers 2. The lambda switches back before it ends, so each round starts and
      // finishes on processor 0.
      ASSERT_EQ(gPi->SwitchBSP(gPi, 2, TRUE), EFI_SUCCESS);
      UINTN me = 0;
      EXPECT_EQ(gPi->WhoAmI(gPi, &me), EFI_SUCCESS);
      EXPECT_EQ(me, 2U);
      EXPECT_EQ(MpData->BspNumber, 2U);
      EFI_PROCESSOR_INFORMATION info{};
      ASSERT_EQ(gPi->GetProcessorInfo(gPi, 2, &info), EFI_SUCCESS);
      EXPECT_EQ(info.StatusFlag & PROCESSOR_AS_BSP_BIT, PROCESSOR_AS_BSP_BIT);
      ASSERT_EQ(gPi->GetProcessorInfo(gPi, 0, &info), EFI_SUCCESS);
      EXPECT_EQ(info.StatusFlag & PROCESSOR_AS_BSP_BIT, 0U);
      EXPECT_EQ(MpData->CpuRecord[0].State, static_cast<UINT32>(CpuStateIdle));
      // The old BSP takes part in a blocking call without time-out.
      std::atomic<unsigned> runs{0};
      // Without a time-out this returns only if the old BSP answers too: the three runs are those
      // of processors 0, 1 and 3.
      EXPECT_EQ(gPi->StartupAllAPs(gPi, CountRun, FALSE, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
      EXPECT_EQ(runs.load(), 3U);
      ASSERT_EQ(gPi->SwitchBSP(gPi, 0, TRUE), EFI_SUCCESS);
      EXPECT_EQ(gPi->WhoAmI(gPi, &me), EFI_SUCCESS);
      EXPECT_EQ(me, 0U);
      runs = 0;
      EXPECT_EQ(gPi->StartupAllAPs(gPi, CountRun, FALSE, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
      EXPECT_EQ(runs.load(), 3U);
    });
    sim::Machine& machine = platform_->Machine();
    for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
      // Bit 8 of the APIC base MSR is the hardware's own BSP flag. It is compared separately from
      // the driver's records and must be back on processor 0 alone after the round trips.
      const bool bsp = (machine.PeekMsr(i, 0x1B).value_or(0) & (1ULL << 8)) != 0;
      EXPECT_EQ(bsp, i == MachineIndexOf(0)) << "processor " << i;
    }
  }
}

// A BSP whose APIC ID is beyond the start-up code's table (70 on the second
// package of a two-socket Haswell-EP) would park in the start-up code as the
// old BSP and stay listed as an idle AP that never runs what it is handed:
// both protocols refuse the exchange and nothing changes.
TEST_P(SwitchBspTest, SwitchAwayFromABspThatCouldNotComeBackIsUnsupported) {
  scenario::Options options;
  options.profile = "GenuineIntel00306F2_HaswellEP";
  options.bspApicId = 70;
  options.cpus = 4;
  options.featureFlags[1] = 0x01;  // MONITOR/MWAIT
  Boot(options);
  ASSERT_EQ(Count(), 4U);
  // Confirms the precondition: with an APIC ID inside the table the exchange would not have to be
  // refused.
  ASSERT_EQ(MpData->CpuRecord[0].ApicId, 70U);
  SetIdleMode(GetParam());
  sim::Machine& machine = platform_->Machine();
  OnBsp([&] {
    // Saved so that the refused calls can be shown to leave the BSP's interrupt flag as it was.
    const bool interrupts = machine.PeekInterruptFlag(0);
    // (An exchange that went ahead would leave a blocking call to the old BSP
    // waiting for ever: stop at once.)
    ASSERT_EQ(gPi->SwitchBSP(gPi, 1, TRUE), EFI_UNSUPPORTED);
    ASSERT_EQ(gFramework->SwitchBSP(gFramework, 2, FALSE), EFI_UNSUPPORTED);
    UINTN me = 99;
    EXPECT_EQ(gPi->WhoAmI(gPi, &me), EFI_SUCCESS);
    EXPECT_EQ(me, 0U);
    EXPECT_EQ(MpData->BspNumber, 0U);
    EXPECT_EQ(machine.PeekInterruptFlag(0), interrupts);
    ExpectAllIdleExcept();
    // Every AP still runs blocking calls without time-out.
    std::atomic<unsigned> runs{0};
    EXPECT_EQ(gPi->StartupAllAPs(gPi, CountRun, FALSE, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
    EXPECT_EQ(runs.load(), 3U);
    EXPECT_EQ(gPi->StartupThisAP(gPi, CountRun, 1, nullptr, 0, &runs, nullptr), EFI_SUCCESS);
    // The counter is not reset in between: three runs from the all-AP call plus one from processor
    // 1.
    EXPECT_EQ(runs.load(), 4U);
  });
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    const bool bsp = (machine.PeekMsr(i, 0x1B).value_or(0) & (1ULL << 8)) != 0;
    EXPECT_EQ(bsp, i == 0) << "processor " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(IdleModes, SwitchBspTest, ::testing::Values(ApIdleHlt, ApIdleMwait, ApIdlePoll),
                         [](const ::testing::TestParamInfo<UINT32>& info) {
                           // The suffixes must differ for gtest to accept the suite. A further
                           // mode added to the values would fall through to Poll and clash, so it
                           // needs a branch of its own.
                           return info.param == ApIdleHlt     ? std::string("Hlt")
                                  : info.param == ApIdleMwait ? std::string("Mwait")
                                                              : std::string("Poll");
                         });

TEST_F(MpServicesTest, SwitchWithoutEnablingDisablesTheOldBsp) {
  Boot(3);
  OnBsp([&] {
    ASSERT_EQ(gPi->SwitchBSP(gPi, 1, FALSE), EFI_SUCCESS);
    EXPECT_EQ(MpData->CpuRecord[0].State, static_cast<UINT32>(CpuStateDisabled));
    // The exchange records no cause, whereas EnableDisableAP stores EFI_CPU_CAUSE_USER_SELECTION
    // when it disables an AP.
    EXPECT_EQ(MpData->DisableCause[0], 0U);
    EXPECT_EQ(gPi->StartupThisAP(gPi, Noop, 0, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
    // Needed before the way back, because SwitchBSP refuses a disabled processor with
    // EFI_INVALID_PARAMETER.
    ASSERT_EQ(gPi->EnableDisableAP(gPi, 0, TRUE, nullptr), EFI_SUCCESS);
    ASSERT_EQ(gPi->SwitchBSP(gPi, 0, TRUE), EFI_SUCCESS);
    UINTN me = 99;
    EXPECT_EQ(gPi->WhoAmI(gPi, &me), EFI_SUCCESS);
    EXPECT_EQ(me, 0U);
  });
}

// CR4.MCE on an AP that ran a procedure follows the policy's machine-check
// flag, also when the AP was woken through INIT (HLT mode), which clears CR4.
TEST_F(MpServicesTest, WokenApsEnableMachineChecksAsThePolicySays) {
  constexpr uint64_t kCr4Mce = 1U << 6;
  const struct {
    bool flag;
    UINT32 idleMode;
  } cases[] = {{true, 1}, {true, 3}, {false, 1}, {false, 3}};
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "flag " << test.flag << ", idle mode " << test.idleMode);
    Boot(4, false, test.flag);
    SetIdleMode(test.idleMode);
    // The APs must run something after the mode is set, so that CR4 is read once they have been
    // woken in that mode and not as the boot left it.
    OnBsp([&] { ASSERT_EQ(gPi->StartupAllAPs(gPi, Noop, FALSE, nullptr, 0, nullptr, nullptr), EFI_SUCCESS); });
    for (UINTN n = 1; n < Count(); ++n) {
      const uint64_t cr4 = platform_->Machine().PeekControlRegister(MachineIndexOf(n), sim::ControlRegister::kCr4);
      EXPECT_EQ((cr4 & kCr4Mce) != 0, test.flag) << "processor " << n;
    }
    // Ends this machine before the next pass creates another; TearDown runs once per test, not
    // once per case.
    platform_.reset();
  }
}

TEST_F(MpServicesTest, BusyApTakesTheNewMtrrImageBeforeItsNextProcedure) {
  Boot(3);
  sim::Machine& machine = platform_->Machine();
  OnBsp([&] {
    unsigned signals = 0;
    EFI_EVENT event = CountingEvent(&signals);
    // Keeps AP 1 inside a procedure while the memory attributes change, so it has to pick up the
    // new image later. gRelease is set only after SetMemoryAttributes has returned.
    ASSERT_EQ(gPi->StartupThisAP(gPi, WaitForRelease, 1, event, 0, nullptr, nullptr), EFI_SUCCESS);
    void* interface = nullptr;
    ASSERT_EQ(Bs()->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
    // Covers 256 MB, from 0xD0000000 up to but not including 0xE0000000, as write-combining.
    ASSERT_EQ(cpu->SetMemoryAttributes(cpu, 0xD0000000, 0x10000000, EFI_MEMORY_WC), EFI_SUCCESS);
    gRelease = true;
    WaitFor(&signals, 1, 2000000);
    ASSERT_EQ(signals, 1U);
    // The procedure does nothing; starting it gives AP 1 the occasion to load the pending image.
    // AP 2 is handed no procedure in this test and must match the BSP all the same.
    ASSERT_EQ(gPi->StartupThisAP(gPi, Noop, 1, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  });
  const sim::MtrrRegisters bsp = sim::ReadMtrrRegisters(machine, MachineIndexOf(0));
  for (UINTN n = 1; n < Count(); ++n) {
    const sim::MtrrRegisters ap = sim::ReadMtrrRegisters(machine, MachineIndexOf(n));
    EXPECT_EQ(ap.defType, bsp.defType) << "processor " << n;
    EXPECT_TRUE(std::equal(std::begin(ap.fixed), std::end(ap.fixed), std::begin(bsp.fixed))) << "processor " << n;
    // An ASSERT because the loop below uses one index for both lists.
    ASSERT_EQ(ap.variable.size(), bsp.variable.size());
    for (size_t i = 0; i < ap.variable.size(); ++i) {
      EXPECT_EQ(ap.variable[i].base, bsp.variable[i].base) << "processor " << n << " pair " << i;
      EXPECT_EQ(ap.variable[i].mask, bsp.variable[i].mask) << "processor " << n << " pair " << i;
    }
  }
}

}  // namespace
