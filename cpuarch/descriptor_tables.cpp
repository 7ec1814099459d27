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

const UINT8* InterruptStubBase() { return InterruptStubs.Bytes; }

void LoadDriverGdt() {
  PSEUDO_DESCRIPTOR gdtr = {kDriverGdtLimit, reinterpret_cast<UINT64>(DriverGdt)};
  LoadGdtr(&gdtr);
}

void SetInterruptHandlerTable(EFI_CPU_INTERRUPT_HANDLER* Table) { SetInterruptDispatchTable(Table); }

void BuildAndLoadIdt() {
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
}
