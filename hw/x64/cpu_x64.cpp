// The real instructions behind the processor access layer (firmware image).
#include "hw/hw.h"

extern "C" {

// Wraps single privileged or special instructions as C-linkage functions, so the rest of the
// driver needs no inline assembly for them. Values pass straight between arguments and the
// registers the instruction fixes; 64-bit MSR and time-stamp values are split or joined as
// EDX:EAX. The only state kept is the dispatch table pointer, which the interrupt entry reads.
// Some calls depend on order: a new GDT is loaded before the segment registers, and MONITOR is
// armed before MWAIT. Many statements name memory as clobbered, which stops the compiler from
// carrying cached memory values across them.
void ReadCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 a;
  UINT32 b;
  UINT32 c;
  UINT32 d;
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf), "c"(SubLeaf));
  if (Eax != nullptr) *Eax = a;
  if (Ebx != nullptr) *Ebx = b;
  if (Ecx != nullptr) *Ecx = c;
  if (Edx != nullptr) *Edx = d;
}

// A leaf whose answer depends on the sub-leaf has to go through ReadCpuidEx, which sets ECX.
void ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 a;
  UINT32 b;
  UINT32 c;
  UINT32 d;
  // ECX is left as it happens to be: these leaves ignore it.
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(Leaf));
  if (Eax != nullptr) *Eax = a;
  if (Ebx != nullptr) *Ebx = b;
  if (Ecx != nullptr) *Ecx = c;
  if (Edx != nullptr) *Edx = d;
}

UINT64 ReadMsr64(UINT32 Index) {
  UINT32 low;
  UINT32 high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(Index));
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // With high = 0x1 and low = 0x80000000 the result is 0x180000000.
  return (static_cast<UINT64>(high) << 32) | low;
}

// WRMSR takes the value as EDX:EAX, hence the two casts. It raises a general-protection fault for
// an unimplemented index or a reserved bit that is set. The value returned is the argument, not
// what the register now holds.
UINT64 WriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ volatile("wrmsr" ::"c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32))
                   : "memory");
  return Value;
}

// RDTSC does not serialise: earlier instructions may still be in progress when the counter is
// sampled.
UINT64 ReadTsc() {
  UINT32 low;
  UINT32 high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<UINT64>(high) << 32) | low;
}

// The memory clobber matters in polling loops: it makes the compiler read the polled variable
// again after each pause.
void CpuPause() { __asm__ volatile("pause" ::: "memory"); }
void CpuHalt() { __asm__ volatile("hlt" ::: "memory"); }

// Arms the monitor on the line holding Address; CpuMwait then waits for a write to it. Note the
// argument order: Extensions come before Hints here, but after them in CpuMwait.
void CpuMonitor(const void* Address, UINT32 Extensions, UINT32 Hints) {
  // The integrated assembler wants the operand-less form in 64-bit code.
  __asm__ volatile("monitor" ::"a"(Address), "c"(Extensions), "d"(Hints) : "memory");
}

// Returns at once if the monitored line was written after CpuMonitor, and may also wake for other
// reasons such as an interrupt. The caller therefore has to check its condition again after each
// return.
void CpuMwait(UINT32 Hints, UINT32 Extensions) { __asm__ volatile("mwait" ::"a"(Hints), "c"(Extensions) : "memory"); }

void ClearInterruptFlag() { __asm__ volatile("cli" ::: "memory"); }
void SetInterruptFlag() { __asm__ volatile("sti" ::: "memory"); }

BOOLEAN GetInterruptFlag() {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags));
  // The comparison with 0 is needed because IF is bit 9. For flags 0x246 the mask leaves 0x200,
  // which would become 0 if it were simply narrowed to an 8-bit BOOLEAN.
  return (flags & RFLAGS_IF) != 0 ? TRUE : FALSE;
}

void WritePort8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" ::"a"(Value), "Nd"(Port)); }

UINT8 ReadPort8(UINT16 Port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(Port));
  return value;
}

UINT64 ReadCodeSegment() {
  UINT16 cs;
  __asm__ volatile("movw %%cs, %0" : "=r"(cs));
  return cs;
}

UINT64 ReadCr0() {
  UINT64 value;
  __asm__ volatile("movq %%cr0, %0" : "=r"(value));
  return value;
}
void WriteCr0(UINT64 Value) { __asm__ volatile("movq %0, %%cr0" ::"r"(Value) : "memory"); }
UINT64 ReadCr2() {
  UINT64 value;
  __asm__ volatile("movq %%cr2, %0" : "=r"(value));
  return value;
}
UINT64 ReadCr3() {
  UINT64 value;
  __asm__ volatile("movq %%cr3, %0" : "=r"(value));
  return value;
}
// Loading CR3 normally also drops the non-global TLB entries, so writing back the current value
// serves as a flush.
void WriteCr3(UINT64 Value) { __asm__ volatile("movq %0, %%cr3" ::"r"(Value) : "memory"); }
UINT64 ReadCr4() {
  UINT64 value;
  __asm__ volatile("movq %%cr4, %0" : "=r"(value));
  return value;
}
void WriteCr4(UINT64 Value) { __asm__ volatile("movq %0, %%cr4" ::"r"(Value) : "memory"); }

// Changes only the GDT register. The segment registers keep the descriptors they cached until
// LoadSegmentRegisters reloads them.
void LoadGdtr(const PSEUDO_DESCRIPTOR* Gdtr) { __asm__ volatile("lgdt %0" ::"m"(*Gdtr) : "memory"); }
void LoadIdtr(const PSEUDO_DESCRIPTOR* Idtr) { __asm__ volatile("lidt %0" ::"m"(*Idtr) : "memory"); }
// CS cannot be loaded with MOV, so a far return to the next instruction does it. LRETQ pops the
// target first and the selector second, which is why the selector is pushed first. The current GDT
// must already hold valid descriptors for both selectors, or the reload faults.
void LoadSegmentRegisters(UINT16 CodeSelector, UINT16 DataSelector) {
  // Marked early-clobber below, because it is written while the data selector is still to be used;
  // the two must not share a register.
  UINT64 target;
  // The far return takes its selector and target from the stack. The pushes
  // step past the 128 bytes below RSP first, which a leaf function built
  // for the System V convention may use without moving RSP.
  __asm__ volatile(
      "subq $128, %%rsp\n\t"
      "pushq %q[code]\n\t"
      "leaq 1f(%%rip), %[target]\n\t"
      "pushq %[target]\n\t"
      "lretq\n"
      "1:\n\t"
      "addq $128, %%rsp\n\t"
      "movw %w[data], %%ss\n\t"
      "movw %w[data], %%ds\n\t"
      "movw %w[data], %%es\n\t"
      "movw %w[data], %%fs\n\t"
      "movw %w[data], %%gs"
      : [target] "=&r"(target)
      : [code] "r"(static_cast<UINT64>(CodeSelector)), [data] "r"(static_cast<UINT64>(DataSelector))
      : "cc", "memory");
}

// In 64-bit mode SGDT and SIDT store 10 bytes, a 2-byte limit and an 8-byte base.
void StoreGdtr(PSEUDO_DESCRIPTOR* Gdtr) { __asm__ volatile("sgdt %0" : "=m"(*Gdtr)); }
void StoreIdtr(PSEUDO_DESCRIPTOR* Idtr) { __asm__ volatile("sidt %0" : "=m"(*Idtr)); }

// Modified lines are written to memory before they are dropped. INVD below drops them without
// writing, so data that exists only in the cache is lost.
void WriteBackInvalidateCaches() { __asm__ volatile("wbinvd" ::: "memory"); }
void InvalidateCaches() { __asm__ volatile("invd" ::: "memory"); }

void InitializeX87() {
  const UINT16 controlWord = kFpuControlWord;
  // FWAIT lets a pending x87 exception be delivered before FNINIT, which does not check for one.
  // FNINIT resets the control word, so FLDCW has to come last.
  __asm__ volatile("fwait; fninit; fldcw %0" ::"m"(controlWord));
}

// A reserved bit set in Value raises a general-protection fault.
void LoadMxcsr(UINT32 Value) { __asm__ volatile("ldmxcsr %0" ::"m"(Value)); }

// Read by the common interrupt entry.
EFI_CPU_INTERRUPT_HANDLER* InterruptDispatchTable = nullptr;

// Only the pointer is stored, so the table must stay in place for as long as interrupts may be
// dispatched through it.
void SetInterruptDispatchTable(EFI_CPU_INTERRUPT_HANDLER* Table) { SharedStore(&InterruptDispatchTable, Table); }

// The volatile access keeps the compiler from dropping, repeating or merging device reads and
// writes. Address is used as a pointer, so the current page tables must map it.
UINT8 MmioRead8(UINT64 Address) { return *reinterpret_cast<volatile UINT8*>(Address); }
UINT16 MmioRead16(UINT64 Address) { return *reinterpret_cast<volatile UINT16*>(Address); }
UINT32 MmioRead32(UINT64 Address) { return *reinterpret_cast<volatile UINT32*>(Address); }
void MmioWrite8(UINT64 Address, UINT8 Value) { *reinterpret_cast<volatile UINT8*>(Address) = Value; }
void MmioWrite16(UINT64 Address, UINT16 Value) { *reinterpret_cast<volatile UINT16*>(Address) = Value; }
void MmioWrite32(UINT64 Address, UINT32 Value) { *reinterpret_cast<volatile UINT32*>(Address) = Value; }

}  // extern "C"
