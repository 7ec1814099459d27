// A bare-metal kernel that runs the real interrupt stubs and common entry
// (cpuarch/interrupt_entry.S) on QEMU: its own IDT leads every vector to
// stub v, handlers are registered straight into the dispatch table, and each
// check prints PASS or FAIL on COM1. It ends QEMU through isa-debug-exit.
#include "cpuarch/descriptor_tables.h"
#include "hw/hw.h"
#include "platform/qemu/base/checks.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/base/kernel.h"
#include "platform/qemu/base/processor.h"
#include "system_context.h"

extern "C" {
UINT64 HandlerEntryRsp = 0;

void RunInterrupt40WithRegisters(const UINT64* In, UINT64* Out);
void RunInterrupt41WithRegisters(const UINT64* In, UINT64* Out);
extern const UINT8 SoftwareInterruptTable[];
void EFIAPI AlignmentProbeShim(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context);
void EFIAPI AlignmentProbeBody(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context);
}

namespace {

// ---- Descriptor tables ----

alignas(16) IDT_GATE_DESCRIPTOR idt[kInterruptVectorCount];
EFI_CPU_INTERRUPT_HANDLER handlers[kInterruptVectorCount];

void LoadIdt() {
  LoadInterruptGates(idt, InterruptStubs.Bytes, kInterruptStubSize);
  SetInterruptDispatchTable(handlers);
}

// ---- Handlers ----

EFI_SYSTEM_CONTEXT_X64 lastContext;
EFI_EXCEPTION_TYPE lastVector = -1;
UINT64 vectorsSeen[256];

void EFIAPI RecordingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  lastVector = Vector;
  lastContext = *Context.SystemContextX64;
  if (Vector >= 0 && Vector < 256) ++vectorsSeen[Vector];
}

// Skips the 2-byte faulting instruction (UD2, MOV to DS).
void EFIAPI SkippingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  RecordingHandler(Vector, Context);
  Context.SystemContextX64->Rip += 2;
}

// Changes registers through the record: RBP must not follow, the others must.
void EFIAPI RegisterChangingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  EFI_SYSTEM_CONTEXT_X64* c = Context.SystemContextX64;
  c->Rax = 0xA0A0A0A0A0A0A0A0;
  c->Rbp = 0xBADBADBADBADBAD0;
  c->Rdi += 1;
  c->R15 = 0xF1F1F1F1F1F1F1F1;
  c->Rflags |= 1;  // CF
}

// Replaces the XMM0 image of the FXSAVE area (bytes 160-175).
void EFIAPI XmmChangingHandler(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  UINT8* xmm0 = Context.SystemContextX64->FxSaveState.Buffer + 160;
  for (int i = 0; i < 16; ++i) xmm0[i] = static_cast<UINT8>(0xC0 + i);
}

// Any exception no check expects ends the run at once.
void EFIAPI UnexpectedException(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  ConsolePrint("FAIL unexpected exception 0x%016lX at 0x%016lX\n", static_cast<UINT64>(Vector),
               Context.SystemContextX64->Rip);
  EndRun(RunResult::Fault);
}

}  // namespace

// Reached from AlignmentProbeShim with the stack as the entry made it. The
// aligned SSE store to a 16-byte-aligned local faults (#GP) unless RSP was 8
// below a 16-byte boundary on entry, as the calling convention promises.
UINT64 alignedStoreDone = 0;
void EFIAPI AlignmentProbeBody(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  alignas(16) volatile UINT8 spill[16];
  // Kernels are built for the general registers only: the compiler keeps
  // nothing in XMM registers, so the asm statements need not declare them.
  __asm__ volatile("xorps %%xmm1, %%xmm1\n\tmovaps %%xmm1, %0" : "=m"(spill));
  alignedStoreDone = 1;
  RecordingHandler(Vector, Context);
}

void KernelMain(UINT32 MultibootMagic, UINT32 MultibootInfo) {
  ConsoleWrite("interrupt entry on QEMU\n");
  LoadIdt();
  for (int v = 0; v < 32; ++v) handlers[v] = UnexpectedException;

  // No handler: the interrupt returns with every register as it was.
  const UINT64 patterns[15] = {0x1111111111111100, 0x2222222222222201, 0x3333333333333302, 0x4444444444444403,
                               0x5555555555555504, 0x6666666666666605, 0x7777777777777706, 0x8888888888888807,
                               0x9999999999999908, 0xAAAAAAAAAAAAAA09, 0xBBBBBBBBBBBBBB0A, 0xCCCCCCCCCCCCCC0B,
                               0xDDDDDDDDDDDDDD0C, 0xEEEEEEEEEEEEEE0D, 0xFFFFFFFFFFFFFF0E};
  UINT64 out[16] = {};
  RunInterrupt40WithRegisters(patterns, out);
  bool same = true;
  for (int i = 0; i < 15; ++i) same = same && out[i] == patterns[i];
  Check(same, "INT 0x40 without a handler keeps every general register");

  // A handler's register changes take effect, except RBP.
  handlers[0x41] = RegisterChangingHandler;
  RunInterrupt41WithRegisters(patterns, out);
  CheckEqual(out[0], 0xA0A0A0A0A0A0A0A0, "handler's RAX is loaded");
  CheckEqual(out[6], patterns[6], "handler's RBP is ignored");
  CheckEqual(out[5], patterns[5] + 1, "handler's RDI is loaded");
  CheckEqual(out[14], 0xF1F1F1F1F1F1F1F1, "handler's R15 is loaded");
  CheckEqual(out[15] & 1, 1, "handler's RFLAGS.CF is loaded");
  const int untouched[] = {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13};
  same = true;
  for (int i : untouched) same = same && out[i] == patterns[i];
  Check(same, "untouched registers stay");

  // The handler is entered 8 bytes below a 16-byte boundary and can spill
  // SSE registers with aligned stores; the record's fields are the state.
  handlers[0x42] = AlignmentProbeShim;
  PSEUDO_DESCRIPTOR gdtr = {};
  PSEUDO_DESCRIPTOR idtr = {};
  StoreGdtr(&gdtr);
  StoreIdtr(&idtr);
  WriteCr4(ReadCr4() & ~CR4_DE);  // DE off: the entry turns it on
  WriteDr6(0xFFFF0FF1);           // B0 set: the entry clears DR6
  __asm__ volatile("int $0x42" ::: "memory");
  CheckEqual(HandlerEntryRsp % 16, 8, "handler entered with RSP 8 below a 16-byte boundary");
  CheckEqual(alignedStoreDone, 1, "aligned SSE store in the handler");
  CheckEqual(static_cast<UINT64>(lastVector), 0x42, "vector handed to the handler");
  CheckEqual(lastContext.ExceptionData, 0, "no error code for INT 0x42");
  CheckEqual(lastContext.Cs, kKernelCodeSelector, "record Cs");
  CheckEqual(lastContext.Ss, kKernelDataSelector, "record Ss");
  CheckEqual(lastContext.Ds, kKernelDataSelector, "record Ds");
  CheckEqual(lastContext.Cr0, ReadCr0(), "record Cr0");
  CheckEqual(lastContext.Cr1, 0, "record Cr1");
  CheckEqual(lastContext.Cr3, ReadCr3(), "record Cr3");
  CheckEqual(lastContext.Cr4 & (CR4_DE | CR4_OSFXSR), CR4_DE | CR4_OSFXSR, "record Cr4 has DE and OSFXSR");
  CheckEqual(lastContext.Dr6 & 1, 1, "record Dr6 as it was");
  CheckEqual(lastContext.Rflags & 0x2, 0x2, "record Rflags");
  CheckEqual(lastContext.Gdtr[0] & 0xFFFF, gdtr.Limit, "record Gdtr limit");
  CheckEqual(lastContext.Idtr[0] >> 16 | (lastContext.Idtr[1] & 0xFFFF) << 48, idtr.Base, "record Idtr base");
  CheckEqual(ReadCr4() & (CR4_DE | CR4_OSFXSR), CR4_DE | CR4_OSFXSR, "CR4.DE and OSFXSR set after the interrupt");
  CheckEqual(ReadDr6() & 0xF, 0, "DR6 cleared and not restored");

  // #UD: no error code, the record's RIP is the faulting instruction, and a
  // handler that moves RIP on resumes the code behind it.
  handlers[6] = SkippingHandler;
  handlers[13] = SkippingHandler;
  UINT64 faultingRip = 0;
  __asm__ volatile("leaq 1f(%%rip), %0\n1: ud2" : "=r"(faultingRip)::"memory");
  CheckEqual(static_cast<UINT64>(lastVector), 6, "#UD reaches vector 6");
  CheckEqual(lastContext.Rip, faultingRip, "#UD record Rip");
  CheckEqual(lastContext.ExceptionData, 0, "#UD carries no error code");

  // #GP: a selector beyond the GDT limit; the error code is the selector.
  UINT64 stackBefore = 0;
  __asm__ volatile("movq %%rsp, %0\n\tmovw $0x1230, %%ax\n\tleaq 1f(%%rip), %1\n1: movw %%ax, %%ds"
                   : "=&r"(stackBefore), "=&r"(faultingRip)
                   :
                   : "rax", "memory");
  CheckEqual(static_cast<UINT64>(lastVector), 13, "#GP reaches vector 13");
  CheckEqual(lastContext.ExceptionData, 0x1230, "#GP error code in ExceptionData");
  CheckEqual(lastContext.Rip, faultingRip, "#GP record Rip");
  CheckEqual(lastContext.Rsp, stackBefore, "#GP record Rsp is the interrupted RSP");

  // The x87/SSE state comes back from the record.
  handlers[0x43] = XmmChangingHandler;
  alignas(16) UINT8 xmm[16] = {};
  __asm__ volatile("xorps %%xmm0, %%xmm0\n\tint $0x43\n\tmovaps %%xmm0, %0" : "=m"(xmm) : : "memory");
  same = true;
  for (int i = 0; i < 16; ++i) same = same && xmm[i] == 0xC0 + i;
  Check(same, "XMM0 loaded from the handler's FXSAVE image");

  // Stub v hands over vector v, for every vector a software INT can reach
  // without an error code being expected.
  for (int v = 0; v < 256; ++v) {
    handlers[v] = RecordingHandler;
    vectorsSeen[v] = 0;
  }
  for (int v = 0; v < 256; ++v) {
    if (VectorHasErrorCode(v)) continue;
    reinterpret_cast<void (*)()>(const_cast<UINT8*>(SoftwareInterruptTable + 4 * v))();
  }
  same = true;
  UINT64 firstWrong = 0;
  for (int v = 0; v < 256; ++v) {
    const UINT64 wanted = VectorHasErrorCode(v) ? 0 : 1;
    if (vectorsSeen[v] != wanted && same) {
      same = false;
      firstWrong = v;
    }
  }
  Check(same, "every stub hands over its own vector", firstWrong, 0);

  EndChecks();
}
