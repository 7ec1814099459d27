// The BSP role moves to another processor and back.
#include "hw/hw.h"
#include "msr/apic.h"
#include "platform/dxe/dxe_core.h"
#include "platform/qemu/base/format.h"
#include "platform/qemu/base/processor.h"
#include "platform/qemu/reset_vector.h"
#include "platform/qemu/scenarios/scenario_support.h"

namespace {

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

  // The 8259's output reaches the processor whose LINT0 takes ExtINT. On a
  // host short of cores TCG delivers the PIT's 1 ms ticks late and folds
  // them (2 of 50 in 50 ms on two busy host cores), so the wait is for 5
  // ticks to come, as long as 2 s of TSC time: a timer that does not reach
  // this processor gives none.
  constexpr UINT64 kTicks = 5;
  const UINT64 timeBefore = DxeCoreSystemTime();
  const UINT64 tscBefore = ReadTsc();
  const UINT64 tscLimit = 2 * State.TscFrequency;
  UINT64 ticks = 0;
  while (ticks < kTicks && ReadTsc() - tscBefore < tscLimit) {
    bs->Stall(1000);
    ticks = (DxeCoreSystemTime() - timeBefore) / 10000;
  }
  const UINT64 waitedUs = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  FormatBuffer(name, sizeof(name), "%s: timer ticks arrive", Round);
  RecordCheck(name, ticks >= kTicks && GetInterruptFlag() != FALSE, "%lu ticks of 1 ms in %lu us; RFLAGS.IF %d", ticks,
              waitedUs, GetInterruptFlag() != FALSE ? 1 : 0);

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

}  // namespace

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
