// The driver's GDT and IDT as the processor sees them, and interrupts and
// exceptions delivered through them on the simulated machine.
#include "cpuarch/descriptor_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "cpuarch_fixture.h"
#include "tests/support/descriptor_tables.h"

namespace cpuarch_test {
namespace {

using DescriptorTablesTest = CpuArchMachineTest;

TEST_F(DescriptorTablesTest, GdtIsTheNineFlatDescriptorsLoadedWithLimit0x47) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(DriverGdt[i], testsupport::kExpectedDriverGdt[i]) << "selector " << i * 8;

  // GDTR belongs to the processor, so the load has to run on the BSP, whose register PeekGdtr(0)
  // then reads.
  OnBsp([] { LoadDriverGdt(); });
  // Copied out of the packed descriptor before comparing.
  const PSEUDO_DESCRIPTOR gdtr = machine_->PeekGdtr(0);
  const UINT16 limit = gdtr.Limit;
  const UINT64 base = gdtr.Base;
  // Nine 8-byte descriptors take 72 bytes (0x48), and a limit names the last valid byte, hence
  // 0x47.
  EXPECT_EQ(limit, 0x47);
  EXPECT_EQ(base, reinterpret_cast<UINT64>(DriverGdt));
}

TEST_F(DescriptorTablesTest, EveryGateLeadsThroughItsStubToItsVector) {
  OnBsp([&] { InitializeDescriptorTables(); });
  const PSEUDO_DESCRIPTOR idtr = machine_->PeekIdtr(0);
  const UINT16 limit = idtr.Limit;
  const UINT64 base = idtr.Base;
  // 256 gates of 16 bytes take 0x1000 bytes, and the limit is one less.
  EXPECT_EQ(limit, 0x0FFF);
  EXPECT_EQ(base, reinterpret_cast<UINT64>(DriverIdt));

  const UINT8* stubBase = InterruptStubBase();
  const auto entry = reinterpret_cast<UINT64>(&CommonInterruptEntry);
  for (unsigned vector = 0; vector < 256; ++vector) {
    // The gate as the processor reads its 16 bytes.
    UINT8 gate[16];
    // Read through the base in IDTR, not through DriverIdt, so the bytes checked are those the
    // processor would fetch.
    std::memcpy(gate, reinterpret_cast<const UINT8*>(base) + 16 * vector, 16);
    UINT32 high = 0;
    UINT32 reserved = 0;
    std::memcpy(&high, gate + 8, 4);
    std::memcpy(&reserved, gate + 12, 4);
    // The handler address is split over bytes 0-1, 6-7 and 8-11. Each byte above the first is
    // widened before its shift, since gate[7] << 24 would be computed in a signed int.
    const UINT64 offset =
        gate[0] | (UINT64{gate[1]} << 8) | (UINT64{gate[6]} << 16) | (UINT64{gate[7]} << 24) | (UINT64{high} << 32);
    const UINT16 selector = static_cast<UINT16>(gate[2] | (gate[3] << 8));
    EXPECT_EQ(gate[4], 0) << "IST, vector " << vector;
    // 0x8E is a present, ring 0, 64-bit interrupt gate, the kind that clears the interrupt flag on
    // entry.
    EXPECT_EQ(gate[5], 0x8E) << "type, vector " << vector;
    EXPECT_EQ(selector, kGdtSelectorLongModeCode) << "vector " << vector;
    EXPECT_EQ(reserved, 0u) << "vector " << vector;
    // Stubs are 8 bytes apart, so vector 0x40 has its stub at stubBase + 0x200. This must stop the
    // test on a mismatch, because the offset is dereferenced below.
    ASSERT_EQ(offset, reinterpret_cast<UINT64>(stubBase + 8 * vector)) << "vector " << vector;

    // The stub: CALL rel32 to the common entry, the vector, NOP.
    const UINT8* stub = reinterpret_cast<const UINT8*>(offset);
    INT32 displacement = 0;
    UINT16 stubVector = 0;
    std::memcpy(&displacement, stub + 1, 4);
    std::memcpy(&stubVector, stub + 5, 2);
    EXPECT_EQ(stub[0], 0xE8) << "vector " << vector;
    // A rel32 counts from the end of the five-byte CALL. The return address the CALL pushes is
    // therefore that of the vector word at byte 5.
    EXPECT_EQ(offset + 5 + static_cast<INT64>(displacement), entry) << "vector " << vector;
    EXPECT_EQ(stubVector, vector);
    EXPECT_EQ(stub[7], 0x90) << "vector " << vector;
  }
}

TEST_F(DescriptorTablesTest, ErrorCodeVectorsAreTheSevenThatPushOne) {
  // All 256 vectors are asked, so a vector wrongly counted as pushing a code shows up as well as a
  // missing one.
  for (UINT64 vector = 0; vector < 256; ++vector) {
    const bool pushes = vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
    EXPECT_EQ(VectorHasErrorCode(vector), pushes) << "vector " << vector;
  }
}

// What the handlers saw.
struct Seen {
  unsigned calls = 0;
  EFI_EXCEPTION_TYPE vector = -1;
  // Starts at a value no case expects, so an error code of zero can be told from a handler that
  // never ran.
  UINT64 exceptionData = ~0ULL;
  UINT64 cr4 = 0;
  UINT64 rflags = 0;
};
// A handler gets no argument of the test's own, so it leaves its findings here. Tests assign a
// fresh Seen before the interrupt they count.
Seen seen;

void EFIAPI NoteInterrupt(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  ++seen.calls;
  seen.vector = Vector;
  seen.exceptionData = Context.SystemContextX64->ExceptionData;
  seen.cr4 = Context.SystemContextX64->Cr4;
  seen.rflags = Context.SystemContextX64->Rflags;
}

// Resumes behind the faulting instruction, as a handler that fixes up the
// fault would.
void EFIAPI NoteAndSkipException(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  NoteInterrupt(Vector, Context);
  // Written into the record, from which the interrupted code is resumed. The step is fixed, so it
  // only suits two-byte instructions.
  Context.SystemContextX64->Rip += 2;
}

TEST_F(DescriptorTablesTest, ExceptionsReachTheRegisteredHandlerWithTheirErrorCode) {
  struct Case {
    UINT8 vector;
    // nullopt means that no error code is pushed, while 0 is a pushed code of zero; ExceptionData
    // must read 0 for both.
    std::optional<uint32_t> errorCode;
    UINT64 exceptionData;
  };
  const Case cases[] = {
      {13, 0x1230, 0x1230},  // #GP: the selector that faulted
      {14, 0x2, 0x2},        // #PF: a write to a not-present page
      {8, 0, 0},
      {6, std::nullopt, 0},  // #UD has none
      {0, std::nullopt, 0},
  };
  OnBsp([] { InitializeDescriptorTables(); });
  for (const Case& c : cases) {
    seen = Seen{};
    // Each case has its own vector, so no handler needs removing between cases; registering on an
    // occupied vector would fail.
    ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), c.vector, NoteAndSkipException), EFI_SUCCESS);
    machine_->RaiseException(0, c.vector, c.errorCode);
    // Gives the BSP something to run while it takes the raised exception. OnBsp comes back only if
    // the handler's return resumes this code.
    OnBsp([] { CpuPause(); });
    EXPECT_EQ(seen.calls, 1u) << "vector " << int{c.vector};
    EXPECT_EQ(seen.vector, c.vector);
    EXPECT_EQ(seen.exceptionData, c.exceptionData) << "vector " << int{c.vector};
    // The interrupt entry turns both bits on before it fills the record, so they show whatever CR4
    // held earlier.
    EXPECT_EQ(seen.cr4 & (CR4_DE | CR4_OSFXSR), CR4_DE | CR4_OSFXSR);
  }
}

TEST_F(DescriptorTablesTest, TimerInterruptReachesItsHandlerOnlyWhileInterruptsAreEnabled) {
  constexpr UINT8 kVector = 0x40;
  OnBsp([] { InitializeDescriptorTables(); });
  ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), kVector, NoteInterrupt), EFI_SUCCESS);
  seen = Seen{};
  machine_->SetTimer(kVector, 10000);
  bool flagInside = true;
  OnBsp([&] {
    Cpu()->DisableInterrupt(Cpu());
    // A ten-thousandth of the counter's rate per second is 100 us: at 2 GHz, 200,000 ticks.
    // Measuring on the TSC ties the wait to the machine's clock rather than to the speed of the
    // loop.
    const UINT64 end = ReadTsc() + machine_->TscFrequencyHz() / 10000;  // 100 us
    while (ReadTsc() < end) CpuPause();
    EXPECT_EQ(seen.calls, 0u) << "delivered with interrupts disabled";

    Cpu()->EnableInterrupt(Cpu());
    // The bound turns a lost interrupt into a failed check instead of a hang. More than one tick
    // may arrive before the disable below, so the count is later checked with at least one.
    for (int i = 0; i < 10000000 && seen.calls == 0; ++i) CpuPause();
    Cpu()->DisableInterrupt(Cpu());
    // The gate clears the live flag on entry, so only the saved RFLAGS can show that interrupts
    // were on.
    flagInside = (seen.rflags & RFLAGS_IF) != 0;
  });
  machine_->SetTimer(kVector, 0);
  EXPECT_GE(seen.calls, 1u);
  EXPECT_EQ(seen.vector, kVector);
  EXPECT_EQ(seen.exceptionData, 0u);
  EXPECT_TRUE(flagInside) << "the record holds the interrupted RFLAGS";
}

// The selectors and interrupt flag the earlier boot phase hands over, and
// what the processor runs on once the driver's tables are loaded.
struct FirmwareSegmentsCase {
  const char* name;
  UINT16 code, data;
  bool interruptsOn;
  UINT16 codeAfter, dataAfter;
  bool interruptsOnAfter;
};

// GoogleTest picks this up for its messages; without it a case would be printed as raw bytes.
void PrintTo(const FirmwareSegmentsCase& c, std::ostream* os) { *os << c.name; }

class FirmwareSegmentsTest : public CpuArchMachineTest, public ::testing::WithParamInterface<FirmwareSegmentsCase> {
 protected:
  // SetUp calls this before it creates the machine, so the processor starts on the selectors of
  // the case.
  void Configure(sim::MachineConfig& config) override {
    config.firmwareCodeSelector = GetParam().code;
    config.firmwareDataSelector = GetParam().data;
  }
};

struct SeenSegments {
  // The first three come from the record and describe the interrupted code; handlerCs is the live
  // selector inside the handler.
  UINT64 cs = 0, ss = 0, ds = 0, handlerCs = 0;
};
SeenSegments seenSegments;

void EFIAPI NoteSegments(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT Context) {
  seenSegments.cs = Context.SystemContextX64->Cs;
  seenSegments.ss = Context.SystemContextX64->Ss;
  seenSegments.ds = Context.SystemContextX64->Ds;
  seenSegments.handlerCs = ReadCodeSegment();
}

// A firmware on the driver's 64-bit code selector keeps its selectors and
// interrupt flag; any other is moved onto 0x38/0x30 with interrupts off, so
// that the gates (always 0x38) and every IRETQ find what they need in the
// driver's GDT. The model shuts the processor down when a gate's selector
// names no 64-bit code descriptor.
TEST_P(FirmwareSegmentsTest, InterruptsReachTheirHandlerAndReturnOnTheDriversTables) {
  const FirmwareSegmentsCase& c = GetParam();
  constexpr UINT8 kVector = 0x40;
  // Starts as the opposite of what is expected, so the check cannot pass unless the code on the
  // BSP ran.
  bool interruptsAfter = !c.interruptsOnAfter;
  UINT64 codeAfter = 0;
  OnBsp([&] {
    if (c.interruptsOn) SetInterruptFlag();
    LoadDriverGdt();
    interruptsAfter = GetInterruptFlag() != FALSE;
    codeAfter = ReadCodeSegment();
    // Some cases leave interrupts enabled here, and none may arrive while the gates are being set
    // up.
    ClearInterruptFlag();
    InitializeDescriptorTables();
  });
  EXPECT_EQ(interruptsAfter, c.interruptsOnAfter);
  EXPECT_EQ(codeAfter, c.codeAfter);
  ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), kVector, NoteSegments), EFI_SUCCESS);
  seenSegments = SeenSegments{};
  // Raised directly instead of by a timer, so delivery does not depend on the interrupt flag
  // cleared above.
  machine_->RaiseException(0, kVector, std::nullopt);
  OnBsp([&] {
    CpuPause();
    EXPECT_EQ(ReadCodeSegment(), c.codeAfter) << "after the IRETQ";
  });
  EXPECT_EQ(seenSegments.cs, c.codeAfter);
  EXPECT_EQ(seenSegments.ss, c.dataAfter);
  EXPECT_EQ(seenSegments.ds, c.dataAfter);
  // The processor takes the handler's selector from the gate, so it is the same in every case.
  EXPECT_EQ(seenSegments.handlerCs, kGdtSelectorLongModeCode);
}

// The code selector alone decides: 0x38 with data 0x18 keeps both and the flag, while 0x08 with
// 0x10 ends on 0x38 and 0x30 with interrupts off, although they were on.
INSTANTIATE_TEST_SUITE_P(
    Selectors, FirmwareSegmentsTest,
    ::testing::Values(FirmwareSegmentsCase{"DriversLayout", 0x38, 0x30, true, 0x38, 0x30, true},
                      FirmwareSegmentsCase{"DriversCodeOtherData", 0x38, 0x18, true, 0x38, 0x18, true},
                      FirmwareSegmentsCase{"Code08Data10", 0x08, 0x10, true, 0x38, 0x30, false},
                      FirmwareSegmentsCase{"Code10Data18", 0x10, 0x18, false, 0x38, 0x30, false}),
    [](const ::testing::TestParamInfo<FirmwareSegmentsCase>& info) { return std::string(info.param.name); });

TEST_F(DescriptorTablesTest, ResetLeavesNoGateAndNoHandlerBehind) {
  OnBsp([] { InitializeDescriptorTables(); });
  ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 3, NoteInterrupt), EFI_SUCCESS);
  ResetCpuArchState();
  for (unsigned vector = 0; vector < 256; ++vector) {
    // Zero attributes include a clear present bit, so the gate can no longer deliver anything.
    EXPECT_EQ(DriverIdt[vector].Attributes, 0) << vector;
    EXPECT_EQ(InterruptHandlerTable[vector], nullptr) << vector;
  }
  // Removing a handler that is not there is refused, which shows the empty slot through the
  // protocol too.
  EXPECT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 3, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace cpuarch_test
