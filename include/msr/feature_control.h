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
