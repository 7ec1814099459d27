// The scenario table.
#include "platform/qemu/scenarios.h"

#include "cpu_arch_protocol.h"
#include "hw/hw.h"
#include "msr/mtrr.h"
#include "pi_mp_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/early_idt.h"
#include "uefi/guids.h"

// interrupt_probes.S
extern "C" {
void ProbeSoftwareInterruptRegisters();
UINT32 ProbeSkipAfterInterrupt();
UINT32 ProbeGeneralProtection();
UINT32 ProbeInvalidOpcode();
void ProbeRegisterChange();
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

// A procedure for an AP whose first instruction is an invalid opcode; the
// end label bounds the RIP the fault report may hold.
extern "C" {
void EFIAPI ApInvalidOpcodeProcedure(void* Argument);
extern const UINT8 ApInvalidOpcodeProcedureEnd[];
}
__asm__(
    ".text\n"
    ".globl ApInvalidOpcodeProcedure\n"
    "ApInvalidOpcodeProcedure:\n"
    "  ud2\n"
    "  ret\n"
    ".globl ApInvalidOpcodeProcedureEnd\n"
    "ApInvalidOpcodeProcedureEnd:\n");

// The record offsets interrupt_probes.S uses.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, ExceptionData) == 0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbp) == 744);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbx) == 760);

namespace {

constexpr UINT64 kDr6StatusBits = 0xE00F;  // B0-B3, BD, BS, BT; the rest reads as 1
constexpr UINT64 kSelectorBeyondGdt = 0x1230;

UINT64 ReadDr6() {
  UINT64 value;
  __asm__ volatile("movq %%dr6, %0" : "=r"(value));
  return value;
}
void WriteDr6(UINT64 value) { __asm__ volatile("movq %0, %%dr6" ::"r"(value)); }

EFI_CPU_ARCH_PROTOCOL* LocateCpuArch(RunState& State) {
  void* interface = nullptr;
  if (EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
}

// Checks that hold after every start of the driver.
bool CheckEntry(RunState& State) {
  const DriverImage& image = *State.Image;
  RecordCheck("image loaded", image.LoadStatus == PeLoadStatus::Loaded, "%s", PeLoadStatusName(image.LoadStatus));
  RecordCheck("entry returned", image.EntryCalled, "CpuDriverEntry %s", image.EntryCalled ? "returned" : "not called");
  return image.EntryCalled;
}

void BootScenario(RunState& State) { CheckEntry(State); }

UINT32 TimerEventCount = 0;
void EFIAPI CountTimerEvent(EFI_EVENT Event, void* Context) { ++TimerEventCount; }

// The DXE core's timer runs on the PIT through the 8259, delivered as ExtINT
// on LINT0 to the driver's IDT: system time advances in step with the TSC and
// a periodic timer event fires.
void TimerScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  RecordCheck("driver IDT loaded", !EarlyIdtInForce(), "the IDTR %s the firmware's early IDT",
              EarlyIdtInForce() ? "still names" : "no longer names");
  EFI_STATUS registration = DxeCoreTimerRegistrationStatus();
  RecordCheck("timer handler registered", registration == EFI_SUCCESS, "RegisterInterruptHandler(0x68) returned 0x%lx",
              registration);
  RecordCheck("interrupts enabled at TPL_APPLICATION", GetInterruptFlag() != FALSE, "RFLAGS.IF after the entry");
  if (registration != EFI_SUCCESS || EarlyIdtInForce()) return;

  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTimerEvent, nullptr, &event);
  if (!EFI_ERROR(status)) status = bs->SetTimer(event, TimerPeriodic, 10 * 10000);  // 10 ms
  RecordCheck("periodic timer event armed", !EFI_ERROR(status), "CreateEvent/SetTimer returned 0x%lx", status);

  constexpr UINT64 kStallMicroseconds = 100000;
  UINT64 timeBefore = DxeCoreSystemTime();
  UINT64 tscBefore = ReadTsc();
  bs->Stall(kStallMicroseconds);
  UINT64 tscMicroseconds = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  UINT64 timeMicroseconds = (DxeCoreSystemTime() - timeBefore) / 10;
  if (event != nullptr) bs->CloseEvent(event);
  // Software emulation loses ticks, more when the host is busy (85 of 100 on
  // an idle host, 61 with every core taken), so the bounds are wide; they
  // still tell a working timer from a missing or stalled one, or from a PIT
  // programmed ten times off.
  RecordCheck("Stall follows the TSC",
              tscMicroseconds >= kStallMicroseconds && tscMicroseconds < 2 * kStallMicroseconds,
              "Stall(%lu) took %lu us of TSC time", kStallMicroseconds, tscMicroseconds);
  // TCG delivers the PIT's ticks late and folds them when the host is busy
  // (down to about a third with every host core loaded, less on a small
  // machine running other tests): the lower bounds only say ticks arrive.
  RecordCheck("system time follows the ticks",
              timeMicroseconds * 10 >= tscMicroseconds && timeMicroseconds * 4 <= tscMicroseconds * 5,
              "%lu us of system time in %lu us of TSC time", timeMicroseconds, tscMicroseconds);
  RecordCheck("periodic timer event fired", TimerEventCount >= 1 && TimerEventCount <= 13,
              "%u notifications of a 10 ms timer in %lu us", TimerEventCount, tscMicroseconds);
}

// The driver's common interrupt entry on real instructions.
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
  WriteCr4(cr4 & ~(kCr4De | kCr4Osfxsr));
  WriteDr6(0xF);  // B0-B3
  UINT64 dr6Before = ReadDr6();
  __asm__ volatile("int $0x40" ::: "memory");
  UINT64 cr4After = ReadCr4();
  UINT64 dr6After = ReadDr6();
  WriteCr4(cr4);
  if (interrupts) SetInterruptFlag();
  RecordCheck("CR4 bits 3 and 9 set after an interrupt", (cr4After & (kCr4De | kCr4Osfxsr)) == (kCr4De | kCr4Osfxsr),
              "CR4 0x%lx", cr4After);
  RecordCheck("DR6 status clear after an interrupt", (dr6Before & 0xF) == 0xF && (dr6After & kDr6StatusBits) == 0,
              "DR6 0x%lx before, 0x%lx after", dr6Before, dr6After);

  // Handlers run on a stack aligned for the calling convention.
  status = cpu->RegisterInterruptHandler(cpu, 0x42, ProbeAlignmentHandler);
  if (status == EFI_SUCCESS) __asm__ volatile("int $0x42" ::: "memory");
  RecordCheck("handler stack aligned for SSE",
              status == EFI_SUCCESS && ProbeRspModulo16 == 8 && ProbeAlignedStoreDone == 1,
              "register 0x%lx, RSP mod 16 at entry %u, aligned store %s", status, ProbeRspModulo16,
              ProbeAlignedStoreDone == 1 ? "done" : "not done");
  cpu->RegisterInterruptHandler(cpu, 0x42, nullptr);
}

EFI_MP_SERVICES_PROTOCOL* LocateMpServices(RunState& State) {
  void* interface = nullptr;
  if (EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
}

// The CPUID initial APIC ID of the calling processor.
UINT32 InitialApicId() {
  UINT32 ebx = 0;
  ReadCpuid(1, nullptr, &ebx, nullptr, nullptr);
  return ebx >> 24;
}

// ---- MTRRs on every processor ----

constexpr UINTN kMaxVariableMtrrs = 32;
constexpr UINTN kMaxMtrrProcessors = 16;  // indexed by APIC ID: -smp 4 gives 0-3
constexpr UINT32 kFixedMtrrs[kMtrrFixedRegisterCount] = {IA32_MTRR_FIX64K_00000,
                                                         IA32_MTRR_FIX16K_80000,
                                                         IA32_MTRR_FIX16K_A0000,
                                                         0x268,
                                                         0x269,
                                                         0x26A,
                                                         0x26B,
                                                         0x26C,
                                                         0x26D,
                                                         0x26E,
                                                         IA32_MTRR_FIX4K_F8000};

struct MtrrSnapshot {
  UINT32 Taken;  // written last, by the processor itself
  UINT64 DefType;
  UINT64 Fixed[kMtrrFixedRegisterCount];
  UINT32 VariableCount;
  UINT64 Variable[2 * kMaxVariableMtrrs];  // base, mask, base, mask, ...
};
MtrrSnapshot MtrrSnapshots[kMaxMtrrProcessors];

void EFIAPI ReadMtrrsProcedure(void* Argument) {
  auto* table = static_cast<MtrrSnapshot*>(Argument);
  UINT32 apicId = InitialApicId();
  if (apicId >= kMaxMtrrProcessors) return;
  MtrrSnapshot& s = table[apicId];
  s.DefType = ReadMsr64(IA32_MTRR_DEF_TYPE);
  for (UINTN i = 0; i < kMtrrFixedRegisterCount; ++i) s.Fixed[i] = ReadMsr64(kFixedMtrrs[i]);
  UINT32 count = static_cast<UINT32>(ReadMsr64(IA32_MTRRCAP) & IA32_MTRRCAP_VCNT_MASK);
  if (count > kMaxVariableMtrrs) count = kMaxVariableMtrrs;
  s.VariableCount = count;
  for (UINT32 i = 0; i < 2 * count; ++i) s.Variable[i] = ReadMsr64(IA32_MTRR_PHYSBASE0 + i);
  SharedStore(&s.Taken, 1u);
}

bool SameMtrrs(const MtrrSnapshot& a, const MtrrSnapshot& b) {
  if (a.DefType != b.DefType || a.VariableCount != b.VariableCount) return false;
  for (UINTN i = 0; i < kMtrrFixedRegisterCount; ++i) {
    if (a.Fixed[i] != b.Fixed[i]) return false;
  }
  for (UINTN i = 0; i < 2 * a.VariableCount; ++i) {
    if (a.Variable[i] != b.Variable[i]) return false;
  }
  return true;
}

// Reads every processor's MTRRs (the APs through StartupAllAPs) and checks
// them against the BSP's. Returns the BSP's snapshot in Bsp.
void CheckMtrrsEverywhere(EFI_MP_SERVICES_PROTOCOL* mp, UINTN processorCount, const char* name, MtrrSnapshot* Bsp) {
  ZeroMemory(MtrrSnapshots, sizeof(MtrrSnapshots));
  EFI_STATUS status = mp->StartupAllAPs(mp, ReadMtrrsProcedure, FALSE, nullptr, 0, MtrrSnapshots, nullptr);
  ReadMtrrsProcedure(MtrrSnapshots);
  const MtrrSnapshot& bsp = MtrrSnapshots[InitialApicId()];
  *Bsp = bsp;
  UINTN taken = 0;
  UINTN differing = 0;
  UINT32 firstDiffering = 0xFFFFFFFF;
  for (UINT32 id = 0; id < kMaxMtrrProcessors; ++id) {
    if (SharedLoad(&MtrrSnapshots[id].Taken) == 0) continue;
    ++taken;
    if (!SameMtrrs(MtrrSnapshots[id], bsp)) {
      if (differing++ == 0) firstDiffering = id;
    }
  }
  RecordCheck(name, status == EFI_SUCCESS && taken == processorCount && differing == 0 && bsp.VariableCount > 0,
              "StartupAllAPs 0x%lx; %lu of %lu read, %lu differ (first APIC ID %d); VCNT %u", status, taken,
              processorCount, differing, static_cast<int>(firstDiffering), bsp.VariableCount);
}

// MTRRs the same on every processor, before and after a change through the
// CPU protocol; the change itself shows in the BSP's registers.
void MtrrScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_CPU_ARCH_PROTOCOL* cpu = LocateCpuArch(State);
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("CPU and MP protocols found", cpu != nullptr && mp != nullptr, "LocateProtocol");
  if (cpu == nullptr || mp == nullptr) return;
  UINTN count = 0;
  UINTN enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);

  MtrrSnapshot before = {};
  CheckMtrrsEverywhere(mp, count, "MTRRs equal before the change", &before);

  // 1 MiB at 256 MiB, well inside the RAM and away from the firmware.
  constexpr UINT64 kBase = 0x10000000;
  constexpr UINT64 kLength = 0x100000;
  EFI_STATUS status = cpu->SetMemoryAttributes(cpu, kBase, kLength, EFI_MEMORY_UC);
  RecordCheck("SetMemoryAttributes UC above 1 MiB", status == EFI_SUCCESS, "returned 0x%lx", status);

  MtrrSnapshot after = {};
  CheckMtrrsEverywhere(mp, count, "MTRRs equal after the change", &after);
  RecordCheck("the change reached the MTRRs", !SameMtrrs(before, after), "the BSP's MTRRs %s",
              SameMtrrs(before, after) ? "did not change" : "changed");
}

// ---- An invalid opcode on an AP ----

UINTN CountExceptionReports(UINT32 Value, const StatusCodeRecord** Last) {
  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  UINTN found = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (records[i].Type == 0x90000002 && records[i].Value == Value) {
      ++found;
      *Last = &records[i];
    }
  }
  return found;
}

void ApFaultScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("MP protocol found", mp != nullptr, "LocateProtocol(EFI_MP_SERVICES_PROTOCOL)");
  if (mp == nullptr) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;

  // The AP never finishes: the time-out brings the BSP back.
  EFI_STATUS status = mp->StartupThisAP(mp, ApInvalidOpcodeProcedure, 1, nullptr, 200000, nullptr, nullptr);
  RecordCheck("StartupThisAP of ud2 times out", status == EFI_TIMEOUT, "returned 0x%lx", status);
  bs->Stall(20000);  // a second report, were there one, has had time to arrive

  const StatusCodeRecord* report = nullptr;
  UINTN reports = CountExceptionReports(0x03051006, &report);
  UINT64 rip = 0;
  if (report != nullptr && report->HasData && report->DataSize >= 704) CopyMemory(&rip, report->Data + 696, 8);
  UINT64 start = reinterpret_cast<UINT64>(&ApInvalidOpcodeProcedure);
  UINT64 end = reinterpret_cast<UINT64>(ApInvalidOpcodeProcedureEnd);
  RecordCheck("one #UD report from the AP", reports == 1, "%lu reports 0x90000002/0x03051006", reports);
  RecordCheck("report holds the ud2 RIP", rip >= start && rip < end, "RIP 0x%lx, procedure 0x%lx-0x%lx", rip, start,
              end);

  // The BSP goes on: its own number, and timer ticks still arriving.
  UINTN self = 99;
  status = mp->WhoAmI(mp, &self);
  UINT64 timeBefore = DxeCoreSystemTime();
  bs->Stall(50000);
  UINT64 elapsed = DxeCoreSystemTime() - timeBefore;
  RecordCheck("BSP carries on", status == EFI_SUCCESS && self == 0 && elapsed > 0,
              "WhoAmI 0x%lx gives %lu; %lu us of system time in a 50 ms stall", status, self, elapsed / 10);
}

// ---- A time-out on one AP, and the AP's next procedure ----

UINT32 SpinStarted = 0;
void EFIAPI SpinForEverProcedure(void* Argument) {
  SharedStore(&SpinStarted, 1u);
  for (;;) CpuPause();
}
void EFIAPI SetFlagProcedure(void* Argument) { SharedStore(static_cast<UINT32*>(Argument), 0xA5u); }

void TimeoutScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("MP protocol found", mp != nullptr, "LocateProtocol(EFI_MP_SERVICES_PROTOCOL)");
  if (mp == nullptr) return;

  UINT64 tscBefore = ReadTsc();
  EFI_STATUS status = mp->StartupThisAP(mp, SpinForEverProcedure, 1, nullptr, 10000, nullptr, nullptr);
  UINT64 waited = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  RecordCheck("StartupThisAP 10 ms times out", status == EFI_TIMEOUT && SharedLoad(&SpinStarted) == 1,
              "returned 0x%lx after %lu us; the procedure %s", status, waited,
              SharedLoad(&SpinStarted) == 1 ? "started" : "never started");

  // The spinning AP was put back through INIT and the start-up: it runs the
  // next procedure. The time-out only bounds the run if it does not.
  UINT32 flag = 0;
  status = mp->StartupThisAP(mp, SetFlagProcedure, 1, nullptr, 2000000, &flag, nullptr);
  RecordCheck("next StartupThisAP runs", status == EFI_SUCCESS && SharedLoad(&flag) == 0xA5u,
              "returned 0x%lx, flag 0x%x", status, SharedLoad(&flag));
}

struct Scenario {
  const char* Name;
  void (*Run)(RunState& State);
};

constexpr Scenario kScenarios[] = {
    {"boot", BootScenario},  {"timer", TimerScenario},     {"interrupts", InterruptScenario},
    {"mtrrs", MtrrScenario}, {"apfault", ApFaultScenario}, {"timeout", TimeoutScenario},
};

bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

bool RunScenario(const char* Name, RunState& State) {
  for (const Scenario& scenario : kScenarios) {
    if (SameText(scenario.Name, Name)) {
      scenario.Run(State);
      return true;
    }
  }
  return false;
}
