// Instructions the bare-metal kernels use beyond the processor access layer
// (hw/hw.h), which offers only what the driver needs: wider port writes
// (fw_cfg selectors, PCI configuration addresses), the debug registers, and
// the initial APIC ID.
#pragma once

#include "hw/hw.h"
#include "uefi/base.h"
#include "x86/cpuid.h"

inline void WritePort16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" ::"a"(Value), "Nd"(Port)); }
inline void WritePort32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %1" ::"a"(Value), "Nd"(Port)); }

inline UINT64 ReadDr0() {
  UINT64 value;
  __asm__ volatile("movq %%dr0, %0" : "=r"(value));
  return value;
}
inline void WriteDr0(UINT64 Value) { __asm__ volatile("movq %0, %%dr0" ::"r"(Value)); }
inline UINT64 ReadDr6() {
  UINT64 value;
  __asm__ volatile("movq %%dr6, %0" : "=r"(value));
  return value;
}
inline void WriteDr6(UINT64 Value) { __asm__ volatile("movq %0, %%dr6" ::"r"(Value)); }

// CPUID.1:EBX[31:24]: the APIC ID the calling processor had at reset.
inline UINT32 InitialApicId() {
  UINT32 ebx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, &ebx, nullptr, nullptr);
  return (ebx & CPUID_01_EBX_INITIAL_APIC_ID) >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT;
}
