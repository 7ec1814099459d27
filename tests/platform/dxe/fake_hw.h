// A test-only stand-in for the two processor primitives the DXE core uses.
// The time-stamp counter is a plain number that every PAUSE advances, so waits
// are deterministic and instant; a hook on PAUSE plays the part of an
// interrupt arriving while the core idles.
#pragma once

#include <functional>

#include "uefi/base.h"

namespace dxe_test {

constexpr UINT64 kTscTicksPerPause = 1000;

void ResetFakeHw();
UINT64 FakeTsc();
UINT64 PauseCount();
void SetPauseHook(std::function<void()> hook);

}  // namespace dxe_test
