// The EBDA reservation and the one-shot pre-boot preparation.
#include "s3/pre_boot.h"

#include "features/processor_setup.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "microcode/microcode_load.h"
#include "mp/ap_wakeup.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "mp/mp_startup.h"
#include "mp_data.h"
#include "mtrr/mtrr_sync.h"
#include "s3/smram_cpu_data.h"
#include "uefi/guids.h"
#include "uefi/legacy_bios.h"
#include "x86/bios_data_area.h"
#include "x86/cpuid.h"

UINT64 EbdaReservedPage = 0;
UINT8 PrepareForBootDone = 0;

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINT64 kEbdaMinimumSize = 1024;
// The moved EBDA must not reach into page 0 (interrupt vectors, BIOS data).
constexpr UINT64 kEbdaLowestBase = kPageSize;
// Without a legacy BIOS: two reserved pages below 640 KiB.
constexpr UINT64 kWakeupAllocationLimit = LEGACY_CONVENTIONAL_MEMORY_END - 1;
constexpr UINTN kWakeupAllocationPages = 2;
// What the legacy BIOS is handed: the exchange record of the page, whole.
constexpr UINTN kLegacyExchangeCopySize = sizeof(AP_EXCHANGE_INFO);
static_assert(kLegacyExchangeCopySize <= kApExchangeAreaSize);

void* EbdaRegistration = nullptr;
void* SmmReadyRegistration = nullptr;

AP_EXCHANGE_INFO* ExchangeInfoOfPage(UINT64 Page) {
  return reinterpret_cast<AP_EXCHANGE_INFO*>(Page + kApExchangeInfoOffset);
}

void* PagePointer(UINT64 Address) { return reinterpret_cast<void*>(Address); }

// The mailbox at the top of stack slot Number, as the page's start-up code
// finds it.
AP_MAILBOX* MailboxOfSlot(const AP_EXCHANGE_INFO* Exchange, UINTN Number) {
  return reinterpret_cast<AP_MAILBOX*>(Exchange->StackBase + (Number + 1) * Exchange->StackSize - kApMailboxSize);
}

// C-states in the order the hint prefers them: the field of CPUID.05H:EDX
// counting its sub-states, and the C-state bits 7:4 of the MWAIT hint.
struct MWAIT_C_STATE {
  UINT32 SubStates;
  UINT32 Shift;
  UINT32 HintCState;
};
constexpr MWAIT_C_STATE kMwaitCStates[] = {
    {CPUID_05_EDX_C4_SUBSTATES, 16, 0x30}, {CPUID_05_EDX_C3_SUBSTATES, 12, 0x20}, {CPUID_05_EDX_C2_SUBSTATES, 8, 0x10},
    {CPUID_05_EDX_C1_SUBSTATES, 4, 0x00},  {CPUID_05_EDX_C0_SUBSTATES, 0, 0xF0},
};

// An AP that runs a procedure, or has been handed one and is about to. An AP
// assigned but not yet handed its procedure waits for the periodic check to
// dispatch it (a single-threaded PI operation), which cannot run while this
// notification holds the TPL above it: waiting for that AP would never end.
BOOLEAN IsAnyApRunningProcedure() {
  for (UINTN n = 0; n < MpData->NumberOfCpus; ++n) {
    if (n == MpData->BspNumber) continue;
    const CPU_RECORD& record = MpData->CpuRecord[n];
    const UINT32 state = SharedLoad(&record.State);
    if (state == CpuStateBusy) return TRUE;
    if (state == CpuStateAssigned && SharedLoad(&record.Procedure) != 0) return TRUE;
  }
  return FALSE;
}

// Variable services may not be called above TPL_CALLBACK, and the
// preparation runs at TPL_NOTIFY: the save runs from this event once the TPL
// has dropped, still before the operating system can take over.
void EFIAPI SaveSmramCpuDataNotify(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  // The MTRR S3 table dates from the MP start-up; the ranges set since (a
  // device's uncached window, a write-combined frame buffer) would be lost
  // on resume.
  MtrrSyncSave();
  MtrrSyncCopyToS3Table();
  (void)SaveSmramCpuData();
}

// The page the start-up code moves to: the page above the moved EBDA, or
// two reserved pages below 640 KiB. 0 when there is none.
UINT64 ChooseWakeupPage(BOOLEAN Legacy) {
  // A legacy BIOS whose EBDA could not be moved (or not yet) leaves no
  // page: the allocation is the fallback, never page 0.
  if (Legacy && EbdaReservedPage != 0) return EbdaReservedPage;
  EFI_PHYSICAL_ADDRESS address = kWakeupAllocationLimit;
  if (EFI_ERROR(FirmwareBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kWakeupAllocationPages,
                                                    &address))) {
    return 0;
  }
  const UINT64 page = (address + kPageSize - 1) & 0xFFFFF000;
  // Page 0 holds the interrupt vectors and the BIOS data area; the second
  // page of the allocation is just as much the driver's.
  return page == 0 ? kPageSize : page;
}

// The initialised wake-up page, with its new address, into Page; the code
// fixed up for it and the legacy BIOS given its exchange area.
void MoveWakeupBuffer(UINT64 Page, EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  // The copy the start-up kept of the initialised page is the source; without
  // it (its allocation failed), the page in use is.
  UINT64 image = ApWakeupBufferBackup;
  if (image == 0) {
    CopyMemory(PagePointer(Page), PagePointer(MpHeaderBlock->WakeupBuffer), kApWakeupPageSize);
    image = Page;
  }
  SharedStore(&ExchangeInfoOfPage(image)->BufferStart, static_cast<UINT32>(Page));
  if (image != Page) CopyMemory(PagePointer(Page), PagePointer(image), kApWakeupPageSize);
  // Published only once the page is whole: dispatch finds the idle mode and
  // the APIC ID table through it.
  MpHeaderBlock->WakeupBuffer = Page;
  ApWakeupBuffer = Page;
  FixupApRendezvousCode();
  if (LegacyBios != nullptr) {
    (void)LegacyBios->CopyLegacyRegion(LegacyBios, kLegacyExchangeCopySize, PagePointer(Page + kApExchangeInfoOffset),
                                       PagePointer(image + kApExchangeInfoOffset));
  }
}

// MONITOR/MWAIT with the deepest hint only where the processor has it and
// the policy allows it; HLT otherwise.
void ChooseIdleMode(UINT64 Page) {
  AP_EXCHANGE_INFO* exchange = ExchangeInfoOfPage(Page);
  SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(ApIdleHlt));

  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  if (maxLeaf < CPUID_LEAF_MONITOR_MWAIT) return;
  UINT32 features = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &features, nullptr);
  // CPUID shows MONITOR only while IA32_MISC_ENABLE allows it: without it
  // MONITOR raises #UD in every AP's idle loop.
  if ((features & CPUID_01_ECX_MONITOR) == 0 || MpData->MonitorMwaitEnabled != 1) return;
  UINT32 ecx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_MONITOR_MWAIT, nullptr, nullptr, &ecx, &edx);
  UINT32 hint = 0;
  if (!FindMwaitHint(ecx, edx, &hint)) return;

  SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(ApIdleMwait));
  for (UINTN k = 0; k < MpData->NumberOfCpus; ++k) {
    AP_MAILBOX* mailbox = MailboxOfSlot(exchange, k);
    SharedStore(&mailbox->RestartPending, UINT64{1});
    SharedStore(&mailbox->MwaitHint, UINT64{hint});
  }
}

// The procedures of the preparation moved every idle AP into the new page.
// Disabled APs and processors the start-up never numbered still run the idle
// loop of the old page (boot-services memory) or park in its start-up code,
// and both are memory the operating system takes: every AP goes to wait for
// a start-up IPI, and the next dispatch to any of them restarts it through
// the new page.
void ParkApsOutsideWakeupPage(UINT64 Page) {
  (void)SendIpi(IpiDestinationAllExcludingSelf, 0, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
  const AP_EXCHANGE_INFO* exchange = ExchangeInfoOfPage(Page);
  for (UINTN k = 0; k < MpData->NumberOfCpus; ++k) {
    SharedStore(&MailboxOfSlot(exchange, k)->RestartPending, UINT64{1});
  }
}

}  // namespace

BOOLEAN FindMwaitHint(UINT32 Leaf5Ecx, UINT32 Leaf5Edx, UINT32* Hint) {
  if ((Leaf5Ecx & CPUID_05_ECX_EXTENSIONS) == 0) return FALSE;
  for (const MWAIT_C_STATE& state : kMwaitCStates) {
    const UINT32 count = (Leaf5Edx & state.SubStates) >> state.Shift;
    if (count != 0) {
      *Hint = state.HintCState + (count - 1);
      return TRUE;
    }
  }
  return FALSE;
}

void EFIAPI ReserveEbdaPage(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  void* legacyBios = nullptr;
  if (EFI_ERROR(FirmwareBootServices->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &legacyBios))) return;

  // The BIOS data area is the legacy BIOS's word: an EBDA that is not there,
  // too small, beyond conventional memory, or with no room below it to move
  // into is left alone (the preparation then allocates a page of its own).
  const UINT64 base = UINT64{MmioRead16(BDA_EBDA_SEGMENT)} * 16;
  if (base == 0) return;
  const UINT64 size = UINT64{MmioRead8(base + EBDA_SIZE_KB_OFFSET)} * 1024;
  const UINT64 end = base + size;
  if (size < kEbdaMinimumSize || end > LEGACY_CONVENTIONAL_MEMORY_END || end < kPageSize) return;
  // The last whole page that ends at or below the EBDA's end, and the EBDA
  // moved down to end where that page begins.
  const UINT64 page = (end - kPageSize) & ~(kPageSize - 1);
  if (page < size + kEbdaLowestBase) return;
  const UINT64 newBase = page - size;

  // The page must be the driver's in the memory map, or the operating
  // system may take it.
  EFI_PHYSICAL_ADDRESS reserved = page;
  if (EFI_ERROR(FirmwareBootServices->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &reserved))) return;

  MmioWrite16(BDA_EBDA_SEGMENT, static_cast<UINT16>(newBase / 16));
  CopyMemory(PagePointer(newBase), PagePointer(base), size);
  const UINT16 conventional = MmioRead16(BDA_CONVENTIONAL_MEMORY_KB);
  MmioWrite16(BDA_CONVENTIONAL_MEMORY_KB, static_cast<UINT16>(conventional - (base - newBase) / 1024));
  EbdaReservedPage = page;
}

void EFIAPI PrepareForBoot(EFI_EVENT Event, void* Context) {
  (void)Event;
  (void)Context;
  void* ready = nullptr;
  if (EFI_ERROR(FirmwareBootServices->LocateProtocol(&SMM_READY_NOTIFY_PROTOCOL_GUID, nullptr, &ready))) return;
  if (PrepareForBootDone != 0 || MpData == nullptr || MpHeaderBlock == nullptr) return;
  PrepareForBootDone = 1;

  void* legacyInterface = nullptr;
  const BOOLEAN legacy =
      EFI_ERROR(FirmwareBootServices->LocateProtocol(&EFI_LEGACY_BIOS_PROTOCOL_GUID, nullptr, &legacyInterface)) ? FALSE
                                                                                                                 : TRUE;

  while (IsAnyApRunningProcedure()) {
    CpuPause();
  }
  (void)ReloadMicrocodeOnAllProcessors();

  const UINT64 page = ChooseWakeupPage(legacy);
  if (page == 0) return;
  MoveWakeupBuffer(page, legacy ? static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(legacyInterface) : nullptr);
  ChooseIdleMode(page);

  // The driver's own protocol instance: a look-up could find another
  // producer's, or nothing when its installation failed.
  ApplyCpuidLimit(&FrameworkMpServices);
  (void)FrameworkMpServices.StartupAllAPs(&FrameworkMpServices, ApplyCpuidLimit, FALSE, nullptr, 0,
                                          &FrameworkMpServices, nullptr);
  ParkApsOutsideWakeupPage(page);

  EFI_EVENT save = nullptr;
  if (!EFI_ERROR(
          FirmwareBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SaveSmramCpuDataNotify, nullptr, &save))) {
    (void)FirmwareBootServices->SignalEvent(save);
  }
}

void RegisterEbdaReservation() {
  (void)CreateProtocolNotifyEvent(&EFI_LEGACY_BIOS_PROTOCOL_GUID, TPL_NOTIFY, ReserveEbdaPage, nullptr,
                                  &EbdaRegistration);
}

void RegisterPreBootPreparation() {
  (void)CreateProtocolNotifyEvent(&SMM_READY_NOTIFY_PROTOCOL_GUID, TPL_NOTIFY, PrepareForBoot, nullptr,
                                  &SmmReadyRegistration);
}

void ResetPreBootState() {
  EbdaReservedPage = 0;
  PrepareForBootDone = 0;
  EbdaRegistration = nullptr;
  SmmReadyRegistration = nullptr;
}
