// Masks of register fields, written high:low as the processor manuals write
// them: Bits64(35, 12) is bits 35 down to 12. Every register header builds its
// fields with these, so a field's width can be read off its definition.
#pragma once

#include "uefi/base.h"

constexpr UINT64 Bit64(UINT32 Bit) { return 1ULL << Bit; }
constexpr UINT64 Bits64(UINT32 High, UINT32 Low) {
  return (High >= 63 ? ~0ULL : (1ULL << (High + 1)) - 1) & ~((1ULL << Low) - 1);
}

// Fields of 32-bit registers (CPUID outputs, local APIC registers).
constexpr UINT32 Bit32(UINT32 Bit) { return 1U << Bit; }
constexpr UINT32 Bits32(UINT32 High, UINT32 Low) { return static_cast<UINT32>(Bits64(High, Low)); }

static_assert(Bits64(35, 12) == 0x0000000FFFFFF000ULL);
static_assert(Bits64(63, 0) == ~0ULL);
static_assert(Bits32(31, 24) == 0xFF000000U);
