// IA32_FEATURE_CONTROL: VMX, SMX and SGX enables, write-once after its lock.
#pragma once

#include "register_field.h"

constexpr UINT32 IA32_FEATURE_CONTROL = 0x3A;
constexpr UINT64 IA32_FEATURE_CONTROL_LOCK = Bit64(0);  // further writes fault until reset
constexpr UINT64 IA32_FEATURE_CONTROL_VMX_IN_SMX = Bit64(1);
constexpr UINT64 IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX = Bit64(2);
constexpr UINT64 IA32_FEATURE_CONTROL_SENTER_LOCALS = Bits64(14, 8);
constexpr UINT64 IA32_FEATURE_CONTROL_SENTER_ENABLE = Bit64(15);
constexpr UINT64 IA32_FEATURE_CONTROL_SGX_LAUNCH_CONTROL = Bit64(17);
constexpr UINT64 IA32_FEATURE_CONTROL_SGX_ENABLE = Bit64(18);
constexpr UINT64 IA32_FEATURE_CONTROL_LMCE = Bit64(20);
// Reserved; a write with any of them set faults. The enables of a feature the
// processor lacks fault as well.
constexpr UINT64 IA32_FEATURE_CONTROL_RESERVED = Bits64(63, 21) | Bit64(19) | Bit64(16) | Bits64(7, 3);

// Family 6 model 0x3A from stepping 6 on (CPUID leaf 1 EAX with the type and
// reserved nibbles masked equal to 0x306A0, the whole signature at least
// 0x306A6) reads bits 7:3 and 30:16 of IA32_FEATURE_CONTROL as they happen to
// be, yet faults when a write sets them: a value read loses them before it is
// written back.
constexpr UINT32 kFeatureControlQuirkSignatureMask = 0x0FFF0FF0;
constexpr UINT32 kFeatureControlQuirkModel = 0x000306A0;
constexpr UINT32 kFeatureControlQuirkFirstSignature = 0x000306A6;
constexpr UINT64 IA32_FEATURE_CONTROL_QUIRK_BITS = Bits64(30, 16) | Bits64(7, 3);
constexpr bool FeatureControlReadsReservedBits(UINT32 Signature) {
  return (Signature & kFeatureControlQuirkSignatureMask) == kFeatureControlQuirkModel &&
         Signature >= kFeatureControlQuirkFirstSignature;
}
static_assert(IA32_FEATURE_CONTROL_QUIRK_BITS == 0x7FFF00F8);
static_assert(FeatureControlReadsReservedBits(0x000306A9) && FeatureControlReadsReservedBits(0x000306A6));
static_assert(!FeatureControlReadsReservedBits(0x000306A5) && !FeatureControlReadsReservedBits(0x000306E4));
