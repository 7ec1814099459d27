// The EBDA reservation and the pre-boot preparation, end to end on the
// simulated platform: where the EBDA goes and what the BIOS data area says
// after, the page the AP start-up code moves to, how idle APs wait, that
// every AP leaves the old page, and the SMRAM save that follows.
#include "s3/pre_boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "hw/hw.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "mp_data.h"
#include "msr/misc.h"
#include "mtrr/mtrr_state.h"
#include "pi_mp_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/sim/profile.h"
#include "smram_cpu_data_format.h"
#include "tests/s3/s3_fixture.h"
#include "uefi/guids.h"
#include "x86/bios_data_area.h"

namespace {

using s3_test::Booted;

constexpr uint64_t kPage = 0x1000;

// The EBDA the BIOS data area describes before the entry point: its base,
// its size byte, its bytes, and the conventional memory in KiB.
struct Ebda {
  uint64_t base;
  uint8_t sizeKb;
  uint16_t conventionalKb;
};

uint8_t EbdaByte(size_t i, uint8_t sizeKb) { return i == 0 ? sizeKb : static_cast<uint8_t>(i * 13 + 5); }

void PlaceEbda(scenario::Options* options, const Ebda& ebda) {
  options->legacyBios = scenario::LegacyBios::kBeforeEntry;
  options->beforeEntry = [ebda](EFI_SYSTEM_TABLE*) {
    MmioWrite16(BDA_EBDA_SEGMENT, static_cast<UINT16>(ebda.base / 16));
    MmioWrite16(BDA_CONVENTIONAL_MEMORY_KB, ebda.conventionalKb);
    MmioWrite8(ebda.base, ebda.sizeKb);
    for (size_t i = 1; i < ebda.sizeKb * 1024U; ++i) MmioWrite8(ebda.base + i, EbdaByte(i, ebda.sizeKb));
  };
}

UINT32 MemoryTypeAt(Booted& booted, uint64_t address) {
  UINT32 type = 0xFFFFFFFF;
  booted.Run([&] {
    EFI_BOOT_SERVICES* bs = booted.platform->SystemTable()->BootServices;
    std::vector<uint8_t> map(64 * 1024);
    UINTN size = map.size();
    UINTN key = 0;
    UINTN stride = 0;
    UINT32 version = 0;
    if (EFI_ERROR(
            bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &stride, &version))) {
      return;
    }
    for (UINTN at = 0; at + stride <= size; at += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, map.data() + at, sizeof(d));
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * kPage) type = d.Type;
    }
  });
  return type;
}

const AP_EXCHANGE_INFO* ExchangeOf(uint64_t page) {
  return reinterpret_cast<const AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
}

const AP_MAILBOX* MailboxOf(uint64_t page, unsigned number) {
  const AP_EXCHANGE_INFO* exchange = ExchangeOf(page);
  return reinterpret_cast<const AP_MAILBOX*>(exchange->StackBase + (number + 1) * exchange->StackSize - kApMailboxSize);
}

std::atomic<unsigned> gProcedureRuns{0};
void EFIAPI CountRun(void*) { gProcedureRuns.fetch_add(1); }

// Every AP the driver numbered and did not disable runs a procedure through
// the PI MP services; returns how many ran it.
unsigned RunOnEveryAp(Booted& booted) {
  gProcedureRuns = 0;
  EFI_STATUS status = EFI_NOT_STARTED;
  booted.Run([&] {
    void* interface = nullptr;
    ASSERT_EQ(booted.platform->SystemTable()->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr,
                                                                           &interface),
              EFI_SUCCESS);
    auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    status = mp->StartupAllAPs(mp, CountRun, FALSE, nullptr, 0, nullptr, nullptr);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  return gProcedureRuns.load();
}

unsigned EnabledAps(const scenario::BootReport& report) {
  unsigned count = 0;
  for (const scenario::ProcessorEntry& p : report.processors) {
    if (p.number && *p.number != 0 && p.state && *p.state != CpuStateDisabled) ++count;
  }
  return count;
}

uint16_t Bda(Booted& booted, uint64_t address) {
  uint16_t value = 0;
  EXPECT_TRUE(booted.Machine().ReadMemory(address, &value, sizeof(value)));
  return value;
}

// A movable EBDA goes down so that it ends where the last whole page at or
// below its end begins; that page is reserved and becomes the AP start-up
// code's home, and conventional memory shrinks by the move in whole KiB.
TEST(EbdaReservation, MovesTheEbdaBelowThePageItKeeps) {
  struct Case {
    Ebda ebda;
    uint64_t page;
    uint64_t newBase;
    uint16_t conventionalKb;
  };
  const Case cases[] = {
      {{0x9FC00, 1, 639}, 0x9F000, 0x9EC00, 635},
      {{0x9F000, 4, 636}, 0x9F000, 0x9E000, 632},
      {{0x9F000, 3, 636}, 0x9E000, 0x9D400, 629},  // 7 KiB down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ebda.base);
    scenario::Options options;
    PlaceEbda(&options, c.ebda);
    options.readyToBoot = true;
    Booted booted = s3_test::Boot(options);
    ASSERT_TRUE(booted.platform);
    EXPECT_EQ(EbdaReservedPage, c.page);
    EXPECT_EQ(Bda(booted, BDA_EBDA_SEGMENT), c.newBase / 16);
    EXPECT_EQ(Bda(booted, BDA_CONVENTIONAL_MEMORY_KB), c.conventionalKb);
    EXPECT_EQ(booted.report.ebda.before, c.ebda.base);
    EXPECT_EQ(booted.report.ebda.after, c.newBase);
    for (size_t i = 0; i < c.ebda.sizeKb * 1024U; ++i) {
      ASSERT_EQ(reinterpret_cast<const uint8_t*>(c.newBase)[i], EbdaByte(i, c.ebda.sizeKb)) << "EBDA byte " << i;
    }
    EXPECT_EQ(MemoryTypeAt(booted, c.page), EfiReservedMemoryType);
    ASSERT_TRUE(booted.report.mp);
    EXPECT_EQ(booted.report.mp->wakeupBuffer, c.page);
    EXPECT_EQ(MpHeaderBlock->WakeupBuffer, c.page);
    // The legacy BIOS is handed the exchange area of the new page.
    UINTN copies = 0;
    const LegacyRegionCopy* copy = LegacyRegionCopies(&copies);
    ASSERT_EQ(copies, 1U);
    EXPECT_EQ(copy->Destination, c.page + kApExchangeInfoOffset);
    EXPECT_EQ(copy->Size, sizeof(AP_EXCHANGE_INFO));
    EXPECT_EQ(copy->Status, EFI_SUCCESS);
    EXPECT_EQ(ExchangeOf(c.page)->BufferStart, c.page);
  }
}

// The BIOS data area is the legacy BIOS's word: an EBDA that is not there,
// too small, beyond conventional memory or with no room below it, or whose
// page cannot be reserved, stays where it is, and the preparation takes a
// reserved page of its own below 640 KiB (never page 0).
TEST(EbdaReservation, AnEbdaThatCannotMoveStays) {
  struct Case {
    const char* what;
    Ebda ebda;
    bool pageTaken;
  };
  const Case cases[] = {
      {"no EBDA", {0, 1, 639}, false},
      {"size 0", {0x9FC00, 0, 639}, false},
      {"beyond 640 KiB", {0x9FC00, 2, 639}, false},
      {"no room below it", {0x1000, 255, 3}, false},  // nothing decodes at 0x1000: the size byte reads 0xFF
      {"its page is taken", {0x9FC00, 1, 639}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options;
    PlaceEbda(&options, c.ebda);
    if (c.pageTaken) {
      auto place = options.beforeEntry;
      options.beforeEntry = [place](EFI_SYSTEM_TABLE* system) {
        place(system);
        EFI_PHYSICAL_ADDRESS page = 0x9F000;
        EXPECT_EQ(system->BootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page), EFI_SUCCESS);
      };
    }
    options.readyToBoot = true;
    Booted booted = s3_test::Boot(options);
    ASSERT_TRUE(booted.platform);
    EXPECT_EQ(EbdaReservedPage, 0U);
    EXPECT_EQ(Bda(booted, BDA_EBDA_SEGMENT), c.ebda.base / 16);
    EXPECT_EQ(Bda(booted, BDA_CONVENTIONAL_MEMORY_KB), c.ebda.conventionalKb);
    EXPECT_FALSE(booted.report.ebda.reservedPage);
    const uint64_t page = MpHeaderBlock->WakeupBuffer;
    EXPECT_NE(page, 0U);
    EXPECT_LT(page, LEGACY_CONVENTIONAL_MEMORY_END);
    EXPECT_EQ(page % kPage, 0U);
    EXPECT_EQ(MemoryTypeAt(booted, page), EfiReservedMemoryType);
    EXPECT_TRUE(booted.report.s3);
    EXPECT_EQ(RunOnEveryAp(booted), EnabledAps(booted.report));
  }
}

TEST(PreBoot, MwaitHintIsTheDeepestSubState) {
  struct Case {
    UINT32 ecx;
    UINT32 edx;
    bool found;
    UINT32 hint;
  };
  const Case cases[] = {
      {1, 0x00002220, true, 0x21}, {1, 0x00000020, true, 0x01}, {1, 0x00000001, true, 0xF0},
      {1, 0x00011120, true, 0x30}, {1, 0xFFF00000, false, 0},   {1, 0, false, 0},
      {0, 0x00002220, false, 0},
  };
  for (const Case& c : cases) {
    UINT32 hint = 0xDEAD;
    EXPECT_EQ(FindMwaitHint(c.ecx, c.edx, &hint) != FALSE, c.found) << std::hex << c.ecx << " " << c.edx;
    if (c.found) {
      EXPECT_EQ(hint, c.hint) << std::hex << c.edx;
    }
  }
}

// MONITOR/MWAIT only where the processor has MONITOR (CPUID leaf 1, which
// IA32_MISC_ENABLE can hide), its highest basic leaf reaches leaf 5, and the
// policy allows it; then every mailbox carries the hint and a restart.
// Otherwise HLT, and no mailbox is written.
TEST(PreBoot, IdleModeNeedsMonitorLeafFiveAndThePolicy) {
  const sim::Profile profile = *sim::LoadProfile(sim::DefaultProfileName(), nullptr);
  const sim::CpuidLeaf* leaf5 = profile.cpus[0].Find(5);
  ASSERT_NE(leaf5, nullptr);
  UINT32 hint = 0;
  ASSERT_TRUE(FindMwaitHint(leaf5->ecx, leaf5->edx, &hint));
  // Highest basic leaf 4: an Intel processor answers leaf 5 with leaf 4's
  // first sub-leaf, whose ECX (sets - 1) and EDX (here: an inclusive cache)
  // read as extensions and sub-states that are not there.
  sim::Profile shortLeaves = profile;
  for (sim::ProfileCpu& cpu : shortLeaves.cpus) {
    for (sim::CpuidLeaf& leaf : cpu.leaves) {
      if (leaf.leaf == 0) leaf.eax = 4;
      if (leaf.leaf == 4 && leaf.subLeaf == 0) {
        leaf.ecx |= 1;
        leaf.edx |= 2;
      }
    }
  }
  uint64_t miscEnable = 0;
  {
    Booted probe = s3_test::Boot({});
    ASSERT_TRUE(probe.platform);
    miscEnable = probe.Machine().PeekMsr(0, 0x1A0).value_or(0);
  }
  struct Case {
    const char* what;
    bool policy;
    bool hideMonitor;
    bool shortLeaves;
    uint32_t mode;
  };
  const Case cases[] = {
      {"everything there", true, false, false, ApIdleMwait},
      {"the policy says no", false, false, false, ApIdleHlt},
      {"MONITOR hidden", true, true, false, ApIdleHlt},
      {"no leaf 5", true, false, true, ApIdleHlt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options;
    options.featureFlags[1] = c.policy ? 0x01 : 0x00;
    if (c.hideMonitor) options.msrOverrides[0x1A0] = miscEnable & ~(1ULL << 18);
    if (c.shortLeaves) options.profileData = shortLeaves;
    Booted booted = s3_test::Boot(options);
    ASSERT_TRUE(booted.platform);
    booted.platform->ReadyToBoot();
    const uint64_t page = MpHeaderBlock->WakeupBuffer;
    EXPECT_EQ(ExchangeOf(page)->ApIdleMode, c.mode);
    const scenario::BootReport report = booted.platform->Collect();
    ASSERT_TRUE(report.idleMode);
    EXPECT_EQ(report.idleMode->mode, c.mode);
    for (unsigned k = 0; k < MpData->NumberOfCpus; ++k) {
      EXPECT_EQ(MailboxOf(page, k)->MwaitHint, c.mode == ApIdleMwait ? hint : 0U) << "slot " << k;
    }
    EXPECT_EQ(RunOnEveryAp(booted), EnabledAps(report));
  }
}

// The preparation runs once: a second SMM-ready installation finds it done.
TEST(PreBoot, ASecondSmmReadyDoesNothing) {
  Booted booted = s3_test::Boot(s3_test::ReadyToBoot());
  ASSERT_TRUE(booted.platform);
  ASSERT_TRUE(booted.report.s3);
  const uint64_t page = MpHeaderBlock->WakeupBuffer;
  const UINTN pages = DxeCorePageAllocationCount();
  const UINTN pools = DxeCorePoolAllocationCount();
  const UINTN smis = SoftwareSmiCount();
  booted.platform->ReadyToBoot();
  EXPECT_EQ(MpHeaderBlock->WakeupBuffer, page);
  EXPECT_EQ(DxeCorePageAllocationCount(), pages);
  EXPECT_EQ(DxeCorePoolAllocationCount(), pools);
  EXPECT_EQ(SoftwareSmiCount(), smis);
  UINTN requests = 0;
  (void)SmmCpuDataRequests(&requests);
  EXPECT_EQ(requests, 1U);
}

// A platform whose legacy BIOS and SMM are ready before the driver loads:
// the preparation runs during the entry point, after the EBDA reservation
// and the MP services (page 0 never becomes the wake-up page, and the CPUID
// limit runs through the driver's own protocol).
TEST(PreBoot, ReadyBeforeTheDriverLoads) {
  scenario::Options options;
  options.legacyBios = scenario::LegacyBios::kBeforeEntry;
  std::vector<uint8_t> pageZero(kPage);
  options.beforeEntry = [&pageZero](EFI_SYSTEM_TABLE*) {
    for (uint64_t i = 0; i < kPage; ++i) pageZero[i] = MmioRead8(i);
    ASSERT_EQ(InstallSmmProtocols(true, true), EFI_SUCCESS);
    ASSERT_EQ(InstallSmmReadyProtocol(), EFI_SUCCESS);
  };
  Booted booted = s3_test::Boot(options);
  ASSERT_TRUE(booted.platform);
  ASSERT_TRUE(booted.report.entryReturned);
  EXPECT_EQ(booted.report.entryStatus, EFI_SUCCESS);
  EXPECT_EQ(PrepareForBootDone, 1);
  EXPECT_EQ(MpHeaderBlock->WakeupBuffer, 0x9F000U);
  EXPECT_EQ(EbdaReservedPage, 0x9F000U);
  // Page 0 holds what it held, but for the two BIOS data area words the EBDA
  // move rewrote.
  for (uint64_t i = 0; i < kPage; ++i) {
    if (i >= BDA_EBDA_SEGMENT && i < BDA_EBDA_SEGMENT + 2) continue;
    if (i >= BDA_CONVENTIONAL_MEMORY_KB && i < BDA_CONVENTIONAL_MEMORY_KB + 2) continue;
    uint8_t now = 0;
    ASSERT_TRUE(booted.Machine().ReadMemory(i, &now, 1));
    ASSERT_EQ(now, pageZero[i]) << "page 0 byte " << i;
  }
  EXPECT_TRUE(booted.report.s3);
  EXPECT_EQ(RunOnEveryAp(booted), EnabledAps(booted.report));
}

// A single-threaded PI operation left running in the background has APs
// assigned but not yet handed their procedure: the periodic check hands it
// over, which cannot run while the preparation holds TPL_NOTIFY. The
// preparation goes on, the MP services finish the operation, and every AP
// runs its procedure.
TEST(PreBoot, DoesNotWaitForApsTheCheckHasNotDispatched) {
  Booted booted = s3_test::Boot({});
  ASSERT_TRUE(booted.platform);
  gProcedureRuns = 0;
  bool waiting = false;
  EFI_EVENT done = nullptr;
  ASSERT_TRUE(booted.Run([&] {
    EFI_BOOT_SERVICES* bs = booted.platform->SystemTable()->BootServices;
    void* interface = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
    ASSERT_EQ(mp->StartupAllAPs(mp, CountRun, TRUE, done, 0, nullptr, nullptr), EFI_SUCCESS);
    for (UINTN n = 1; n < MpData->NumberOfCpus; ++n) {
      const CPU_RECORD& record = MpData->CpuRecord[n];
      waiting = waiting || (SharedLoad(&record.State) == CpuStateAssigned && SharedLoad(&record.Procedure) == 0);
    }
    ASSERT_EQ(InstallSmmProtocols(true, true), EFI_SUCCESS);
    ASSERT_EQ(InstallSmmReadyProtocol(), EFI_SUCCESS);
    EXPECT_EQ(bs->CheckEvent(done), EFI_SUCCESS);
  }));
  EXPECT_TRUE(waiting) << "no AP was left for the check to hand its procedure";
  EXPECT_EQ(PrepareForBootDone, 1);
  EXPECT_EQ(gProcedureRuns.load(), MpData->NumberOfCpus - 1);
  EXPECT_TRUE(booted.platform->Collect().s3);
}

// APs the preparation's procedures do not reach (a disabled one, one that
// answered too late to be numbered) do not stay in the old page, which is
// boot-services memory: each waits for a start-up IPI, and a later dispatch
// restarts it through the new page.
TEST(PreBoot, EveryApLeavesTheOldPage) {
  scenario::Options options;
  options.resetBist = {{2, 0x40}};
  options.lateAps = {{5, 400000}};
  Booted booted = s3_test::Boot(options);
  ASSERT_TRUE(booted.platform);
  const uint64_t oldPage = MpHeaderBlock->WakeupBuffer;
  unsigned late = booted.Machine().ProcessorCount();
  for (unsigned i = 0; i < booted.Machine().ProcessorCount(); ++i) {
    if (booted.Machine().ApicId(i) == 5) late = i;
  }
  ASSERT_LT(late, booted.Machine().ProcessorCount());
  // The late processor is in the old page's start-up code by now.
  for (int wait = 0; wait < 2000 && booted.Machine().ApStartup(late).phase != sim::ApStartupPhase::kInStartupCode;
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(booted.Machine().ApStartup(late).page, oldPage);

  booted.platform->ReadyToBoot();
  const uint64_t page = MpHeaderBlock->WakeupBuffer;
  ASSERT_NE(page, oldPage);
  for (unsigned i = 1; i < booted.Machine().ProcessorCount(); ++i) {
    const sim::ApStartupState ap = booted.Machine().ApStartup(i);
    const bool waits = ap.phase == sim::ApStartupPhase::kWaitingForSipi;
    EXPECT_TRUE(waits || ap.page == page) << "processor " << i << " runs from " << std::hex << ap.page;
  }
  for (unsigned k = 0; k < MpData->NumberOfCpus; ++k) EXPECT_EQ(MailboxOf(page, k)->RestartPending, 1U) << k;

  // The disabled AP, enabled again, runs through the new page.
  UINTN disabled = 0;
  for (UINTN n = 1; n < MpData->NumberOfCpus; ++n) {
    if (MpData->CpuRecord[n].ApicId == 2) disabled = n;
  }
  ASSERT_NE(disabled, 0U);
  gProcedureRuns = 0;
  ASSERT_TRUE(booted.Run([&] {
    void* interface = nullptr;
    ASSERT_EQ(booted.platform->SystemTable()->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr,
                                                                           &interface),
              EFI_SUCCESS);
    auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    ASSERT_EQ(mp->EnableDisableAP(mp, disabled, TRUE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(mp->StartupThisAP(mp, CountRun, disabled, nullptr, 0, nullptr, nullptr), EFI_SUCCESS);
  }));
  EXPECT_EQ(gProcedureRuns.load(), 1U);
  for (unsigned i = 0; i < booted.Machine().ProcessorCount(); ++i) {
    if (booted.Machine().ApicId(i) == 2) {
      EXPECT_EQ(booted.Machine().ApStartup(i).page, page);
    }
  }
}

// Without the copy of the initialised page (its allocation failed), the
// preparation copies the page in use.
TEST(PreBoot, MovesThePageInUseWithoutItsBackup) {
  bool found = false;
  for (uint64_t k = 1; k <= 24 && !found; ++k) {
    scenario::Options options;
    options.failPageAllocation = k;
    Booted booted = s3_test::Boot(options);
    ASSERT_TRUE(booted.platform);
    if (!booted.report.mp || ApWakeupBufferBackup != 0 || booted.report.mp->numberOfCpus < 2) continue;
    found = true;
    const uint64_t oldPage = MpHeaderBlock->WakeupBuffer;
    booted.platform->ReadyToBoot();
    const uint64_t page = MpHeaderBlock->WakeupBuffer;
    EXPECT_NE(page, oldPage);
    EXPECT_EQ(ExchangeOf(page)->BufferStart, page);
    const scenario::BootReport report = booted.platform->Collect();
    EXPECT_TRUE(report.s3);
    EXPECT_EQ(RunOnEveryAp(booted), EnabledAps(report));
    EXPECT_TRUE(booted.platform->SuspendAndResume().Clean());
  }
  EXPECT_TRUE(found) << "no page allocation is the backup's";
}

// The SMRAM copy is made at TPL_CALLBACK (the core refuses variable services
// above it) and carries the MTRRs as they are at the preparation, not as
// they were at the MP start-up.
TEST(PreBoot, SavesTheMtrrsOfThePreparation) {
  Booted booted = s3_test::Boot({});
  ASSERT_TRUE(booted.platform);
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_TRUE(booted.Run([&] {
    void* interface = nullptr;
    ASSERT_EQ(
        booted.platform->SystemTable()->BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface),
        EFI_SUCCESS);
    auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
    status = cpu->SetMemoryAttributes(cpu, 0xD0000000, 0x1000000, EFI_MEMORY_WC);
  }));
  ASSERT_EQ(status, EFI_SUCCESS);
  booted.platform->ReadyToBoot();
  const scenario::BootReport report = booted.platform->Collect();
  ASSERT_TRUE(report.s3);
  UINTN count = 0;
  const SmmCpuDataRequest* requests = SmmCpuDataRequests(&count);
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(requests[0].Outcome, SmmCpuDataOutcome::Copied);

  const scenario::SmramCpuDataReport::Region& region = report.s3->regions[SmramRegionS3MtrrTable];
  const std::vector<uint8_t> table = booted.Machine().PeekSmram(report.s3->smramBase + region.offset, region.size);
  ASSERT_EQ(table.size(), 512U);
  unsigned checked = 0;
  for (size_t at = 0; at < table.size(); at += 16) {
    uint64_t index = 0;
    uint64_t value = 0;
    std::memcpy(&index, &table[at], 8);
    std::memcpy(&value, &table[at + 8], 8);
    if (index == 0) break;
    EXPECT_EQ(value, booted.Machine().PeekMsr(0, static_cast<uint32_t>(index)).value_or(~0ULL)) << std::hex << index;
    ++checked;
  }
  EXPECT_EQ(checked, kMtrrFixedRegisterCount + 2 * 10 + 1);
}

// The CPUID limit is applied on every processor the driver runs procedures
// on, each logging its IA32_MISC_ENABLE once, before the SMRAM save: the copy
// holds the whole log with those records at its end.
TEST(PreBoot, SavesTheRestoreLogWithTheCpuidLimit) {
  Booted booted = s3_test::Boot({});
  ASSERT_TRUE(booted.platform);
  ASSERT_EQ(booted.report.entryStatus, EFI_SUCCESS);
  const UINT32 logged = MpData->MsrRestoreLogCount;
  booted.platform->ReadyToBoot();
  const scenario::BootReport report = booted.platform->Collect();
  ASSERT_TRUE(report.s3);
  const unsigned processors = EnabledAps(report) + 1;
  ASSERT_EQ(MpData->MsrRestoreLogCount, logged + processors);
  auto indexOf = [&](UINT32 apicId) {
    unsigned i = 0;
    while (i < booted.Machine().ProcessorCount() && booted.Machine().ApicId(i) != apicId) ++i;
    return i;
  };
  std::set<UINT32> apicIds;
  for (UINT32 r = logged; r < MpData->MsrRestoreLogCount; ++r) {
    const MSR_RESTORE_RECORD& record = MpData->MsrRestoreLog[r];
    EXPECT_EQ(record.MsrIndex, IA32_MISC_ENABLE);
    EXPECT_EQ(record.Value, booted.Machine().PeekMsr(indexOf(record.ApicId), IA32_MISC_ENABLE));
    apicIds.insert(record.ApicId);
  }
  EXPECT_EQ(apicIds.size(), processors);

  const scenario::SmramCpuDataReport::Region& region = report.s3->regions[SmramRegionMsrLogRecords];
  const std::vector<uint8_t> copy = booted.Machine().PeekSmram(report.s3->smramBase + region.offset, region.size);
  const size_t used = MpData->MsrRestoreLogCount * sizeof(MSR_RESTORE_RECORD);
  ASSERT_GE(copy.size(), used);
  EXPECT_EQ(std::memcmp(copy.data(), MpData->MsrRestoreLog, used), 0);
}

}  // namespace
