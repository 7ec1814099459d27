// The interrupt stubs and the common entry of the host build. The simulated
// processor performs the common entry's work itself (Processor::Deliver):
// what it needs from the image are the stubs the IDT gates lead to, the same
// 8-byte records the image's assembly holds, so that it follows
// gate -> stub -> vector and refuses a gate that leads anywhere else.
#include <cstring>

#include "cpuarch/descriptor_tables.h"
#include "hw/hw.h"
#include "platform/sim/processor.h"

namespace {

// Each CALL rel32 is relative to the end of its 5-byte instruction in the
// table itself, as the image's loader leaves the stubs.
INTERRUPT_STUB_TABLE BuildInterruptStubs() {
  INTERRUPT_STUB_TABLE table = {};
  const auto entry = reinterpret_cast<UINT64>(&CommonInterruptEntry);
  for (UINTN vector = 0; vector < kInterruptVectorCount; ++vector) {
    UINT8* stub = table.Bytes + vector * kInterruptStubSize;
    const UINT64 next = reinterpret_cast<UINT64>(InterruptStubs.Bytes + vector * kInterruptStubSize + 5);
    const auto displacement = static_cast<INT32>(static_cast<INT64>(entry - next));
    stub[0] = kInterruptStubCallOpcode;
    std::memcpy(stub + 1, &displacement, sizeof(displacement));
    const auto vectorNumber = static_cast<UINT16>(vector);
    std::memcpy(stub + kInterruptStubVectorOffset, &vectorNumber, sizeof(vectorNumber));
    stub[7] = kInterruptStubNopOpcode;
  }
  return table;
}

}  // namespace

extern "C" {
alignas(16) const INTERRUPT_STUB_TABLE InterruptStubs = BuildInterruptStubs();
}

// The part of the common entry the simulated processor leaves to the image's
// code, called on the interrupted processor before the handler: CLD, since
// the interrupted code may have run with DF set and the handler is called
// by the calling convention. IRETQ restores the interrupted DF.
extern "C" void SimCommonInterruptEntry() { sim::Processor::Current()->ClearDirectionFlag(); }

// Never reached: the simulated machine performs the entry's work itself.
extern "C" void CommonInterruptEntry() {
  for (;;) {
    CpuPause();
  }
}
