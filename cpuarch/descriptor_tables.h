// The driver's GDT and IDT, the 256 interrupt stubs and the handler table the
// common interrupt entry dispatches through.
#pragma once

#include "pseudo_descriptor.h"
#include "system_context.h"
#include "uefi/base.h"

// ---- GDT ----

// Flat segments, base 0, limit 0xFFFFF in 4 KB units, DPL 0, present,
// accessed. 0x10/0x18 and 0x20 are the protected-mode code and data the AP
// start-up code passes through; 0x38 and 0x30 are the long-mode code and data.
constexpr UINTN kDriverGdtEntryCount = 9;
constexpr UINT16 kDriverGdtLimit = kDriverGdtEntryCount * 8 - 1;  // 0x47
constexpr UINT16 kGdtSelectorLongModeData = 0x30;
constexpr UINT16 kGdtSelectorLongModeCode = 0x38;
extern const UINT64 DriverGdt[kDriverGdtEntryCount];

// Loads the driver's flat GDT. When CS is the driver's 64-bit code selector
// (0x38) nothing else changes: the selectors in use keep their cached
// descriptors. Otherwise interrupts are turned off and CS is reloaded with
// 0x38 and SS, DS, ES, FS, GS with 0x30, so that no selector in use names a
// descriptor of the firmware's table; interrupts stay off (the driver's IDT
// follows, then the exception reporters, which disable interrupts anyway).
void LoadDriverGdt();

// ---- IDT ----

// A 64-bit IDT gate (16 bytes).
struct IDT_GATE_DESCRIPTOR {
  UINT16 OffsetLow;     // offset 15:0
  UINT16 Selector;      // code segment of the handler
  UINT8 Ist;            // interrupt stack table index, 0: none
  UINT8 Attributes;     // P, DPL, type
  UINT16 OffsetMiddle;  // offset 31:16
  UINT32 OffsetHigh;    // offset 63:32
  UINT32 Reserved;
};
static_assert(sizeof(IDT_GATE_DESCRIPTOR) == 16);
static_assert(offsetof(IDT_GATE_DESCRIPTOR, Attributes) == 5);
static_assert(offsetof(IDT_GATE_DESCRIPTOR, OffsetHigh) == 8);

// Present, DPL 0, type 0xE (64-bit interrupt gate: IF cleared on entry).
constexpr UINT8 kIdtGateInterrupt64 = 0x8E;
constexpr UINTN kInterruptVectorCount = 256;
constexpr UINT16 kDriverIdtLimit = kInterruptVectorCount * sizeof(IDT_GATE_DESCRIPTOR) - 1;  // 0x0FFF
extern IDT_GATE_DESCRIPTOR DriverIdt[kInterruptVectorCount];

// Offset of the handler a gate leads to.
inline UINT64 IdtGateOffset(const IDT_GATE_DESCRIPTOR& Gate) {
  return static_cast<UINT64>(Gate.OffsetLow) | (static_cast<UINT64>(Gate.OffsetMiddle) << 16) |
         (static_cast<UINT64>(Gate.OffsetHigh) << 32);
}

// ---- Interrupt stubs and the common entry ----

// Stub v sits at InterruptStubs + 8v: CALL rel32 to CommonInterruptEntry,
// the vector as a u16, NOP. The CALL only hands the address of the vector to
// the entry (as its "return address"); nothing returns to it.
//
// Both are instruction-level code (cpuarch/interrupt_entry.S). The host build
// runs on the simulated machine, which performs the entry's work itself; its
// backend (hw/sim) holds the same 8-byte stub records as data, so the
// gate -> stub -> vector path is the same.
constexpr UINTN kInterruptStubSize = 8;
constexpr UINT8 kInterruptStubCallOpcode = 0xE8;
constexpr UINTN kInterruptStubVectorOffset = 5;
constexpr UINT8 kInterruptStubNopOpcode = 0x90;
struct INTERRUPT_STUB_TABLE {
  UINT8 Bytes[kInterruptVectorCount * kInterruptStubSize];
};
static_assert(sizeof(INTERRUPT_STUB_TABLE) == 2048);
extern "C" const INTERRUPT_STUB_TABLE InterruptStubs;
// Address of stub 0.
const UINT8* InterruptStubBase();

// Entered from a stub, never called. Saves the processor state as an
// EFI_SYSTEM_CONTEXT_X64, calls the vector's handler, restores the (possibly
// changed) state and returns with IRETQ. In the host build this symbol is a
// stand-in that only gives the stubs' CALL a target.
extern "C" void CommonInterruptEntry();

// Vectors for which the processor pushes an error code: 8, 10-14 and 17.
// Vectors 32 and above never have one.
constexpr UINT32 ErrorCodeVectorMask = 0x00027D00;
inline bool VectorHasErrorCode(UINT64 Vector) { return Vector < 32 && ((ErrorCodeVectorMask >> Vector) & 1) != 0; }

// One handler per vector, NULL for none. Written by RegisterInterruptHandler
// on the BSP; read by the common entry on every processor.
extern EFI_CPU_INTERRUPT_HANDLER InterruptHandlerTable[kInterruptVectorCount];

// Names the table the common entry dispatches through.
void SetInterruptHandlerTable(EFI_CPU_INTERRUPT_HANDLER* Table);

// Fills the 256 gates (selector 0x38, offset = stub v) and loads the IDT.
void BuildAndLoadIdt();

// Physical-address mask, handler table, then the IDT built and loaded.
void InitializeDescriptorTables();

// Back to the load-time state: empty IDT and handler table.
void ResetDescriptorTablesState();
