// Early IDT: 256 gates into the stubs of boot.S, one fatal report.
#include "platform/qemu/early_idt.h"

#include "hw/hw.h"
#include "platform/qemu/console.h"

// Builds a 256-gate IDT over a block of equally spaced assembly stubs and points the IDTR at it. A
// fault then enters the stub of its vector, and the registers saved on the stack reach EarlyTrap
// as a TrapFrame. EarlyTrap prints them and ends the run, so the interrupted code is not resumed.
// EarlyIdtInForce recognises the table by its base address alone.
extern "C" const UINT8 EarlyInterruptStubs[];

namespace {

constexpr UINT16 kCodeSelector64 = 0x38;
constexpr UINT8 kInterruptGate64 = 0x8E;  // present, DPL 0, 64-bit interrupt gate
constexpr UINTN kStubSize = 16;

struct IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Attributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16);

// Pushed by the stub and the common path of boot.S, lowest address first.
struct TrapFrame {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rdi, Rsi, Rbp, Rbx, Rdx, Rcx, Rax;
  UINT64 Vector;
  UINT64 ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;  // the processor's frame
};
// 15 saved registers, the vector, the error code and 5 processor words make 22 quadwords; the
// field order must mirror the pushes.
static_assert(sizeof(TrapFrame) == 22 * 8);

alignas(16) IdtGate EarlyIdt[256];

}  // namespace

void InstallEarlyIdt() {
  for (UINTN vector = 0; vector < 256; ++vector) {
    // Vector 14 enters 14 * 16 = 224 bytes in, so each stub must occupy exactly 16 bytes.
    UINT64 address = reinterpret_cast<UINT64>(EarlyInterruptStubs) + kStubSize * vector;
    IdtGate& gate = EarlyIdt[vector];
    gate.OffsetLow = static_cast<UINT16>(address);
    gate.Selector = kCodeSelector64;
    gate.Ist = 0;
    gate.Attributes = kInterruptGate64;
    gate.OffsetMiddle = static_cast<UINT16>(address >> 16);
    gate.OffsetHigh = static_cast<UINT32>(address >> 32);
    gate.Reserved = 0;
  }
  // The limit is the last valid byte offset: 256 * 16 - 1 = 4095.
  PSEUDO_DESCRIPTOR idtr = {sizeof(EarlyIdt) - 1, reinterpret_cast<UINT64>(EarlyIdt)};
  LoadIdtr(&idtr);
}

bool EarlyIdtInForce() {
  PSEUDO_DESCRIPTOR idtr = {};
  StoreIdtr(&idtr);
  return idtr.Base == reinterpret_cast<UINT64>(EarlyIdt);
}

extern "C" [[noreturn]] void EarlyTrap(const TrapFrame* Frame) {
  UINT32 ebx = 0;
  ReadCpuid(1, nullptr, &ebx, nullptr, nullptr);
  ConsolePrint(
      "\nFAULT: vector %lu error code 0x%lx at RIP 0x%lx (CS 0x%lx RFLAGS 0x%lx RSP 0x%lx CR2 0x%lx) on APIC ID %u\n"
      "  RAX %016lx RBX %016lx RCX %016lx RDX %016lx\n"
      "  RSI %016lx RDI %016lx RBP %016lx\n",
      Frame->Vector, Frame->ErrorCode, Frame->Rip, Frame->Cs, Frame->Rflags, Frame->Rsp, ReadCr2(), ebx >> 24,
      Frame->Rax, Frame->Rbx, Frame->Rcx, Frame->Rdx, Frame->Rsi, Frame->Rdi, Frame->Rbp);
  EndRun(RunResult::Fault);
}
