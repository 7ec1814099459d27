// The PC BIOS data area words that place the extended BIOS data area (EBDA)
// and size the conventional memory a legacy operating system may use.
#pragma once

#include "uefi/base.h"

constexpr UINT64 BDA_EBDA_SEGMENT = 0x40E;            // u16: EBDA base address / 16
constexpr UINT64 BDA_CONVENTIONAL_MEMORY_KB = 0x413;  // u16: conventional memory below the EBDA, in KiB
// The first byte of the EBDA is its size in KiB.
constexpr UINT64 EBDA_SIZE_KB_OFFSET = 0;
// Conventional memory ends here; the video and ROM areas follow.
constexpr UINT64 LEGACY_CONVENTIONAL_MEMORY_END = 0xA0000;
