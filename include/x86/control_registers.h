// CR0, CR4, IA32_EFER and RFLAGS: the bits the driver, its start-up code and
// the simulated processor use, and the bits a write may not set.
#pragma once

#include "register_field.h"

// ---- CR0 ----
constexpr UINT64 CR0_PE = Bit64(0);                   // protected mode
constexpr UINT64 CR0_MP = Bit64(1);                   // WAIT/FWAIT honours TS
constexpr UINT64 CR0_EM = Bit64(2);                   // x87 emulation: x87 and SSE instructions fault (#NM, #UD)
constexpr UINT64 CR0_ET = Bit64(4);                   // extension type, reads as 1
constexpr UINT64 CR0_NE = Bit64(5);                   // native x87 error reporting
constexpr UINT64 CR0_WP = Bit64(16);                  // supervisor writes honour read-only pages
constexpr UINT64 CR0_NW = Bit64(29);                  // not write-through (with CD: no-fill mode is CD=1, NW=0)
constexpr UINT64 CR0_CD = Bit64(30);                  // cache disable
constexpr UINT64 CR0_PG = Bit64(31);                  // paging
constexpr UINT64 CR0_RESERVED_HIGH = Bits64(63, 32);  // MOV to CR0 with any of them set faults

// ---- CR4 ----
constexpr UINT64 CR4_VME = Bit64(0);
constexpr UINT64 CR4_DE = Bit64(3);  // debugging extensions
constexpr UINT64 CR4_PAE = Bit64(5);
constexpr UINT64 CR4_MCE = Bit64(6);  // machine-check exception enable
constexpr UINT64 CR4_PGE = Bit64(7);  // global pages
constexpr UINT64 CR4_OSFXSR = Bit64(9);
constexpr UINT64 CR4_OSXMMEXCPT = Bit64(10);
constexpr UINT64 CR4_UMIP = Bit64(11);
constexpr UINT64 CR4_VMXE = Bit64(13);
constexpr UINT64 CR4_SMXE = Bit64(14);
constexpr UINT64 CR4_FSGSBASE = Bit64(16);
constexpr UINT64 CR4_PCIDE = Bit64(17);
constexpr UINT64 CR4_OSXSAVE = Bit64(18);
constexpr UINT64 CR4_SMEP = Bit64(20);
constexpr UINT64 CR4_SMAP = Bit64(21);
constexpr UINT64 CR4_PKE = Bit64(22);
// VME .. OSXMMEXCPT exist on every 64-bit processor; the bits above exist only
// with the CPUID feature that names them, and setting one that does not
// exist faults.
constexpr UINT64 CR4_BASE_BITS = Bits64(10, 0);

// ---- IA32_EFER ----
constexpr UINT32 IA32_EFER = 0xC0000080;     // extended feature enables
constexpr UINT64 IA32_EFER_SCE = Bit64(0);   // SYSCALL/SYSRET
constexpr UINT64 IA32_EFER_LME = Bit64(8);   // long mode enable
constexpr UINT64 IA32_EFER_LMA = Bit64(10);  // long mode active (read only)
constexpr UINT64 IA32_EFER_NXE = Bit64(11);  // execute-disable bits of the page tables honoured

// ---- RFLAGS ----
constexpr UINT64 RFLAGS_RESERVED_ONE = Bit64(1);  // always reads as 1
constexpr UINT64 RFLAGS_IF = Bit64(9);            // maskable interrupts enabled
constexpr UINT64 RFLAGS_DF = Bit64(10);           // string instructions count down
