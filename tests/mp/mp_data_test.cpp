// The shared MP data: the BIST list of the earlier boot phase, the BIST and
// numbering rules of a processor's record, the descriptor-table copies the
// APs load and the processor limit from the policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "tests/mp/mp_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/descriptor_tables.h"
#include "tests/support/hob_list.h"
#include "uefi/guids.h"

namespace mp_test {
namespace {

// A HOB list holding one CPU_BIST_HOB that declares HobLength, with
// DataSize bytes behind its header (the entries, then 0xEE), and the end
// HOB, in a block of exactly its size.
hobtest::HobBlock BistHobList(UINT16 hobLength, size_t dataSize, const std::vector<CPU_BIST_ENTRY>& entries) {
  std::vector<uint8_t> data(dataSize, 0xEE);
  if (dataSize != 0)
    std::memcpy(data.data(), entries.data(), std::min(dataSize, entries.size() * sizeof(CPU_BIST_ENTRY)));
  return hobtest::HobListBuilder().GuidHobDeclaring(CPU_BIST_HOB_GUID, hobLength, data.data(), dataSize).End().Build();
}

class MpDataTest : public MpMachineTest {};

// A zeroed wake-up page that the MP header names, as the start-up code leaves
// it for the numbering; returns its exchange area.
AP_EXCHANGE_INFO* FreshWakeupPage() {
  alignas(4096) static uint8_t page[4096];
  static MP_HEADER header;
  std::memset(page, 0, sizeof(page));
  header = {};
  header.WakeupBuffer = reinterpret_cast<UINT64>(page);
  MpHeaderBlock = &header;
  return reinterpret_cast<AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
}

struct BistHobCase {
  const char* name;
  bool present;
  UINT16 hobLength;
  size_t dataSize;  // bytes behind the HOB header in the list
  bool failPool;
  EFI_STATUS status;
  UINTN listSize;
};

TEST_F(MpDataTest, LoadCpuBistListTakesWholeEntriesOfAWellFormedHobOnly) {
  const std::vector<CPU_BIST_ENTRY> entries = {{1, 0}, {2, 0x40}, {3, 0}};
  const BistHobCase cases[] = {
      {"absent", false, 0, 0, false, EFI_NOT_FOUND, 0},
      {"shorter than its header", true, 16, 0, false, EFI_NOT_FOUND, 0},
      {"header only", true, 24, 0, false, EFI_SUCCESS, 0},
      {"three entries", true, 24 + 24, 24, false, EFI_SUCCESS, 24},
      {"a length not a multiple of 8", true, 24 + 16 + 5, 24, false, EFI_NOT_FOUND, 0},
      // Its declared entries would run past the end HOB and off the list.
      {"longer than the list", true, 24 + 64, 24, false, EFI_NOT_FOUND, 0},
      {"no pool for the copy", true, 24 + 24, 24, true, EFI_SUCCESS, 0},
  };
  CreateMachine(SyntheticProfile({}));
  for (const BistHobCase& c : cases) {
    SCOPED_TRACE(c.name);
    const hobtest::HobBlock list =
        c.present ? BistHobList(c.hobLength, c.dataSize, entries) : hobtest::HobListBuilder().End().Build();
    FirmwareHobList = list.data();
    boot_->failPool = c.failPool;
    static MP_DATA data;
    data = {};
    EXPECT_EQ(LoadCpuBistList(&data), c.status);
    EXPECT_EQ(data.BistListSize, c.listSize);
    if (c.listSize == 0) {
      EXPECT_EQ(data.BistList, nullptr);
    } else {
      ASSERT_NE(data.BistList, nullptr);
      EXPECT_EQ(std::memcmp(data.BistList, entries.data(), c.listSize), 0);
    }
  }
  FirmwareHobList = nullptr;
}

struct BistRuleCase {
  const char* name;
  UINT32 tableBist;  // the start-up code's record (the Bist argument for the BSP)
  std::vector<CPU_BIST_ENTRY> list;
  UINT32 bist;  // the result
};

// The BSP fills its record from the argument, an AP from the APIC ID table;
// the earlier boot phase's list overrides both, its last entry winning.
TEST_F(MpDataTest, InitializeCpuRecordAppliesTheBistRulesOnTheBspAndOnAnAp) {
  const BistRuleCase cases[] = {
      {"passed", 0, {}, 0},
      {"start-up value", 0x80, {}, 0x80},
      {"list overrides a failed start-up value", 0x80, {{5, 0}}, 0},
      {"list fails a passed processor", 0, {{5, 0x10}}, 0x10},
      {"last list entry wins", 0, {{5, 0x10}, {9, 0x20}, {5, 0}}, 0},
      {"another processor's entry", 0, {{9, 0x20}}, 0},
  };
  Topology topology;
  topology.apicIds = {5, 5};  // BSP and AP report the same ID: both read the same list entries
  for (bool bsp : {true, false}) {
    for (const BistRuleCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bsp ? " (BSP)" : " (AP)"));
      CreateMachine(SyntheticProfile(topology));
      AP_EXCHANGE_INFO* exchange = FreshWakeupPage();
      exchange->ApicIdTable[5] = {1, c.tableBist};
      exchange->NumberOwner[1] = 5;
      static MP_DATA data;
      data = {};
      data.NumberOfCpus = 2;
      std::vector<CPU_BIST_ENTRY> list = c.list;
      data.BistList = list.empty() ? nullptr : list.data();
      data.BistListSize = list.size() * sizeof(CPU_BIST_ENTRY);
      MpData = &data;
      EFI_STATUS status = EFI_ABORTED;
      if (bsp) {
        OnBsp([&] { status = InitializeCpuRecord(&data, TRUE, c.tableBist); });
      } else {
        ASSERT_TRUE(machine_->StartProcessor(1, [&] { status = InitializeCpuRecord(&data, FALSE, 0); }));
        ASSERT_TRUE(machine_->WaitForProcessor(1));
      }
      EXPECT_EQ(status, EFI_SUCCESS);
      const CPU_RECORD& record = data.CpuRecord[bsp ? 0 : 1];
      EXPECT_EQ(record.ApicId, 5U);
      EXPECT_EQ(record.Info.BistResult, c.bist);
      EXPECT_EQ(record.State, c.bist != 0 ? CpuStateDisabled : CpuStateIdle);
      EXPECT_EQ(data.DisableCause[bsp ? 0 : 1], c.bist != 0 ? EFI_CPU_CAUSE_SELFTEST_FAILURE : 0U);
      MpHeaderBlock = nullptr;
      MpData = nullptr;
    }
  }
}

// An AP must never write a record that is not its own: without a number, with
// the BSP's number, or with one beyond the processors found.
TEST_F(MpDataTest, InitializeCpuRecordOnAnApWithoutAValidNumberWritesNothing) {
  struct Case {
    const char* name;
    UINT32 apicId;
    UINT32 tableNumber;
    UINTN numberOfCpus;
  };
  const Case cases[] = {
      {"never reported", 3, 0, 1},
      {"presence mark only, numbering passed it", 3, 1, 1},
      {"presence mark landed after the numbering, number 1 is APIC ID 2's", 3, 1, 2},
      {"number beyond the processors found", 3, 7, 1},
      {"APIC ID beyond the table", 64, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology;
    topology.x2apic = true;
    topology.apicIds = {0, c.apicId};
    CreateMachine(SyntheticProfile(topology));
    AP_EXCHANGE_INFO* exchange = FreshWakeupPage();
    if (c.apicId < kApicIdTableEntries) exchange->ApicIdTable[c.apicId] = {c.tableNumber, 0};
    exchange->ApicIdTable[0] = {c.tableNumber, 0};  // what a wide ID's low byte would alias
    for (UINT32& owner : exchange->NumberOwner) owner = kNoNumberOwner;
    exchange->NumberOwner[0] = 0;
    exchange->NumberOwner[1] = 2;
    static MP_DATA data;
    std::memset(&data, 0xA5, sizeof(data));
    data.NumberOfCpus = c.numberOfCpus;
    data.BistList = nullptr;
    data.BistListSize = 0;
    MpData = &data;
    static MP_DATA before;
    std::memcpy(&before, &data, sizeof(data));
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(machine_->StartProcessor(1, [&] {
      if (c.apicId >= kApicIdTableEntries) {
        WriteMsr64(0x1B, ReadMsr64(0x1B) | (1ULL << 10));  // x2APIC: GetApicId reports the whole ID
      }
      status = InitializeCpuRecord(&data, FALSE, 0);
    }));
    ASSERT_TRUE(machine_->WaitForProcessor(1));
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(testsupport::FirstDifferentByte(before, data), std::optional<size_t>{});
    MpHeaderBlock = nullptr;
    MpData = nullptr;
  }
}

TEST_F(MpDataTest, DescriptorCopiesForApsDifferOnlyInTheMachineCheckGate) {
  CreateMachine(SyntheticProfile({}));
  const auto& gdt = testsupport::kExpectedDriverGdt;
  alignas(16) static uint8_t idt[256 * 16];
  for (size_t i = 0; i < sizeof(idt); ++i) idt[i] = static_cast<uint8_t>(i * 7 + 1);
  PSEUDO_DESCRIPTOR gdtr{};
  PSEUDO_DESCRIPTOR idtr{};
  EFI_STATUS status = EFI_ABORTED;
  OnBsp([&] {
    PSEUDO_DESCRIPTOR g{sizeof(gdt) - 1, reinterpret_cast<UINT64>(gdt)};
    PSEUDO_DESCRIPTOR i{sizeof(idt) - 1, reinterpret_cast<UINT64>(idt)};
    LoadGdtr(&g);
    LoadIdtr(&i);
    status = CopyDescriptorTablesForAps(&gdtr, &idtr);
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  // Copies of the packed fields, so that no reference binds to them.
  const UINT16 gdtLimit = gdtr.Limit;
  const UINT16 idtLimit = idtr.Limit;
  const UINT64 gdtBase = gdtr.Base;
  const UINT64 idtBase = idtr.Base;
  EXPECT_EQ(gdtLimit, sizeof(gdt) - 1);
  EXPECT_EQ(idtLimit, sizeof(idt) - 1);
  EXPECT_NE(gdtBase, reinterpret_cast<UINT64>(gdt));
  EXPECT_EQ(gdtBase % 8, 0U);
  EXPECT_EQ(idtBase % 8, 0U);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(gdtBase), gdt, sizeof(gdt)), 0);

  const auto* copy = reinterpret_cast<const uint8_t*>(idtBase);
  for (size_t i = 0; i < sizeof(idt); ++i) {
    const size_t inGate = i % 16;
    const bool offsetField = inGate < 2 || (inGate >= 6 && inGate < 12);
    if (i / 16 == 18 && offsetField) continue;
    ASSERT_EQ(copy[i], idt[i]) << "byte " << i;
  }
  const uint8_t* gate = copy + 18 * 16;
  uint16_t low, middle;
  uint32_t high;
  std::memcpy(&low, gate, 2);
  std::memcpy(&middle, gate + 6, 2);
  std::memcpy(&high, gate + 8, 4);
  const auto* stub = reinterpret_cast<const uint8_t*>(uint64_t{low} | uint64_t{middle} << 16 | uint64_t{high} << 32);
  EXPECT_EQ(stub[0], 0x48);  // IRETQ
  EXPECT_EQ(stub[1], 0xCF);
}

TEST_F(MpDataTest, DescriptorCopiesFailWhenTheStubCannotBeAllocated) {
  CreateMachine(SyntheticProfile({}));
  boot_->failPool = true;
  PSEUDO_DESCRIPTOR gdtr{};
  PSEUDO_DESCRIPTOR idtr{};
  EFI_STATUS status = EFI_SUCCESS;
  OnBsp([&] { status = CopyDescriptorTablesForAps(&gdtr, &idtr); });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
}

struct FactorPolicy {
  PLATFORM_CPU_POLICY_PROTOCOL protocol{};
  UINT32 factors[4] = {1, 1, 1, 1};
  EFI_STATUS status = EFI_SUCCESS;
};
FactorPolicy* currentPolicy = nullptr;

EFI_STATUS EFIAPI GetFactors(PLATFORM_CPU_POLICY_PROTOCOL*, UINT32* a, UINT32* b, UINT32* c, UINT32* d) {
  *a = currentPolicy->factors[0];
  *b = currentPolicy->factors[1];
  *c = currentPolicy->factors[2];
  *d = currentPolicy->factors[3];
  return currentPolicy->status;
}

TEST(MpLimits, MaxCpusIsTheWideProductOfTheFactorsClampedToTheStackSlots) {
  struct Case {
    UINT32 factors[4];
    EFI_STATUS status;
    UINTN maxCpus;
  };
  const Case cases[] = {
      {{1, 2, 4, 2}, EFI_SUCCESS, 16},
      {{1, 1, 1, 64}, EFI_SUCCESS, 64},
      {{1, 1, 5, 13}, EFI_SUCCESS, 64},             // more than the records
      {{0x10000, 0x10000, 1, 1}, EFI_SUCCESS, 64},  // 2^32: a 32-bit product is 0
      {{2, 0x80000002, 1, 1}, EFI_SUCCESS, 64},     // a 32-bit product wraps to 4
      {{0, 8, 8, 8}, EFI_SUCCESS, 1},
      {{2, 2, 2, 2}, EFI_UNSUPPORTED, 64},
  };
  for (const Case& c : cases) {
    FactorPolicy policy;
    std::memcpy(policy.factors, c.factors, sizeof(c.factors));
    policy.status = c.status;
    policy.protocol.GetMaxProcessorFactors = GetFactors;
    currentPolicy = &policy;
    CpuPolicy = &policy.protocol;
    EXPECT_EQ(ComputeMaxCpus(), c.maxCpus)
        << c.factors[0] << "x" << c.factors[1] << "x" << c.factors[2] << "x" << c.factors[3];
  }
  CpuPolicy = nullptr;
  EXPECT_EQ(ComputeMaxCpus(), kMaxCpus) << "no policy";
}

}  // namespace
}  // namespace mp_test
