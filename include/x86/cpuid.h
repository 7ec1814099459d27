// CPUID: the leaves and the feature bits and fields the driver and the
// simulated processor read. Bit names follow the manuals' notation
// CPUID.01H:ECX.MONITOR[bit 3] as CPUID_01_ECX_MONITOR.
#pragma once

#include "register_field.h"

// ---- Leaves ----
constexpr UINT32 CPUID_LEAF_VENDOR = 0x00;                     // EAX highest basic leaf; EBX, EDX, ECX vendor string
constexpr UINT32 CPUID_LEAF_FEATURES = 0x01;                   // signature, APIC ID, feature flags
constexpr UINT32 CPUID_LEAF_CACHE_DESCRIPTORS = 0x02;          // cache and TLB descriptor bytes
constexpr UINT32 CPUID_LEAF_CACHE_PARAMETERS = 0x04;           // deterministic cache parameters (sub-leaves)
constexpr UINT32 CPUID_LEAF_MONITOR_MWAIT = 0x05;              // MONITOR/MWAIT extensions
constexpr UINT32 CPUID_LEAF_THERMAL_POWER = 0x06;              // thermal and power management
constexpr UINT32 CPUID_LEAF_EXTENDED_FEATURES = 0x07;          // structured extended feature flags (sub-leaves)
constexpr UINT32 CPUID_LEAF_TOPOLOGY = 0x0B;                   // extended topology (sub-leaves)
constexpr UINT32 CPUID_LEAF_TOPOLOGY_V2 = 0x1F;                // extended topology, version 2 (sub-leaves)
constexpr UINT32 CPUID_LEAF_EXTENDED_MAX = 0x80000000;         // EAX highest extended leaf
constexpr UINT32 CPUID_LEAF_EXTENDED_FEATURES_1 = 0x80000001;  // extended feature flags
constexpr UINT32 CPUID_LEAF_BRAND_STRING = 0x80000002;         // brand string, 16 bytes each in 0x80000002-4
constexpr UINT32 CPUID_LEAF_BRAND_STRING_LAST = 0x80000004;
constexpr UINT32 CPUID_LEAF_ADDRESS_SIZES = 0x80000008;  // physical and linear address widths

// The vendor string "GenuineIntel" as leaf 0 returns it.
constexpr UINT32 CPUID_00_EBX_GENUINE_INTEL = 0x756E6547;  // "Genu"
constexpr UINT32 CPUID_00_EDX_GENUINE_INTEL = 0x49656E69;  // "ineI"
constexpr UINT32 CPUID_00_ECX_GENUINE_INTEL = 0x6C65746E;  // "ntel"

// ---- Leaf 01H ----
// EAX, the processor signature: display family = family, plus the extended
// family when family is 0xF; display model = model, with the extended model
// as its high nibble when family is 6 or 0xF.
constexpr UINT32 CPUID_01_EAX_STEPPING = Bits32(3, 0);
constexpr UINT32 CPUID_01_EAX_MODEL = Bits32(7, 4);
constexpr UINT32 CPUID_01_EAX_FAMILY = Bits32(11, 8);
constexpr UINT32 CPUID_01_EAX_TYPE = Bits32(13, 12);
constexpr UINT32 CPUID_01_EAX_EXTENDED_MODEL = Bits32(19, 16);
constexpr UINT32 CPUID_01_EAX_EXTENDED_FAMILY = Bits32(27, 20);
constexpr UINT32 CpuidStepping(UINT32 Signature) { return Signature & CPUID_01_EAX_STEPPING; }
constexpr UINT32 CpuidDisplayFamily(UINT32 Signature) {
  const UINT32 family = (Signature & CPUID_01_EAX_FAMILY) >> 8;
  return family == 0xF ? family + ((Signature & CPUID_01_EAX_EXTENDED_FAMILY) >> 20) : family;
}
constexpr UINT32 CpuidDisplayModel(UINT32 Signature) {
  const UINT32 family = (Signature & CPUID_01_EAX_FAMILY) >> 8;
  const UINT32 model = (Signature & CPUID_01_EAX_MODEL) >> 4;
  return family == 0x6 || family == 0xF ? model | ((Signature & CPUID_01_EAX_EXTENDED_MODEL) >> 12) : model;
}
static_assert(CpuidDisplayFamily(0x00000F43) == 0xF && CpuidDisplayModel(0x00000F43) == 0x4);
static_assert(CpuidDisplayFamily(0x00806C1) == 6 && CpuidDisplayModel(0x00806C1) == 0x8C);
static_assert(CpuidDisplayFamily(0x00800F11) == 0x17 && CpuidDisplayModel(0x00800F11) == 0x01);

constexpr UINT32 CPUID_01_EBX_LOGICAL_COUNT = Bits32(23, 16);  // addressable logical processors per package
constexpr UINT32 CPUID_01_EBX_LOGICAL_COUNT_SHIFT = 16;
constexpr UINT32 CPUID_01_EBX_INITIAL_APIC_ID = Bits32(31, 24);
constexpr UINT32 CPUID_01_EBX_INITIAL_APIC_ID_SHIFT = 24;

constexpr UINT32 CPUID_01_ECX_SSE3 = Bit32(0);
constexpr UINT32 CPUID_01_ECX_MONITOR = Bit32(3);  // also cleared while IA32_MISC_ENABLE[18] is
constexpr UINT32 CPUID_01_ECX_VMX = Bit32(5);
constexpr UINT32 CPUID_01_ECX_SMX = Bit32(6);
constexpr UINT32 CPUID_01_ECX_EIST = Bit32(7);  // enhanced SpeedStep
constexpr UINT32 CPUID_01_ECX_TM2 = Bit32(8);
constexpr UINT32 CPUID_01_ECX_PCID = Bit32(17);
constexpr UINT32 CPUID_01_ECX_DCA = Bit32(18);
constexpr UINT32 CPUID_01_ECX_X2APIC = Bit32(21);
constexpr UINT32 CPUID_01_ECX_AES = Bit32(25);
constexpr UINT32 CPUID_01_ECX_XSAVE = Bit32(26);
constexpr UINT32 CPUID_01_ECX_OSXSAVE = Bit32(27);  // mirrors CR4.OSXSAVE

constexpr UINT32 CPUID_01_EDX_TSC = Bit32(4);
constexpr UINT32 CPUID_01_EDX_MSR = Bit32(5);
constexpr UINT32 CPUID_01_EDX_MCE = Bit32(7);
constexpr UINT32 CPUID_01_EDX_APIC = Bit32(9);  // cleared while IA32_APIC_BASE.EN is
constexpr UINT32 CPUID_01_EDX_SEP = Bit32(11);  // SYSENTER/SYSEXIT
constexpr UINT32 CPUID_01_EDX_MTRR = Bit32(12);
constexpr UINT32 CPUID_01_EDX_MCA = Bit32(14);
constexpr UINT32 CPUID_01_EDX_PAT = Bit32(16);
constexpr UINT32 CPUID_01_EDX_ACPI = Bit32(22);  // thermal monitor and clock control MSRs
constexpr UINT32 CPUID_01_EDX_HTT = Bit32(28);   // EBX[23:16] is valid
constexpr UINT32 CPUID_01_EDX_TM = Bit32(29);    // automatic thermal control

// ---- Leaf 04H ----
constexpr UINT32 CPUID_04_EAX_CACHE_TYPE = Bits32(4, 0);  // 0: no more caches; 1 data, 2 instruction, 3 unified
constexpr UINT32 CPUID_04_EAX_CACHE_LEVEL = Bits32(7, 5);
constexpr UINT32 CPUID_04_EAX_CACHE_LEVEL_SHIFT = 5;
constexpr UINT32 CPUID_04_EBX_LINE_SIZE = Bits32(11, 0);  // each of the EBX fields counts from 0
constexpr UINT32 CPUID_04_EBX_PARTITIONS = Bits32(21, 12);
constexpr UINT32 CPUID_04_EBX_PARTITIONS_SHIFT = 12;
constexpr UINT32 CPUID_04_EBX_WAYS = Bits32(31, 22);
constexpr UINT32 CPUID_04_EBX_WAYS_SHIFT = 22;
// ECX: the number of sets - 1.
constexpr UINT32 CPUID_04_EAX_CORES_PER_PACKAGE = Bits32(31, 26);  // addressable core IDs - 1
constexpr UINT32 CPUID_04_EAX_CORES_PER_PACKAGE_SHIFT = 26;

// ---- Leaf 05H ----
constexpr UINT32 CPUID_05_ECX_EXTENSIONS = Bit32(0);       // MWAIT extensions enumerated
constexpr UINT32 CPUID_05_ECX_INTERRUPT_BREAK = Bit32(1);  // MWAIT ECX[0]: interrupts break out with IF clear
// EDX: the number of MWAIT sub-states of each C-state, four bits each.
constexpr UINT32 CPUID_05_EDX_C0_SUBSTATES = Bits32(3, 0);
constexpr UINT32 CPUID_05_EDX_C1_SUBSTATES = Bits32(7, 4);
constexpr UINT32 CPUID_05_EDX_C2_SUBSTATES = Bits32(11, 8);
constexpr UINT32 CPUID_05_EDX_C3_SUBSTATES = Bits32(15, 12);
constexpr UINT32 CPUID_05_EDX_C4_SUBSTATES = Bits32(19, 16);

// ---- Leaf 06H ----
constexpr UINT32 CPUID_06_EAX_TURBO = Bit32(1);
constexpr UINT32 CPUID_06_ECX_HARDWARE_FEEDBACK = Bit32(0);  // IA32_MPERF and IA32_APERF

// ---- Leaf 07H, sub-leaf 0 ----
constexpr UINT32 CPUID_07_EBX_FSGSBASE = Bit32(0);
constexpr UINT32 CPUID_07_EBX_SGX = Bit32(2);
constexpr UINT32 CPUID_07_EBX_SMEP = Bit32(7);
constexpr UINT32 CPUID_07_EBX_SMAP = Bit32(20);
constexpr UINT32 CPUID_07_ECX_UMIP = Bit32(2);
constexpr UINT32 CPUID_07_ECX_PKU = Bit32(3);

// ---- Leaves 0BH and 1FH ----
constexpr UINT32 CPUID_0B_EAX_SHIFT = Bits32(4, 0);              // x2APIC ID shift to the next level's ID
constexpr UINT32 CPUID_0B_EBX_LOGICAL_AT_LEVEL = Bits32(15, 0);  // 0: the leaf is not implemented
constexpr UINT32 CPUID_0B_EBX_THREADS_PER_CORE = Bits32(7, 0);   // at sub-leaf 0, the SMT level
constexpr UINT32 CPUID_0B_ECX_LEVEL_NUMBER = Bits32(7, 0);
constexpr UINT32 CPUID_0B_ECX_LEVEL_TYPE = Bits32(15, 8);  // 0 invalid, 1 SMT, 2 core
constexpr UINT32 CPUID_0B_ECX_LEVEL_TYPE_SHIFT = 8;
// EDX: the 32-bit x2APIC ID of the processor.

// ---- Leaf 80000001H ----
constexpr UINT32 CPUID_80000001_EDX_SYSCALL = Bit32(11);
constexpr UINT32 CPUID_80000001_EDX_NX = Bit32(20);  // cleared while IA32_MISC_ENABLE[34] is
constexpr UINT32 CPUID_80000001_EDX_RDTSCP = Bit32(27);
constexpr UINT32 CPUID_80000001_EDX_LONG_MODE = Bit32(29);

// ---- Leaf 80000008H ----
constexpr UINT32 CPUID_80000008_EAX_PHYSICAL_ADDRESS_BITS = Bits32(7, 0);
