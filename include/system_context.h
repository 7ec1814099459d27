// The processor state saved by the common interrupt entry and handed to every
// interrupt handler, and the handler type.
#pragma once

#include "uefi/base.h"

// FXSAVE image. Its 16-byte alignment comes from where the entry builds the
// record on the stack; the type carries no alignment of its own, or the
// record would grow padding before it.
struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Buffer[512];
};
static_assert(sizeof(EFI_FX_SAVE_STATE_X64) == 512);

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0;
  UINT64 Dr1;
  UINT64 Dr2;
  UINT64 Dr3;
  UINT64 Dr6;
  UINT64 Dr7;
  UINT64 Cr0;
  UINT64 Cr1;
  UINT64 Cr2;
  UINT64 Cr3;
  UINT64 Cr4;
  UINT64 Cr8;
  UINT64 Rflags;
  UINT64 Ldtr;
  UINT64 Tr;
  UINT64 Gdtr[2];  // SGDT image in the first 10 bytes
  UINT64 Idtr[2];  // SIDT image in the first 10 bytes
  UINT64 Rip;
  UINT64 Gs;
  UINT64 Fs;
  UINT64 Es;
  UINT64 Ds;
  UINT64 Cs;
  UINT64 Ss;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 Rbp;
  UINT64 Rsp;
  UINT64 Rbx;
  UINT64 Rdx;
  UINT64 Rcx;
  UINT64 Rax;
  UINT64 R8;
  UINT64 R9;
  UINT64 R10;
  UINT64 R11;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 640);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 784);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == 848);

union EFI_SYSTEM_CONTEXT {
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

using EFI_EXCEPTION_TYPE = INTN;
using EFI_CPU_INTERRUPT_HANDLER = void(EFIAPI*)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

// Exception vectors.
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_DIVIDE_ERROR = 0;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_DEBUG = 1;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_NMI = 2;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_BREAKPOINT = 3;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_OVERFLOW = 4;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_BOUND = 5;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_INVALID_OPCODE = 6;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_DOUBLE_FAULT = 8;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_INVALID_TSS = 10;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_SEG_NOT_PRESENT = 11;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_STACK_FAULT = 12;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_GP_FAULT = 13;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_PAGE_FAULT = 14;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_FP_ERROR = 16;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_ALIGNMENT_CHECK = 17;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_MACHINE_CHECK = 18;
constexpr EFI_EXCEPTION_TYPE EXCEPT_X64_SIMD = 19;
