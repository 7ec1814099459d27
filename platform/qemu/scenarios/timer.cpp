// The DXE core's timer through the driver's IDT.
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/scenarios/scenario_support.h"

namespace {

UINT32 TimerEventCount = 0;
void EFIAPI CountTimerEvent(EFI_EVENT Event, void* Context) { ++TimerEventCount; }

}  // namespace

// The DXE core's timer runs on the PIT through the 8259, delivered as ExtINT
// on LINT0 to the driver's IDT: system time advances in step with the TSC and
// a periodic timer event fires.
void TimerScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  RecordCheck("driver IDT loaded", !EarlyIdtInForce(), "the IDTR %s the firmware's early IDT",
              EarlyIdtInForce() ? "still names" : "no longer names");
  EFI_STATUS registration = DxeCoreTimerRegistrationStatus();
  RecordCheck("timer handler registered", registration == EFI_SUCCESS, "RegisterInterruptHandler(0x68) returned 0x%lx",
              registration);
  RecordCheck("interrupts enabled at TPL_APPLICATION", GetInterruptFlag() != FALSE, "RFLAGS.IF after the entry");
  if (registration != EFI_SUCCESS || EarlyIdtInForce()) return;

  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTimerEvent, nullptr, &event);
  if (!EFI_ERROR(status)) status = bs->SetTimer(event, TimerPeriodic, 10 * 10000);  // 10 ms
  RecordCheck("periodic timer event armed", !EFI_ERROR(status), "CreateEvent/SetTimer returned 0x%lx", status);

  constexpr UINT64 kStallMicroseconds = 100000;
  const UINT64 timeBefore = DxeCoreSystemTime();
  const UINT64 tscBefore = ReadTsc();
  // A Stall never returns early. It may return late when the host has not
  // run this virtual processor for a while (322 ms for 100 ms seen on two
  // shared host cores): such a run is repeated, a few times, to tell a late
  // return from a Stall that counts the TSC at the wrong rate.
  constexpr unsigned kStallAttempts = 5;
  UINT64 stallMicroseconds = 0;
  bool returnedEarly = false;
  unsigned stallAttempts = 0;
  do {
    const UINT64 stallStart = ReadTsc();
    bs->Stall(kStallMicroseconds);
    stallMicroseconds = (ReadTsc() - stallStart) * 1000000 / State.TscFrequency;
    returnedEarly = returnedEarly || stallMicroseconds < kStallMicroseconds;
  } while (++stallAttempts < kStallAttempts && stallMicroseconds >= 2 * kStallMicroseconds);
  RecordCheck("Stall follows the TSC", !returnedEarly && stallMicroseconds < 2 * kStallMicroseconds,
              "Stall(%lu) took %lu us of TSC time (attempt %u)%s", kStallMicroseconds, stallMicroseconds, stallAttempts,
              returnedEarly ? "; one returned early" : "");

  // TCG delivers the PIT's 1 ms ticks late and folds them when the host is
  // busy: 85 of 100 on an idle host, 5 of 100 on two host cores shared with
  // other runs. So the wait is for 30 ms of system time to pass, for as long
  // as 2 s of TSC time; a timer that does not reach the driver's IDT gives
  // none. System time running ahead of the TSC (a PIT programmed too fast)
  // still shows.
  constexpr UINT64 kSystemTimeMicroseconds = 30000;
  const UINT64 tscLimit = 2 * State.TscFrequency;
  UINT64 timeMicroseconds = (DxeCoreSystemTime() - timeBefore) / 10;
  while (timeMicroseconds < kSystemTimeMicroseconds && ReadTsc() - tscBefore < tscLimit) {
    bs->Stall(1000);
    timeMicroseconds = (DxeCoreSystemTime() - timeBefore) / 10;
  }
  const UINT64 tscMicroseconds = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  if (event != nullptr) bs->CloseEvent(event);
  RecordCheck("system time follows the ticks",
              timeMicroseconds >= kSystemTimeMicroseconds && timeMicroseconds * 4 <= tscMicroseconds * 5,
              "%lu us of system time in %lu us of TSC time", timeMicroseconds, tscMicroseconds);
  // The periodic event fires as system time passes its 10 ms periods: once
  // at least, and no more often than the periods that passed.
  const UINT64 periods = timeMicroseconds / 10000;
  RecordCheck("periodic timer event fired", TimerEventCount >= 1 && TimerEventCount <= periods + 1,
              "%u notifications of a 10 ms timer in %lu us of system time", TimerEventCount, timeMicroseconds);
}
