// The scenario table.
#include "platform/qemu/scenarios.h"

#include "cpu_arch_protocol.h"
#include "hw/hw.h"
#include "msr/apic.h"
#include "msr/mtrr.h"
#include "pi_mp_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/base/early_idt.h"
#include "platform/qemu/base/format.h"
#include "platform/qemu/reset_vector.h"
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

// ---- Processor numbers seen from the processors themselves ----

// The driver's numbering (number -> APIC ID), read on the BSP through
// GetProcessorInfo; a procedure finds its own number from its CPUID initial
// APIC ID, without asking the driver on the AP.
constexpr UINTN kMaxProcessors = 64;
struct ProcessorMap {
  UINTN Count;
  UINT32 ApicId[kMaxProcessors];
};
ProcessorMap Processors;

bool ReadProcessorMap(EFI_MP_SERVICES_PROTOCOL* mp) {
  UINTN count = 0;
  UINTN enabled = 0;
  if (EFI_ERROR(mp->GetNumberOfProcessors(mp, &count, &enabled)) || count > kMaxProcessors) count = 0;
  for (UINTN n = 0; n < count; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    if (EFI_ERROR(mp->GetProcessorInfo(mp, n, &info))) count = 0;
    Processors.ApicId[n] = static_cast<UINT32>(info.ProcessorId);
  }
  Processors.Count = count;
  RecordCheck("processor numbers read", count >= 2, "%lu processors", count);
  return count >= 2;
}

// The entry's checks, the PI MP protocol and the processor map every MP
// scenario starts from; null when one of them is missing.
EFI_MP_SERVICES_PROTOCOL* StartMpScenario(RunState& State) {
  if (!CheckEntry(State)) return nullptr;
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("MP protocol found", mp != nullptr, "LocateProtocol(EFI_MP_SERVICES_PROTOCOL)");
  if (mp == nullptr || !ReadProcessorMap(mp)) return nullptr;
  return mp;
}

// kMaxProcessors when the calling processor has no number.
UINTN OwnProcessorNumber() {
  UINT32 apicId = InitialApicId();
  for (UINTN n = 0; n < Processors.Count; ++n) {
    if (Processors.ApicId[n] == apicId) return n;
  }
  return kMaxProcessors;
}

UINT64 ReadDr0() {
  UINT64 value;
  __asm__ volatile("movq %%dr0, %0" : "=r"(value));
  return value;
}
// DR7 leaves breakpoint 0 disabled: the address only marks the processor.
void WriteDr0(UINT64 value) { __asm__ volatile("movq %0, %%dr0" ::"r"(value)); }

// ---- MTRRs on every processor ----

constexpr UINTN kMaxVariableMtrrs = 32;
// Indexed by APIC ID, which is sparse on machines with several sockets (0-5
// and 8-13 for two sockets of three cores with two threads).
constexpr UINTN kMaxMtrrProcessors = 64;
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
  UINT64 DefType;
  UINT64 Fixed[kMtrrFixedRegisterCount];
  UINT64 Variable[2 * kMaxVariableMtrrs];  // base, mask, base, mask, ...
  UINT32 VariableCount;
  UINT32 Taken;  // written last, by the processor itself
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

  // The last processor: on a sparse machine its number and APIC ID differ.
  UINTN count = 0;
  UINTN enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);
  // The AP never finishes: the time-out brings the BSP back.
  EFI_STATUS status = mp->StartupThisAP(mp, ApInvalidOpcodeProcedure, count - 1, nullptr, 200000, nullptr, nullptr);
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

// Both store the APIC ID of the processor they run on, plus one (0: not run).
UINT32 SpinningApicId = 0;
void EFIAPI SpinForEverProcedure(void* Argument) {
  SharedStore(&SpinningApicId, InitialApicId() + 1);
  for (;;) CpuPause();
}
void EFIAPI NoteApicIdProcedure(void* Argument) { SharedStore(static_cast<UINT32*>(Argument), InitialApicId() + 1); }

void TimeoutScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  // The last processor: on a sparse machine its number and APIC ID differ,
  // and its restart must reach the processor that number names.
  const UINTN target = Processors.Count - 1;

  // A virtual processor the host does not schedule within the 10 ms (more
  // virtual processors than host cores) times out before it starts the
  // procedure; that is a time-out too, but not the one wanted here, where
  // the INIT must stop a running procedure: try again a few times.
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT64 waited = 0;
  UINT32 spinning = 0;
  unsigned attempts = 0;
  while (attempts < 5 && (status == EFI_NOT_STARTED || (status == EFI_TIMEOUT && spinning == 0))) {
    ++attempts;
    SharedStore(&SpinningApicId, 0u);
    const UINT64 tscBefore = ReadTsc();
    status = mp->StartupThisAP(mp, SpinForEverProcedure, target, nullptr, 10000, nullptr, nullptr);
    waited = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
    spinning = SharedLoad(&SpinningApicId);
  }
  RecordCheck("StartupThisAP 10 ms times out", status == EFI_TIMEOUT && spinning == Processors.ApicId[target] + 1,
              "returned 0x%lx after %lu us (attempt %u); processor %lu (APIC ID %u) spins on APIC ID %d", status,
              waited, attempts, target, Processors.ApicId[target], static_cast<int>(spinning) - 1);

  // The spinning AP was put back through INIT and the start-up: it runs the
  // next procedure. The time-out only bounds the run if it does not.
  UINT32 ranOn = 0;
  status = mp->StartupThisAP(mp, NoteApicIdProcedure, target, nullptr, 2000000, &ranOn, nullptr);
  RecordCheck("next StartupThisAP runs", status == EFI_SUCCESS && SharedLoad(&ranOn) == Processors.ApicId[target] + 1,
              "returned 0x%lx; processor %lu (APIC ID %u) ran it on APIC ID %d", status, target,
              Processors.ApicId[target], static_cast<int>(SharedLoad(&ranOn)) - 1);
}

// ---- StartupAllAPs times out on the APs that never return ----

// Each AP marks itself in DR0, which an INIT clears and nothing else on the
// way back through the start-up code sets: after the time-out the mark tells
// the APs the driver stopped with INIT from those it left alone.
constexpr UINT64 kDr0Mark = 0x00007FFFFEE00000ULL;
struct AllApsRun {
  UINT32 Started;
  UINT32 Returned;
  UINT64 Spins;
  UINT64 Dr0;
  UINT32 Ran;
};
AllApsRun AllApsRuns[kMaxProcessors];

// Odd processor numbers never return; the others return at once.
void EFIAPI SpinOnOddNumbersProcedure(void* Argument) {
  UINTN n = OwnProcessorNumber();
  if (n == kMaxProcessors) return;
  AllApsRun& run = AllApsRuns[n];
  WriteDr0(kDr0Mark + n);
  SharedStore(&run.Started, 1u);
  if (n % 2 == 1) {
    for (;;) {
      SharedStore(&run.Spins, SharedLoad(&run.Spins) + 1);
      CpuPause();
    }
  }
  SharedStore(&run.Returned, 1u);
}

void EFIAPI ReadDr0Procedure(void* Argument) {
  UINTN n = OwnProcessorNumber();
  if (n == kMaxProcessors) return;
  AllApsRuns[n].Dr0 = ReadDr0();
  SharedStore(&AllApsRuns[n].Ran, 1u);
}

void AllApsTimeoutScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  const UINTN count = Processors.Count;

  // The list the driver hands back is pool the caller frees.
  UINT64 poolBefore = DxeCorePoolBytesInUse(EfiBootServicesData);
  UINTN* failed = nullptr;
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT64 waited = 0;
  UINT64 poolWithList = poolBefore;
  UINTN started = 0;
  UINTN evenReturned = 0;
  unsigned attempts = 0;
  // With more virtual processors than host cores an even AP may not be
  // scheduled within the 10 ms and time out with the odd ones (an odd AP
  // that never started counts as not finished all the same): the list is
  // then right but not the one this checks, so such a run is repeated.
  while (attempts < 5 && (attempts == 0 || (status == EFI_TIMEOUT && evenReturned != (count - 1) / 2))) {
    if (failed != nullptr) (void)bs->FreePool(failed);
    failed = nullptr;
    for (UINTN n = 0; n < count; ++n) AllApsRuns[n] = AllApsRun{};
    ++attempts;
    const UINT64 tscBefore = ReadTsc();
    status = mp->StartupAllAPs(mp, SpinOnOddNumbersProcedure, FALSE, nullptr, 10000, nullptr, &failed);
    waited = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
    poolWithList = DxeCorePoolBytesInUse(EfiBootServicesData);
    started = 0;
    evenReturned = 0;
    for (UINTN n = 1; n < count; ++n) {
      started += SharedLoad(&AllApsRuns[n].Started);
      if (n % 2 == 0) evenReturned += SharedLoad(&AllApsRuns[n].Returned);
    }
  }
  RecordCheck("StartupAllAPs 10 ms times out", status == EFI_TIMEOUT && evenReturned == (count - 1) / 2,
              "returned 0x%lx after %lu us (attempt %u); %lu of %lu APs started, %lu of %lu even ones returned", status,
              waited, attempts, started, count - 1, evenReturned, (count - 1) / 2);

  // Exactly the odd numbers, in increasing order, then the end mark.
  UINTN listed = 0;
  while (failed != nullptr && listed < count && failed[listed] != END_OF_CPU_LIST) ++listed;
  bool exact = failed != nullptr && failed[listed] == END_OF_CPU_LIST && listed == count / 2;
  for (UINTN i = 0; exact && i < listed; ++i) exact = failed[i] == 2 * i + 1;
  char text[64] = "none";
  for (UINTN i = 0, length = 0; failed != nullptr && i <= listed && i < count; ++i) {
    length += FormatBuffer(text + length, sizeof(text) - length, i == 0 ? "%lx" : ",%lx", failed[i]);
  }
  RecordCheck("FailedCpuList names the odd APs", exact, "list %s (%lu entries before the end) for %lu processors", text,
              listed, count);
  UINT64 listBytes = poolWithList - poolBefore;
  status = failed != nullptr ? bs->FreePool(failed) : EFI_NOT_FOUND;
  UINT64 poolAfter = DxeCorePoolBytesInUse(EfiBootServicesData);
  RecordCheck("FailedCpuList is pool",
              status == EFI_SUCCESS && listBytes == (listed + 1) * sizeof(UINTN) && poolAfter == poolBefore,
              "%lu bytes of boot-services pool with the list; FreePool 0x%lx gives back %lu", listBytes, status,
              poolWithList - poolAfter);

  // The spinning APs stand still: they were stopped, not abandoned.
  UINT64 spins[kMaxProcessors] = {};
  for (UINTN n = 1; n < count; ++n) spins[n] = SharedLoad(&AllApsRuns[n].Spins);
  bs->Stall(20000);
  UINTN moving = 0;
  for (UINTN n = 1; n < count; ++n) moving += SharedLoad(&AllApsRuns[n].Spins) != spins[n] ? 1 : 0;
  RecordCheck("timed-out APs stopped", moving == 0, "%lu APs still spin 20 ms after the time-out", moving);

  // Every AP answers again, the stopped ones through INIT and the start-up:
  // their DR0 mark is gone, the others still carry theirs.
  status = mp->StartupAllAPs(mp, ReadDr0Procedure, FALSE, nullptr, 0, nullptr, nullptr);
  UINTN ran = 0;
  UINTN wrong = 0;
  UINTN firstWrong = 0;
  for (UINTN n = 1; n < count; ++n) {
    ran += SharedLoad(&AllApsRuns[n].Ran);
    UINT64 want = n % 2 == 1 ? 0 : kDr0Mark + n;
    if (AllApsRuns[n].Dr0 != want && wrong++ == 0) firstWrong = n;
  }
  RecordCheck("every AP runs the next procedure", status == EFI_SUCCESS && ran == count - 1,
              "StartupAllAPs 0x%lx; %lu of %lu APs ran", status, ran, count - 1);
  RecordCheck("INIT reached exactly the timed-out APs", ran == count - 1 && wrong == 0,
              "%lu APs with the wrong DR0 (the first: processor %lu, 0x%lx)", wrong, wrong == 0 ? 0 : firstWrong,
              wrong == 0 ? 0 : AllApsRuns[firstWrong].Dr0);
}

// ---- The BSP role moves to another processor and back ----

UINT64 ApicBaseOfProcessor[kMaxProcessors];
UINT32 RoleRunMarks[kMaxProcessors];

void EFIAPI ReadApicBaseProcedure(void* Argument) {
  UINTN n = OwnProcessorNumber();
  if (n < kMaxProcessors) ApicBaseOfProcessor[n] = ReadMsr64(IA32_APIC_BASE);
}

void EFIAPI MarkRunProcedure(void* Argument) {
  UINTN n = OwnProcessorNumber();
  if (n < kMaxProcessors) InterlockedIncrement32(&RoleRunMarks[n]);
}

// What must hold with Bsp as the BSP: the driver's numbering, the timer's
// interrupt on this processor, and every enabled processor reachable (Parked
// is the one that may not run; kMaxProcessors for none).
void CheckBspRole(RunState& State, EFI_MP_SERVICES_PROTOCOL* mp, const char* Round, UINTN Bsp, UINTN Parked) {
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  char name[64];
  UINTN self = kMaxProcessors;
  EFI_STATUS status = mp->WhoAmI(mp, &self);
  UINTN flagged = 0;
  UINTN flaggedNumber = kMaxProcessors;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    if (!EFI_ERROR(mp->GetProcessorInfo(mp, n, &info)) && (info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0) {
      ++flagged;
      flaggedNumber = n;
    }
  }
  FormatBuffer(name, sizeof(name), "%s: WhoAmI and processor info", Round);
  RecordCheck(name, status == EFI_SUCCESS && self == Bsp && flagged == 1 && flaggedNumber == Bsp,
              "WhoAmI 0x%lx gives %lu on APIC ID %u; %lu processors flagged BSP (number %lu); IA32_APIC_BASE 0x%lx",
              status, self, InitialApicId(), flagged, flaggedNumber, ReadMsr64(IA32_APIC_BASE));

  // The 8259's output reaches the processor whose LINT0 takes ExtINT.
  UINT64 timeBefore = DxeCoreSystemTime();
  bs->Stall(50000);
  UINT64 ticks = (DxeCoreSystemTime() - timeBefore) / 10000;
  FormatBuffer(name, sizeof(name), "%s: timer ticks arrive", Round);
  RecordCheck(name, ticks >= 5 && GetInterruptFlag() != FALSE, "%lu ticks of 1 ms in a 50 ms stall; RFLAGS.IF %d",
              ticks, GetInterruptFlag() != FALSE ? 1 : 0);

  ZeroMemory(RoleRunMarks, sizeof(RoleRunMarks));
  status = mp->StartupAllAPs(mp, MarkRunProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  MarkRunProcedure(nullptr);
  UINTN wrong = 0;
  UINTN firstWrong = 0;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    UINT32 want = n == Parked ? 0 : 1;
    if (SharedLoad(&RoleRunMarks[n]) != want && wrong++ == 0) firstWrong = n;
  }
  FormatBuffer(name, sizeof(name), "%s: every processor runs", Round);
  RecordCheck(name, status == EFI_SUCCESS && wrong == 0,
              "StartupAllAPs 0x%lx and the BSP itself; %lu processors ran a wrong number of times (the first: "
              "processor %lu, %u runs)",
              status, wrong, wrong == 0 ? 0 : firstWrong, wrong == 0 ? 0 : RoleRunMarks[firstWrong]);
}

// The BSP role moves away from processor 0, between two APs and back. QEMU
// keeps processor 0 as its BSP (see reset_vector.h): the INIT that stops the
// old BSP parks processor 0 for good, so it leaves the role disabled, and the
// role exchanges that return an old BSP to work run between processors 2
// and 3. IA32_APIC_BASE.BSP is checked where QEMU keeps it: before the first
// exchange.
void SwitchBspScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  if (Processors.Count < 4) {
    RecordCheck("processors 2 and 3 exist", false, "%lu processors", Processors.Count);
    return;
  }

  UINT64 own = ReadMsr64(IA32_APIC_BASE);
  EFI_STATUS status = mp->StartupThisAP(mp, ReadApicBaseProcedure, 2, nullptr, 0, nullptr, nullptr);
  RecordCheck(
      "IA32_APIC_BASE.BSP on the BSP alone",
      status == EFI_SUCCESS && (own & IA32_APIC_BASE_BSP) != 0 && (ApicBaseOfProcessor[2] & IA32_APIC_BASE_BSP) == 0,
      "0x%lx on processor 0, 0x%lx on processor 2 (StartupThisAP 0x%lx)", own, ApicBaseOfProcessor[2], status);
  CheckBspRole(State, mp, "BSP 0", 0, kMaxProcessors);

  struct Exchange {
    const char* Name;
    const char* Round;
    UINTN Target;
    BOOLEAN EnableOldBsp;
  };
  static const Exchange kExchanges[] = {
      {"SwitchBSP 0 to 2", "BSP 2", 2, FALSE},
      {"SwitchBSP 2 to 3", "BSP 3", 3, TRUE},
      {"SwitchBSP 3 to 2", "BSP 2 again", 2, TRUE},
  };
  bool parked = ParkResetVectorEntry();
  RecordCheck("reset vector entry parks", parked, "the POST entry in shadow RAM %s",
              parked ? "holds CLI; HLT" : "could not be written");
  if (!parked) return;
  for (const Exchange& exchange : kExchanges) {
    status = mp->SwitchBSP(mp, exchange.Target, exchange.EnableOldBsp);
    RecordCheck(exchange.Name, status == EFI_SUCCESS, "returned 0x%lx on APIC ID %u", status, InitialApicId());
    if (status != EFI_SUCCESS) return;
    CheckBspRole(State, mp, exchange.Round, exchange.Target, 0);
  }
}

// ---- A non-blocking StartupAllAPs, finished by the driver's periodic check ----

UINT32 AsyncRelease = 0;
UINT32 AsyncRuns[kMaxProcessors];
UINT32 AsyncSignals = 0;
UINT32 AsyncRunsAtSignal = 0;
UINT64 AsyncSignalTime = 0;

// Holds every AP until the BSP has seen the call return, so that only the
// driver's check, never the call itself, can find the operation complete.
void EFIAPI WaitForReleaseProcedure(void* Argument) {
  while (SharedLoad(&AsyncRelease) == 0) CpuPause();
  UINTN n = OwnProcessorNumber();
  if (n < kMaxProcessors) InterlockedIncrement32(&AsyncRuns[n]);
}

UINT32 CountAsyncRuns() {
  UINT32 runs = 0;
  for (UINTN n = 1; n < Processors.Count; ++n) runs += SharedLoad(&AsyncRuns[n]) == 1 ? 1 : 0;
  return runs;
}

void EFIAPI CountAsyncSignal(EFI_EVENT Event, void* Context) {
  if (AsyncSignals++ == 0) {
    AsyncRunsAtSignal = CountAsyncRuns();
    AsyncSignalTime = DxeCoreSystemTime();
  }
}

// Waits until the signal count reaches Count or SystemTime100ns of system
// time (timer ticks) pass. A TSC backstop ends the wait when no tick comes at
// all; it is far beyond any tick bound.
void WaitForAsyncSignals(RunState& State, UINT32 Count, UINT64 SystemTime100ns) {
  UINT64 start = DxeCoreSystemTime();
  UINT64 tscLimit = ReadTsc() + 10 * State.TscFrequency;
  while (SharedLoad(&AsyncSignals) < Count && DxeCoreSystemTime() - start < SystemTime100ns && ReadTsc() < tscLimit) {
    CpuPause();
  }
}

void AsyncScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  EFI_BOOT_SERVICES* bs = State.System->BootServices;
  const UINT32 aps = static_cast<UINT32>(Processors.Count - 1);

  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountAsyncSignal, nullptr, &event);
  if (!EFI_ERROR(status)) {
    status = mp->StartupAllAPs(mp, WaitForReleaseProcedure, FALSE, event, 0, nullptr, nullptr);
  }
  UINT32 signalsAtReturn = SharedLoad(&AsyncSignals);
  UINT32 runsAtReturn = CountAsyncRuns();
  RecordCheck("StartupAllAPs with an event returns", status == EFI_SUCCESS && signalsAtReturn == 0 && runsAtReturn == 0,
              "CreateEvent/StartupAllAPs 0x%lx; %u signals, %u APs done at the return", status, signalsAtReturn,
              runsAtReturn);
  if (EFI_ERROR(status)) return;

  // The driver checks every 10 ms: 50 periods of system time are plenty.
  UINT64 release = DxeCoreSystemTime();
  SharedStore(&AsyncRelease, 1u);
  WaitForAsyncSignals(State, 1, 50 * 100000);
  RecordCheck("the event signals after every AP ran", SharedLoad(&AsyncSignals) >= 1 && AsyncRunsAtSignal == aps,
              "%u signals within %lu us of system time; %u of %u APs done at the signal", SharedLoad(&AsyncSignals),
              (AsyncSignals >= 1 ? AsyncSignalTime - release : DxeCoreSystemTime() - release) / 10, AsyncRunsAtSignal,
              aps);

  // Five more periods: a second signal, were there one, would have come.
  WaitForAsyncSignals(State, 2, 5 * 100000);
  UINT32 signals = SharedLoad(&AsyncSignals);
  RecordCheck("the event signals once", signals == 1, "%u signals", signals);
  bs->CloseEvent(event);

  // The operation is over for the driver too: it takes the next one.
  ZeroMemory(AsyncRuns, sizeof(AsyncRuns));
  status = mp->StartupAllAPs(mp, WaitForReleaseProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  RecordCheck("next StartupAllAPs runs", status == EFI_SUCCESS && CountAsyncRuns() == aps,
              "returned 0x%lx; %u of %u APs ran", status, CountAsyncRuns(), aps);
}

// ---- Processor information ----

UINT32 BitsFor(UINT32 Count) {
  UINT32 bits = 0;
  while ((1U << bits) < Count) ++bits;
  return bits;
}

// Counts the logged records of one subclass and type; Value of the last one.
UINTN CountRecords(const EFI_GUID& Subclass, UINT32 Type, const UINT8** Last) {
  UINTN count = 0;
  for (UINTN i = 0; i < DataHubRecordCount(); ++i) {
    const EFI_DATA_RECORD_HEADER* record = DataHubRecord(i);
    const auto* data = static_cast<const UINT8*>(DataHubRecordData(record));
    if (!GuidEquals(record->DataRecordGuid, Subclass) || record->RecordSize - record->HeaderSize < 16) continue;
    UINT32 type = 0;
    CopyMemory(&type, data + 12, sizeof(type));
    if (type != Type) continue;
    ++count;
    if (Last != nullptr) *Last = data;
  }
  return count;
}

// What the driver reports of QEMU's processors: every processor its own
// package, core and thread that compose its APIC ID as QEMU packs it; one
// APIC ID record per processor; the boot processor's identification, brand
// string (readable in "en-US") and caches as its own CPUID gives them.
void InfoScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  UINT32 location[kMaxProcessors][3] = {};
  UINT32 maxThread = 0;
  UINT32 maxCore = 0;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    (void)mp->GetProcessorInfo(mp, n, &info);
    location[n][0] = info.Location.Package;
    location[n][1] = info.Location.Core;
    location[n][2] = info.Location.Thread;
    if (info.Location.Thread > maxThread) maxThread = info.Location.Thread;
    if (info.Location.Core > maxCore) maxCore = info.Location.Core;
  }
  UINTN duplicates = 0;
  for (UINTN a = 0; a < Processors.Count; ++a) {
    for (UINTN b = a + 1; b < Processors.Count; ++b) {
      if (location[a][0] == location[b][0] && location[a][1] == location[b][1] && location[a][2] == location[b][2]) {
        ++duplicates;
      }
    }
  }
  RecordCheck("every processor has its own location", duplicates == 0 && maxThread + maxCore > 0,
              "%lu pairs share a (package, core, thread); highest core %u, thread %u", duplicates, maxCore, maxThread);
  const UINT32 threadBits = BitsFor(maxThread + 1);
  const UINT32 coreBits = BitsFor(maxCore + 1);
  UINTN mismatches = 0;
  UINTN first = 0;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    const UINT32 composed =
        (location[n][0] << (threadBits + coreBits)) | (location[n][1] << threadBits) | location[n][2];
    if (composed != Processors.ApicId[n] && mismatches++ == 0) first = n;
  }
  RecordCheck("locations compose the APIC IDs", mismatches == 0,
              "%lu processors differ; the first: number %lu, APIC ID %u, location (%u, %u, %u)", mismatches, first,
              Processors.ApicId[first], location[first][0], location[first][1], location[first][2]);

  const UINT8* last = nullptr;
  const UINTN apicRecords = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 11, &last);
  RecordCheck("one APIC ID record per processor", apicRecords == Processors.Count, "%lu records for %lu processors",
              apicRecords, Processors.Count);

  UINT32 eax = 0;
  ReadCpuid(1, &eax, nullptr, nullptr, nullptr);
  UINT32 loggedEax = 0;
  const UINTN idRecords = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 6, &last);
  if (idRecords == 1) CopyMemory(&loggedEax, last + 16, sizeof(loggedEax));
  RecordCheck("processor id record", idRecords == 1 && loggedEax == eax, "%lu records, EAX 0x%x, CPUID 0x%x", idRecords,
              loggedEax, eax);

  // The brand string as the processor spells it, without leading spaces.
  char brand[49] = {};
  UINT32 highest = 0;
  ReadCpuid(0x80000000, &highest, nullptr, nullptr, nullptr);
  if (highest >= 0x80000004) {
    for (UINT32 leaf = 0; leaf < 3; ++leaf) {
      UINT32 r[4];
      ReadCpuid(0x80000002 + leaf, &r[0], &r[1], &r[2], &r[3]);
      CopyMemory(brand + 16 * leaf, r, sizeof(r));
    }
  }
  const char* expected = brand;
  while (*expected == ' ') ++expected;
  UINT16 versionId = 0;
  if (CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 3, &last) == 1) CopyMemory(&versionId, last + 16, sizeof(versionId));
  void* interface = nullptr;
  CHAR16 text[64] = {};
  UINTN size = sizeof(text);
  EFI_STATUS status = EFI_NOT_FOUND;
  if (!EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface)) &&
      HiiPackageListCount() > 0) {
    auto* strings = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
    status = strings->GetString(strings, "en-US", HiiPackageList(0)->HiiHandle, versionId, text, &size, nullptr);
  }
  UINTN same = 0;
  while (same < 48 && expected[same] != 0 && text[same] == static_cast<CHAR16>(expected[same])) ++same;
  RecordCheck("brand string readable in en-US", status == EFI_SUCCESS && expected[same] == 0 && text[same] == 0,
              "string id %u, GetString 0x%lx, %lu characters match \"%s\"", versionId, status, same, expected);

  // One group of cache records per leaf 4 cache of levels 1 to 4.
  UINTN caches = 0;
  for (UINT32 sub = 0; sub < 32; ++sub) {
    UINT32 leaf4 = 0;
    UINT32 unused = 0;
    ReadCpuidEx(4, sub, &leaf4, &unused, &unused, &unused);
    if ((leaf4 & 0x1F) == 0) break;
    const UINT32 level = (leaf4 >> 5) & 7;
    if (level >= 1 && level <= 4) ++caches;
  }
  const UINTN sizeRecords = CountRecords(EFI_CACHE_SUBCLASS_GUID, 1, nullptr);
  const UINTN associations = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 17, nullptr);
  RecordCheck("one cache record group per cache", caches > 0 && sizeRecords == caches && associations == caches,
              "%lu caches in leaf 4, %lu size records, %lu associations", caches, sizeRecords, associations);
}

struct Scenario {
  const char* Name;
  void (*Run)(RunState& State);
};

constexpr Scenario kScenarios[] = {
    {"boot", BootScenario},
    {"timer", TimerScenario},
    {"interrupts", InterruptScenario},
    {"mtrrs", MtrrScenario},
    {"apfault", ApFaultScenario},
    {"timeout", TimeoutScenario},
    {"allaps_timeout", AllApsTimeoutScenario},
    {"switchbsp", SwitchBspScenario},
    {"async", AsyncScenario},
    {"info", InfoScenario},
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
