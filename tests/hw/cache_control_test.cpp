// The cache brackets and FPU set-up of the access layer, run on the simulated
// processor so the exact order of register accesses can be checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "msr/mtrr.h"
#include "tests/support/machine_fixture.h"

namespace {

using sim::ControlRegister;

// Fixture that runs access-layer calls on one simulated processor and compares the logged register
// accesses, in order, with literal text. A single CPU keeps other processors' accesses out of that
// text.
class CacheControlTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    sim::MachineConfig config = testsupport::ConfigFor();
    config.cpuCount = 1;
    config.timerPeriodNs = 0;
    CreateMachine(config);
  }

  // Runs fn on the BSP and returns the accesses it made, as text.
  std::vector<std::string> Accesses(const std::function<void()>& fn) {
    // Counters and log start afresh on each call, so the text and any counter read afterwards
    // cover the last fn alone.
    machine_->ResetCounters();
    machine_->ClearAccessLog();
    machine_->EnableAccessLog(true);
    EXPECT_TRUE(testsupport::RunsOnBsp(*machine_, fn));
    machine_->EnableAccessLog(false);
    std::vector<std::string> text;
    for (const sim::Access& access : machine_->AccessLog()) text.push_back(access.ToString());
    return text;
  }

  UINT64 Cr0() { return machine_->PeekControlRegister(0, ControlRegister::kCr0); }
  UINT64 Cr4() { return machine_->PeekControlRegister(0, ControlRegister::kCr4); }
};

constexpr UINT64 kCr0 = 0x80010033;  // caching on

// Upper-case digits without padding, to match the log's text: kCr0 with CR0_CD added gives
// 0xC0010033.
std::string Hex(UINT64 value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}
constexpr UINT64 kCdNw = CR0_CD | CR0_NW;

TEST_F(CacheControlTest, DisableCachingSetsCdAndNwThenFlushes) {
  EXPECT_EQ(Accesses([] { DisableCaching(); }),
            (std::vector<std::string>{"READ CR0 0x80010033", "WRITE CR0 0xE0010033", "WBINVD"}));
  EXPECT_EQ(Cr0(), kCr0 | kCdNw);
}

TEST_F(CacheControlTest, ABracketOpenedWithCachingOffFlushesOnlyAtTheEnd) {
  // CD alone must count as caching off too; NW then stays clear instead of being added.
  for (UINT64 already : {kCdNw, CR0_CD}) {
    machine_->PopulateControlRegister(0, ControlRegister::kCr0, kCr0 | already);
    // The read of CR0 is the whole log: no write and no WBINVD when CD is already set.
    EXPECT_EQ(Accesses([] { DisableCaching(); }), std::vector<std::string>{"READ CR0 " + Hex(kCr0 | already)});
    EXPECT_EQ(machine_->Counters(0).wbinvd, 0U);
    EXPECT_EQ(Cr0(), kCr0 | already);
    Accesses([] { EnableCaching(); });
    // This one flush belongs to EnableCaching, as the count was reset when its run began.
    EXPECT_EQ(machine_->Counters(0).wbinvd, 1U);
    EXPECT_EQ(Cr0() & kCdNw, 0U);
  }
}

TEST_F(CacheControlTest, MtrrUpdateBracketOrderAndSavedPge) {
  for (bool pge : {true, false}) {
    SCOPED_TRACE(pge ? "PGE set" : "PGE clear");
    // The two values differ only in bit 7 (0x80), which is PGE.
    const UINT64 cr4 = pge ? 0x6A0 : 0x620;
    machine_->PopulateControlRegister(0, ControlRegister::kCr4, cr4);
    const std::string cr4Text = pge ? "0x6A0" : "0x620";
    // PGE goes off before CR3 is reloaded because a CR3 write keeps global TLB entries while PGE
    // is set. The saved CR4 goes back last, after caching is on again. With PGE already clear, CR4
    // is still written, with its value unchanged.
    EXPECT_EQ(Accesses([] {
                UINT64 saved = BeginMtrrUpdate();
                WriteMsr64(IA32_MTRR_DEF_TYPE, 0xC06);
                EndMtrrUpdate(saved);
              }),
              (std::vector<std::string>{"READ CR0 0x80010033", "WRITE CR0 0xC0010033",  // CD set, NW clear in one write
                                        "WBINVD", "READ CR4 " + cr4Text, "WRITE CR4 0x620",  // PGE off
                                        "READ CR3 0x1000", "WRITE CR3 0x1000",               // TLB flush
                                        "WRMSR 0x2FF 0xC06", "READ CR3 0x1000", "WRITE CR3 0x1000",
                                        "READ CR0 0xC0010033", "WRITE CR0 0x80010033", "WRITE CR4 " + cr4Text}));
    EXPECT_EQ(Cr4(), cr4);
    EXPECT_TRUE(machine_->UnbracketedMtrrWrites().empty());
  }
}

TEST_F(CacheControlTest, MtrrWritesOutsideTheBracketAreRecorded) {
  Accesses([] {
    WriteMsr64(IA32_MTRR_PHYSBASE0, 0x6);  // caching on
    DisableCaching();
    // Caching is already off here, so the next write breaks the bracket through the interrupt flag
    // alone.
    SetInterruptFlag();
    WriteMsr64(IA32_MTRR_FIX64K_00000, 0x0606060606060606ULL);  // interrupts on
    ClearInterruptFlag();
    WriteMsr64(IA32_MTRR_DEF_TYPE, 0xC06);  // inside a proper bracket
    EnableCaching();
    WriteMsr64(0x277, 0x0007040600070406ULL);  // PAT is no MTRR
  });
  std::vector<sim::UnbracketedMtrrWrite> writes = machine_->UnbracketedMtrrWrites();
  // Fatal on a mismatch, since the lines below index both entries.
  ASSERT_EQ(writes.size(), 2U);
  EXPECT_EQ(writes[0].msr, IA32_MTRR_PHYSBASE0);
  EXPECT_FALSE(writes[0].cacheDisabled);
  EXPECT_EQ(writes[1].msr, IA32_MTRR_FIX64K_00000);
  EXPECT_TRUE(writes[1].cacheDisabled);
  EXPECT_TRUE(writes[1].interruptsEnabled);
}

TEST_F(CacheControlTest, InitializeFpuSseEnablesOsfxsrBeforeLoadingMxcsr) {
  // With OSFXSR clear, LDMXCSR would fault: the sequence must set it first.
  machine_->PopulateControlRegister(0, ControlRegister::kCr4, 0x420);
  // The starting CR4 of 0x420 has bits 5 and 10 set and OSFXSR, bit 9, clear.
  EXPECT_TRUE(testsupport::RunsOnBsp(*machine_, [] { InitializeFpuSse(); }));
  EXPECT_EQ(Cr4() & CR4_OSFXSR, CR4_OSFXSR);
  EXPECT_EQ(machine_->PeekMxcsr(0), kMxcsrDefault);
  Accesses([] { EnableCr4MachineCheck(); });
  EXPECT_EQ(Cr4() & CR4_MCE, CR4_MCE);
}

TEST_F(CacheControlTest, ReadCpuidStoresOnlyTheOutputsGiven) {
  // Filler values that differ from the expected answers, so an output left unwritten shows up.
  UINT32 ebx = 0xCCCCCCCC;
  UINT32 edx = 0xCCCCCCCC;
  OnBsp([&] {
    // With every output null the instruction still executes, which the count of 2 below confirms.
    ReadCpuid(1, nullptr, nullptr, nullptr, nullptr);
    ReadCpuid(0, nullptr, &ebx, nullptr, &edx);
  });
  EXPECT_EQ(machine_->Counters(0).cpuid, 2U);
  // The vendor string is packed low byte first: 0x47 is "G", 0x65 "e", 0x6E "n", 0x75 "u".
  EXPECT_EQ(ebx, 0x756E6547U);  // "Genu"
  EXPECT_EQ(edx, 0x49656E69U);  // "ineI"
}

}  // namespace
