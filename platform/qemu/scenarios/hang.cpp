// A run that never ends, on purpose: what the harness shows of a hang. A
// blocking StartupThisAP without a time-out hands processor 1 a procedure
// that never returns, so the BSP waits inside the driver for ever while the
// AP spins in HangForEverProcedure.
#include "hw/hw.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/scenarios/scenario_support.h"

extern "C" void EFIAPI HangForEverProcedure(void* Argument) {
  for (;;) CpuPause();
}

void HangScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  ConsolePrint("hang: processor 1 runs HangForEverProcedure; the BSP waits for it without a time-out\n");
  const EFI_STATUS status = mp->StartupThisAP(mp, HangForEverProcedure, 1, nullptr, 0, nullptr, nullptr);
  RecordCheck("StartupThisAP never returns", false, "it returned 0x%lx", status);
}
