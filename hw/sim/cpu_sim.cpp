// The processor access layer of the host build: every primitive is executed by
// the simulated processor the calling host thread currently is. The call site
// stands for the instruction address an interrupt context reports.
#include "hw/hw.h"
#include "platform/sim/processor.h"

// Forwards the C-linkage processor primitives to a simulated processor object, so driver code runs
// on ordinary host threads. Each primitive passes its own return address to Processor::Enter, then
// calls one method on the processor that comes back. Nothing is stored here, so the effect of a
// call depends on which processor the thread is at that moment. CPU() must stay a macro:
// __builtin_return_address(0) refers to the function it is expanded in, and inside a helper it
// would name an address in this layer instead of the caller's.
#define CPU() ::sim::Processor::Enter(__builtin_return_address(0))

extern "C" {

// Cpuid fills the local array in the order EAX, EBX, ECX, EDX, and only then are the wanted values
// copied out. A null pointer means the caller does not need that register.
void ReadCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 result[4];
  CPU().Cpuid(Leaf, SubLeaf, result);
  if (Eax != nullptr) *Eax = result[0];
  if (Ebx != nullptr) *Ebx = result[1];
  if (Ecx != nullptr) *Ecx = result[2];
  if (Edx != nullptr) *Edx = result[3];
}

void ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 result[4];
  // The sub-leaf register is not set; the leaves this is used for ignore it.
  CPU().Cpuid(Leaf, 0, result);
  if (Eax != nullptr) *Eax = result[0];
  if (Ebx != nullptr) *Ebx = result[1];
  if (Ecx != nullptr) *Ecx = result[2];
  if (Edx != nullptr) *Edx = result[3];
}

UINT64 ReadMsr64(UINT32 Index) { return CPU().ReadMsr(Index); }

// The result is the argument handed back, not a second read of the register.
UINT64 WriteMsr64(UINT32 Index, UINT64 Value) {
  CPU().WriteMsr(Index, Value);
  return Value;
}

UINT64 ReadTsc() { return CPU().ReadTsc(); }
void CpuPause() { CPU().Pause(); }
void CpuHalt() { CPU().Halt(); }
void CpuMonitor(const void* Address, UINT32 Extensions, UINT32 Hints) { CPU().Monitor(Address, Extensions, Hints); }
void CpuMwait(UINT32 Hints, UINT32 Extensions) { CPU().Mwait(Hints, Extensions); }
void ClearInterruptFlag() { CPU().ClearInterrupts(); }
void SetInterruptFlag() { CPU().SetInterrupts(); }
// ExchangeRole saves this value before it changes processor and sets it again on the one it
// becomes.
BOOLEAN GetInterruptFlag() { return CPU().InterruptFlag() ? TRUE : FALSE; }
void WritePort8(UINT16 Port, UINT8 Value) { CPU().PortWrite(Port, Value); }
UINT8 ReadPort8(UINT16 Port) { return CPU().PortRead(Port); }

UINT64 ReadCodeSegment() { return CPU().CodeSegment(); }
UINT64 ReadCr0() { return CPU().ReadControlRegister(sim::ControlRegister::kCr0); }
void WriteCr0(UINT64 Value) { CPU().WriteControlRegister(sim::ControlRegister::kCr0, Value); }
UINT64 ReadCr2() { return CPU().ReadControlRegister(sim::ControlRegister::kCr2); }
UINT64 ReadCr3() { return CPU().ReadControlRegister(sim::ControlRegister::kCr3); }
void WriteCr3(UINT64 Value) { CPU().WriteControlRegister(sim::ControlRegister::kCr3, Value); }
UINT64 ReadCr4() { return CPU().ReadControlRegister(sim::ControlRegister::kCr4); }
void WriteCr4(UINT64 Value) { CPU().WriteControlRegister(sim::ControlRegister::kCr4, Value); }
// The descriptor is dereferenced here, before the simulated processor sees it, so the pointer must
// not be null. The same holds for LoadIdtr and the two store functions.
void LoadGdtr(const PSEUDO_DESCRIPTOR* Gdtr) { CPU().LoadGdtr(*Gdtr); }
void LoadIdtr(const PSEUDO_DESCRIPTOR* Idtr) { CPU().LoadIdtr(*Idtr); }
void LoadSegmentRegisters(UINT16 CodeSelector, UINT16 DataSelector) { CPU().LoadSegments(CodeSelector, DataSelector); }
void StoreGdtr(PSEUDO_DESCRIPTOR* Gdtr) { *Gdtr = CPU().StoreGdtr(); }
void StoreIdtr(PSEUDO_DESCRIPTOR* Idtr) { *Idtr = CPU().StoreIdtr(); }

void WriteBackInvalidateCaches() { CPU().WriteBackInvalidate(); }
void InvalidateCaches() { CPU().Invalidate(); }
void InitializeX87() { CPU().InitializeX87(); }
void LoadMxcsr(UINT32 Value) { CPU().LoadMxcsr(Value); }

void SetInterruptDispatchTable(EFI_CPU_INTERRUPT_HANDLER* Table) { CPU().SetDispatchTable(Table); }

// The second argument of MmioRead is the access width in bytes: 1, 2 or 4. The cast then cuts the
// result to that width, so the 8-bit form keeps bits 7:0.
UINT8 MmioRead8(UINT64 Address) { return static_cast<UINT8>(CPU().MmioRead(Address, 1)); }
UINT16 MmioRead16(UINT64 Address) { return static_cast<UINT16>(CPU().MmioRead(Address, 2)); }
UINT32 MmioRead32(UINT64 Address) { return static_cast<UINT32>(CPU().MmioRead(Address, 4)); }
void MmioWrite8(UINT64 Address, UINT8 Value) { CPU().MmioWrite(Address, 1, Value); }
void MmioWrite16(UINT64 Address, UINT16 Value) { CPU().MmioWrite(Address, 2, Value); }
void MmioWrite32(UINT64 Address, UINT32 Value) { CPU().MmioWrite(Address, 4, Value); }

}  // extern "C"
