// A test-only stand-in for the processor primitives the DXE core and the
// platform protocols use. The time-stamp counter is a plain number that every
// PAUSE advances, so waits are deterministic and instant; a hook on PAUSE
// plays the part of an interrupt arriving while the core idles. I/O port
// writes are recorded and go to a hook; reads return what the hook says
// (0xFF without one); fixed-address accesses are plain memory accesses.
#pragma once

#include <functional>

#include "uefi/base.h"

namespace dxe_test {

constexpr UINT64 kTscTicksPerPause = 1000;

void ResetFakeHw();
UINT64 FakeTsc();
UINT64 PauseCount();
void SetPauseHook(std::function<void()> hook);
// Port writes go to the hook (e.g. a command port that raises an SMI); reads
// return the byte it gives.
void SetPortHooks(std::function<void(UINT16, UINT8)> onWrite, std::function<UINT8(UINT16)> onRead);

}  // namespace dxe_test
