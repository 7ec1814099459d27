// The driver's common interrupt entry on real instructions.
#include "hw/hw.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/base/processor.h"
#include "platform/qemu/scenarios/scenario_support.h"

// interrupt_probes.S
extern "C" {
void ProbeSoftwareInterruptRegisters();
UINT32 ProbeSkipAfterInterrupt();
UINT32 ProbeGeneralProtection();
UINT32 ProbeInvalidOpcode();
void ProbeRegisterChange();
UINT64 ProbeDirectionFlag();
void EFIAPI ProbeSkipHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context);
void EFIAPI ProbeFaultHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context);
void EFIAPI ProbeRegisterChangeHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context);
void EFIAPI ProbeAlignmentHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context);
extern const UINT64 ProbeRegisterPatterns[15];
extern UINT64 ProbeRegistersAfter[15];
extern UINT64 ProbeRspBefore;
extern UINT64 ProbeRspAfter;
extern UINT64 ProbeExceptionData;
extern UINT32 ProbeSkipHandlerCalls;
extern UINT32 ProbeFaultHandlerCalls;
extern UINT64 ProbeRbxAfter;
extern UINT64 ProbeRbpAfter;
extern UINT32 ProbeRspModulo16;
extern UINT32 ProbeAlignedStoreDone;
}

// The record offsets interrupt_probes.S uses.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == 0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbp) == 744);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbx) == 760);

namespace {

constexpr UINT64 kDr6StatusBits = 0xE00F;  // B0-B3, BD, BS, BT; the rest reads as 1
constexpr UINT64 kSelectorBeyondGdt = 0x1230;

// What the INT 0x44 handler saw and did: RFLAGS at its entry, the record's
// Rflags, and an 8-byte forward copy into the middle of a guarded buffer.
struct DirectionProbe {
  UINT64 HandlerFlags;
  UINT64 RecordFlags;
  UINT8 Buffer[24];
};
DirectionProbe Direction;
constexpr UINT8 kDirectionGuard = 0xEE;
constexpr UINT8 kDirectionBytes[8] = {'f', 'o', 'r', 'w', 'a', 'r', 'd', '!'};

// REP MOVSB follows DF: entered with DF set it would copy the 8 bytes that
// end at the destination (from the 8 that end at the source) instead.
void EFIAPI DirectionFlagHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0" : "=r"(flags));
  Direction.HandlerFlags = flags;
  Direction.RecordFlags = Context.SystemContextX64->Rflags;
  void* destination = Direction.Buffer + 8;
  const void* source = kDirectionBytes;
  UINTN count = sizeof(kDirectionBytes);
  __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
}

}  // namespace

void InterruptScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_CPU_ARCH_PROTOCOL* cpu = LocateCpuArch(State);
  RecordCheck("CPU protocol found", cpu != nullptr, "LocateProtocol(EFI_CPU_ARCH_PROTOCOL)");
  if (cpu == nullptr || EarlyIdtInForce()) {
    RecordCheck("driver IDT loaded", !EarlyIdtInForce(), "the IDTR still names the firmware's early IDT");
    return;
  }

  // No handler on 0x40: the entry saves and restores everything and returns.
  cpu->RegisterInterruptHandler(cpu, 0x40, nullptr);
  ProbeSoftwareInterruptRegisters();
  static const char* const kNames[15] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "R8",
                                         "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};
  UINTN changed = 15;
  for (UINTN i = 0; i < 15; ++i) {
    if (ProbeRegistersAfter[i] != ProbeRegisterPatterns[i]) {
      changed = i;
      break;
    }
  }
  if (changed == 15) {
    RecordCheck("INT 0x40 keeps registers", ProbeRspAfter == ProbeRspBefore, "RSP 0x%lx -> 0x%lx", ProbeRspBefore,
                ProbeRspAfter);
  } else {
    RecordCheck("INT 0x40 keeps registers", false, "%s 0x%lx -> 0x%lx", kNames[changed], ProbeRegisterPatterns[changed],
                ProbeRegistersAfter[changed]);
  }

  // A handler's change of Rip takes effect.
  EFI_STATUS status = cpu->RegisterInterruptHandler(cpu, 0x41, ProbeSkipHandler);
  UINT32 skipped = status == EFI_SUCCESS ? ProbeSkipAfterInterrupt() : 0;
  RecordCheck("handler moves Rip by 2", status == EFI_SUCCESS && ProbeSkipHandlerCalls == 1 && skipped == 0x5A,
              "register 0x%lx, handler calls %u, result 0x%x", status, ProbeSkipHandlerCalls, skipped);
  cpu->RegisterInterruptHandler(cpu, 0x41, nullptr);

  // A handler's change of the general registers takes effect, except RBP,
  // which the entry restores from its own frame.
  status = cpu->RegisterInterruptHandler(cpu, 0x43, ProbeRegisterChangeHandler);
  if (status == EFI_SUCCESS) ProbeRegisterChange();
  RecordCheck(
      "handler changes RBX, not RBP",
      status == EFI_SUCCESS && ProbeRbxAfter == ProbeRegisterPatterns[1] && ProbeRbpAfter == ProbeRegisterPatterns[0],
      "register 0x%lx, RBX 0x%lx, RBP 0x%lx", status, ProbeRbxAfter, ProbeRbpAfter);
  cpu->RegisterInterruptHandler(cpu, 0x43, nullptr);

  // ExceptionData holds the error code of #GP and 0 for #UD, which has
  // none. The exception reporters give way to the probe's handler for these
  // faults (and are not back afterwards: the scenario ends the run).
  struct FaultCase {
    const char* Name;
    EFI_EXCEPTION_TYPE Vector;
    UINT32 (*Raise)();
    UINT64 ExpectedData;
  };
  static const FaultCase kFaults[] = {
      {"#GP error code in ExceptionData", 13, ProbeGeneralProtection, kSelectorBeyondGdt},
      {"#UD ExceptionData 0", 6, ProbeInvalidOpcode, 0},
  };
  for (const FaultCase& fault : kFaults) {
    cpu->RegisterInterruptHandler(cpu, fault.Vector, nullptr);
    status = cpu->RegisterInterruptHandler(cpu, fault.Vector, ProbeFaultHandler);
    ProbeFaultHandlerCalls = 0;
    ProbeExceptionData = 0xFFFFFFFFFFFFFFFFULL;
    UINT32 resumed = status == EFI_SUCCESS ? fault.Raise() : 0;
    RecordCheck(fault.Name,
                status == EFI_SUCCESS && resumed == 1 && ProbeFaultHandlerCalls == 1 &&
                    ProbeExceptionData == fault.ExpectedData,
                "register 0x%lx, handler calls %u, ExceptionData 0x%lx (expected 0x%lx)", status,
                ProbeFaultHandlerCalls, ProbeExceptionData, fault.ExpectedData);
    cpu->RegisterInterruptHandler(cpu, fault.Vector, nullptr);
  }

  // The entry sets CR4.DE and CR4.OSFXSR and clears DR6's status bits.
  BOOLEAN interrupts = GetInterruptFlag();
  ClearInterruptFlag();
  UINT64 cr4 = ReadCr4();
  WriteCr4(cr4 & ~(CR4_DE | CR4_OSFXSR));
  WriteDr6(0xF);  // B0-B3
  UINT64 dr6Before = ReadDr6();
  __asm__ volatile("int $0x40" ::: "memory");
  UINT64 cr4After = ReadCr4();
  UINT64 dr6After = ReadDr6();
  WriteCr4(cr4);
  if (interrupts) SetInterruptFlag();
  RecordCheck("CR4 bits 3 and 9 set after an interrupt", (cr4After & (CR4_DE | CR4_OSFXSR)) == (CR4_DE | CR4_OSFXSR),
              "CR4 0x%lx", cr4After);
  RecordCheck("DR6 status clear after an interrupt", (dr6Before & 0xF) == 0xF && (dr6After & kDr6StatusBits) == 0,
              "DR6 0x%lx before, 0x%lx after", dr6Before, dr6After);

  // Interrupted code that runs with DF set (a backward copy) hands its
  // handler DF clear, as the calling convention wants, and gets DF back.
  for (UINT8& byte : Direction.Buffer) byte = kDirectionGuard;
  status = cpu->RegisterInterruptHandler(cpu, 0x44, DirectionFlagHandler);
  const UINT64 flagsAfter = status == EFI_SUCCESS ? ProbeDirectionFlag() : 0;
  UINTN misplaced = 0;
  for (UINTN i = 0; i < sizeof(Direction.Buffer); ++i) {
    const bool inside = i >= 8 && i < 16;
    if (Direction.Buffer[i] != (inside ? kDirectionBytes[i - 8] : kDirectionGuard)) ++misplaced;
  }
  RecordCheck("handler of DF=1 code copies forward",
              status == EFI_SUCCESS && (Direction.HandlerFlags & RFLAGS_DF) == 0 && misplaced == 0,
              "register 0x%lx, RFLAGS 0x%lx at the handler's entry, %lu of 24 bytes not as a forward copy leaves "
              "them",
              status, Direction.HandlerFlags, misplaced);
  RecordCheck("DF set again after the return",
              (Direction.RecordFlags & RFLAGS_DF) != 0 && (flagsAfter & RFLAGS_DF) != 0,
              "record Rflags 0x%lx, RFLAGS 0x%lx after the IRETQ", Direction.RecordFlags, flagsAfter);
  cpu->RegisterInterruptHandler(cpu, 0x44, nullptr);

  // Handlers run on a stack aligned for the calling convention.
  status = cpu->RegisterInterruptHandler(cpu, 0x42, ProbeAlignmentHandler);
  if (status == EFI_SUCCESS) __asm__ volatile("int $0x42" ::: "memory");
  RecordCheck("handler stack aligned for SSE",
              status == EFI_SUCCESS && ProbeRspModulo16 == 8 && ProbeAlignedStoreDone == 1,
              "register 0x%lx, RSP mod 16 at entry %u, aligned store %s", status, ProbeRspModulo16,
              ProbeAlignedStoreDone == 1 ? "done" : "not done");
  cpu->RegisterInterruptHandler(cpu, 0x42, nullptr);
}
