// Exception reporting: the status values, the record handed with the report,
// the installation of the reporters, and a processor that takes an exception
// after start-up on the simulated platform.
#include "cpuarch/exception_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "cpuarch/descriptor_tables.h"
#include "cpuarch_fixture.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/scenario.h"
#include "uefi/guids.h"

namespace cpuarch_test {
namespace {

// The reported exceptions, written out apart from the driver's table.
const std::set<int> kReportedVectors = {0, 1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 16, 17, 18, 19};

TEST(ExceptionStatusTest, SeventeenVectorsHaveTheirOwnValueAndTheRestTheSubclass) {
  for (int vector = 0; vector < 256; ++vector) {
    // Vector 14 gives 0x0305100E, for instance, while vector 7, which has no entry, gives the bare
    // 0x03050000.
    const UINT32 expected = kReportedVectors.count(vector) != 0 ? 0x03051000 + vector : 0x03050000;
    EXPECT_EQ(ExceptionStatusValue(vector), expected) << "vector " << vector;
  }
  // Checked apart from the values, because a duplicate table entry would not change any of them.
  EXPECT_EQ(ExceptionStatusEntryCount, 17u);
  EXPECT_EQ(kExceptionStatusType, 0x90000002u);
}

TEST(ExceptionStatusTest, RecordStartsWithTheConstantHeaderAndPadding) {
  UINT8 bytes[24];
  std::memcpy(bytes, &ExceptionRecord, sizeof(bytes));
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), 20);
  // The size counts the x64 context alone, 856 bytes, without the 20-byte header or the padding.
  EXPECT_EQ(bytes[2] | (bytes[3] << 8), 856);
  EXPECT_EQ(std::memcmp(bytes + 4, &EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID, 16), 0);
  // Four bytes of padding move the context from offset 20 to 24, a multiple of its 8-byte
  // alignment.
  EXPECT_EQ(bytes[20] | bytes[21] | bytes[22] | bytes[23], 0);
}

// Only its address matters: the test compares table entries and raises no exception.
void EFIAPI ForeignHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {}

using InstallExceptionReportersTest = CpuArchMachineTest;

TEST_F(InstallExceptionReportersTest, ReportersReplaceWhatWasThereOnTheSeventeenVectorsOnly) {
  // Another component got there first on a reported and an unreported vector.
  ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 14, ForeignHandler), EFI_SUCCESS);
  ASSERT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 7, ForeignHandler), EFI_SUCCESS);
  EFI_STATUS status = EFI_NOT_READY;
  bool flagAfter = true;
  OnBsp([&] {
    // Interrupts are switched on first, so finding them off afterwards is the installer's doing.
    Cpu()->EnableInterrupt(Cpu());
    status = InstallExceptionReporters(Cpu());
    flagAfter = GetInterruptFlag() != 0;
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_FALSE(flagAfter);
  EXPECT_EQ(InterruptState, 0);
  for (int vector = 0; vector < 256; ++vector) {
    EFI_CPU_INTERRUPT_HANDLER expected = nullptr;
    // Vector 14 held ForeignHandler, and a plain registration over it would be refused, so the
    // installer has to displace what it finds.
    if (kReportedVectors.count(vector) != 0) expected = ExceptionReporter;
    if (vector == 7) expected = ForeignHandler;
    EXPECT_EQ(InterruptHandlerTable[vector], expected) << "vector " << vector;
  }
  // A later component must remove the reporter first.
  EXPECT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 14, ForeignHandler), EFI_ALREADY_STARTED);
  EXPECT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 14, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Cpu()->RegisterInterruptHandler(Cpu(), 14, ForeignHandler), EFI_SUCCESS);
}

// ---- On the booted platform ----

struct ExceptionCase {
  const char* what;
  unsigned processor;
  UINT8 vector;
  std::optional<uint32_t> errorCode;
  // Whether a status code is expected; the processor must stop in either case.
  bool reported;
};

void PrintTo(const ExceptionCase& c, std::ostream* os) { *os << c.what; }

class ExceptionAfterStartUpTest : public ::testing::TestWithParam<ExceptionCase> {};

// The processor stops on its own time, so its state is polled. The 20-second limit makes one that
// never stops a failure, not a hang.
bool WaitUntilStopped(sim::Machine& machine, unsigned processor) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!machine.IsStopped(processor)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_P(ExceptionAfterStartUpTest, StopsTheProcessorAfterExactlyOneReport) {
  const ExceptionCase& c = GetParam();
  std::string error;
  auto platform = scenario::Platform::Create(scenario::Options{}, &error);
  ASSERT_NE(platform, nullptr) << error;
  const scenario::BootReport boot = platform->Boot();
  ASSERT_TRUE(boot.entryReturned);
  ASSERT_EQ(boot.entryStatus, EFI_SUCCESS);
  ASSERT_GT(platform->Machine().ProcessorCount(), c.processor);
  UINTN before = 0;
  // Start-up may leave status codes of its own, so only records from this index on count as the
  // exception's.
  StatusCodeRecords(&before);

  sim::Machine& machine = platform->Machine();
  if (c.processor != 0 && !machine.IsRunning(c.processor)) {
    GTEST_SKIP() << "processor " << c.processor << " was not started, so it never takes the exception";
  }
  machine.RaiseException(c.processor, c.vector, c.errorCode);
  // A running AP takes the exception by itself, but the BSP has to be given code to run. RunOnBsp
  // returns false when that code does not complete.
  if (c.processor == 0) {
    EXPECT_FALSE(machine.RunOnBsp([] { CpuPause(); })) << "the BSP came back from the exception";
  }
  // The records are read only after the stop, when this processor can add no more reports.
  ASSERT_TRUE(WaitUntilStopped(machine, c.processor)) << c.what;

  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  std::vector<const StatusCodeRecord*> reports;
  for (UINTN i = before; i < count; ++i) {
    if (records[i].Type == 0x90000002) reports.push_back(&records[i]);
  }
  bool stoppedOnVector = false;
  // The list covers the whole machine, so both the processor and the vector have to match.
  for (const sim::StopRecord& stop : machine.Stops()) {
    if (stop.processor == c.processor && stop.vector == c.vector) stoppedOnVector = true;
  }
  EXPECT_TRUE(stoppedOnVector) << c.what;

  // Vector 7 has no reporter: the stop checked above is still required, but there is no record to
  // look into.
  if (!c.reported) {
    EXPECT_TRUE(reports.empty()) << c.what;
    return;
  }
  ASSERT_EQ(reports.size(), 1u) << c.what;
  const StatusCodeRecord& report = *reports[0];
  EXPECT_EQ(report.Value, 0x03051000u + c.vector) << c.what;
  // Ends the test if there is no data, because the bytes are read next.
  ASSERT_TRUE(report.HasData);
  const UINT8* data = report.Data;
  EXPECT_EQ(data[0] | (data[1] << 8), 20);
  EXPECT_EQ(data[2] | (data[3] << 8), 856);
  EXPECT_EQ(std::memcmp(data + 4, &EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID, 16), 0);
  // The context follows at 24: ExceptionData first, the faulting RIP at 696.
  UINT64 exceptionData = 0;
  UINT64 rip = 0;
  std::memcpy(&exceptionData, data + 24, 8);
  // In the context, 672 bytes precede Rip: 8 of ExceptionData, 512 of FXSAVE area, 48 each of
  // debug and control registers, 8 of Rflags, 16 of Ldtr and Tr, and 32 of Gdtr and Idtr. With the
  // 24 in front that makes 696.
  std::memcpy(&rip, data + 696, 8);
  // Vector 13 raised with 0x1230 must report 0x1230; vector 6 pushes no code and must report 0.
  EXPECT_EQ(exceptionData, VectorHasErrorCode(c.vector) ? c.errorCode.value_or(0) : 0) << c.what;
  EXPECT_NE(rip, 0u) << c.what;
}

// The cases are named by index because their descriptions contain spaces, which GoogleTest does
// not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionAfterStartUpTest,
    ::testing::Values(ExceptionCase{"invalid opcode on the BSP", 0, 6, std::nullopt, true},
                      ExceptionCase{"general protection from a faulting WRMSR", 0, 13, 0x0, true},
                      ExceptionCase{"general protection with a selector", 0, 13, 0x1230, true},
                      ExceptionCase{"page fault", 0, 14, 0x2, true},
                      ExceptionCase{"device not available is not reported", 0, 7, std::nullopt, false},
                      ExceptionCase{"invalid opcode on an AP", 1, 6, std::nullopt, true}),
    [](const ::testing::TestParamInfo<ExceptionCase>& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace cpuarch_test
