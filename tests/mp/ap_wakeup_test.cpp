// The wake-up page: its search, the copy and fix-up of the start-up code, the
// exchange area, the idle mode chosen for the APs and the page-table check.
#include "mp/ap_wakeup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "mp/ap_rendezvous_layout.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "msr/misc.h"
#include "tests/mp/mp_fixture.h"

namespace mp_test {
namespace {

// A memory test that passes only the pages in a set, and notes what it was asked.
struct FakeMemoryTest {
  // The interface handed to the code under test; only its CompatibleRangeTest is filled in.
  EFI_GENERIC_MEMORY_TEST_PROTOCOL protocol{};
  std::set<UINT64> good;
  // Keeps the order of the calls, so a test can check where the search began and how far it went.
  std::vector<UINT64> tested;
};
// RangeTest is a plain function without a capture and ignores its protocol argument, so it finds
// the fake through this pointer. UseMemoryTest must have set it before a search runs.
FakeMemoryTest* memoryTest = nullptr;

EFI_STATUS EFIAPI RangeTest(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  // Noted before the decision, so refused pages are in the list too.
  memoryTest->tested.push_back(Start);
  // A page passes only when asked for as exactly 4 KiB; a test over a longer range fails even if
  // it starts at a good page.
  return memoryTest->good.count(Start) != 0 && Length == 0x1000 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

class ApWakeupTest : public MpMachineTest {
 protected:
  // Installs the fake as the global memory test and forgets earlier calls, so it can be used again
  // for each case of a table.
  void UseMemoryTest(std::set<UINT64> good) {
    tester_.protocol.CompatibleRangeTest = RangeTest;
    tester_.good = std::move(good);
    tester_.tested.clear();
    memoryTest = &tester_;
    GenericMemoryTest = &tester_.protocol;
  }
  FakeMemoryTest tester_;
};

TEST_F(ApWakeupTest, PageSearchTakesTheHighestUsablePageAndNeverGoesBelow0x2000) {
  struct Case {
    const char* name;
    std::set<UINT64> good;
    std::set<UINT64> allocationFails;
    EFI_STATUS status;
    UINT64 page;
  };
  // The search runs down in 4 KiB steps from 0x87000 to 0x2000. Pages 0x1000 and 0 are marked good
  // in the last two cases to show that they are not taken even when they would pass.
  const Case cases[] = {
      {"first candidate", {0x87000, 0x50000}, {}, EFI_SUCCESS, 0x87000},
      {"allocation refused at the first good page", {0x87000, 0x86000}, {0x87000}, EFI_SUCCESS, 0x86000},
      {"only the last candidate", {0x2000, 0x1000}, {}, EFI_SUCCESS, 0x2000},
      {"nothing usable", {0x1000, 0x0}, {}, EFI_DEVICE_ERROR, 0},
  };
  CreateMachine(SyntheticProfile({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseMemoryTest(c.good);
    boot_->addressRequests.clear();
    // A page must pass the memory test and also be granted by the allocator. A refusal makes the
    // search go on to the next lower page instead of ending it.
    boot_->onAllocateAddress = [&](EFI_PHYSICAL_ADDRESS a) {
      return c.allocationFails.count(a) != 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
    };
    UINT64 page = 0;
    EXPECT_EQ(FindApWakeupBuffer(&page), c.status);
    EXPECT_EQ(page, c.page);
    // Stops the test here if nothing was asked, because front() of an empty vector is undefined.
    ASSERT_FALSE(tester_.tested.empty());
    EXPECT_EQ(tester_.tested.front(), 0x87000U);
    for (UINT64 tested : tester_.tested) EXPECT_GE(tested, 0x2000U);
    if (c.status != EFI_SUCCESS) {
      // A failed search has tried every candidate once: 0x87 - 0x02 + 1 = 0x86 = 134 pages.
      EXPECT_EQ(tester_.tested.size(), 134U);
    }
  }
}

TEST_F(ApWakeupTest, PreparedPageHoldsTheCodeWithBothJumpsAimedIntoIt) {
  CreateMachine(SyntheticProfile({}));
  UseMemoryTest({0x5F000});
  UINT64 page = 0;
  UINT64 stacks = 0;
  ASSERT_EQ(PrepareApWakeupBuffer(&page, &stacks, 4), EFI_SUCCESS);
  ASSERT_EQ(page, 0x5F000U);
  EXPECT_NE(stacks, 0U);
  AP_RENDEZVOUS_CODE_MAP map;
  GetApRendezvousCodeMap(&map);
  const auto* code = reinterpret_cast<const uint8_t*>(map.CodeAddress);
  const auto* copy = reinterpret_cast<const uint8_t*>(page);
  uint32_t flatTarget = 0;
  uint32_t longTarget = 0;
  // The jump target is the four bytes behind the 0xEA opcode, at no particular alignment, hence
  // memcpy. The opcode is at +2 in the first jump and at +1 in the second, so the targets start at
  // +3 and +2.
  std::memcpy(&flatTarget, copy + map.FlatJumpOffset + 3, 4);
  std::memcpy(&longTarget, copy + map.LongJumpOffset + 2, 4);
  // Targets are absolute addresses, page base plus entry offset, so they hold for one page only.
  EXPECT_EQ(flatTarget, page + map.ProtectedModeEntryOffset);
  EXPECT_EQ(longTarget, page + map.LongModeEntryOffset);
  // Everything else is the image's code, byte for byte.
  for (UINT64 i = 0; i < map.Size; ++i) {
    // The two four-byte windows the fix-up may write. The loop requires all bytes outside them to
    // equal the image.
    const bool patched = (i >= map.FlatJumpOffset + 3 && i < map.FlatJumpOffset + 7) ||
                         (i >= map.LongJumpOffset + 2 && i < map.LongJumpOffset + 6);
    if (!patched) {
      ASSERT_EQ(copy[i], code[i]) << "offset " << i;
    }
  }
  // Shows that the map's offsets do lead to far jumps, so the windows above cover their operands
  // and not other code.
  EXPECT_EQ(copy[map.FlatJumpOffset + 2], 0xEA);
  EXPECT_EQ(copy[map.LongJumpOffset + 1], 0xEA);

  // A moved page gets its own targets.
  std::memcpy(reinterpret_cast<void*>(0x40000), copy, 0x1000);
  static MP_HEADER header;
  header = {};
  // FixupApRendezvousCode has no arguments and takes the page from MpHeaderBlock, so both must be
  // set before the call. The copy still holds targets for 0x5F000, which have to be replaced, not
  // added to.
  header.WakeupBuffer = 0x40000;
  MpHeaderBlock = &header;
  FixupApRendezvousCode();
  std::memcpy(&flatTarget, reinterpret_cast<const uint8_t*>(0x40000) + map.FlatJumpOffset + 3, 4);
  std::memcpy(&longTarget, reinterpret_cast<const uint8_t*>(0x40000) + map.LongJumpOffset + 2, 4);
  EXPECT_EQ(flatTarget, 0x40000 + map.ProtectedModeEntryOffset);
  EXPECT_EQ(longTarget, 0x40000 + map.LongModeEntryOffset);
  // The header belongs to this test, so the global is cleared before another test can use it.
  MpHeaderBlock = nullptr;
}

TEST_F(ApWakeupTest, PageIsGivenBackWhenTheStacksCannotBeAllocated) {
  CreateMachine(SyntheticProfile({}));
  UseMemoryTest({0x87000});
  // The wake-up page is still granted, as it is asked for by address; only the stacks, allocated
  // below a maximum address, fail.
  boot_->failMaxAddressPages = true;
  UINT64 page = 0;
  UINT64 stacks = 0;
  EXPECT_EQ(PrepareApWakeupBuffer(&page, &stacks, 4), EFI_OUT_OF_RESOURCES);
  // Compares the whole list: the page is freed once and nothing else is.
  EXPECT_EQ(boot_->freedPages, std::vector<EFI_PHYSICAL_ADDRESS>{0x87000});
}

TEST_F(ApWakeupTest, ExchangeAreaCarriesTheBspsTablesPagingAndExecuteDisable) {
  for (bool nxe : {false, true}) {
    SCOPED_TRACE(nxe ? "EFER.NXE set" : "EFER.NXE clear");
    CreateMachine(SyntheticProfile({}));
    alignas(4096) static uint8_t page[4096];
    // Filled with ones so that each zero found later must have been written by the call, and so
    // that a write in front of the area shows.
    std::memset(page, 0xFF, sizeof(page));
    static PSEUDO_DESCRIPTOR tables[2];
    tables[0] = {0x47, 0x12345678};
    tables[1] = {0xFFF, 0x9ABC0000};
    static MP_HEADER header;
    header = {};
    header.Gdtr = reinterpret_cast<UINT64>(&tables[0]);
    header.Idtr = reinterpret_cast<UINT64>(&tables[1]);
    MpHeaderBlock = &header;
    const uint64_t efer = *machine_->PeekMsr(0, IA32_EFER);
    machine_->PopulateMsr(0, IA32_EFER, nxe ? (efer | IA32_EFER_NXE) : (efer & ~IA32_EFER_NXE));
    // CR3 and EFER are set on processor 0 because the call below runs as the BSP and takes both
    // from there.
    machine_->PopulateControlRegister(0, sim::ControlRegister::kCr3, 0x7654000);
    auto* info = reinterpret_cast<AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
    OnBsp([&] { (void)InitializeApExchangeInfo(info, 0x30000000, 0, 0x87000); });
    EXPECT_EQ(info->StackBase, 0x30000000U);
    EXPECT_EQ(info->StackSize, 0x8000U);
    EXPECT_EQ(info->ApFunction, 0U);
    // Ten bytes are a 16-bit limit and a 64-bit base, the operand LGDT and LIDT load in 64-bit
    // mode.
    EXPECT_EQ(std::memcmp(&info->Gdtr, &tables[0], 10), 0);
    EXPECT_EQ(std::memcmp(&info->Idtr, &tables[1], 10), 0);
    EXPECT_EQ(info->BufferStart, 0x87000U);
    EXPECT_EQ(info->Cr3, 0x7654000U);
    EXPECT_EQ(info->BistCollection, 1U);
    EXPECT_EQ(info->ApIdleMode, 0U);
    // NXE alone is passed on. The other EFER bits the BSP has set must not show up here.
    EXPECT_EQ(info->EferExtraBits, nxe ? IA32_EFER_NXE : 0U);
    // The OR is 0 only if both fields are 0, so one check covers the pair.
    for (const AP_APIC_ID_ENTRY& entry : info->ApicIdTable) EXPECT_EQ(entry.Number | entry.Bist, 0U);
    // The rest of the page behind the structure is cleared as well, up to its last byte.
    for (size_t i = kApExchangeInfoOffset + sizeof(AP_EXCHANGE_INFO); i < sizeof(page); ++i) ASSERT_EQ(page[i], 0);
    EXPECT_EQ(page[kApExchangeInfoOffset - 1], 0xFF) << "the code part is left alone";
    MpHeaderBlock = nullptr;
  }
}

TEST_F(ApWakeupTest, ApsIdleWithMwaitOnlyWhenThePolicyAllowsAndTheProcessorOffersIt) {
  struct Case {
    UINT8 policy;
    bool monitorEnabled;  // IA32_MISC_ENABLE[18]
    AP_IDLE_MODE mode;
  };
  // MWAIT needs both the policy and the processor's enable bit; with either missing the APs poll.
  const Case cases[] = {
      {1, true, ApIdleMwait},
      {1, false, ApIdlePoll},
      {0, true, ApIdlePoll},
      {0, false, ApIdlePoll},
  };
  for (const Case& c : cases) {
    CreateMachine(SyntheticProfile({}));
    const uint64_t misc = *machine_->PeekMsr(0, IA32_MISC_ENABLE);
    machine_->PopulateMsr(0, IA32_MISC_ENABLE,
                          c.monitorEnabled ? (misc | IA32_MISC_ENABLE_MONITOR) : (misc & ~IA32_MISC_ENABLE_MONITOR));
    static MP_DATA data;
    data = {};
    data.MonitorMwaitEnabled = c.policy;
    MpData = &data;
    // A mode none of the cases expects, so a result that was never stored cannot pass.
    AP_IDLE_MODE mode = ApIdleStartup;
    OnBsp([&] { mode = ChooseApIdleMode(); });
    EXPECT_EQ(mode, c.mode) << "policy " << int{c.policy} << ", MONITOR " << c.monitorEnabled;
    MpData = nullptr;
  }
}

// The start-up code parks a processor by its initial APIC ID, and by its
// x2APIC ID where CPUID leaf 0xB reports one: the BSP asks the same of
// itself before it would have to come back through that code.
TEST_F(ApWakeupTest, ParksInStartupCodeFollowsTheInitialAndTheX2ApicId) {
  struct Case {
    const char* name;
    uint32_t apicId;
    bool leafB;
    BOOLEAN parks;
  };
  // The table has room for IDs 0 to 63. The initial APIC ID has only 8 bits, so 0x105 appears
  // there as 5 and looks harmless; the full x2APIC ID of 261 is what makes that processor park.
  const Case cases[] = {
      {"ID 5", 5, false, FALSE},         {"ID 63, the last of the table", 63, false, FALSE},
      {"ID 64", 64, false, TRUE},        {"ID 70", 70, false, TRUE},
      {"x2APIC ID 63", 63, true, FALSE}, {"x2APIC ID 0x105, initial ID 5", 0x105, true, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology;
    topology.apicIds = {c.apicId};
    topology.leafB = c.leafB;
    topology.x2apic = c.leafB;
    CreateMachine(SyntheticProfile(topology));
    // Neither TRUE nor FALSE, so the check fails if the call does not run.
    BOOLEAN parks = 0xFF;
    OnBsp([&] { parks = ParksInStartupCode(); });
    EXPECT_EQ(parks, c.parks);
  }
}

TEST_F(ApWakeupTest, StartUpRefusesPageTablesAbove4GibBeforeTouchingAnything) {
  CreateMachine(SyntheticProfile({}));
  // A good page is on offer, so the missing allocation request at the end is due to the refusal
  // and not to a failed search.
  UseMemoryTest({0x87000});
  bool sent = false;
  machine_->SetIpiHandler([&](unsigned, uint64_t) { sent = true; });
  // One page above 4 GiB. An AP loads CR3 on its way into long mode with a 32-bit move, which
  // would cut this to 0x1000.
  machine_->PopulateControlRegister(0, sim::ControlRegister::kCr3, 0x100001000ULL);
  EFI_STATUS status = EFI_SUCCESS;
  OnBsp([&] { status = StartAllProcessors(); });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  // The refusal comes first: no IPI has gone out and no page was requested, so there is nothing to
  // undo.
  EXPECT_FALSE(sent);
  EXPECT_TRUE(boot_->addressRequests.empty());
}

}  // namespace
}  // namespace mp_test
