// System-call, segment-base and processor-ID MSRs. The driver leaves them
// alone; the simulated processor has them as its CPUID advertises them.
#pragma once

#include "register_field.h"

constexpr UINT32 IA32_SYSENTER_CS = 0x174;  // 15:0 used
constexpr UINT64 IA32_SYSENTER_CS_SELECTOR = Bits64(15, 0);
constexpr UINT32 IA32_SYSENTER_ESP = 0x175;
constexpr UINT32 IA32_SYSENTER_EIP = 0x176;

constexpr UINT32 IA32_STAR = 0xC0000081;   // SYSCALL/SYSRET selectors
constexpr UINT32 IA32_LSTAR = 0xC0000082;  // SYSCALL target, 64-bit mode
constexpr UINT32 IA32_CSTAR = 0xC0000083;  // SYSCALL target, compatibility mode
constexpr UINT32 IA32_FMASK = 0xC0000084;  // RFLAGS mask of SYSCALL
constexpr UINT32 IA32_FS_BASE = 0xC0000100;
constexpr UINT32 IA32_GS_BASE = 0xC0000101;
constexpr UINT32 IA32_KERNEL_GS_BASE = 0xC0000102;  // SWAPGS exchanges it with IA32_GS_BASE
constexpr UINT32 IA32_TSC_AUX = 0xC0000103;         // what RDTSCP returns in ECX
constexpr UINT64 IA32_TSC_AUX_FIELDS = Bits64(31, 0);
