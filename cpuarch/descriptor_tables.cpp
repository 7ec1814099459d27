// The driver's GDT and IDT and the handler table behind them.
#include "cpuarch/descriptor_tables.h"

#include "hw/hw.h"
#include "mtrr/mtrr_state.h"

alignas(16) const UINT64 DriverGdt[kDriverGdtEntryCount] = {
    0x0000000000000000,  // 0x00 null
    0x00CF93000000FFFF,  // 0x08 data, read/write, 32-bit
    0x00CF9B000000FFFF,  // 0x10 code, execute/read, 32-bit
    0x00CF93000000FFFF,  // 0x18 data, read/write, 32-bit
    0x00CF9B000000FFFF,  // 0x20 code, execute/read, 32-bit
    0x0000000000000000,  // 0x28 null
    0x00CF93000000FFFF,  // 0x30 data, read/write
    0x00AF9B000000FFFF,  // 0x38 code, execute/read, 64-bit (L=1, D=0)
    0x0000000000000000,  // 0x40 null
};

alignas(16) IDT_GATE_DESCRIPTOR DriverIdt[kInterruptVectorCount] = {};

EFI_CPU_INTERRUPT_HANDLER InterruptHandlerTable[kInterruptVectorCount] = {};

#if PROCINIT_INTERRUPT_ENTRY_IN_ASSEMBLY

// cpuarch/interrupt_entry.S
extern "C" const UINT8 InterruptStubs[kInterruptVectorCount * kInterruptStubSize];

const UINT8* InterruptStubBase() { return InterruptStubs; }

namespace {
void PrepareInterruptStubs() {}
void ResetInterruptStubs() {}
}  // namespace

#else

namespace {

// The stubs as the image holds them, written before the first IDT points at
// them; the simulated machine follows gate -> stub -> vector through them.
alignas(16) UINT8 InterruptStubModel[kInterruptVectorCount * kInterruptStubSize] = {};

void PrepareInterruptStubs() {
  const auto entry = reinterpret_cast<UINT64>(&CommonInterruptEntry);
  for (UINTN vector = 0; vector < kInterruptVectorCount; ++vector) {
    UINT8* stub = InterruptStubModel + vector * kInterruptStubSize;
    // CALL rel32 is relative to the end of the 5-byte instruction.
    const auto displacement = static_cast<INT32>(static_cast<INT64>(entry - reinterpret_cast<UINT64>(stub + 5)));
    stub[0] = kInterruptStubCallOpcode;
    CopyMemory(stub + 1, &displacement, sizeof(displacement));
    const auto vectorNumber = static_cast<UINT16>(vector);
    CopyMemory(stub + kInterruptStubVectorOffset, &vectorNumber, sizeof(vectorNumber));
    stub[7] = kInterruptStubNopOpcode;
  }
}

void ResetInterruptStubs() { ZeroMemory(InterruptStubModel, sizeof(InterruptStubModel)); }

}  // namespace

const UINT8* InterruptStubBase() { return InterruptStubModel; }

// Never reached: the simulated machine performs the entry's work itself.
extern "C" void CommonInterruptEntry() {
  for (;;) {
    CpuPause();
  }
}

#endif

void LoadDriverGdt() {
  PSEUDO_DESCRIPTOR gdtr = {kDriverGdtLimit, reinterpret_cast<UINT64>(DriverGdt)};
  LoadGdtr(&gdtr);
}

void SetInterruptHandlerTable(EFI_CPU_INTERRUPT_HANDLER* Table) { SetInterruptDispatchTable(Table); }

void BuildAndLoadIdt() {
  PrepareInterruptStubs();
  const auto selector = static_cast<UINT16>(ReadCodeSegment());
  const UINT8* stubs = InterruptStubBase();
  for (UINTN vector = 0; vector < kInterruptVectorCount; ++vector) {
    const auto offset = reinterpret_cast<UINT64>(stubs + vector * kInterruptStubSize);
    IDT_GATE_DESCRIPTOR& gate = DriverIdt[vector];
    gate.OffsetLow = static_cast<UINT16>(offset);
    gate.Selector = selector;
    gate.Ist = 0;
    gate.Attributes = kIdtGateInterrupt64;
    gate.OffsetMiddle = static_cast<UINT16>(offset >> 16);
    gate.OffsetHigh = static_cast<UINT32>(offset >> 32);
    gate.Reserved = 0;
  }
  PSEUDO_DESCRIPTOR idtr = {kDriverIdtLimit, reinterpret_cast<UINT64>(DriverIdt)};
  LoadIdtr(&idtr);
}

void InitializeDescriptorTables() {
  InitializePhysicalAddressMask();
  SetInterruptHandlerTable(InterruptHandlerTable);
  BuildAndLoadIdt();
}

void ResetDescriptorTablesState() {
  ZeroMemory(DriverIdt, sizeof(DriverIdt));
  ZeroMemory(InterruptHandlerTable, sizeof(InterruptHandlerTable));
  ResetInterruptStubs();
}
