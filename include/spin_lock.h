// The one-byte spin lock shared between processors.
#pragma once

#include "uefi/base.h"

// 0 is free, 0xFF held; taken by exchange (AcquireSpinLock), without owner or
// time-out. Lives in driver globals or in the shared MP data.
using SPIN_LOCK8 = UINT8;
constexpr SPIN_LOCK8 kSpinLockFree = 0x00;
constexpr SPIN_LOCK8 kSpinLockHeld = 0xFF;
