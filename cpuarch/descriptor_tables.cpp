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
  // Segment registers keep the descriptors they were loaded with until they
  // are loaded again, so a firmware already on the driver's 64-bit code
  // selector runs on unchanged. A firmware on another code selector would
  // have it loaded from the driver's table by the first interrupt (through
  // the IDT gates) or IRETQ; 0x08, for one, is 32-bit data here: #GP, #DF,
  // shutdown. Its processor is moved onto the driver's selectors at once.
  // Interrupts go off first and stay off: until the driver's IDT is loaded,
  // the firmware's gates name its own code selector.
  if (ReadCodeSegment() == kGdtSelectorLongModeCode) {
    LoadGdtr(&gdtr);
    return;
  }
  ClearInterruptFlag();
  LoadGdtr(&gdtr);
  LoadSegmentRegisters(kGdtSelectorLongModeCode, kGdtSelectorLongModeData);
}

void SetInterruptHandlerTable(EFI_CPU_INTERRUPT_HANDLER* Table) { SetInterruptDispatchTable(Table); }

void BuildAndLoadIdt() {
  // The gates lead through the driver's own 64-bit code selector, which
  // LoadDriverGdt has made the current one.
  const UINT16 selector = kGdtSelectorLongModeCode;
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
