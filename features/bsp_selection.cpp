// The boot-processor selection.
#include "features/bsp_selection.h"

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/cpu_info.h"
#include "mp/local_apic.h"
#include "mp/mp_services.h"
#include "platform_cpu_policy.h"
#include "uefi/status_code.h"

// Elects a boot processor by letting each AP compare itself with a shared best record.
// SelectBootProcessor seeds BspCandidate with the current BSP before any AP runs, the APs then
// replace it under BspSelectionLock, and the BSP reads the winner after the call has succeeded.
BSP_CANDIDATE BspCandidate = {};
SPIN_LOCK8 BspSelectionLock = kSpinLockFree;

namespace {

constexpr EFI_STATUS_CODE_VALUE kProgressBspSelect = EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_PC_BSP_SELECT;
static_assert(kProgressBspSelect == 0x00011005);
constexpr UINTN kCompareTimeoutMicroseconds = 100000;
constexpr UINTN kContinuationPollMicroseconds = 10;

// Both comparisons are strict, so a full tie keeps the present best. With equal version keys, APIC
// ID 2 precedes 4.
BOOLEAN Precedes(const BSP_CANDIDATE& Candidate, const BSP_CANDIDATE& Best) {
  if (Candidate.VersionKey != Best.VersionKey) return Candidate.VersionKey < Best.VersionKey ? TRUE : FALSE;
  return Candidate.ApicId < Best.ApicId ? TRUE : FALSE;
}

// A timed-out all-AP call goes on in the background, driven by its timer,
// and would collect the completions of whatever the start-up dispatches
// next. Drive it to its end here, at whatever TPL the caller runs.
void WaitForBackgroundCompletion() {
  // Calling the timer handler directly makes progress even at a TPL that holds back its event.
  while (CurrentAllApsOwner() == AllApsOwnerFrameworkContinuation) {
    AllApsTimerNotify(nullptr, nullptr);
    Stall(kContinuationPollMicroseconds);
  }
}

}  // namespace

void MakeBspCandidate(UINT64 ProcessorNumber, BSP_CANDIDATE* Record) {
  UINT16 family = 0;
  UINT8 model = 0;
  UINT8 stepping = 0;
  GetCpuFamilyModelStepping(&family, &model, &stepping, nullptr);
  Record->ProcessorNumber = ProcessorNumber;
  Record->ApicId = GetApicId(nullptr, nullptr);
  // Model and stepping are 8 bits wide, so the fields cannot overlap and one comparison orders by
  // family, model, then stepping. Family 6, model 58, stepping 9 gives 408073.
  Record->VersionKey = static_cast<UINT32>(family) * 65536 + static_cast<UINT32>(model) * 256 + stepping;
}

void EFIAPI CompareBootProcessorCandidate(void* MpServices) {
  auto* services = static_cast<FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*>(MpServices);
  UINTN number = 0;
  // An AP that cannot learn its number drops out before taking the lock.
  if (EFI_ERROR(services->WhoAmI(services, &number))) return;
  AcquireSpinLock(&BspSelectionLock);
  BSP_CANDIDATE mine{};
  MakeBspCandidate(number, &mine);
  if (Precedes(mine, BspCandidate)) BspCandidate = mine;
  ReleaseSpinLock(&BspSelectionLock);
}

EFI_STATUS SelectBootProcessor(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* MpServices) {
  UINTN bsp = 0;
  EFI_STATUS status = MpServices->WhoAmI(MpServices, &bsp);
  if (EFI_ERROR(status)) return status;
  (void)ReportCpuStatusCode(EFI_PROGRESS_CODE, kProgressBspSelect, nullptr);

  MakeBspCandidate(bsp, &BspCandidate);
  // FALSE lets the APs run at the same time, hence the lock; the null event makes the call
  // blocking.
  status = MpServices->StartupAllAPs(MpServices, CompareBootProcessorCandidate, FALSE, nullptr,
                                     kCompareTimeoutMicroseconds, MpServices, nullptr);
  if (EFI_ERROR(status)) {
    WaitForBackgroundCompletion();
    return status;
  }

  const PLATFORM_CPU_SETTINGS* settings = CpuPolicy != nullptr ? CpuPolicy->Settings : nullptr;
  // The comparison runs in every mode, but its winner counts only in this one; without a policy or
  // settings the BSP stays.
  const UINTN target = settings != nullptr && settings->BspSelectionMode == kBspSelectionBySelection
                           ? static_cast<UINTN>(BspCandidate.ProcessorNumber)
                           : bsp;
  if (target == bsp) return status;
  // TRUE keeps the old BSP enabled as an AP.
  return MpServices->SwitchBSP(MpServices, target, TRUE);
}

void ResetBspSelectionState() {
  BspCandidate = {};
  BspSelectionLock = kSpinLockFree;
}
