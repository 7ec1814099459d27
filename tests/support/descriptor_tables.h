// Descriptor tables of the tests: the GDT the driver must build, written out
// apart from the driver's own table, and a test-owned IDT the simulated
// processor delivers through.
#pragma once

#include <cstring>

#include "hw/hw.h"

namespace testsupport {

// The driver's nine flat descriptors, from the descriptor fields: base 0,
// limit 0xFFFFF, G=1, P=1, DPL 0, S=1, accessed; type 3 (data RW) or 0xB
// (code XR); D/B=1 for the 32-bit ones, L=1 D=0 for the 64-bit code (0x38).
alignas(16) inline constexpr UINT64 kExpectedDriverGdt[9] = {0,
                                                             0x00CF93000000FFFF,
                                                             0x00CF9B000000FFFF,
                                                             0x00CF93000000FFFF,
                                                             0x00CF9B000000FFFF,
                                                             0,
                                                             0x00CF93000000FFFF,
                                                             0x00AF9B000000FFFF,
                                                             0};

// 256 interrupt gates, stubs and handlers, owned by the test. Each gate leads
// to an 8-byte stub record (CALL rel32, vector, NOP) the way the driver lays
// its stubs out, which is what the simulated processor follows to find the
// handler.
struct TestIdt {
  alignas(16) UINT8 gates[256 * 16] = {};
  alignas(8) UINT8 stubs[256 * 8] = {};
  EFI_CPU_INTERRUPT_HANDLER handlers[256] = {};

  TestIdt() {
    for (unsigned vector = 0; vector < 256; ++vector) {
      UINT8* stub = stubs + 8 * vector;
      stub[0] = 0xE8;  // CALL rel32 (the target is never run by the model)
      stub[5] = static_cast<UINT8>(vector);
      stub[6] = static_cast<UINT8>(vector >> 8);
      stub[7] = 0x90;
      SetGate(vector, reinterpret_cast<UINT64>(stub));
    }
  }

  void SetGate(unsigned vector, UINT64 offset, UINT8 type = 0x8E) {
    UINT8* gate = gates + 16 * vector;
    std::memset(gate, 0, 16);
    gate[0] = static_cast<UINT8>(offset);
    gate[1] = static_cast<UINT8>(offset >> 8);
    gate[2] = 0x38;  // selector
    gate[5] = type;
    gate[6] = static_cast<UINT8>(offset >> 16);
    gate[7] = static_cast<UINT8>(offset >> 24);
    UINT32 high = static_cast<UINT32>(offset >> 32);
    std::memcpy(gate + 8, &high, 4);
  }

  // On the calling processor: LIDT and the handler table.
  void Load() {
    PSEUDO_DESCRIPTOR idtr{static_cast<UINT16>(sizeof(gates) - 1), reinterpret_cast<UINT64>(gates)};
    LoadIdtr(&idtr);
    SetInterruptDispatchTable(handlers);
  }
};

}  // namespace testsupport
