// APs that do not return: an invalid opcode on an AP, a time-out of
// StartupThisAP and of StartupAllAPs, and the APs' next procedures.
#include "cpuarch/exception_report.h"
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/base/format.h"
#include "platform/qemu/base/processor.h"
#include "platform/qemu/scenarios/scenario_support.h"
#include "uefi/status_code.h"

// ---- An invalid opcode on an AP ----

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

namespace {

// The driver's report of an exception: an unrecovered error under the DXE
// boot-service driver subclass, operation 0x1000 + vector, with the
// processor state as its data.
constexpr UINT32 kExceptionReportType = EFI_ERROR_UNRECOVERED | EFI_ERROR_CODE;
constexpr UINT32 kInvalidOpcodeReportValue = EFI_SOFTWARE_DXE_BS_DRIVER | (EFI_SUBCLASS_SPECIFIC + 6);
constexpr UINTN kReportRipOffset = offsetof(EXCEPTION_RECORD, SystemContext) + offsetof(EFI_SYSTEM_CONTEXT_X64, Rip);

UINTN CountExceptionReports(UINT32 Value, const StatusCodeRecord** Last) {
  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  UINTN found = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (records[i].Type == kExceptionReportType && records[i].Value == Value) {
      ++found;
      *Last = &records[i];
    }
  }
  return found;
}

}  // namespace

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
  UINTN reports = CountExceptionReports(kInvalidOpcodeReportValue, &report);
  UINT64 rip = 0;
  if (report != nullptr && report->HasData && report->DataSize >= kReportRipOffset + sizeof(rip)) {
    CopyMemory(&rip, report->Data + kReportRipOffset, sizeof(rip));
  }
  UINT64 start = reinterpret_cast<UINT64>(&ApInvalidOpcodeProcedure);
  UINT64 end = reinterpret_cast<UINT64>(ApInvalidOpcodeProcedureEnd);
  RecordCheck("one #UD report from the AP", reports == 1, "%lu reports 0x%08X/0x%08X", reports, kExceptionReportType,
              kInvalidOpcodeReportValue);
  RecordCheck("report holds the ud2 RIP", rip >= start && rip < end, "RIP 0x%lx, procedure 0x%lx-0x%lx", rip, start,
              end);

  // The BSP goes on: its own number, and timer ticks still arriving. A
  // starved host may deliver none of the PIT's ticks for 50 ms and more, so
  // the wait is for the first tick, for as long as 2 s of TSC time.
  UINTN self = 99;
  status = mp->WhoAmI(mp, &self);
  const UINT64 timeBefore = DxeCoreSystemTime();
  const UINT64 tscBefore = ReadTsc();
  UINT64 elapsed = 0;
  while (elapsed == 0 && ReadTsc() - tscBefore < 2 * State.TscFrequency) {
    bs->Stall(1000);
    elapsed = DxeCoreSystemTime() - timeBefore;
  }
  const UINT64 waitedUs = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
  RecordCheck("BSP carries on", status == EFI_SUCCESS && self == 0 && elapsed > 0,
              "WhoAmI 0x%lx gives %lu; %lu us of system time in %lu us of TSC time", status, self, elapsed / 10,
              waitedUs);
}

// ---- A time-out on one AP, and the AP's next procedure ----

namespace {

// Both store the APIC ID of the processor they run on, plus one (0: not run).
UINT32 SpinningApicId = 0;
void EFIAPI SpinForEverProcedure(void* Argument) {
  SharedStore(&SpinningApicId, InitialApicId() + 1);
  for (;;) CpuPause();
}
void EFIAPI NoteApicIdProcedure(void* Argument) { SharedStore(static_cast<UINT32*>(Argument), InitialApicId() + 1); }

}  // namespace

// The time-out scenarios' calls: 10 ms, doubled on each repeat of a run in
// which the host did not schedule a virtual processor in time.
constexpr UINT64 kFirstTimeoutUs = 10000;
constexpr unsigned kTimeoutAttempts = 8;

void TimeoutScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  // The last processor: on a sparse machine its number and APIC ID differ,
  // and its restart must reach the processor that number names.
  const UINTN target = Processors.Count - 1;

  // A virtual processor the host does not schedule within the time-out
  // (more virtual processors than host cores) times out before it starts
  // the procedure; that is a time-out too, but not the one wanted here,
  // where the INIT must stop a running procedure: the call is repeated with
  // twice the time-out, from 10 ms up to 1.28 s.
  EFI_STATUS status = EFI_NOT_STARTED;
  UINT64 waited = 0;
  UINT64 timeoutUs = kFirstTimeoutUs;
  UINT32 spinning = 0;
  unsigned attempts = 0;
  while (attempts < kTimeoutAttempts && (status == EFI_NOT_STARTED || (status == EFI_TIMEOUT && spinning == 0))) {
    if (attempts++ > 0) timeoutUs *= 2;
    SharedStore(&SpinningApicId, 0u);
    const UINT64 tscBefore = ReadTsc();
    status = mp->StartupThisAP(mp, SpinForEverProcedure, target, nullptr, timeoutUs, nullptr, nullptr);
    waited = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
    spinning = SharedLoad(&SpinningApicId);
  }
  RecordCheck("StartupThisAP times out", status == EFI_TIMEOUT && spinning == Processors.ApicId[target] + 1,
              "returned 0x%lx after %lu us of a %lu us time-out (attempt %u); processor %lu (APIC ID %u) spins on "
              "APIC ID %d",
              status, waited, timeoutUs, attempts, target, Processors.ApicId[target], static_cast<int>(spinning) - 1);

  // The spinning AP was put back through INIT and the start-up: it runs the
  // next procedure. The time-out only bounds the run if it does not.
  UINT32 ranOn = 0;
  status = mp->StartupThisAP(mp, NoteApicIdProcedure, target, nullptr, 2000000, &ranOn, nullptr);
  RecordCheck("next StartupThisAP runs", status == EFI_SUCCESS && SharedLoad(&ranOn) == Processors.ApicId[target] + 1,
              "returned 0x%lx; processor %lu (APIC ID %u) ran it on APIC ID %d", status, target,
              Processors.ApicId[target], static_cast<int>(SharedLoad(&ranOn)) - 1);
}

// ---- StartupAllAPs times out on the APs that never return ----

namespace {

// Each AP marks itself in DR0, which an INIT clears and nothing else on the
// way back through the start-up code sets: after the time-out the mark tells
// the APs the driver stopped with INIT from those it left alone. DR7 leaves
// breakpoint 0 disabled: the address only marks the processor.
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

}  // namespace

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
  bool evenListed = false;
  UINT64 timeoutUs = kFirstTimeoutUs;
  unsigned attempts = 0;
  // With more virtual processors than host cores an even AP may not be
  // scheduled in time: it is then listed (and stopped) with the odd ones,
  // whether it never started or had returned from the procedure but not yet
  // reported itself finished. An odd AP that never started counts as not
  // finished all the same. Such a list is right, but not the one this
  // checks: the run is repeated with twice the time-out, which the odd APs
  // reach all the same, until no even AP is listed.
  while (attempts < kTimeoutAttempts && (attempts == 0 || (status == EFI_TIMEOUT && evenListed))) {
    if (failed != nullptr) (void)bs->FreePool(failed);
    failed = nullptr;
    for (UINTN n = 0; n < count; ++n) AllApsRuns[n] = AllApsRun{};
    if (attempts++ > 0) timeoutUs *= 2;
    const UINT64 tscBefore = ReadTsc();
    status = mp->StartupAllAPs(mp, SpinOnOddNumbersProcedure, FALSE, nullptr, timeoutUs, nullptr, &failed);
    waited = (ReadTsc() - tscBefore) * 1000000 / State.TscFrequency;
    poolWithList = DxeCorePoolBytesInUse(EfiBootServicesData);
    started = 0;
    evenReturned = 0;
    for (UINTN n = 1; n < count; ++n) {
      started += SharedLoad(&AllApsRuns[n].Started);
      if (n % 2 == 0) evenReturned += SharedLoad(&AllApsRuns[n].Returned);
    }
    evenListed = false;
    for (UINTN i = 0; failed != nullptr && i < count && failed[i] != END_OF_CPU_LIST; ++i) {
      evenListed = evenListed || failed[i] % 2 == 0;
    }
  }
  RecordCheck("StartupAllAPs times out", status == EFI_TIMEOUT && evenReturned == (count - 1) / 2,
              "returned 0x%lx after %lu us of a %lu us time-out (attempt %u); %lu of %lu APs started, %lu of %lu even "
              "ones returned",
              status, waited, timeoutUs, attempts, started, count - 1, evenReturned, (count - 1) / 2);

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

  // The spinning APs stand still: they were stopped, not abandoned. INIT is
  // taken between instructions, so a virtual processor the host had
  // descheduled in the middle of a pass may still finish that pass's store
  // when it runs again: one more count is a stopped AP, more are not.
  UINT64 spins[kMaxProcessors] = {};
  for (UINTN n = 1; n < count; ++n) spins[n] = SharedLoad(&AllApsRuns[n].Spins);
  bs->Stall(20000);
  UINTN moving = 0;
  UINT64 most = 0;
  for (UINTN n = 1; n < count; ++n) {
    const UINT64 passes = SharedLoad(&AllApsRuns[n].Spins) - spins[n];
    moving += passes > 1 ? 1 : 0;
    if (passes > most) most = passes;
  }
  RecordCheck("timed-out APs stopped", moving == 0,
              "%lu APs still spin 20 ms after the time-out (at most %lu passes of the loop)", moving, most);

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
