// The PC's 8254 programmable interval timer and the system control port B
// that gates and reads its channel 2, as the kernels use them.
#pragma once

#include "uefi/base.h"

constexpr UINT32 kPitFrequencyHz = 1193182;

constexpr UINT16 kPitChannel0 = 0x40;
constexpr UINT16 kPitChannel2 = 0x42;
constexpr UINT16 kPitModeControl = 0x43;
constexpr UINT8 kPitChannel0RateGenerator = 0x34;  // channel 0, lobyte/hibyte, mode 2
constexpr UINT8 kPitChannel2OneShot = 0xB0;        // channel 2, lobyte/hibyte, mode 0
constexpr UINT16 kSystemControlPortB = 0x61;
constexpr UINT8 kPortBGate2 = 0x01;    // channel 2 gate
constexpr UINT8 kPortBSpeaker = 0x02;  // speaker data enable: kept off
constexpr UINT8 kPortBOutput2 = 0x20;  // channel 2 output (read)
