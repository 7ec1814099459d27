// Microcode loading: the revision rule, the matcher, the load through the
// update trigger, the wait of secondary hardware threads for their core, the
// reports, and the two passes over every processor.
#include "microcode/microcode_load.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "microcode/microcode_discovery.h"
#include "microcode/microcode_match.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "mp/mp_startup.h"
#include "mp_header.h"
#include "msr/apic.h"
#include "msr/misc.h"

UINT32 MicrocodeLoadCounter = 0;
UINT32 ApInitComplete = 0;
UINT32 MicrocodeWaitThreshold = 0;
UINT64 MicrocodeWaitDeadline = kNoMicrocodeWaitDeadline;
EFI_STATUS BspMicrocodeLoadStatus = EFI_SUCCESS;
UINT32 BspMicrocodeLoadRevision = 0;

namespace {

constexpr UINT32 kMicrocodeReportType = 0x40000002;  // EFI_ERROR_CODE | EFI_ERROR_MINOR
constexpr UINT32 kMicrocodeLoadFailed =
    0x0001100A;  // EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_MICROCODE_UPDATE
constexpr UINT32 kMicrocodeNoUpdate =
    0x0001100D;  // EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_NO_MICROCODE_UPDATE

// Which APs made an attempt in the pre-boot pass, set by each of them.
UINT8 PreBootAttempted[kMaxCpus] = {};

UINT32 ProcessorSignature() {
  UINT32 eax = 0;
  ReadCpuid(1, &eax, nullptr, nullptr, nullptr);
  return eax;
}

BOOLEAN IsBootProcessor() { return (ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_BSP) != 0 ? TRUE : FALSE; }

// The pre-boot attempt of one AP: like the start-up pass it only records its
// result; the BSP reports it, since an AP must not call firmware services.
void EFIAPI ReloadMicrocodeOnAp(void* Argument) {
  UINTN number = 0;
  (void)FrameworkMpServices.WhoAmI(&FrameworkMpServices, &number);
  UINT32 revision = 0;
  const EFI_STATUS status = LoadMicrocodeOnThisProcessor(MicrocodePatchList, &revision);
  if (number == 0 || number >= kMaxCpus) return;
  MpData->CpuRecord[number].MicrocodeLoadStatus = status;
  MpData->CpuRecord[number].MicrocodeLoadRevision = revision;
  SharedStore(&PreBootAttempted[number], static_cast<UINT8>(1));
}

}  // namespace

UINT32 GetMicrocodeRevision() {
  // Other vendors' processors have neither this register nor this format.
  if (!IsGenuineIntel()) return 0;
  (void)WriteMsr64(IA32_BIOS_SIGN_ID, 0);
  // CPUID leaf 1 makes the processor place its revision in bits 63:32.
  ReadCpuid(1, nullptr, nullptr, nullptr, nullptr);
  return static_cast<UINT32>(ReadMsr64(IA32_BIOS_SIGN_ID) >> 32);
}

UINT32 GetMicrocodePlatformId() {
  if (!IsGenuineIntel()) return 0;
  return static_cast<UINT32>((ReadMsr64(IA32_PLATFORM_ID) & IA32_PLATFORM_ID_MASK) >> IA32_PLATFORM_ID_SHIFT);
}

EFI_STATUS CheckMicrocodeRevision(const MICROCODE_HEADER* Patch, UINT32 CurrentRevision) {
  return CheckMicrocodeRevisionRule(Patch, CurrentRevision, SharedLoad(&ApInitComplete) != 0 ? TRUE : FALSE);
}

BOOLEAN IsMatchingMicrocodePatch(UINT32 Signature, const void* Patch, UINT32 CurrentRevision) {
  if (Patch == nullptr) return FALSE;
  const UINT32 platformId = GetMicrocodePlatformId();
  const BOOLEAN preBoot = SharedLoad(&ApInitComplete) != 0 ? TRUE : FALSE;
  const MICROCODE_VERDICT verdict =
      ClassifyMicrocodePatch(Signature, platformId, Patch, CurrentRevision, preBoot, nullptr);
  return verdict == MicrocodeMatchHeader || verdict == MicrocodeMatchExtended ? TRUE : FALSE;
}

const void* FindMicrocodePatch(UINT32 Signature, const UINT64* PatchList, UINT32 CurrentRevision) {
  if (PatchList == nullptr) return nullptr;
  // A full list has no NULL slot: the 11th slot is the last one read.
  for (UINTN slot = 0; slot < kMicrocodePatchListSlots && PatchList[slot] != 0; ++slot) {
    const void* patch = reinterpret_cast<const void*>(PatchList[slot]);
    if (IsMatchingMicrocodePatch(Signature, patch, CurrentRevision)) return patch;
  }
  return nullptr;
}

EFI_STATUS LoadMicrocodePatch(const void* Patch, UINT32 PreviousRevision) {
  (void)WriteMsr64(IA32_BIOS_UPDT_TRIG, reinterpret_cast<UINT64>(Patch) + kMicrocodeHeaderSize);
  return GetMicrocodeRevision() == PreviousRevision ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

void WaitForCoreMicrocodeLoad() {
  // The BSP never waits: in the pre-boot pass it goes first, and after a
  // change of BSP it may be a secondary thread whose primary has not started.
  if (IsBootProcessor()) return;
  if (!IsSecondaryThread()) return;
  const UINT32 threshold = SharedLoad(&MicrocodeWaitThreshold);
  // A primary thread that hangs before its attempt must not hold its core's
  // other threads for ever: past the deadline they go on and load for
  // themselves.
  const UINT64 deadline = SharedLoad(&MicrocodeWaitDeadline);
  while (SharedLoad(&MicrocodeLoadCounter) < threshold) {
    if (deadline != kNoMicrocodeWaitDeadline && ReadTsc() >= deadline) return;
    CpuPause();
  }
}

EFI_STATUS LoadMicrocodeOnThisProcessor(const UINT64* PatchList, UINT32* Revision) {
  // Not an Intel processor: nothing to load and nothing to report, but the
  // attempt counts so that nobody waits for it.
  if (!IsGenuineIntel()) {
    if (Revision != nullptr) *Revision = 0;
    (void)InterlockedIncrement32(&MicrocodeLoadCounter);
    return EFI_UNSUPPORTED;
  }
  const UINT32 signature = ProcessorSignature();
  WaitForCoreMicrocodeLoad();
  const UINT32 current = GetMicrocodeRevision();
  EFI_STATUS status = EFI_NOT_FOUND;
  UINT32 revision = current;
  const void* patch = FindMicrocodePatch(signature, PatchList, current);
  if (patch != nullptr) {
    status = LoadMicrocodePatch(patch, current);
    revision = ReadMicrocodeHeader(patch).UpdateRevision;
  }
  (void)InterlockedIncrement32(&MicrocodeLoadCounter);
  if (Revision != nullptr) *Revision = revision;
  return status;
}

EFI_STATUS ReportMicrocodeStatus(EFI_STATUS Status, UINT32 Revision) {
  UINT32 value = 0;
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  if (Status == EFI_LOAD_ERROR) {
    value = kMicrocodeLoadFailed;
  } else if (Status == EFI_NOT_FOUND) {
    // A processor that runs some microcode needs none from us.
    if (Revision != 0) return EFI_SUCCESS;
    value = kMicrocodeNoUpdate;
  } else {
    return Status;
  }
  if (MpData == nullptr) return ReportCpuStatusCode(kMicrocodeReportType, value, nullptr);
  AcquireSpinLock(&MpData->MpLock);
  const EFI_STATUS result = ReportCpuStatusCode(kMicrocodeReportType, value, nullptr);
  ReleaseSpinLock(&MpData->MpLock);
  return result;
}

EFI_STATUS ReloadMicrocodeOnAllProcessors() {
  ResetMicrocodeLoadCounter();
  // Who takes part: the BSP and the APs StartupAllAPs will select (idle ones).
  UINT32 apicIds[kMaxCpus];
  UINTN count = 0;
  apicIds[count++] = GetApicId(nullptr, nullptr);
  if (MpData != nullptr) {
    for (UINTN n = 0; n < MpData->NumberOfCpus && n < kMaxCpus; ++n) {
      PreBootAttempted[n] = 0;
      if (n == MpData->BspNumber || SharedLoad(&MpData->CpuRecord[n].State) != CpuStateIdle) continue;
      apicIds[count++] = MpData->CpuRecord[n].ApicId;
    }
  }
  SetMicrocodeWaitParticipants(apicIds, count);

  UINT32 revision = 0;
  const EFI_STATUS status = LoadMicrocodeOnThisProcessor(MicrocodePatchList, &revision);
  const EFI_STATUS reported = ReportMicrocodeStatus(status, revision);
  if (EFI_ERROR(reported) || MpData == nullptr) return reported;

  (void)FrameworkMpServices.StartupAllAPs(&FrameworkMpServices, ReloadMicrocodeOnAp, FALSE, nullptr, 0, nullptr,
                                          nullptr);
  for (UINTN n = 0; n < MpData->NumberOfCpus && n < kMaxCpus; ++n) {
    if (n == MpData->BspNumber || SharedLoad(&PreBootAttempted[n]) == 0) continue;
    (void)ReportMicrocodeStatus(MpData->CpuRecord[n].MicrocodeLoadStatus, MpData->CpuRecord[n].MicrocodeLoadRevision);
  }
  return reported;
}

void SetMicrocodeWaitParticipants(const UINT32* ApicIds, UINTN Count) {
  const UINT32 bspApicId = GetApicId(nullptr, nullptr);
  UINT32 primaries = 0;
  BOOLEAN bspIsSecondary = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    const BOOLEAN secondary = IsSecondaryThreadId(ApicIds[i]);
    if (!secondary) ++primaries;
    if (ApicIds[i] == bspApicId && secondary) bspIsSecondary = TRUE;
  }
  // Only Intel processors of the Nehalem generation on have the thread-count
  // MSR; elsewhere every primary thread of the pass is waited for.
  UINT32 threshold = primaries;
  if (HasNehalemGenerationMsrs()) {
    const auto cores = static_cast<UINT32>((ReadMsr64(MSR_CORE_THREAD_COUNT) >> 16) & 0xFFFF);
    if (cores < threshold) threshold = cores;
  }
  if (bspIsSecondary) ++threshold;
  SharedStore(&MicrocodeWaitThreshold, threshold);
}

void ResetMicrocodeLoadCounter() { SharedStore(&MicrocodeLoadCounter, 0U); }

void SetMicrocodeWaitDeadline(UINT64 Deadline) { SharedStore(&MicrocodeWaitDeadline, Deadline); }

void SetApInitComplete() { SharedStore(&ApInitComplete, 1U); }

BOOLEAN GetMicrocodeStartupResult(UINTN ProcessorNumber, UINT32* ApicId, EFI_STATUS* Status) {
  if (MpData == nullptr || ProcessorNumber >= MpData->NumberOfCpus || ProcessorNumber >= kMaxCpus) return FALSE;
  *ApicId = MpData->CpuRecord[ProcessorNumber].ApicId;
  *Status = ProcessorNumber == 0 ? BspMicrocodeLoadStatus : MpData->CpuRecord[ProcessorNumber].MicrocodeLoadStatus;
  return TRUE;
}

void ResetMicrocodeLoadState() {
  MicrocodeLoadCounter = 0;
  ApInitComplete = 0;
  MicrocodeWaitThreshold = 0;
  MicrocodeWaitDeadline = kNoMicrocodeWaitDeadline;
  BspMicrocodeLoadStatus = EFI_SUCCESS;
  BspMicrocodeLoadRevision = 0;
  for (UINT8& attempted : PreBootAttempted) attempted = 0;
}
