// IA32_FEATURE_CONTROL: VMX and SMX enables, write-once after its lock.
#pragma once

#include "uefi/base.h"

constexpr UINT32 IA32_FEATURE_CONTROL = 0x3A;
constexpr UINT64 IA32_FEATURE_CONTROL_LOCK = 1ULL << 0;  // further writes fault
constexpr UINT64 IA32_FEATURE_CONTROL_VMX_IN_SMX = 1ULL << 1;
constexpr UINT64 IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX = 1ULL << 2;
constexpr UINT64 IA32_FEATURE_CONTROL_SENTER_LOCALS = 0x7FULL << 8;  // 14:8
constexpr UINT64 IA32_FEATURE_CONTROL_SENTER_ENABLE = 1ULL << 15;
