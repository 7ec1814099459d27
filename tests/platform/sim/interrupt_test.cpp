// Interrupt and exception delivery through the processor's IDT, and the
// timer interrupt of the BSP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "msr/feature_control.h"
#include "platform/sim/processor.h"
#include "tests/support/descriptor_tables.h"
#include "tests/support/machine_fixture.h"

namespace {

using testsupport::LastStop;
using testsupport::MakeMachine;
using testsupport::TestIdt;

// What the last handler call saw; handlers run on processor threads.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<INTN> vector{-1};
  EFI_SYSTEM_CONTEXT_X64 context;
  std::atomic<bool> interruptsInside{true};
};
Seen gSeen;
UINT64 gRipAdvance = 2;  // what the skipping handler adds to Rip

void Record(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  gSeen.vector = vector;
  std::memcpy(&gSeen.context, context.SystemContextX64, sizeof(EFI_SYSTEM_CONTEXT_X64));
  gSeen.interruptsInside = GetInterruptFlag();
  ++gSeen.calls;
}

void EFIAPI SkipInstruction(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  Record(vector, context);
  context.SystemContextX64->Rip += gRipAdvance;
}

void EFIAPI ReturnToFault(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) { Record(vector, context); }

void EFIAPI SpinForEver(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  Record(vector, context);
  for (;;) CpuPause();
}

void EFIAPI ChangeState(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  Record(vector, context);
  context.SystemContextX64->Rip += 1;
  context.SystemContextX64->Rflags |= RFLAGS_IF;
  context.SystemContextX64->Cr4 &= ~CR4_PGE;
  context.SystemContextX64->Cr3 = 0x2000;
}

class SimInterrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeen.calls = 0;
    gSeen.vector = -1;
    std::memset(&gSeen.context, 0, sizeof(gSeen.context));
  }
  TestIdt idt_;
};

TEST_F(SimInterrupts, GeneralProtectionGoesToTheHandlerWithTheProcessorState) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[13] = SkipInstruction;
  UINT64 value = 1;
  ASSERT_TRUE(machine->RunOnBsp([&] {
    idt_.Load();
    WriteMsr64(IA32_FEATURE_CONTROL, IA32_FEATURE_CONTROL_LOCK);
    WriteMsr64(IA32_FEATURE_CONTROL, IA32_FEATURE_CONTROL_VMX_OUTSIDE_SMX);  // locked: #GP, not written
    value = ReadMsr64(0x12345678);                                           // #GP: reads 0
  })) << LastStop(*machine);
  EXPECT_EQ(value, 0U);
  EXPECT_EQ(machine->PeekMsr(0, IA32_FEATURE_CONTROL), IA32_FEATURE_CONTROL_LOCK);
  EXPECT_EQ(gSeen.calls, 2);
  EXPECT_EQ(gSeen.vector, 13);
  const EFI_SYSTEM_CONTEXT_X64& context = gSeen.context;
  EXPECT_EQ(context.ExceptionData, 0U);
  EXPECT_EQ(context.Cr0, 0x80010033U);
  EXPECT_EQ(context.Cr4 & (CR4_DE | CR4_OSFXSR), CR4_DE | CR4_OSFXSR);
  EXPECT_EQ(context.Cs, 0x38U);
  EXPECT_EQ(context.Ss, 0x30U);
  EXPECT_NE(context.Rip, 0U);
  PSEUDO_DESCRIPTOR idtr;
  std::memcpy(&idtr, context.Idtr, sizeof(idtr));
  const UINT64 base = idtr.Base;  // packed fields: copied before comparing
  const UINT16 limit = idtr.Limit;
  EXPECT_EQ(base, reinterpret_cast<UINT64>(idt_.gates));
  EXPECT_EQ(limit, 0xFFFU);
  EXPECT_FALSE(gSeen.interruptsInside.load());
  // The entry set DE and OSFXSR in the register itself.
  EXPECT_EQ(machine->PeekControlRegister(0, sim::ControlRegister::kCr4) & CR4_DE, CR4_DE);
  EXPECT_TRUE(machine->Stops().empty());
}

TEST_F(SimInterrupts, FaultLoopsStopTheProcessorOnce) {
  const struct {
    const char* what;
    std::function<void(TestIdt&)> prepare;
    const char* message;
  } cases[] = {
      {"handler returns to the fault", [](TestIdt& idt) { idt.handlers[13] = ReturnToFault; },
       "returned to the faulting"},
      {"no handler", [](TestIdt&) {}, "no handler is registered"},
      {"gate not present", [](TestIdt& idt) { idt.SetGate(13, reinterpret_cast<UINT64>(idt.stubs + 8 * 13), 0x0E); },
       "not present"},
      {"gate at another vector's stub",
       [](TestIdt& idt) {
         idt.handlers[13] = SkipInstruction;
         idt.SetGate(13, reinterpret_cast<UINT64>(idt.stubs + 8 * 14));
       },
       "stub of vector 14"},
      {"gate at no stub", [](TestIdt& idt) { idt.SetGate(13, reinterpret_cast<UINT64>(idt.handlers)); },
       "no interrupt stub"},
      {"gate at unmapped memory", [](TestIdt& idt) { idt.SetGate(13, 0x7FFFFFFFF000ULL); }, "no interrupt stub"},
      {"gate through the data selector",
       [](TestIdt& idt) {
         idt.handlers[13] = SkipInstruction;
         idt.gates[16 * 13 + 2] = 0x30;
       },
       "selector 0x30 names a data descriptor"},
      {"gate through a selector beyond the GDT",
       [](TestIdt& idt) {
         idt.handlers[13] = SkipInstruction;
         idt.gates[16 * 13 + 2] = 0x80;
       },
       "beyond the GDT limit"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    SetUp();
    TestIdt idt;
    test.prepare(idt);
    auto machine = MakeMachine();
    ASSERT_NE(machine, nullptr);
    EXPECT_FALSE(machine->RunOnBsp([&] {
      idt.Load();
      WriteMsr64(0x1, 0);
    }));
    std::vector<sim::StopRecord> stops = machine->Stops();
    ASSERT_EQ(stops.size(), 1U);
    EXPECT_EQ(stops[0].vector, 13);
    EXPECT_NE(stops[0].message.find("WRMSR 0x1 value 0x0"), std::string::npos) << stops[0].message;
    EXPECT_NE(stops[0].message.find(test.message), std::string::npos) << stops[0].message;
  }
}

TEST_F(SimInterrupts, RaisedExceptionsReachTheProcessorNamed) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[6] = SkipInstruction;
  idt_.handlers[13] = SkipInstruction;
  ASSERT_TRUE(machine->RunOnBsp([&] { idt_.Load(); }));
  machine->RaiseException(0, 6, std::nullopt);
  EXPECT_EQ(gSeen.calls, 0);  // it waits for the processor's next call
  ASSERT_TRUE(machine->RunOnBsp([] { ReadTsc(); }));
  EXPECT_EQ(gSeen.vector, 6);
  EXPECT_EQ(gSeen.context.ExceptionData, 0U);

  // On an AP, with an error code; the AP loads the same IDT.
  ASSERT_TRUE(machine->StartProcessor(4, [&] {
    idt_.Load();
    machine->RaiseException(4, 13, 0x18);
    ReadTsc();
  }));
  EXPECT_TRUE(machine->WaitForProcessor(4)) << LastStop(*machine);
  EXPECT_EQ(gSeen.vector, 13);
  EXPECT_EQ(gSeen.context.ExceptionData, 0x18U);
  EXPECT_EQ(gSeen.calls, 2);

  // Without a handler the raised exception is a stop with its error code.
  idt_.handlers[13] = nullptr;
  machine->RaiseException(0, 13, 0x2A);
  EXPECT_FALSE(machine->RunOnBsp([] { ReadTsc(); }));
  ASSERT_EQ(machine->Stops().size(), 1U);
  EXPECT_EQ(machine->Stops()[0].errorCode, 0x2AU);
  EXPECT_NE(machine->Stops()[0].message.find("error code 0x2A"), std::string::npos) << LastStop(*machine);
}

TEST_F(SimInterrupts, WhatTheHandlerChangesTakesEffect) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[6] = ChangeState;
  ASSERT_TRUE(machine->RunOnBsp([&] { idt_.Load(); }));
  machine->RaiseException(0, 6, std::nullopt);
  ASSERT_TRUE(machine->RunOnBsp([&] {
    ReadTsc();
    EXPECT_TRUE(GetInterruptFlag());
    EXPECT_EQ(ReadCr4() & CR4_PGE, 0U);
    EXPECT_EQ(ReadCr3(), 0x2000U);
    ClearInterruptFlag();
  })) << LastStop(*machine);
}

// IRETQ loads CS and SS again through the GDT in force: selectors the
// firmware's table backed fault once another table is loaded, and the #GP
// handler's return runs the faulting IRETQ again.
TEST_F(SimInterrupts, ReturnToSelectorsTheLoadedGdtDoesNotBackRaisesGeneralProtection) {
  // The driver's layout: 32-bit data at 0x08, 0x18, 32-bit code at 0x10,
  // 0x20, 64-bit data and code at 0x30 and 0x38.
  alignas(8) static const UINT64 kGdt[9] = {0,
                                            0x00CF93000000FFFF,
                                            0x00CF9B000000FFFF,
                                            0x00CF93000000FFFF,
                                            0x00CF9B000000FFFF,
                                            0,
                                            0x00CF93000000FFFF,
                                            0x00AF9B000000FFFF,
                                            0};
  const struct {
    uint16_t code, data;
    uint64_t errorCode;  // of the #GP, 0: none
    const char* stop;    // why the processor stops, nullptr: it goes on
  } cases[] = {
      {0x38, 0x30, 0, nullptr},
      {0x38, 0x18, 0, nullptr},                                  // 32-bit writable data: a valid SS in 64-bit mode
      {0x08, 0x10, 0x08, "returned to the IRETQ that faulted"},  // CS: a data descriptor
      {0x38, 0x10, 0x10, "returned to the IRETQ that faulted"},  // SS: a code descriptor
      {0x20, 0x30, 0, "IRETQ to CS 0x20, a code descriptor that is not 64-bit"},  // loads, as 32-bit code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "CS 0x" << std::hex << c.code << ", SS 0x" << c.data);
    SetUp();
    auto machine = MakeMachine(sim::DefaultProfileName(), [&](sim::MachineConfig& config) {
      config.firmwareCodeSelector = c.code;
      config.firmwareDataSelector = c.data;
    });
    ASSERT_NE(machine, nullptr);
    TestIdt idt;
    idt.handlers[6] = SkipInstruction;
    idt.handlers[13] = SkipInstruction;
    ASSERT_TRUE(machine->RunOnBsp([&] {
      idt.Load();
      PSEUDO_DESCRIPTOR gdtr{sizeof(kGdt) - 1, reinterpret_cast<UINT64>(kGdt)};
      LoadGdtr(&gdtr);
    }));
    machine->RaiseException(0, 6, std::nullopt);
    const bool returned = machine->RunOnBsp([] { ReadTsc(); });
    EXPECT_EQ(returned, c.stop == nullptr) << LastStop(*machine);
    if (c.stop != nullptr) {
      EXPECT_NE(LastStop(*machine).find(c.stop), std::string::npos) << LastStop(*machine);
    }
    if (c.errorCode == 0) {
      EXPECT_EQ(gSeen.calls, 1);
      EXPECT_EQ(gSeen.vector, 6);
    } else {
      EXPECT_EQ(gSeen.calls, 2);
      EXPECT_EQ(gSeen.vector, 13);
      EXPECT_EQ(gSeen.context.ExceptionData, c.errorCode);
      EXPECT_EQ(gSeen.context.Cs, 0x38U) << "the #GP interrupts the handler's IRETQ";
    }
  }
}

TEST_F(SimInterrupts, AnExceptionReporterThatSpinsForEverIsStopped) {
  auto machine = MakeMachine(sim::DefaultProfileName(), [](sim::MachineConfig& c) {
    c.exceptionHandlerSpinLimitNs = 20000000;  // 20 ms
  });
  ASSERT_NE(machine, nullptr);
  idt_.handlers[6] = SpinForEver;
  ASSERT_TRUE(machine->RunOnBsp([&] { idt_.Load(); }));
  machine->RaiseException(0, 6, std::nullopt);
  EXPECT_FALSE(machine->RunOnBsp([] { ReadTsc(); }));
  EXPECT_EQ(gSeen.calls, 1);
  ASSERT_EQ(machine->Stops().size(), 1U);
  EXPECT_EQ(machine->Stops()[0].vector, 6);
  EXPECT_NE(LastStop(*machine).find("#UD (vector 6) raised from outside"), std::string::npos) << LastStop(*machine);
  EXPECT_NE(LastStop(*machine).find("spins for ever"), std::string::npos) << LastStop(*machine);
}

extern "C" void SimCommonInterruptEntry();

// The direction flag: delivery leaves it as the interrupted code had it, the
// common entry clears it for the handler (the calling convention wants it
// clear: a forward string copy would otherwise run backwards), and IRETQ
// gives the interrupted code its own back.
std::atomic<bool> gDirectionInside{true};
void EFIAPI NoteDirectionFlag(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  Record(vector, context);
  gDirectionInside = sim::Processor::Current()->DirectionFlag();
}

TEST_F(SimInterrupts, HandlersRunWithTheDirectionFlagClearAndTheInterruptedOneComesBack) {
  // The driver's entry stand-in (hw/sim) takes part in every delivery; this
  // program has no other reason to link it.
  void (*volatile entry)() = &SimCommonInterruptEntry;
  ASSERT_NE(entry, nullptr);
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[0x40] = NoteDirectionFlag;
  ASSERT_TRUE(machine->RunOnBsp([&] { idt_.Load(); }));
  machine->PopulateDirectionFlag(0, true);  // interrupted inside a backward copy
  machine->RaiseException(0, 0x40, std::nullopt);
  ASSERT_TRUE(machine->RunOnBsp([] { CpuPause(); })) << LastStop(*machine);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_FALSE(gDirectionInside.load());
  EXPECT_EQ(gSeen.context.Rflags & RFLAGS_DF, RFLAGS_DF) << "the context holds the interrupted DF";
  EXPECT_TRUE(machine->PeekDirectionFlag(0));
}

// A fixed interrupt sent to a processor with interrupts off is not lost: the
// local APIC holds it in its IRR until IF is set again, then it is taken once.
std::atomic<int> gFixedOnAp{0};
void EFIAPI CountFixed(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) { ++gFixedOnAp; }

TEST_F(SimInterrupts, AFixedInterruptWaitsInTheIrrWhileInterruptsAreOff) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[0x50] = CountFixed;
  gFixedOnAp = 0;
  std::atomic<int> step{0};
  std::atomic<int> beforeSti{-1};
  ASSERT_TRUE(machine->StartProcessor(1, [&] {
    idt_.Load();
    ClearInterruptFlag();
    step = 1;
    while (step.load() != 2) CpuPause();  // the IPI arrives while IF is clear
    for (int i = 0; i < 100; ++i) CpuPause();
    beforeSti = gFixedOnAp.load();
    SetInterruptFlag();
    for (int i = 0; i < 100; ++i) CpuPause();
    ClearInterruptFlag();
  }));
  while (step.load() != 1) std::this_thread::yield();
  const UINT32 target = machine->ApicId(1);
  ASSERT_TRUE(machine->RunOnBsp([&] {
    MmioWrite32(0xFEE00310, target << 24);
    MmioWrite32(0xFEE00300, 0x00004050);  // fixed, vector 0x50, assert
  }));
  step = 2;
  EXPECT_TRUE(machine->WaitForProcessor(1)) << LastStop(*machine);
  EXPECT_EQ(beforeSti.load(), 0);
  EXPECT_EQ(gFixedOnAp.load(), 1);
}

// ---- Timer ----

std::atomic<int> gTicks{0};
std::atomic<bool> gInTick{false};
std::atomic<bool> gReentered{false};

std::atomic<UINT64> gTickWorkMs{0};

void EFIAPI CountTick(EFI_EXCEPTION_TYPE vector, EFI_SYSTEM_CONTEXT context) {
  if (gInTick.exchange(true)) gReentered = true;
  ++gTicks;
  // A slow handler: ticks fall due while it runs and must wait for IRET.
  UINT64 end = ReadTsc() + 3400000ULL * gTickWorkMs;  // 3.4 GHz
  while (ReadTsc() < end) CpuPause();
  gInTick = false;
}

// Spins for ms of simulated time.
void Spin(UINT64 ms) {
  UINT64 end = ReadTsc() + 3400000ULL * ms;
  while (ReadTsc() < end) CpuPause();
}

TEST_F(SimInterrupts, TimerTicksOnlyWithInterruptsEnabledAndNeverNested) {
  auto machine = MakeMachine();
  ASSERT_NE(machine, nullptr);
  idt_.handlers[0x68] = CountTick;
  gTicks = 0;
  gReentered = false;
  gTickWorkMs = 0;
  int whileDisabled = -1;
  int afterEnable = -1;
  int whileEnabled = -1;
  ASSERT_TRUE(machine->RunOnBsp([&] {
    idt_.Load();
    Spin(10);
    whileDisabled = gTicks;
    // Ticks missed while IF was clear arrive as one interrupt, not one per
    // following call (a period boundary may still pass during the calls).
    SetInterruptFlag();
    for (int i = 0; i < 50; ++i) ReadTsc();
    ClearInterruptFlag();
    afterEnable = gTicks;
    gTickWorkMs = 2;
    SetInterruptFlag();
    Spin(30);
    ClearInterruptFlag();
    whileEnabled = gTicks - afterEnable;
  })) << LastStop(*machine);
  EXPECT_EQ(whileDisabled, 0);
  EXPECT_GE(afterEnable, 1);
  EXPECT_LE(afterEnable, 2);
  // Every tick's handler takes 2 ms, so 30 ms see about 15 of them, never
  // nested.
  EXPECT_GE(whileEnabled, 3);
  EXPECT_LE(whileEnabled, 20);
  EXPECT_FALSE(gReentered.load());
  EXPECT_EQ(machine->TimerTicks(), static_cast<UINT64>(gTicks.load()));
}

TEST_F(SimInterrupts, TimerVectorAndPeriodAreConfigurableAndHltWaitsForTheTick) {
  auto machine = MakeMachine(sim::DefaultProfileName(), [](sim::MachineConfig& c) {
    c.timerVector = 0x20;
    c.timerPeriodNs = 5000000;
  });
  ASSERT_NE(machine, nullptr);
  idt_.handlers[0x20] = CountTick;
  gTicks = 0;
  gTickWorkMs = 0;
  int ticksAfterHalt = -1;
  machine->EnableAccessLog(true);
  ASSERT_TRUE(machine->RunOnBsp([&] {
    idt_.Load();
    SetInterruptFlag();
    UINT64 before = ReadTsc();
    CpuHalt();  // returns after the tick's handler
    ticksAfterHalt = gTicks;
    EXPECT_LE(ReadTsc() - before, 3400000ULL * 20);
    ClearInterruptFlag();
  })) << LastStop(*machine);
  machine->EnableAccessLog(false);
  // Exactly one tick ends the HLT, and every tick delivered so far has run its
  // handler by the time the HLT returns. A tick already due when the HLT is
  // reached (the host was slow to get there) is taken before it, as a
  // processor takes a pending interrupt before it halts.
  int ticksDelivered = 0;
  int ticksWhileHalted = -1;
  for (const sim::Access& access : machine->AccessLog()) {
    if (access.kind == sim::AccessKind::kHalt) ticksWhileHalted = 0;
    if (access.kind == sim::AccessKind::kCli) break;
    if (access.kind == sim::AccessKind::kInterrupt && access.index == 0x20) {
      ++ticksDelivered;
      if (ticksWhileHalted >= 0) ++ticksWhileHalted;
    }
  }
  EXPECT_EQ(ticksWhileHalted, 1);
  EXPECT_EQ(ticksAfterHalt, ticksDelivered);
  // A gate without a handler is an interrupt the common entry simply returns from.
  idt_.handlers[0x20] = nullptr;
  ASSERT_TRUE(machine->RunOnBsp([] {
    SetInterruptFlag();
    Spin(12);
    ClearInterruptFlag();
  })) << LastStop(*machine);
  EXPECT_EQ(gTicks, ticksAfterHalt);
  EXPECT_GE(machine->TimerTicks(), static_cast<UINT64>(ticksAfterHalt) + 1);
  machine->SetTimer(0x20, 0);
  UINT64 ticks = machine->TimerTicks();
  ASSERT_TRUE(machine->RunOnBsp([] {
    SetInterruptFlag();
    Spin(12);
    ClearInterruptFlag();
  }));
  EXPECT_EQ(machine->TimerTicks(), ticks);
}

}  // namespace
