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
  UINT64 timeBefore = DxeCoreSystemTime();
  UINT64 tscBefore = ReadTsc();
  bs->Stall(kStallMicroseconds);
  UINT64 tscMicroseconds = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  UINT64 timeMicroseconds = (DxeCoreSystemTime() - timeBefore) / 10;
  if (event != nullptr) bs->CloseEvent(event);
  // Software emulation loses ticks, more when the host is busy (85 of 100 on
  // an idle host, 61 with every core taken), so the bounds are wide; they
  // still tell a working timer from a missing or stalled one, or from a PIT
  // programmed ten times off.
  RecordCheck("Stall follows the TSC",
              tscMicroseconds >= kStallMicroseconds && tscMicroseconds < 2 * kStallMicroseconds,
              "Stall(%lu) took %lu us of TSC time", kStallMicroseconds, tscMicroseconds);
  // TCG delivers the PIT's ticks late and folds them when the host is busy
  // (down to about a third with every host core loaded, less on a small
  // machine running other tests): the lower bounds only say ticks arrive.
  RecordCheck("system time follows the ticks",
              timeMicroseconds * 10 >= tscMicroseconds && timeMicroseconds * 4 <= tscMicroseconds * 5,
              "%lu us of system time in %lu us of TSC time", timeMicroseconds, tscMicroseconds);
  RecordCheck("periodic timer event fired", TimerEventCount >= 1 && TimerEventCount <= 13,
              "%u notifications of a 10 ms timer in %lu us", TimerEventCount, tscMicroseconds);
}
