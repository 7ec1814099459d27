// The multiprocessor start-up on the BSP and the initialisation each AP runs.
#include "mp/mp_startup.h"

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "features/processor_setup.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/data_hub_records.h"
#include "microcode/microcode_discovery.h"
#include "microcode/microcode_load.h"
#include "mp/ap_procedure_wrapper.h"
#include "mp/ap_wakeup.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "msr/misc.h"
#include "mtrr/mtrr_sync.h"
#include "platform_cpu_policy.h"
#include "s3/pre_boot.h"
#include "uefi/guids.h"
#include "uefi/status_code.h"
#include "x86/cpuid.h"

UINT32 ApInitCount = 0;
UINT64 PerfCtlCopy = 0;
UINT64 ApWakeupBufferBackup = 0;
UINT64 ApWakeupBuffer = 0;

namespace {

constexpr EFI_STATUS_CODE_VALUE kProgressApInit = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_PC_AP_INIT;
constexpr EFI_STATUS_CODE_VALUE kErrorSelfTest = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_SELF_TEST;
constexpr EFI_STATUS_CODE_VALUE kErrorNotNumbered = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_NOT_CONFIGURED;
static_assert(kProgressApInit == 0x00011007 && kErrorSelfTest == 0x00011004 && kErrorNotNumbered == 0x00010004);

constexpr UINTN kInitSettleMicroseconds = 10000;
constexpr UINTN kStartupSettleMicroseconds = 200;
constexpr UINTN kReportPollMicroseconds = 10;
// The APs get about 100 ms to report, measured on the TSC so that the wait
// does not stretch with the cost of every poll. Without a rate the wait falls
// back to counting this many polls.
constexpr UINT64 kReportWaitMicroseconds = 100000;
constexpr UINTN kReportPolls = 10001;
// Processors still arriving when the 100 ms are up (a virtual machine whose
// host runs its processors late) extend the wait until none has arrived for
// this long, within the outer bound: processors of a real machine all report
// within the first milliseconds, so on one the wait ends at 100 ms.
constexpr UINT64 kReportQuietMicroseconds = 50000;
constexpr UINT64 kReportWaitLimitMicroseconds = 1000000;
// After BistCollection is cleared, an AP that had already read it as set may
// still be storing its presence mark: let such stores land before numbering.
// One that lands later still is no number (the start-up code checks the
// owner of the number it reads) and is reported at the end of the start-up.
constexpr UINTN kLateMarkSettleMicroseconds = 10;

// The initialisation rendezvous is bounded far above a normal start-up
// (milliseconds): an AP that hangs in it holds the others at the microcode
// barrier for at most the first bound, and the BSP gives up on it at the
// second, leaving the released APs that much time to finish.
constexpr UINT64 kApBarrierMicroseconds = 1000000;
constexpr UINT64 kApInitMicroseconds = 2000000;
// Without a measured TSC rate the bounds assume a fast counter: they then
// last longer in real time, never shorter.
constexpr UINT64 kFallbackTscTicksPerMicrosecond = 10000;

// Set by each AP at the end of its initialisation: who did not finish.
UINT8 ApInitDone[kMaxCpus] = {};
// TSC value past which the APs stop waiting at the microcode barrier.
UINT64 ApBarrierDeadline = 0;
// APIC IDs below 64 that answered the wake-up but got no number (beyond the
// stack slots, or their mark came after the numbering).
UINT64 UnnumberedApicIds = 0;

UINT64 StartupTscBegin = 0;
UINT64 StartupTscEnd = 0;
// How the wait for the APs' reports ended, and the TSC ticks it lasted.
BOOLEAN ReportWaitEndedByCount = FALSE;
UINT64 ReportWaitTicks = 0;

// A status code's data naming the processor it is about.
struct CPU_STARTUP_ERROR_DATA {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 ApicId;
  UINT32 ProcessorNumber;  // kNotNumbered for a processor without one
};
static_assert(sizeof(CPU_STARTUP_ERROR_DATA) == 28);
constexpr UINT32 kNotNumbered = 0xFFFFFFFF;

void ReportProcessorError(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 ApicId, UINT32 Number) {
  CPU_STARTUP_ERROR_DATA data{};
  data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Size = sizeof(data) - sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  data.ApicId = ApicId;
  data.ProcessorNumber = Number;
  (void)ReportCpuStatusCode(Type, Value, &data.DataHeader);
}

UINT64 TscTicksPerMicrosecondForBounds() {
  if (TscTicksPerMicrosecond != 0) return TscTicksPerMicrosecond;
  UINT64 ticks = 0;
  if (EFI_ERROR(GetTscTicksPerMicrosecond(Metronome, &ticks)) || ticks == 0) return kFallbackTscTicksPerMicrosecond;
  return ticks;
}

BOOLEAN IsBefore(UINT64 Deadline) { return ReadTsc() < Deadline ? TRUE : FALSE; }

AP_EXCHANGE_INFO* ExchangeInfoOf(UINT64 WakeupBuffer) {
  return reinterpret_cast<AP_EXCHANGE_INFO*>(WakeupBuffer + kApExchangeInfoOffset);
}

EFI_CPU_ARCH_PROTOCOL* CpuArch() { return static_cast<EFI_CPU_ARCH_PROTOCOL*>(MpData->CpuArch); }

}  // namespace

BOOLEAN IsGenuineIntel() {
  UINT32 ebx = 0;
  UINT32 ecx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, nullptr, &ebx, &ecx, &edx);
  return ebx == CPUID_00_EBX_GENUINE_INTEL && edx == CPUID_00_EDX_GENUINE_INTEL && ecx == CPUID_00_ECX_GENUINE_INTEL
             ? TRUE
             : FALSE;
}

BOOLEAN HasNehalemGenerationMsrs() {
  if (!IsGenuineIntel()) return FALSE;
  UINT32 signature = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, &signature, nullptr, nullptr, nullptr);
  return HasNehalemModelSpecificMsrs(signature) ? TRUE : FALSE;
}

UINTN ComputeMaxCpus() {
  UINT32 factors[4] = {0, 0, 0, 0};
  if (CpuPolicy == nullptr || CpuPolicy->GetMaxProcessorFactors == nullptr ||
      EFI_ERROR(CpuPolicy->GetMaxProcessorFactors(CpuPolicy, &factors[0], &factors[1], &factors[2], &factors[3]))) {
    return kMaxCpus;
  }
  // A 32-bit product can wrap to something small or to 0; once past the
  // limit the rest of the product does not matter.
  UINT64 product = 1;
  for (UINT32 factor : factors) {
    product *= factor;
    if (product > kMaxCpus) return kMaxCpus;
  }
  return product == 0 ? 1 : static_cast<UINTN>(product);
}

AP_IDLE_MODE ChooseApIdleMode() {
  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  // CPUID reports MONITOR only while IA32_MISC_ENABLE allows it; without it
  // MONITOR raises #UD in every AP's idle loop.
  return MpData->MonitorMwaitEnabled != 0 && (ecx & CPUID_01_ECX_MONITOR) != 0 ? ApIdleMwait : ApIdlePoll;
}

EFI_STATUS StartMpServices() {
  void* memoryTest = nullptr;
  EFI_STATUS status =
      FirmwareBootServices->LocateProtocol(&EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, nullptr, &memoryTest);
  if (EFI_ERROR(status) || memoryTest == nullptr) {
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  GenericMemoryTest = static_cast<EFI_GENERIC_MEMORY_TEST_PROTOCOL*>(memoryTest);
  MtrrSyncSave();
  status = StartAllProcessors();
  if (EFI_ERROR(status)) return status;
  // The EBDA reservation runs at once when a legacy BIOS is already there;
  // the pre-boot preparation, which may also run at once, needs the page
  // that reservation keeps and the MP services, so it is registered last.
  RegisterEbdaReservation();
  status = InstallMpServices();
  RegisterPreBootPreparation();
  return status;
}

EFI_STATUS StartAllProcessors() {
  // The APs load the BSP's CR3 through a 32-bit field and run in 32-bit mode
  // with it: page tables above 4 GiB would make every AP triple-fault.
  if (ReadCr3() >= 0x100000000ULL) {
    return EFI_UNSUPPORTED;
  }

  ProgramLocalApic(TRUE);
  const UINTN maxCpus = ComputeMaxCpus();

  UINT64 buffer = 0;
  UINT64 stackBase = 0;
  EFI_STATUS status = PrepareApWakeupBuffer(&buffer, &stackBase, maxCpus);
  if (EFI_ERROR(status)) return status;
  ApWakeupBuffer = buffer;

  EFI_PHYSICAL_ADDRESS backup = 0;
  if (!EFI_ERROR(FirmwareBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &backup))) {
    ApWakeupBufferBackup = backup;
  }

  status = InitializeMpData(buffer, stackBase, maxCpus);
  if (EFI_ERROR(status)) return status;
  AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(buffer);
  (void)InitializeApExchangeInfo(exchange, stackBase, 0, buffer);

  (void)ReportCpuStatusCode(EFI_PROGRESS_CODE, kProgressApInit, nullptr);

  BOOLEAN interruptsEnabled = FALSE;
  (void)CpuArch()->GetInterruptState(CpuArch(), &interruptsEnabled);
  (void)CpuArch()->DisableInterrupt(CpuArch());

  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  PerfCtlCopy = (ecx & CPUID_01_ECX_EIST) != 0 ? ReadMsr64(IA32_PERF_CTL) : 0;

  StartupTscBegin = ReadTsc();
  (void)WakeUpAps(buffer);
  SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(ApIdleStartup));
  (void)RunApInitialization(buffer);

  // The idle mode first, then the function: an AP that sees the wrapper must
  // already idle in a mode the dispatch wakes.
  SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(ChooseApIdleMode()));
  SharedStore(&exchange->ApFunction, reinterpret_cast<UINT64>(&ApProcedureWrapper));
  StartupTscEnd = ReadTsc();

  if (interruptsEnabled) {
    (void)CpuArch()->EnableInterrupt(CpuArch());
  }

  for (UINTN n = 1; n < MpData->NumberOfCpus; ++n) {
    const CPU_RECORD& record = MpData->CpuRecord[n];
    // A failed self-test (or an initialisation that never finished)
    // disables the processor but sets no health flag: the cause decides.
    if (record.HealthFlags != 0 || MpData->DisableCause[n] == EFI_CPU_CAUSE_SELFTEST_FAILURE) {
      ReportProcessorError(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kErrorSelfTest, record.ApicId, static_cast<UINT32>(n));
    }
    (void)ReportMicrocodeStatus(record.MicrocodeLoadStatus, record.MicrocodeLoadRevision);
  }
  CreateMpServicesTimers();

  // The per-processor configuration: the BSP first, then every AP through
  // the driver's own Framework protocol. A failed step leaves the start-up
  // going; every later step runs with the BSP the selection chose.
  const PLATFORM_CPU_SETTINGS* settings = CpuPolicy != nullptr ? CpuPolicy->Settings : nullptr;
  if (settings != nullptr && settings->BspSelectionMode == kBspSelectionBySelection) {
    (void)SelectBootProcessor(&FrameworkMpServices);
  }
  (void)RunOnEveryProcessor(&FrameworkMpServices, ProgramBaselineMsrs, MpData);
  InitializeFeatureMasks(MpData);
  (void)RunOnEveryProcessor(&FrameworkMpServices, DetectFeatureCapability, &FrameworkMpServices);
  (void)RunOnEveryProcessor(&FrameworkMpServices, ProgramFeatures, &FrameworkMpServices);
  (void)InstallCpuInfoProtocol();
  void* registration = nullptr;
  (void)CreateProtocolNotifyEvent(&EFI_DATA_HUB_PROTOCOL_GUID, TPL_CALLBACK, LogCpuDataToDataHub, nullptr,
                                  &registration);

  ReportUnnumberedProcessors(buffer);

  if (ApWakeupBufferBackup != 0) {
    // The code as it is; the exchange area word by word, as the processors
    // write it: a processor that answers late may still store its mark.
    CopyMemory(reinterpret_cast<void*>(ApWakeupBufferBackup), reinterpret_cast<const void*>(buffer),
               kApExchangeInfoOffset);
    const auto* from = reinterpret_cast<const UINT32*>(buffer + kApExchangeInfoOffset);
    auto* to = reinterpret_cast<UINT32*>(ApWakeupBufferBackup + kApExchangeInfoOffset);
    for (UINTN i = 0; i < kApExchangeAreaSize / sizeof(UINT32); ++i) SharedStore(&to[i], SharedLoad(&from[i]));
  }
  return EFI_SUCCESS;
}

EFI_STATUS WakeUpAps(UINT64 WakeupBuffer) {
  AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(WakeupBuffer);
  const auto vector = static_cast<UINT32>(WakeupBuffer >> 12);

  (void)SendIpi(IpiDestinationAllExcludingSelf, 0, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
  // The wait after INIT is long enough to measure the TSC rate across it for
  // nothing: interrupts are off, so no handler runs between the two reads.
  // A stall never ends early, so the rate can only come out high, which makes
  // the time-outs built on it longer, never shorter. A rate measured before
  // (through the metronome) is kept: the counter is measured once.
  const UINT64 settleBegin = ReadTsc();
  Stall(kInitSettleMicroseconds);
  const UINT64 settleTicks = ReadTsc() - settleBegin;
  if (TscTicksPerMicrosecond == 0) TscTicksPerMicrosecond = settleTicks / kInitSettleMicroseconds;
  (void)SendIpi(IpiDestinationAllExcludingSelf, 0, vector, kIpiDeliveryStartup, kIpiTriggerEdge, TRUE);
  Stall(kStartupSettleMicroseconds);
  (void)SendIpi(IpiDestinationAllExcludingSelf, 0, vector, kIpiDeliveryStartup, kIpiTriggerEdge, TRUE);
  Stall(kStartupSettleMicroseconds);

  // Only Intel processors of the Nehalem generation on have the thread-count
  // MSR (elsewhere the read faults); without it no count ends the wait early.
  UINTN target = HasNehalemGenerationMsrs() ? ReadMsr64(MSR_CORE_THREAD_COUNT) & MSR_CORE_THREAD_COUNT_THREADS : 0;
  if (target > kMaxCpus) target = kMaxCpus;
  // The MSR counts the BSP's package alone. Its count is the machine's only
  // when the platform has room for no more processors than that (its
  // processor limit) and no processor of another package has reported;
  // otherwise only the full wait gives every package its time, however late
  // a package's first processor answers.
  const UINT32 packageShift = GetPackageIdShift();
  const UINT32 bspPackage = packageShift < 32 ? GetApicId(nullptr, nullptr) >> packageShift : 0;
  if (MpData->MaxCpus > target) target = 0;

  const UINT64 waitBegin = ReadTsc();
  const UINT64 waitTicks = kReportWaitMicroseconds * TscTicksPerMicrosecond;
  ReportWaitEndedByCount = FALSE;
  UINTN lastCount = 1;
  UINT64 lastArrival = waitBegin;
  for (UINTN poll = 0;; ++poll) {
    Stall(kReportPollMicroseconds);
    UINTN count = 1;
    BOOLEAN otherPackage = FALSE;
    for (UINT32 id = 1; id < kApicIdTableEntries; ++id) {
      if (SharedLoad(&exchange->ApicIdTable[id].Number) != 1) continue;
      ++count;
      if (packageShift < 32 && (id >> packageShift) != bspPackage) otherPackage = TRUE;
    }
    if (count == target && !otherPackage) {
      ReportWaitEndedByCount = TRUE;
      break;
    }
    if (waitTicks == 0) {
      if (poll + 1 >= kReportPolls) break;
      continue;
    }
    const UINT64 now = ReadTsc();
    if (count != lastCount) {
      lastCount = count;
      lastArrival = now;
    }
    if (now - waitBegin < waitTicks) continue;
    if (now - lastArrival >= kReportQuietMicroseconds * TscTicksPerMicrosecond) break;
    if (now - waitBegin >= kReportWaitLimitMicroseconds * TscTicksPerMicrosecond) break;
  }
  ReportWaitTicks = ReadTsc() - waitBegin;

  // No presence mark may appear behind the scan: close the collection first
  // and let marks already under way land.
  SharedStore(&exchange->BistCollection, 0U);
  Stall(kLateMarkSettleMicroseconds);

  // Numbers 1, 2, ... in increasing APIC ID, as long as stack slots last; a
  // reporter beyond them keeps no mark and parks. Each number's owner is
  // published before ApFunction releases anybody: the start-up code takes a
  // number's stack only when it is the owner.
  for (UINT32 id = 0; id < kApicIdTableEntries; ++id) {
    AP_APIC_ID_ENTRY& entry = exchange->ApicIdTable[id];
    if (SharedLoad(&entry.Number) != 1) continue;
    if (MpData->NumberOfCpus < MpData->MaxCpus) {
      SharedStore(&exchange->NumberOwner[MpData->NumberOfCpus], id);
      SharedStore(&entry.Number, static_cast<UINT32>(MpData->NumberOfCpus));
      MpData->NumberOfCpus++;
    } else {
      SharedStore(&entry.Number, 0U);
      UnnumberedApicIds |= 1ULL << id;
    }
  }
  MpHeaderBlock->NumberOfCpus = static_cast<UINT32>(MpData->NumberOfCpus);
  return EFI_SUCCESS;
}

void DisableApsThatDidNotInitialize(UINT64 WakeupBuffer) {
  const AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(WakeupBuffer);
  for (UINTN n = 1; n < MpData->NumberOfCpus; ++n) {
    if (SharedLoad(&ApInitDone[n]) != 0) continue;
    // INIT takes it out of whatever it hangs in; it then waits for a
    // start-up IPI and touches nothing. Its record is the BSP's to write.
    const UINT32 apicId = SharedLoad(&exchange->NumberOwner[n]);
    (void)SendIpi(IpiDestinationApicId, apicId, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
    CPU_RECORD& record = MpData->CpuRecord[n];
    SharedStore(&record.StateLock, kSpinLockFree);
    SharedStore(&record.ProcedureLock, kSpinLockFree);
    SharedStore(&record.Procedure, UINT64{0});
    SharedStore(&record.ProcedureArgument, UINT64{0});
    record.ApicId = apicId;
    record.Info.ApicId = apicId;
    SharedStore(&record.State, static_cast<UINT32>(CpuStateDisabled));
    MpData->DisableCause[n] = EFI_CPU_CAUSE_SELFTEST_FAILURE;
    // It idles nowhere now: should it be enabled again, the first dispatch
    // must bring it back through INIT and the start-up code.
    auto* mailbox = reinterpret_cast<AP_MAILBOX*>(MpHeaderBlock->StackBase + (n + 1) * kApStackSize - kApMailboxSize);
    SharedStore(&mailbox->RestartPending, UINT64{1});
  }
}

EFI_STATUS RunApInitialization(UINT64 WakeupBuffer) {
  AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(WakeupBuffer);
  ResetMicrocodeLoadCounter();
  // Every numbered AP makes an attempt, and the BSP: secondary threads wait
  // for the primary threads among them only.
  UINT32 participants[kMaxCpus];
  UINTN participantCount = 0;
  participants[participantCount++] = GetApicId(nullptr, nullptr);
  for (UINT32 id = 0; id < kApicIdTableEntries && participantCount < kMaxCpus; ++id) {
    if (SharedLoad(&exchange->ApicIdTable[id].Number) != 0) participants[participantCount++] = id;
  }
  SetMicrocodeWaitParticipants(participants, participantCount);
  // The APs' waits are bounded by the TSC rate measured across the wait
  // after INIT (or before, through the metronome): it is only looked up here.
  const UINT64 ticks = TscTicksPerMicrosecondForBounds();
  const UINT64 start = ReadTsc();
  SharedStore(&ApBarrierDeadline, start + kApBarrierMicroseconds * ticks);
  SetMicrocodeWaitDeadline(start + kApBarrierMicroseconds * ticks);
  SharedStore(&exchange->ApFunction, reinterpret_cast<UINT64>(&ApInitProcedure));
  InitializeFpuSse();
  BspMicrocodeLoadStatus = LoadMicrocodeOnThisProcessor(MicrocodePatchList, &BspMicrocodeLoadRevision);
  const UINT32 aps = MpHeaderBlock->NumberOfCpus - 1;
  const UINT64 deadline = start + kApInitMicroseconds * ticks;
  while (SharedLoad(&ApInitCount) < aps && IsBefore(deadline)) {
    CpuPause();
  }
  if (SharedLoad(&ApInitCount) < aps) DisableApsThatDidNotInitialize(WakeupBuffer);
  SetMicrocodeWaitDeadline(kNoMicrocodeWaitDeadline);
  SetApInitComplete();
  return EFI_SUCCESS;
}

void EFIAPI ApInitProcedure(void* Argument) {
  // The start-up code lets only the owner of a number run under it; a
  // processor without one never gets here. Should one, it must not touch
  // the records or the counters the BSP waits on.
  const UINTN number = FindOwnApNumber();
  if (number == 0) {
    ParkThisProcessor();
  }

  if (PerfCtlCopy != 0) WriteMsr64(IA32_PERF_CTL, PerfCtlCopy);
  InitializeFpuSse();
  UINT32 revision = 0;
  const EFI_STATUS status =
      LoadMicrocodeOnThisProcessor(reinterpret_cast<const UINT64*>(MpHeaderBlock->MicrocodePatchList), &revision);
  MpData->CpuRecord[number].MicrocodeLoadStatus = status;
  MpData->CpuRecord[number].MicrocodeLoadRevision = revision;
  if (CpuPolicy != nullptr && CpuPolicy->Revision >= 2) {
    const UINT8 byte1 = CpuPolicy->FeatureFlags != nullptr ? CpuPolicy->FeatureFlags[1] : 0;
    ProgramPrefetchers((byte1 & kPolicyKeepL2Prefetcher) != 0 ? TRUE : FALSE,
                       (byte1 & kPolicyKeepAdjacentLinePrefetcher) != 0 ? TRUE : FALSE);
  }
  // Nobody goes on before every processor has made its microcode attempt,
  // unless one hangs before its own: then the deadline releases the others.
  const UINT64 deadline = SharedLoad(&ApBarrierDeadline);
  while (SharedLoad(&MicrocodeLoadCounter) < MpHeaderBlock->NumberOfCpus && IsBefore(deadline)) {
    CpuPause();
  }
  MtrrSyncRestore(nullptr);
  ProgramLocalApic(FALSE);
  (void)InitializeCpuRecord(MpData, FALSE, 0);
  SharedStore(&ApInitDone[number], static_cast<UINT8>(1));
  (void)InterlockedIncrement32(&ApInitCount);
  // Back in the rendezvous loop, a call made in the start-up idle mode ends
  // with the mailbox cleared. An AP held up between its count and that
  // clearing would wipe the run signal of the BSP's first dispatch, which
  // follows the count at once: return only once the BSP has left that mode.
  const AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(MpHeaderBlock->WakeupBuffer);
  while (SharedLoad(&exchange->ApIdleMode) == static_cast<UINT32>(ApIdleStartup)) {
    CpuPause();
  }
}

void ReportUnnumberedProcessors(UINT64 WakeupBuffer) {
  const AP_EXCHANGE_INFO* exchange = ExchangeInfoOf(WakeupBuffer);
  const UINT32 bspApicId = MpData->CpuRecord[MpData->BspNumber].ApicId;
  // A mark that came after the numbering reads as a number its processor
  // does not own.
  UINT64 unnumbered = UnnumberedApicIds;
  for (UINT32 id = 0; id < kApicIdTableEntries; ++id) {
    const UINT32 number = SharedLoad(&exchange->ApicIdTable[id].Number);
    if (id == bspApicId || number == 0) continue;
    if (number >= kApicIdTableEntries || SharedLoad(&exchange->NumberOwner[number]) != id) {
      unnumbered |= 1ULL << id;
    }
  }
  // Every processor that parked in the start-up code named itself there;
  // those beyond the table are known only from that.
  const auto* slots = reinterpret_cast<const AP_PARK_SLOT*>(exchange->ParkArea);
  UINT32 claimed = slots != nullptr ? SharedLoad(reinterpret_cast<const UINT32*>(slots)) : 0;
  if (claimed > kApParkSlots - 1) claimed = kApParkSlots - 1;
  for (UINT32 slot = 1; slot <= claimed; ++slot) {
    if (SharedLoad(&slots[slot].Parked) != kApParkedMark) continue;
    const UINT32 apicId = SharedLoad(&slots[slot].ApicId);
    if (apicId < kApicIdTableEntries) {
      unnumbered |= 1ULL << apicId;
    } else {
      ReportProcessorError(EFI_ERROR_CODE | EFI_ERROR_MINOR, kErrorNotNumbered, apicId, kNotNumbered);
    }
  }
  for (UINT32 id = 0; id < kApicIdTableEntries; ++id) {
    if ((unnumbered & (1ULL << id)) != 0) {
      ReportProcessorError(EFI_ERROR_CODE | EFI_ERROR_MINOR, kErrorNotNumbered, id, kNotNumbered);
    }
  }
}

UINTN MpS3RestoreInfoOffset() { return kMpDataOffset + offsetof(MP_DATA, S3RestoreInfo); }

BOOLEAN GetMpStartupSummary(MP_STARTUP_SUMMARY* Summary) {
  if (MpData == nullptr || ApWakeupBuffer == 0) return FALSE;
  Summary->NumberOfCpus = MpData->NumberOfCpus;
  Summary->MaxCpus = MpData->MaxCpus;
  Summary->WakeupBuffer = ApWakeupBuffer;
  Summary->IdleMode = SharedLoad(&ExchangeInfoOf(ApWakeupBuffer)->ApIdleMode);
  Summary->StartupMicroseconds = TscTicksPerMicrosecond != 0 && StartupTscEnd > StartupTscBegin
                                     ? (StartupTscEnd - StartupTscBegin) / TscTicksPerMicrosecond
                                     : 0;
  Summary->ReportWaitEndedByCount = ReportWaitEndedByCount;
  Summary->ReportWaitMicroseconds = TscTicksPerMicrosecond != 0 ? ReportWaitTicks / TscTicksPerMicrosecond : 0;
  return TRUE;
}

UINTN GetMpProcessorReport(MP_PROCESSOR_REPORT* Entries, UINTN Capacity) {
  if (MpData == nullptr) return 0;
  const UINTN count = MpData->NumberOfCpus;
  for (UINTN n = 0; n < count && n < Capacity; ++n) {
    const CPU_RECORD& record = MpData->CpuRecord[n];
    Entries[n].Number = static_cast<UINT32>(n);
    Entries[n].ApicId = record.ApicId;
    Entries[n].State = SharedLoad(&record.State);
    Entries[n].Bist = record.Info.BistResult;
    Entries[n].DisableCause = MpData->DisableCause[n];
  }
  return count;
}

void ResetMpState() {
  ApInitCount = 0;
  PerfCtlCopy = 0;
  ApWakeupBufferBackup = 0;
  ApWakeupBuffer = 0;
  StartupTscBegin = 0;
  StartupTscEnd = 0;
  ReportWaitEndedByCount = FALSE;
  ReportWaitTicks = 0;
  for (UINT8& done : ApInitDone) done = 0;
  ApBarrierDeadline = 0;
  UnnumberedApicIds = 0;
  ResetMpRecordsState();
  ResetApWakeupState();
  ResetMicrocodeLoadState();
  ResetMpServicesState();
}
