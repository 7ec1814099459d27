// The MSR restore log at its limit: 64 processors with 20 machine-check banks
// each want far more than its 1024 records. The log stops there, says so once
// from the BSP, and nothing behind the record area changes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "features/processor_setup.h"
#include "mp/mp_records.h"
#include "mp/mp_services.h"
#include "mp_data.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "platform/dxe/platform_protocols.h"
#include "platform_cpu_policy.h"
#include "tests/features/feature_boot.h"

namespace {

using features_test::Boot;
using features_test::Booted;
using features_test::OptionsFor;

constexpr uint32_t kLogFullType = 0x80000002;
constexpr uint32_t kLogFullValue = 0x03050005;

// 64 processors, 20 banks: every bank's control and status logged, 41
// records a processor.
scenario::Options SixtyFourProcessorsTwentyBanks(bool machineCheck) {
  const uint16_t flags =
      machineCheck ? static_cast<uint16_t>(kPolicyMachineCheck | (kPolicyClearAllMcBanksLogged << 8)) : 0;
  scenario::Options options = OptionsFor("synthetic-2x16x2", flags);
  options.msrOverrides[IA32_MCG_CAP] = IA32_MCG_CAP_MCG_CTL_P | 20;
  return options;
}

std::vector<uint8_t> BehindTheRecords() {
  const auto* begin = reinterpret_cast<const uint8_t*>(MpData->MtrrS3Table);
  const auto* end = reinterpret_cast<const uint8_t*>(MpHeaderBlock) + kMpBlockSize;
  return {begin, end};
}

std::vector<uint8_t> Records() {
  const auto* begin = reinterpret_cast<const uint8_t*>(MpData->MsrRestoreLog);
  return {begin, begin + sizeof(MpData->MsrRestoreLog)};
}

unsigned LogFullReports() {
  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  unsigned reports = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (records[i].Type == kLogFullType && records[i].Value == kLogFullValue) {
      ++reports;
      EXPECT_TRUE(records[i].ReportedByBsp);
    }
  }
  return reports;
}

void EFIAPI LogTwentyMore(void*) {
  for (UINT32 bank = 0; bank < 20; ++bank) LogMsrWrite(McBankCtl(bank), ~0ULL);
}

TEST(MsrRestoreLog, StopsAtItsRoomAndLeavesTheRestOfTheMpBlockAlone) {
  // The MTRR S3 table of the same machine when the log has room to spare.
  std::vector<uint8_t> mtrrTable;
  {
    Booted reference = Boot(SixtyFourProcessorsTwentyBanks(false));
    ASSERT_NE(reference.platform, nullptr);
    ASSERT_LT(MpData->MsrRestoreLogCount, kMsrRestoreLogCapacity);
    mtrrTable.assign(MpData->MtrrS3Table, MpData->MtrrS3Table + kMtrrS3TableSize);
    EXPECT_EQ(LogFullReports(), 0U);
  }

  Booted b = Boot(SixtyFourProcessorsTwentyBanks(true));
  ASSERT_NE(b.platform, nullptr);
  ASSERT_EQ(b.ProcessorCount(), 64U);
  EXPECT_EQ(MpData->MsrRestoreLogCount, kMsrRestoreLogCapacity);
  EXPECT_EQ(b.report.msrLog.size(), kMsrRestoreLogCapacity);
  EXPECT_EQ(std::vector<uint8_t>(MpData->MtrrS3Table, MpData->MtrrS3Table + kMtrrS3TableSize), mtrrTable);
  EXPECT_EQ(LogFullReports(), 1U);
  // Every record kept is whole: a processor of the machine and a register
  // the set-up logs.
  std::set<uint32_t> apicIds;
  for (unsigned i = 0; i < b.ProcessorCount(); ++i) apicIds.insert(b.Machine().ApicId(i));
  for (const MSR_RESTORE_RECORD& r : b.Log()) {
    EXPECT_EQ(apicIds.count(r.ApicId), 1U) << r.ApicId;
    EXPECT_TRUE(r.MsrIndex == 0x2E || (r.MsrIndex >= IA32_MC0_CTL && r.MsrIndex < McBankCtl(20))) << r.MsrIndex;
  }

  // More appends from every processor at once change not one byte.
  const std::vector<uint8_t> behind = BehindTheRecords();
  const std::vector<uint8_t> records = Records();
  EFI_STATUS status = EFI_ABORTED;
  ASSERT_TRUE(
      b.platform->RunOnBsp([&] { status = RunOnEveryProcessor(&FrameworkMpServices, LogTwentyMore, nullptr); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(MpData->MsrRestoreLogCount, kMsrRestoreLogCapacity);
  EXPECT_TRUE(BehindTheRecords() == behind);
  EXPECT_TRUE(Records() == records);
  EXPECT_EQ(LogFullReports(), 1U);
  EXPECT_TRUE(b.Machine().Stops().empty());
}

// The configuration's first all-AP call follows the start-up at once; an AP
// held up on its way back from its initialisation (an SMI, a host that does
// not run it) still gets it.
TEST(ConfigurationSteps, ReachAnApHeldUpAfterItsInitialisation) {
  scenario::Options options = OptionsFor("GenuineIntel00306C3_Haswell", features_test::kAllPolicyFlags);
  options.heldAps = {{3, 20000}};
  Booted b = Boot(options);
  ASSERT_NE(b.platform, nullptr);
  EXPECT_EQ(b.LogOf(3).size(), b.LogOf(5).size());
  EXPECT_NE(b.Msr(3, IA32_FEATURE_CONTROL) & 1, 0U);
}

}  // namespace
