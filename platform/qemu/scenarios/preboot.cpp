// The pre-boot preparation on real instructions: a legacy BIOS appears, then
// the platform's SMM is ready, and the driver moves the AP start-up code to
// its final page below 640 KiB. The old page is boot-services memory the
// operating system may take: it is overwritten, and every AP must still run
// what it is handed, twice (the first dispatch restarts each AP through the
// new page, with its far jumps patched for that page).
#include "hw/hw.h"
#include "mp_data.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/scenarios/scenario_support.h"
#include "x86/bios_data_area.h"
#include "x86/cpuid.h"

namespace {

constexpr UINT64 kPage = 0x1000;
constexpr UINT64 kFirstCandidate = 0x1000;
// An instruction that faults wherever a processor meets it.
constexpr UINT8 kUndefinedFill = 0xCC;

UINT32 PrebootRuns[kMaxProcessors];

void EFIAPI CountPrebootRun(void* Argument) {
  (void)Argument;
  const UINTN n = OwnProcessorNumber();
  if (n < kMaxProcessors) InterlockedIncrement32(&PrebootRuns[n]);
}

// Wake-up pages below 640 KiB: a page whose exchange area names the page
// itself and the APs' stack size.
UINTN FindWakeupPages(UINT64* Pages, UINTN Capacity) {
  UINTN count = 0;
  for (UINT64 page = kFirstCandidate; page < LEGACY_CONVENTIONAL_MEMORY_END && count < Capacity; page += kPage) {
    const auto* exchange = reinterpret_cast<const AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
    if (exchange->BufferStart == page && exchange->StackSize == kApStackSize) Pages[count++] = page;
  }
  return count;
}

UINT32 RunsOfEveryAp(EFI_MP_SERVICES_PROTOCOL* Mp, EFI_STATUS* Status) {
  ZeroMemory(PrebootRuns, sizeof(PrebootRuns));
  *Status = Mp->StartupAllAPs(Mp, CountPrebootRun, FALSE, nullptr, 0, nullptr, nullptr);
  UINT32 ran = 0;
  for (UINTN n = 1; n < Processors.Count; ++n) ran += SharedLoad(&PrebootRuns[n]) == 1 ? 1 : 0;
  return ran;
}

// MONITOR/MWAIT with a hint where CPUID offers MONITOR and leaf 5 counts
// sub-states (the platform's policy allows it); HLT otherwise.
UINT32 ExpectedIdleMode() {
  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  UINT32 features = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &features, nullptr);
  if (maxLeaf < CPUID_LEAF_MONITOR_MWAIT || (features & CPUID_01_ECX_MONITOR) == 0) return ApIdleHlt;
  UINT32 ecx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_MONITOR_MWAIT, nullptr, nullptr, &ecx, &edx);
  const UINT32 subStates = CPUID_05_EDX_C0_SUBSTATES | CPUID_05_EDX_C1_SUBSTATES | CPUID_05_EDX_C2_SUBSTATES |
                           CPUID_05_EDX_C3_SUBSTATES | CPUID_05_EDX_C4_SUBSTATES;
  return (ecx & CPUID_05_ECX_EXTENSIONS) != 0 && (edx & subStates) != 0 ? ApIdleMwait : ApIdleHlt;
}

}  // namespace

void PrebootScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  const UINT32 aps = static_cast<UINT32>(Processors.Count - 1);

  UINT64 pages[4] = {};
  UINTN found = FindWakeupPages(pages, 4);
  RecordCheck("one wake-up page after the start-up", found == 1, "%lu pages", found);
  if (found != 1) return;
  const UINT64 oldPage = pages[0];

  const UINT16 ebdaBefore = MmioRead16(BDA_EBDA_SEGMENT);
  const UINT16 conventionalBefore = MmioRead16(BDA_CONVENTIONAL_MEMORY_KB);
  EFI_STATUS status = InstallLegacyBiosProtocol();
  const UINT16 ebdaAfter = MmioRead16(BDA_EBDA_SEGMENT);
  const UINT16 conventionalAfter = MmioRead16(BDA_CONVENTIONAL_MEMORY_KB);
  // Where the firmware's memory map reserves the EBDA's page the EBDA stays;
  // a moved one shrinks conventional memory by the move.
  const bool ebdaConsistent =
      ebdaAfter == ebdaBefore
          ? conventionalAfter == conventionalBefore
          : ebdaAfter < ebdaBefore && conventionalBefore - conventionalAfter == (ebdaBefore - ebdaAfter) * 16 / 1024;
  RecordCheck("the EBDA stays or moves whole", status == EFI_SUCCESS && ebdaConsistent,
              "EBDA 0x%x0 -> 0x%x0, %u KiB -> %u KiB", ebdaBefore, ebdaAfter, conventionalBefore, conventionalAfter);

  status = InstallSmmReadyProtocol();
  found = FindWakeupPages(pages, 4);
  UINT64 newPage = 0;
  for (UINTN i = 0; i < found; ++i) {
    if (pages[i] != oldPage) newPage = pages[i];
  }
  const auto* exchange = reinterpret_cast<const AP_EXCHANGE_INFO*>(newPage + kApExchangeInfoOffset);
  const UINT32 mode = newPage != 0 ? SharedLoad(&exchange->ApIdleMode) : 0;
  RecordCheck("the start-up code moved below 640 KiB", status == EFI_SUCCESS && found == 2 && newPage != 0,
              "old page 0x%lx, new page 0x%lx (%lu pages)", oldPage, newPage, found);
  if (newPage == 0) return;
  RecordCheck("idle APs wait as the processor allows", mode == ExpectedIdleMode(), "mode %u, expected %u", mode,
              ExpectedIdleMode());

  // The operating system's use of the old page.
  State.System->BootServices->SetMem(reinterpret_cast<void*>(oldPage), kPage, kUndefinedFill);
  for (int round = 1; round <= 2; ++round) {
    const UINT32 ran = RunsOfEveryAp(mp, &status);
    RecordCheck(round == 1 ? "every AP runs through the new page" : "and again", status == EFI_SUCCESS && ran == aps,
                "StartupAllAPs 0x%lx, %u of %u APs ran", status, ran, aps);
  }
}
