// The local APIC operations on the simulated processor: the interrupt command
// words, the APIC ID in both modes, the virtual-wire set-up and the
// secondary-thread test over several topologies.
#include "mp/local_apic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "cpuarch/cpu_arch.h"
#include "cpuarch/descriptor_tables.h"
#include "mp/mp_records.h"
#include "msr/apic.h"
#include "tests/mp/mp_fixture.h"
#include "x86/io_apic.h"
#include "x86/local_apic.h"

namespace mp_test {
namespace {

// Each test builds its machine first and calls CaptureIpis after that, because the handler is
// installed on the current machine_ and CreateMachine replaces it.
class LocalApicTest : public MpMachineTest {
 protected:
  // Records every interrupt command the processors send.
  void CaptureIpis() {
    // Tests that loop over cases call this once per machine, so the list has to start empty for
    // each count to hold.
    commands_.clear();
    // The sender's number is ignored, so the commands of all processors end up in one list in the
    // order they arrive.
    machine_->SetIpiHandler([this](unsigned, uint64_t command) {
      std::lock_guard<std::mutex> lock(mutex_);
      commands_.push_back(command);
    });
  }
  // Returns a copy taken under the lock, so a caller can walk it while the handler may still
  // append.
  std::vector<uint64_t> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Puts the calling processor into x2APIC mode (xAPIC first, as required).
  static void EnterX2Apic() {
    // The OR keeps the base address and the other bits. With EN already set, this one write is the
    // step from xAPIC to x2APIC mode. The architecture does not allow going from disabled straight
    // to x2APIC.
    WriteMsr64(IA32_APIC_BASE, ReadMsr64(IA32_APIC_BASE) | IA32_APIC_BASE_EN | IA32_APIC_BASE_EXTD);
  }

  std::mutex mutex_;
  std::vector<uint64_t> commands_;
};

struct CommandCase {
  const char* name;
  bool x2apic;
  UINT32 destination;
  UINT32 apicId;
  UINT32 vector;
  UINT32 deliveryMode;
  UINT32 triggerMode;
  uint64_t command;  // high dword : low dword as the APIC received them
};

TEST_F(LocalApicTest, SendIpiBuildsTheCommandWordForEveryDestinationAndMode) {
  // In the low dword, bits 19:18 are the destination shorthand, bit 15 the level trigger, bit 14
  // assert, bits 10:8 the delivery mode and bits 7:0 the vector. So 0xC4687 is 0xC0000 (all but
  // self) + 0x4000 (assert) + 0x600 (start-up) + 0x87 (the page number). A single xAPIC ID sits in
  // the top byte of the high dword, while an x2APIC ID fills all of it.
  const CommandCase cases[] = {
      {"INIT to all but self", false, IpiDestinationAllExcludingSelf, 0, 0, kIpiDeliveryInit, 0,
       0x0F000000'000C4500ULL},
      {"start-up for page 0x87000", false, IpiDestinationAllExcludingSelf, 0, 0x87, kIpiDeliveryStartup, 0,
       0x0F000000'000C4687ULL},
      {"start-up to all including self", false, IpiDestinationAllIncludingSelf, 0, 0x10, kIpiDeliveryStartup, 0,
       0x0F000000'00084610ULL},
      {"fixed, one xAPIC ID, level", false, IpiDestinationApicId, 3, 0x40, kIpiDeliveryFixed, 1,
       0x03000000'0000C040ULL},
      {"INIT to one x2APIC ID", true, IpiDestinationApicId, 0x105, 0, kIpiDeliveryInit, 0, 0x00000105'00004500ULL},
      {"start-up broadcast in x2APIC mode", true, IpiDestinationAllExcludingSelf, 0, 0x87, kIpiDeliveryStartup, 0,
       0x0F000000'000C4687ULL},
  };
  Topology topology;
  // Every case gets a processor that reports x2APIC support, but only the cases marked x2apic
  // switch to it. A new machine per case brings the mode back to its start.
  topology.x2apic = true;
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    CreateMachine(SyntheticProfile(topology));
    CaptureIpis();
    // Starts as a failure, so a call that never ran cannot pass for a success.
    EFI_STATUS status = EFI_ABORTED;
    OnBsp([&] {
      if (c.x2apic) EnterX2Apic();
      status = SendIpi(c.destination, c.apicId, c.vector, c.deliveryMode, c.triggerMode, TRUE);
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    // Has to be fatal, since the next check indexes the first command.
    ASSERT_EQ(Commands().size(), 1U);
    EXPECT_EQ(Commands()[0], c.command) << std::hex << Commands()[0];
  }
}

TEST_F(LocalApicTest, SendIpiRejectsAnUnknownDestinationWithoutSending) {
  CreateMachine(SyntheticProfile({}));
  CaptureIpis();
  EFI_STATUS status = EFI_SUCCESS;
  // Here the status starts as success, so the rejection must come from the call itself.
  OnBsp([&] { status = SendIpi(3, 0, 0, kIpiDeliveryInit, 0, TRUE); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(LocalApicTest, SendIpiStallsTenThenHundredMicroseconds) {
  CreateMachine(SyntheticProfile({}));
  uint64_t elapsedNs = 0;
  OnBsp([&] {
    // Time is read on the simulated clock, which the fake Stall waits on. 10 + 100 microseconds
    // make 110,000 ns; the check is a lower bound because a stall may end a little after its due
    // time.
    const uint64_t start = machine_->NowNs();
    (void)SendIpi(IpiDestinationAllExcludingSelf, 0, 0, kIpiDeliveryInit, 0, TRUE);
    elapsedNs = machine_->NowNs() - start;
  });
  EXPECT_GE(elapsedNs, 110000U);
}

// A timer handler that sends an IPI of its own, as the MP services' time-out
// and single-thread callbacks do.
std::atomic<unsigned> gTimerSends{0};
// Uses destination 5 and vector 0x42, so its commands differ in both fields from the ones it
// interrupts. After 100 sends it only counts, which leaves the interrupted loop time to finish.
void EFIAPI SendFromTimer(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  if (gTimerSends.fetch_add(1) < 100) (void)SendIpi(IpiDestinationApicId, 5, 0x42, kIpiDeliveryFixed, 0, TRUE);
}

// A tick between the two ICR writes used to leave the handler's destination
// in the high half: the interrupted command then went to processor 5.
TEST_F(LocalApicTest, ATimerInterruptDuringASendDoesNotRedirectIt) {
  constexpr UINT8 kTimerVector = 0x40;
  CreateMachine(SyntheticProfile({}));
  CaptureIpis();
  gTimerSends = 0;
  // The tables and the handler must be in place before the interrupt flag is set below, or the
  // first tick would have nowhere to go.
  OnBsp([] { InitializeDescriptorTables(); });
  ASSERT_EQ(CpuArchProtocol.RegisterInterruptHandler(&CpuArchProtocol, kTimerVector, SendFromTimer), EFI_SUCCESS);
  machine_->SetTimer(kTimerVector, 1000);  // due again at almost every instruction
  OnBsp([] {
    SetInterruptFlag();
    for (int i = 0; i < 20; ++i) (void)SendIpi(IpiDestinationApicId, 3, 0x41, kIpiDeliveryFixed, 0, TRUE);
    ClearInterruptFlag();
  });
  machine_->SetTimer(kTimerVector, 0);
  // Without a single tick the loop below would pass and prove nothing.
  EXPECT_GT(gTimerSends.load(), 0U);
  unsigned ours = 0;
  for (uint64_t command : Commands()) {
    // The vector tells the test's own commands from the handler's, which may rightly go to
    // processor 5.
    if ((command & 0xFF) != 0x41) continue;
    ++ours;
    EXPECT_EQ(command >> 56, 3U) << std::hex << command;
  }
  // Also shows that no interrupted send was lost or issued twice.
  EXPECT_EQ(ours, 20U);
}

TEST_F(LocalApicTest, GetApicIdReadsTheXapicRegisterOrTheWholeX2apicId) {
  Topology topology;
  topology.x2apic = true;
  // 0x105 does not fit in 8 bits, so the two modes must give different answers: 0x05 and 0x105.
  topology.apicIds = {0x105, 0x106};
  CreateMachine(SyntheticProfile(topology));
  UINT64 base = 1;
  UINT32 version = 0;
  UINT32 id = 0;
  OnBsp([&] { id = GetApicId(&base, &version); });
  EXPECT_EQ(id, 0x05U);  // the xAPIC ID register holds the low 8 bits
  EXPECT_EQ(base, 0xFEE00000U);
  EXPECT_EQ(version, 0x14U);

  OnBsp([&] {
    EnterX2Apic();
    id = GetApicId(&base, &version);
  });
  EXPECT_EQ(id, 0x105U);
  // x2APIC registers are reached through MSRs, so there is no memory-mapped base to report and the
  // result is 0.
  EXPECT_EQ(base, 0U);
  EXPECT_EQ(version, 0x14U);
}

TEST_F(LocalApicTest, GetApicIdEnablesAGloballyDisabledXapic) {
  Topology topology;
  topology.apicIds = {4, 5};
  CreateMachine(SyntheticProfile(topology));
  UINT32 id = 0;
  OnBsp([&] {
    // Clears only the enable bit; the base address stays, so the APIC can be turned on again where
    // it was.
    WriteMsr64(IA32_APIC_BASE, ReadMsr64(IA32_APIC_BASE) & ~IA32_APIC_BASE_EN);
    // Both output pointers may be null when the caller wants just the ID.
    id = GetApicId(nullptr, nullptr);
  });
  EXPECT_EQ(id, 4U);
  // The APIC is left enabled afterwards; it is not switched back off once the ID is read.
  EXPECT_NE(*machine_->PeekMsr(0, IA32_APIC_BASE) & IA32_APIC_BASE_EN, 0U);
}

struct VirtualWireCase {
  const char* name;
  bool bsp;
  UINT32 ioApicVirtualWire;
  UINT32 lint0;  // expected bits 16:8 of LINT0
  UINT32 lint1;  // expected bits 16:8 of LINT1
  UINT32 ioApicLow;
  bool ioApicProgrammed;
};

TEST_F(LocalApicTest, ProgramLocalApicRoutesLegacyInterruptsAndNmiToTheBspOnly) {
  // In the expected LVT values bit 16 masks the entry and bits 10:8 are the delivery mode: 0x700
  // is ExtINT, 0x400 is NMI, and 0x10400 is an NMI entry that is masked. With the I/O APIC wire,
  // ExtINT moves from LINT0 to redirection entry 0, so LINT0 is masked.
  const VirtualWireCase cases[] = {
      {"BSP, LINT0 wire", true, 0, 0x00700, 0x00400, 0, false},
      {"BSP, I/O APIC wire", true, 1, 0x10000, 0x00400, 0x700, true},
      {"AP", false, 0, 0x10000, 0x10400, 0, false},
      {"AP, I/O APIC wire", false, 1, 0x10000, 0x10400, 0, false},
  };
  for (const VirtualWireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology;
    topology.apicIds = {6, 7};
    CreateMachine(SyntheticProfile(topology));
    static MP_DATA data;
    // The static object outlives each pass of the loop, so it is cleared before every case.
    data = {};
    data.S3RestoreInfo.IoApicVirtualWire = c.ioApicVirtualWire;
    MpData = &data;
    UINT32 svr = 0, lint0 = 0, lint1 = 0, ioLow = 0, ioHigh = 0;
    OnBsp([&] {
      // Set beforehand so that the check after the call can see a change: the AP path must leave
      // the flag clear and the BSP path must leave it set.
      SetInterruptFlag();
      // The role comes from the argument, so the AP cases can run on processor 0 too.
      ProgramLocalApic(c.bsp ? TRUE : FALSE);
      svr = MmioRead32(0xFEE00000 + XAPIC_SVR_OFFSET);
      lint0 = MmioRead32(0xFEE00000 + XAPIC_LVT_LINT0_OFFSET);
      lint1 = MmioRead32(0xFEE00000 + XAPIC_LVT_LINT1_OFFSET);
      // Writing an index selects what the data register shows; 0x10 and 0x11 are the low and high
      // halves of redirection entry 0.
      MmioWrite8(kIoApicBase, 0x10);
      ioLow = MmioRead32(kIoApicBase + IOAPIC_DATA_OFFSET);
      MmioWrite8(kIoApicBase, 0x11);
      ioHigh = MmioRead32(kIoApicBase + IOAPIC_DATA_OFFSET);
    });
    // Bit 8 is the APIC software enable and the low byte is the spurious vector, 0x0F.
    EXPECT_EQ(svr & 0x3FF, 0x10FU);
    EXPECT_EQ(lint0 & 0x1FF00, c.lint0) << std::hex << lint0;
    EXPECT_EQ(lint1 & 0x1FF00, c.lint1) << std::hex << lint1;
    EXPECT_EQ(machine_->PeekInterruptFlag(0), c.bsp);
    if (c.ioApicProgrammed) {
      EXPECT_EQ(ioLow & 0x1FFFF, c.ioApicLow);
      // The destination field is the top byte and must name processor 0, whose APIC ID is 6.
      EXPECT_EQ(ioHigh >> 24, 6U);
    } else {
      EXPECT_NE(ioLow & 0x10000, 0U) << "entry 0 stays masked";
    }
    MpData = nullptr;
  }
}

struct ThreadCase {
  const char* name;
  unsigned cores;
  unsigned threadsPerCore;
  bool htt;
  std::vector<bool> secondary;  // by processor, APIC IDs 0, 1, 2, ...
};

TEST_F(LocalApicTest, IsSecondaryThreadFollowsTheThreadsPerCore) {
  // The first thread of a core has zero in the thread bits of its APIC ID. With 4 threads per core
  // these are the low two bits, so IDs 0 and 4 are primary and 1 to 3 and 5 to 7 secondary. With
  // HTT clear no processor counts as secondary.
  const ThreadCase cases[] = {
      {"1 thread per core", 4, 1, true, {false, false, false, false}},
      {"HTT clear", 2, 2, false, {false, false, false, false}},
      {"2 threads per core", 2, 2, true, {false, true, false, true}},
      {"4 threads per core", 2, 4, true, {false, true, true, true, false, true, true, true}},
      {"8 threads per core", 1, 8, true, {false, true, true, true, true, true, true, true}},
  };
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Topology topology;
    topology.cores = c.cores;
    topology.threadsPerCore = c.threadsPerCore;
    topology.htt = c.htt;
    CreateMachine(SyntheticProfile(topology));
    ASSERT_EQ(machine_->ProcessorCount(), c.secondary.size());
    std::vector<BOOLEAN> result(c.secondary.size(), 2);
    OnBsp([&] { result[0] = IsSecondaryThread(); });
    // The test must run on the processor it asks about. Each one is waited for before the next
    // starts.
    for (unsigned i = 1; i < machine_->ProcessorCount(); ++i) {
      ASSERT_TRUE(machine_->StartProcessor(i, [&result, i] { result[i] = IsSecondaryThread(); }));
      ASSERT_TRUE(machine_->WaitForProcessor(i));
    }
    for (unsigned i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i] != 0, c.secondary[i]) << "APIC ID " << machine_->ApicId(i);
    }
  }
}

}  // namespace
}  // namespace mp_test
