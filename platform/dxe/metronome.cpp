// EFI_METRONOME_ARCH_PROTOCOL: waits in real (on the simulated machine,
// simulated) time, by the time-stamp counter at the rate the core was given.
#include "uefi/metronome.h"

#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

constexpr UINT64 kUnitsPerSecond = 10000000;  // 100 ns units

struct MetronomeState {
  UINTN Calls;
  UINT64 TicksWaited;
};

constinit MetronomeState gMetronomeState{};

EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);

// WaitForTick and TickPeriod; TickPeriod is set from the configuration.
constinit EFI_METRONOME_ARCH_PROTOCOL gMetronome = {.WaitForTick = WaitForTick, .TickPeriod = 10};

EFI_STATUS EFIAPI WaitForTick(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber) {
  ++gMetronomeState.Calls;
  const EFI_STATUS configured = gConfig.MetronomeStatus;
  if (EFI_ERROR(configured) &&
      (gConfig.MetronomeFailCount == 0 || gMetronomeState.Calls <= gConfig.MetronomeFailCount)) {
    return configured;
  }
  const UINT64 units = static_cast<UINT64>(TickNumber) * gMetronome.TickPeriod;
  const UINT64 frequency = DxeCoreTscFrequencyHz();
  // Split so the product cannot overflow.
  const UINT64 ticks = (units / kUnitsPerSecond) * frequency + (units % kUnitsPerSecond) * frequency / kUnitsPerSecond;
  const UINT64 start = ReadTsc();
  while (ReadTsc() - start < ticks) {
    CpuPause();
  }
  gMetronomeState.TicksWaited += TickNumber;
  return EFI_SUCCESS;
}

}  // namespace

void ResetMetronome() {
  ZeroBytes(&gMetronomeState, sizeof(gMetronomeState));
  gMetronome.TickPeriod = gConfig.MetronomeTickPeriod;
}

EFI_STATUS InstallMetronome() { return InstallOnNewHandle(EFI_METRONOME_ARCH_PROTOCOL_GUID, &gMetronome); }

}  // namespace platform

using namespace platform;

UINTN MetronomeWaitCallCount() { return gMetronomeState.Calls; }
UINT64 MetronomeTicksWaited() { return gMetronomeState.TicksWaited; }
