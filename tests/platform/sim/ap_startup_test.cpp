// The simulated machine's side of AP start-up: what INIT and start-up IPIs
// do to a processor, the delivery status of the interrupt command register,
// and the model of the start-up code, which must refuse a page the driver
// did not prepare for it and fault where the real code would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "mp/ap_wakeup.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "msr/apic.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "tests/support/descriptor_tables.h"
#include "tests/support/machine_fixture.h"
#include "x86/local_apic.h"

namespace {

struct FakeMemoryTest {
  EFI_GENERIC_MEMORY_TEST_PROTOCOL protocol{};
};
EFI_STATUS EFIAPI PassEverything(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_SUCCESS;
}

UINT32 calledNumber = 0;
UINT64 calledTimes = 0;
void EFIAPI RecordCall(void*) {
  calledNumber = static_cast<UINT32>(FindOwnApNumber());
  __atomic_fetch_add(&calledTimes, 1, __ATOMIC_SEQ_CST);
}

class ApStartupModelTest : public testsupport::MachineTest {
 protected:
  // A machine of two processors whose BSP runs on a GDT laid out as the
  // driver's and an empty IDT, and a wake-up page prepared by the driver's
  // own code.
  void PrepareMachine(const std::function<void(sim::MachineConfig&)>& adjust = {}) {
    sim::SyntheticTopology topology;
    topology.apicIds = {0, 1};
    CreateMachine(ConfigOf(topology, adjust), testsupport::BootServices::kFake);
    memoryTest_.protocol.CompatibleRangeTest = PassEverything;
    GenericMemoryTest = &memoryTest_.protocol;
    header_ = {};
    header_.Gdtr = reinterpret_cast<UINT64>(&apGdtr_);
    header_.Idtr = reinterpret_cast<UINT64>(&apIdtr_);
    MpHeaderBlock = &header_;
    data_ = {};
    data_.NumberOfCpus = 2;
    MpData = &data_;
    calledNumber = 0;
    calledTimes = 0;
    OnBsp([&] {
      PSEUDO_DESCRIPTOR gdtr{sizeof(testsupport::kExpectedDriverGdt) - 1,
                             reinterpret_cast<UINT64>(testsupport::kExpectedDriverGdt)};
      PSEUDO_DESCRIPTOR idtr{sizeof(idt_) - 1, reinterpret_cast<UINT64>(idt_)};
      LoadGdtr(&gdtr);
      LoadIdtr(&idtr);
      ASSERT_EQ(CopyDescriptorTablesForAps(&apGdtr_, &apIdtr_), EFI_SUCCESS);
      ASSERT_EQ(PrepareApWakeupBuffer(&page_, &stacks_, 4), EFI_SUCCESS);
      header_.WakeupBuffer = page_;
      header_.StackBase = stacks_;
      (void)InitializeApExchangeInfo(Exchange(), stacks_, 0, page_);
    });
  }

  // The processors of a synthetic profile, no timer.
  static sim::MachineConfig ConfigOf(const sim::SyntheticTopology& topology,
                                     const std::function<void(sim::MachineConfig&)>& adjust = {}) {
    sim::MachineConfig config = testsupport::ConfigFor(sim::SyntheticProfile(topology));
    config.timerPeriodNs = 0;
    if (adjust) adjust(config);
    return config;
  }

  AP_EXCHANGE_INFO* Exchange() { return reinterpret_cast<AP_EXCHANGE_INFO*>(page_ + kApExchangeInfoOffset); }

  void WakeAp1() {
    OnBsp([&] {
      (void)SendIpi(IpiDestinationApicId, 1, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
      (void)SendIpi(IpiDestinationApicId, 1, static_cast<UINT32>(page_ >> 12), kIpiDeliveryStartup, kIpiTriggerEdge,
                    TRUE);
      (void)SendIpi(IpiDestinationApicId, 1, static_cast<UINT32>(page_ >> 12), kIpiDeliveryStartup, kIpiTriggerEdge,
                    TRUE);
    });
  }

  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  alignas(16) UINT8 idt_[256 * 16] = {};
  FakeMemoryTest memoryTest_;
  MP_HEADER header_{};
  MP_DATA data_{};
  PSEUDO_DESCRIPTOR apGdtr_{};
  PSEUDO_DESCRIPTOR apIdtr_{};
  UINT64 page_ = 0;
  UINT64 stacks_ = 0;
};

TEST_F(ApStartupModelTest, AStartedApRecordsItselfClimbsToLongModeAndWaitsForItsFunction) {
  PrepareMachine();
  WakeAp1();
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&Exchange()->ApicIdTable[1].Number, __ATOMIC_ACQUIRE) == 1; }));
  EXPECT_EQ(machine_->ApStartup(1).startupIpisAccepted, 1U) << "the second start-up IPI is ignored";
  // As the BSP's numbering leaves it: number 1 is APIC ID 1's.
  Exchange()->ApicIdTable[1].Number = 1;
  __atomic_store_n(&Exchange()->NumberOwner[1], 1U, __ATOMIC_RELEASE);
  __atomic_store_n(&Exchange()->ApFunction, reinterpret_cast<UINT64>(&RecordCall), __ATOMIC_RELEASE);
  ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&calledTimes, __ATOMIC_SEQ_CST) >= 1; }));
  const sim::ApStartupState state = machine_->ApStartup(1);
  EXPECT_EQ(state.phase, sim::ApStartupPhase::kInStartupCode);
  EXPECT_EQ(state.number, 1U);
  EXPECT_EQ(state.mailbox, stacks_ + 2 * kApStackSize - kApMailboxSize);
  EXPECT_EQ(calledNumber, 1U);
  // The state the code leaves: paging in IA-32e mode on the BSP's tables,
  // the copied descriptor tables with their 32-bit bases.
  EXPECT_EQ(machine_->PeekControlRegister(1, sim::ControlRegister::kCr0) & 0x80000003, 0x80000003U);
  EXPECT_EQ(machine_->PeekControlRegister(1, sim::ControlRegister::kCr4) & 0x620, 0x620U);
  EXPECT_EQ(machine_->PeekControlRegister(1, sim::ControlRegister::kCr3), 0x1000U);
  EXPECT_EQ(*machine_->PeekMsr(1, IA32_EFER) & 0x500, 0x500U);
  const UINT64 gdtBase = machine_->PeekGdtr(1).Base;  // copies: the fields are packed
  const UINT64 idtBase = machine_->PeekIdtr(1).Base;
  const UINT64 apGdtBase = apGdtr_.Base;
  const UINT64 apIdtBase = apIdtr_.Base;
  EXPECT_EQ(gdtBase, apGdtBase & 0xFFFFFFFF);
  EXPECT_EQ(idtBase, apIdtBase & 0xFFFFFFFF);
  EXPECT_TRUE(machine_->Stops().empty());
}

// The stack a simulated AP runs on is its host thread's, so a stack two
// processors share could never show by itself: the model checks every RSP
// the code loads against the stacks of live threads. Two processors with one
// APIC ID both own that ID's number; the second to load its RSP fails the
// boot, and the BSP stops at its next instruction.
TEST_F(ApStartupModelTest, TwoProcessorsLoadingOneStackFailTheBoot) {
  PrepareMachine([](sim::MachineConfig& config) {
    sim::SyntheticTopology topology;
    topology.apicIds = {0, 1, 1};
    config.profile = sim::SyntheticProfile(topology);
  });
  Exchange()->BistCollection = 0;
  Exchange()->ApicIdTable[1].Number = 1;
  Exchange()->NumberOwner[1] = 1;
  Exchange()->ApFunction = reinterpret_cast<UINT64>(&RecordCall);
  // Both answer to APIC ID 1; the BSP may already stop while it sends.
  (void)machine_->RunOnBsp([&] {
    (void)SendIpi(IpiDestinationApicId, 1, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
    (void)SendIpi(IpiDestinationApicId, 1, static_cast<UINT32>(page_ >> 12), kIpiDeliveryStartup, kIpiTriggerEdge,
                  TRUE);
  });
  ASSERT_TRUE(WaitUntil([&] { return machine_->IsStopped(1) || machine_->IsStopped(2); }));
  EXPECT_FALSE(machine_->RunOnBsp([] { CpuPause(); })) << "the boot goes on";
  bool named = false;
  for (const sim::StopRecord& stop : machine_->Stops()) {
    named = named || stop.message.find("the stack") != std::string::npos;
  }
  EXPECT_TRUE(named) << machine_->Stops()[0].message;
}

struct FaultCase {
  const char* name;
  std::function<void(UINT8* page, AP_EXCHANGE_INFO* exchange)> spoil;
  const char* message;  // part of the stop's message
  bool recordedFirst;   // the fault comes after the presence mark
};

TEST_F(ApStartupModelTest, APageTheDriverDidNotPrepareIsATripleFault) {
  AP_RENDEZVOUS_CODE_MAP map;
  GetApRendezvousCodeMap(&map);
  const FaultCase cases[] = {
      {"16-bit jump still aimed at the old page",
       [&](UINT8* page, AP_EXCHANGE_INFO*) {
         const UINT32 old = 0x40000 + static_cast<UINT32>(map.ProtectedModeEntryOffset);
         std::memcpy(page + map.FlatJumpOffset + 3, &old, 4);
       },
       "16-bit far jump", false},
      {"32-bit jump still aimed at the old page",
       [&](UINT8* page, AP_EXCHANGE_INFO*) {
         const UINT32 old = 0x40000 + static_cast<UINT32>(map.LongModeEntryOffset);
         std::memcpy(page + map.LongJumpOffset + 2, &old, 4);
       },
       "32-bit far jump", false},
      {"code overwritten", [&](UINT8* page, AP_EXCHANGE_INFO*) { page[map.Size - 1] ^= 0xFF; },
       "does not hold the start-up code", false},
      {"GDT without the 64-bit code segment", [&](UINT8*, AP_EXCHANGE_INFO* x) { x->Gdtr.Limit = 0x37; },
       "no selector 0x38", true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareMachine();
    c.spoil(reinterpret_cast<UINT8*>(page_), Exchange());
    WakeAp1();
    ASSERT_TRUE(WaitUntil([&] { return machine_->IsStopped(1); }));
    EXPECT_EQ(machine_->ApStartup(1).phase, sim::ApStartupPhase::kFaulted);
    ASSERT_EQ(machine_->Stops().size(), 1U);
    EXPECT_NE(machine_->Stops()[0].message.find(c.message), std::string::npos) << machine_->Stops()[0].message;
    EXPECT_EQ(Exchange()->ApicIdTable[1].Number, c.recordedFirst ? 1U : 0U);
  }
}

// With IA32_MISC_ENABLE[18] clear CPUID no longer offers MONITOR, and an AP
// told to idle in MONITOR/MWAIT takes #UD in its idle loop.
TEST_F(ApStartupModelTest, MwaitIdleWithoutMonitorSupportFaults) {
  PrepareMachine();
  machine_->PopulateMsr(1, IA32_MISC_ENABLE, *machine_->PeekMsr(1, IA32_MISC_ENABLE) & ~IA32_MISC_ENABLE_MONITOR);
  Exchange()->ApIdleMode = ApIdleMwait;
  Exchange()->ApFunction = reinterpret_cast<UINT64>(&RecordCall);
  Exchange()->BistCollection = 0;
  Exchange()->ApicIdTable[1].Number = 1;
  Exchange()->NumberOwner[1] = 1;
  WakeAp1();
  ASSERT_TRUE(WaitUntil([&] { return machine_->IsStopped(1); }));
  ASSERT_EQ(machine_->Stops().size(), 1U);
  EXPECT_EQ(machine_->Stops()[0].vector, 6);
}

TEST_F(ApStartupModelTest, InitKeepsMtrrsAndCacheDisableButClearsCr4AndEfer) {
  PrepareMachine();
  machine_->PopulateControlRegister(1, sim::ControlRegister::kCr0, 0xE0000011);  // PG | CD | NW | ET | PE
  machine_->PopulateControlRegister(1, sim::ControlRegister::kCr4, 0x6E0);       // with MCE
  machine_->PopulateMsr(1, IA32_MTRR_PHYSBASE0, 0x80000006);
  OnBsp([&] { (void)SendIpi(IpiDestinationApicId, 1, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE); });
  EXPECT_EQ(machine_->PeekControlRegister(1, sim::ControlRegister::kCr0), 0x60000010U);
  EXPECT_EQ(machine_->PeekControlRegister(1, sim::ControlRegister::kCr4), 0U);
  EXPECT_EQ(*machine_->PeekMsr(1, IA32_EFER), 0U);
  EXPECT_EQ(*machine_->PeekMsr(1, IA32_MTRR_PHYSBASE0), 0x80000006U);
  EXPECT_EQ(machine_->ApStartup(1).phase, sim::ApStartupPhase::kWaitingForSipi);
  EXPECT_EQ(machine_->ApStartup(0).inits, 0U) << "a targeted INIT reaches its target only";
}

TEST_F(ApStartupModelTest, AnAbsentApNeverAnswers) {
  PrepareMachine([](sim::MachineConfig& config) { config.apStartup.absent = {1}; });
  WakeAp1();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(machine_->ApStartup(1).startupIpisAccepted, 0U);
  EXPECT_EQ(Exchange()->ApicIdTable[1].Number, 0U);
}

TEST_F(ApStartupModelTest, SendIpiReportsASendStillPendingAfterTenMicroseconds) {
  struct Case {
    uint64_t deliveryNs;
    bool x2apic;
    EFI_STATUS status;
  };
  for (const Case& c :
       {Case{0, false, EFI_SUCCESS}, Case{20000000, false, EFI_NOT_READY}, Case{20000000, true, EFI_SUCCESS}}) {
    SCOPED_TRACE(c.deliveryNs);
    sim::SyntheticTopology topology;
    topology.x2apic = true;
    CreateMachine(
        ConfigOf(topology, [&](sim::MachineConfig& config) { config.apStartup.ipiDeliveryNs = c.deliveryNs; }),
        testsupport::BootServices::kFake);
    EFI_STATUS status = EFI_ABORTED;
    OnBsp([&] {
      if (c.x2apic) WriteMsr64(IA32_APIC_BASE, ReadMsr64(IA32_APIC_BASE) | IA32_APIC_BASE_EXTD);
      status = SendIpi(IpiDestinationApicId, 1, 0x40, kIpiDeliveryFixed, kIpiTriggerEdge, TRUE);
    });
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(ApStartupModelTest, EnablingADisabledApicResetsItsRegisters) {
  PrepareMachine();
  UINT32 lint0Before = 0;
  UINT32 lint0After = 0;
  UINT32 inX2apic = 0;
  OnBsp([&] {
    MmioWrite32(0xFEE00000 + XAPIC_LVT_LINT0_OFFSET, 0x700);
    lint0Before = MmioRead32(0xFEE00000 + XAPIC_LVT_LINT0_OFFSET);
    const UINT64 base = ReadMsr64(IA32_APIC_BASE);
    WriteMsr64(IA32_APIC_BASE, base & ~IA32_APIC_BASE_EN);
    WriteMsr64(IA32_APIC_BASE, base);
    lint0After = MmioRead32(0xFEE00000 + XAPIC_LVT_LINT0_OFFSET);
  });
  EXPECT_EQ(lint0Before, 0x700U);
  EXPECT_EQ(lint0After, 0x10000U);
  (void)inX2apic;
}

}  // namespace
