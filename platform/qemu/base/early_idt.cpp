// Early IDT: 256 gates into the stubs of boot.S, one fatal report.
#include "platform/qemu/base/early_idt.h"

#include "hw/hw.h"
#include "platform/qemu/base/boot_layout.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/processor.h"

// Routes every vector to its own assembly stub and ends in one fatal report. InstallEarlyIdt fills
// EarlyIdt through LoadInterruptGates, which also serves other tables and stub sets; a stub's
// saved state then reaches EarlyTrap as a TrapFrame. EarlyTrap prints it and ends the run, so
// nothing is restored or resumed.
extern "C" const UINT8 EarlyInterruptStubs[];

namespace {

// Pushed by the stub and the common path of boot.S, lowest address first.
struct TrapFrame {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rdi, Rsi, Rbp, Rbx, Rdx, Rcx, Rax;
  UINT64 Vector;
  UINT64 ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;  // the processor's frame
};
// 15 general registers, vector, error code and the processor's 5 values make 22 slots; a change
// here must match the pushes in boot.S.
static_assert(sizeof(TrapFrame) == 22 * 8);

alignas(16) IDT_GATE_DESCRIPTOR EarlyIdt[kInterruptVectorCount];

}  // namespace

void LoadInterruptGates(IDT_GATE_DESCRIPTOR (&Idt)[kInterruptVectorCount], const UINT8* Stubs, UINTN StubSize) {
  const auto selector = static_cast<UINT16>(ReadCodeSegment());
  for (UINTN vector = 0; vector < kInterruptVectorCount; ++vector) {
    // With 16-byte stubs, vector 14 leads to Stubs + 224.
    const auto address = reinterpret_cast<UINT64>(Stubs + StubSize * vector);
    IDT_GATE_DESCRIPTOR& gate = Idt[vector];
    gate.OffsetLow = static_cast<UINT16>(address);
    gate.Selector = selector;
    gate.Ist = 0;
    gate.Attributes = kIdtGateInterrupt64;
    gate.OffsetMiddle = static_cast<UINT16>(address >> 16);
    gate.OffsetHigh = static_cast<UINT32>(address >> 32);
    gate.Reserved = 0;
  }
  // The IDTR limit is the offset of the last valid byte, hence size minus one.
  PSEUDO_DESCRIPTOR idtr = {static_cast<UINT16>(sizeof(Idt) - 1), reinterpret_cast<UINT64>(Idt)};
  LoadIdtr(&idtr);
}

void InstallEarlyIdt() { LoadInterruptGates(EarlyIdt, EarlyInterruptStubs, BOOT_EARLY_STUB_SIZE); }

bool EarlyIdtInForce() {
  PSEUDO_DESCRIPTOR idtr = {};
  StoreIdtr(&idtr);
  return idtr.Base == reinterpret_cast<UINT64>(EarlyIdt);
}

extern "C" [[noreturn]] void EarlyTrap(const TrapFrame* Frame) {
  // CR2 is printed for every vector but describes this fault only when it is a page fault, vector
  // 14.
  ConsolePrint(
      "\nFAULT: vector %lu error code 0x%lx at RIP 0x%lx (CS 0x%lx RFLAGS 0x%lx RSP 0x%lx CR2 0x%lx) on APIC ID %u\n"
      "  RAX %016lx RBX %016lx RCX %016lx RDX %016lx\n"
      "  RSI %016lx RDI %016lx RBP %016lx\n",
      Frame->Vector, Frame->ErrorCode, Frame->Rip, Frame->Cs, Frame->Rflags, Frame->Rsp, ReadCr2(), InitialApicId(),
      Frame->Rax, Frame->Rbx, Frame->Rcx, Frame->Rdx, Frame->Rsi, Frame->Rdi, Frame->Rbp);
  EndRun(RunResult::Fault);
}
