// A bare-metal kernel that runs the real interrupt stubs and common entry
// (cpuarch/interrupt_entry.S) on QEMU: its own IDT leads every vector to
// stub v, handlers are registered straight into the dispatch table, and each
// check prints PASS or FAIL on COM1. It ends QEMU through isa-debug-exit.
#include "system_context.h"

extern "C" {
extern const UINT8 InterruptStubs[];
EFI_CPU_INTERRUPT_HANDLER* InterruptDispatchTable = nullptr;
UINT64 HandlerEntryRsp = 0;

void RunInterrupt40WithRegisters(const UINT64* In, UINT64* Out);
void RunInterrupt41WithRegisters(const UINT64* In, UINT64* Out);
extern const UINT8 SoftwareInterruptTable[];
void EFIAPI AlignmentProbeShim(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context);
void EFIAPI AlignmentProbeBody(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context);
void KernelMain();
}

namespace {

// ---- Output ----

void OutByte(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

void Print(const char* text) {
  for (; *text != '\0'; ++text) OutByte(0x3F8, static_cast<UINT8>(*text));
}

void PrintHex(UINT64 value) {
  char digits[19] = "0x";
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789ABCDEF"[(value >> (60 - 4 * i)) & 0xF];
  digits[18] = '\0';
  Print(digits);
}

int failures = 0;

void Check(bool ok, const char* what, UINT64 seen = 0, UINT64 wanted = 0) {
  Print(ok ? "PASS " : "FAIL ");
  Print(what);
  if (!ok) {
    Print(": got ");
    PrintHex(seen);
    Print(" want ");
    PrintHex(wanted);
    ++failures;
  }
  Print("\n");
}

void CheckEqual(UINT64 seen, UINT64 wanted, const char* what) { Check(seen == wanted, what, seen, wanted); }

// ---- Descriptor tables ----

struct Gate {
  UINT16 offsetLow;
  UINT16 selector;
  UINT8 ist;
  UINT8 attributes;
  UINT16 offsetMiddle;
  UINT32 offsetHigh;
  UINT32 reserved;
};
static_assert(sizeof(Gate) == 16);

#pragma pack(push, 1)
struct TableRegister {
  UINT16 limit;
  UINT64 base;
};
#pragma pack(pop)

alignas(16) Gate idt[256];
EFI_CPU_INTERRUPT_HANDLER handlers[256];

void LoadIdt() {
  UINT16 cs;
  __asm__ volatile("movw %%cs, %0" : "=r"(cs));
  for (int v = 0; v < 256; ++v) {
    const auto offset = reinterpret_cast<UINT64>(InterruptStubs + 8 * v);
    idt[v] = Gate{static_cast<UINT16>(offset),       cs, 0, 0x8E, static_cast<UINT16>(offset >> 16),
                  static_cast<UINT32>(offset >> 32), 0};
  }
  TableRegister idtr = {sizeof(idt) - 1, reinterpret_cast<UINT64>(idt)};
  __asm__ volatile("lidt %0" ::"m"(idtr));
  InterruptDispatchTable = handlers;
}

UINT64 ReadCr0() {
  UINT64 v;
  __asm__ volatile("movq %%cr0, %0" : "=r"(v));
  return v;
}
UINT64 ReadCr3() {
  UINT64 v;
  __asm__ volatile("movq %%cr3, %0" : "=r"(v));
  return v;
}
UINT64 ReadCr4() {
  UINT64 v;
  __asm__ volatile("movq %%cr4, %0" : "=r"(v));
  return v;
}
void WriteCr4(UINT64 v) { __asm__ volatile("movq %0, %%cr4" ::"r"(v)); }
UINT64 ReadDr6() {
  UINT64 v;
  __asm__ volatile("movq %%dr6, %0" : "=r"(v));
  return v;
}
void WriteDr6(UINT64 v) { __asm__ volatile("movq %0, %%dr6" ::"r"(v)); }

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
  Print("FAIL unexpected exception ");
  PrintHex(static_cast<UINT64>(Vector));
  Print(" at ");
  PrintHex(Context.SystemContextX64->Rip);
  Print("\n");
  OutByte(0xF4, 0x11);
}

}  // namespace

// Reached from AlignmentProbeShim with the stack as the entry made it. The
// aligned SSE store to a 16-byte-aligned local faults (#GP) unless RSP was 8
// below a 16-byte boundary on entry, as the calling convention promises.
UINT64 alignedStoreDone = 0;
void EFIAPI AlignmentProbeBody(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  alignas(16) volatile UINT8 spill[16];
  __asm__ volatile("xorps %%xmm1, %%xmm1\n\tmovaps %%xmm1, %0" : "=m"(spill) : : "xmm1");
  alignedStoreDone = 1;
  RecordingHandler(Vector, Context);
}

void KernelMain() {
  Print("interrupt entry on QEMU\n");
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
  TableRegister gdtr = {};
  TableRegister idtr = {};
  __asm__ volatile("sgdt %0; sidt %1" : "=m"(gdtr), "=m"(idtr));
  WriteCr4(ReadCr4() & ~UINT64{1 << 3});  // DE off: the entry turns it on
  WriteDr6(0xFFFF0FF1);                   // B0 set: the entry clears DR6
  __asm__ volatile("int $0x42" ::: "memory");
  CheckEqual(HandlerEntryRsp % 16, 8, "handler entered with RSP 8 below a 16-byte boundary");
  CheckEqual(alignedStoreDone, 1, "aligned SSE store in the handler");
  CheckEqual(static_cast<UINT64>(lastVector), 0x42, "vector handed to the handler");
  CheckEqual(lastContext.ExceptionData, 0, "no error code for INT 0x42");
  CheckEqual(lastContext.Cs, 0x08, "record Cs");
  CheckEqual(lastContext.Ss, 0x10, "record Ss");
  CheckEqual(lastContext.Ds, 0x10, "record Ds");
  CheckEqual(lastContext.Cr0, ReadCr0(), "record Cr0");
  CheckEqual(lastContext.Cr1, 0, "record Cr1");
  CheckEqual(lastContext.Cr3, ReadCr3(), "record Cr3");
  CheckEqual(lastContext.Cr4 & 0x208, 0x208, "record Cr4 has DE and OSFXSR");
  CheckEqual(lastContext.Dr6 & 1, 1, "record Dr6 as it was");
  CheckEqual(lastContext.Rflags & 0x2, 0x2, "record Rflags");
  CheckEqual(lastContext.Gdtr[0] & 0xFFFF, gdtr.limit, "record Gdtr limit");
  CheckEqual(lastContext.Idtr[0] >> 16 | (lastContext.Idtr[1] & 0xFFFF) << 48, idtr.base, "record Idtr base");
  CheckEqual(ReadCr4() & 0x208, 0x208, "CR4.DE and OSFXSR set after the interrupt");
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
  __asm__ volatile("xorps %%xmm0, %%xmm0\n\tint $0x43\n\tmovaps %%xmm0, %0" : "=m"(xmm) : : "xmm0", "memory");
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
    if (v < 32 && ((0x00027D00u >> v) & 1) != 0) continue;
    reinterpret_cast<void (*)()>(const_cast<UINT8*>(SoftwareInterruptTable + 4 * v))();
  }
  same = true;
  UINT64 firstWrong = 0;
  for (int v = 0; v < 256; ++v) {
    const UINT64 wanted = (v < 32 && ((0x00027D00u >> v) & 1) != 0) ? 0 : 1;
    if (vectorsSeen[v] != wanted && same) {
      same = false;
      firstWrong = v;
    }
  }
  Check(same, "every stub hands over its own vector", firstWrong, 0);

  Print(failures == 0 ? "ALL PASSED\n" : "SOME FAILED\n");
  OutByte(0xF4, failures == 0 ? 0x10 : 0x11);
}

// The compiler may call these for structure copies and zeroed arrays.
extern "C" void* memcpy(void* destination, const void* source, size_t length) {
  void* d = destination;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(length) : : "memory");
  return destination;
}
extern "C" void* memset(void* buffer, int value, size_t length) {
  void* d = buffer;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(length) : "a"(value) : "memory");
  return buffer;
}
