// A non-blocking StartupAllAPs, finished by the driver's periodic check.
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/qemu/scenarios/scenario_support.h"

namespace {

UINT32 AsyncRelease = 0;
UINT32 AsyncRuns[kMaxProcessors];
UINT32 AsyncSignals = 0;
UINT32 AsyncRunsAtSignal = 0;
UINT64 AsyncSignalTime = 0;

// Holds every AP until the BSP has seen the call return, so that only the
// driver's check, never the call itself, can find the operation complete.
void EFIAPI WaitForReleaseProcedure(void* Argument) {
  while (SharedLoad(&AsyncRelease) == 0) CpuPause();
  UINTN n = OwnProcessorNumber();
  if (n < kMaxProcessors) InterlockedIncrement32(&AsyncRuns[n]);
}

UINT32 CountAsyncRuns() {
  UINT32 runs = 0;
  for (UINTN n = 1; n < Processors.Count; ++n) runs += SharedLoad(&AsyncRuns[n]) == 1 ? 1 : 0;
  return runs;
}

void EFIAPI CountAsyncSignal(EFI_EVENT Event, void* Context) {
  if (AsyncSignals++ == 0) {
    AsyncRunsAtSignal = CountAsyncRuns();
    AsyncSignalTime = DxeCoreSystemTime();
  }
}

// Waits until the signal count reaches Count or SystemTime100ns of system
// time (timer ticks) pass. A TSC backstop ends the wait when no tick comes at
// all; it is far beyond any tick bound.
void WaitForAsyncSignals(RunState& State, UINT32 Count, UINT64 SystemTime100ns) {
  UINT64 start = DxeCoreSystemTime();
  UINT64 tscLimit = ReadTsc() + 10 * State.TscFrequency;
  while (SharedLoad(&AsyncSignals) < Count && DxeCoreSystemTime() - start < SystemTime100ns && ReadTsc() < tscLimit) {
    CpuPause();
  }
}

}  // namespace

void AsyncScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  const UINT32 aps = static_cast<UINT32>(Processors.Count - 1);

  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAsyncSignal, nullptr, &event);
  if (!EFI_ERROR(status)) {
    status = mp->StartupAllAPs(mp, WaitForReleaseProcedure, FALSE, event, 0, nullptr, nullptr);
  }
  UINT32 signalsAtReturn = SharedLoad(&AsyncSignals);
  UINT32 runsAtReturn = CountAsyncRuns();
  RecordCheck("StartupAllAPs with an event returns", status == EFI_SUCCESS && signalsAtReturn == 0 && runsAtReturn == 0,
              "CreateEvent/StartupAllAPs 0x%lx; %u signals, %u APs done at the return", status, signalsAtReturn,
              runsAtReturn);
  if (EFI_ERROR(status)) return;

  // The driver checks every 10 ms: 50 periods of system time are plenty.
  UINT64 release = DxeCoreSystemTime();
  SharedStore(&AsyncRelease, 1u);
  WaitForAsyncSignals(State, 1, 50 * 100000);
  RecordCheck("the event signals after every AP ran", SharedLoad(&AsyncSignals) >= 1 && AsyncRunsAtSignal == aps,
              "%u signals within %lu us of system time; %u of %u APs done at the signal", SharedLoad(&AsyncSignals),
              (AsyncSignals >= 1 ? AsyncSignalTime - release : DxeCoreSystemTime() - release) / 10, AsyncRunsAtSignal,
              aps);

  // Five more periods: a second signal, were there one, would have come.
  WaitForAsyncSignals(State, 2, 5 * 100000);
  UINT32 signals = SharedLoad(&AsyncSignals);
  RecordCheck("the event signals once", signals == 1, "%u signals", signals);
  bs->CloseEvent(event);

  // The operation is over for the driver too: it takes the next one.
  ZeroMemory(AsyncRuns, sizeof(AsyncRuns));
  status = mp->StartupAllAPs(mp, WaitForReleaseProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  RecordCheck("next StartupAllAPs runs", status == EFI_SUCCESS && CountAsyncRuns() == aps,
              "returned 0x%lx; %u of %u APs ran", status, CountAsyncRuns(), aps);
}
