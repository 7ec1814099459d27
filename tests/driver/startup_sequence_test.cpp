// The start-up sequence's failure rules, run on the simulated platform.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "mp/mp_records.h"
#include "mp_header.h"
#include "platform/dxe/dxe_core.h"
#include "platform/scenario/scenario.h"
#include "uefi/guids.h"
#include "uefi/loaded_image.h"

namespace {

using scenario::Options;
using scenario::PlatformProtocol;

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Without `keep` the platform is destroyed on return, so the caller may only look at the report
// and at plain values such as whether a global pointer is null. A test that follows a pointer into
// the platform passes `keep` and holds it to its end. When creation fails, `*keep` is left as it
// was.
scenario::BootReport BootWith(const Options& options, std::unique_ptr<scenario::Platform>* keep = nullptr) {
  std::string error;
  auto platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(platform, nullptr) << error;
  // EXPECT_NE records the failure but carries on, and an ASSERT cannot be used in a function that
  // returns a value, so this return keeps Boot() from being called on null.
  if (!platform) return {};
  scenario::BootReport report = platform->Boot();
  if (keep != nullptr) *keep = std::move(platform);
  return report;
}

TEST(StartupSequenceTest, DefaultPlatformStartsAndInstallsBothProtocols) {
  std::unique_ptr<scenario::Platform> platform;
  auto report = BootWith(Options{}, &platform);
  ASSERT_TRUE(report.entryReturned);
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS);
  EXPECT_TRUE(Has(report.protocols, "EFI_CPU_ARCH_PROTOCOL"));
  EXPECT_TRUE(Has(report.protocols, "MTRR_SYNC_PROTOCOL"));
  // The driver handle carries the driver's device path.
  EXPECT_TRUE(Has(report.protocols, "EFI_DEVICE_PATH_PROTOCOL"));
  EXPECT_EQ(CpuInitInProgress, 0);
  EXPECT_NE(CpuPolicy, nullptr);
  EXPECT_NE(DataHub, nullptr);
  EXPECT_NE(Metronome, nullptr);
  EXPECT_NE(HiiDatabase, nullptr);
  EXPECT_NE(DriverHandle, nullptr);
  EXPECT_NE(HiiHandle, nullptr);
  EXPECT_EQ(SmiCommandValue, 0xB2);
}

// Each missing protocol ends the sequence at its step; what came before it has
// taken effect and what comes after it has not.
TEST(StartupSequenceTest, MissingPlatformProtocolStopsAtItsStep) {
  // The rows follow the order of the lookups, so each has one more pointer found than the row
  // before. With Metronome absent, for example, the policy and the data hub are set while
  // Metronome and HiiDatabase stay null.
  struct Case {
    PlatformProtocol absent;
    bool policyFound, dataHubFound, metronomeFound, hiiFound;
  } cases[] = {
      {PlatformProtocol::Policy, false, false, false, false},
      {PlatformProtocol::DataHub, true, false, false, false},
      {PlatformProtocol::Metronome, true, true, false, false},
      {PlatformProtocol::HiiDatabase, true, true, true, false},
  };
  for (const Case& c : cases) {
    Options options;
    // The options are new on each pass, so exactly one protocol is absent per boot.
    options.absentProtocols.insert(c.absent);
    auto report = BootWith(options);
    ASSERT_TRUE(report.entryReturned);
    EXPECT_EQ(report.entryStatus, EFI_NOT_FOUND);
    // Steps 1 to 6 always took effect.
    EXPECT_TRUE(Has(report.protocols, "EFI_CPU_ARCH_PROTOCOL"));
    EXPECT_TRUE(Has(report.protocols, "MTRR_SYNC_PROTOCOL"));
    EXPECT_EQ(CpuInitInProgress, 0) << "the GCD synchronisation ran";
    EXPECT_EQ(CpuPolicy != nullptr, c.policyFound);
    EXPECT_EQ(DataHub != nullptr, c.dataHubFound);
    EXPECT_EQ(Metronome != nullptr, c.metronomeFound);
    EXPECT_EQ(HiiDatabase != nullptr, c.hiiFound);
    // Even the last row, which gets through three lookups, must stop before the driver handle and
    // its device path are made.
    EXPECT_EQ(DriverHandle, nullptr);
    EXPECT_FALSE(Has(report.protocols, "EFI_DEVICE_PATH_PROTOCOL"));
  }
}

TEST(StartupSequenceTest, MissingDxeServicesTableFailsTheGcdStep) {
  Options options;
  options.noDxeServicesTable = true;
  auto report = BootWith(options);
  ASSERT_TRUE(report.entryReturned);
  // This is the status a missing platform protocol gives too. The null CpuPolicy below shows that
  // the lookups after the GCD step were not reached, and CpuInitInProgress has to be 0 although
  // the step failed.
  EXPECT_EQ(report.entryStatus, EFI_NOT_FOUND);
  EXPECT_TRUE(Has(report.protocols, "EFI_CPU_ARCH_PROTOCOL"));
  EXPECT_EQ(CpuInitInProgress, 0);
  EXPECT_EQ(CpuPolicy, nullptr);
}

TEST(StartupSequenceTest, MissingHobListStillStarts) {
  Options options;
  options.noHobList = true;
  auto report = BootWith(options);
  ASSERT_TRUE(report.entryReturned);
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS);
  // A null HOB list is a state the driver runs with, unlike the missing DXE services table, which
  // ends the start-up with an error.
  EXPECT_EQ(FirmwareHobList, nullptr);
}

TEST(StartupSequenceTest, MpBlockAllocationFailureStillSucceeds) {
  // The MP block is the first page allocation the driver makes; with it
  // refused the driver loads without multiprocessor support.
  Options options;
  options.failPageAllocation = 1;
  auto report = BootWith(options);
  ASSERT_TRUE(report.entryReturned);
  EXPECT_EQ(report.entryStatus, EFI_SUCCESS);
  // The entry status is EFI_SUCCESS with or without the block, so only the pointer tells whether
  // it exists.
  EXPECT_EQ(MpHeaderBlock, nullptr);
}

TEST(StartupSequenceTest, MpBlockIsSeededWithItsOwnAddresses) {
  std::unique_ptr<scenario::Platform> platform;
  auto report = BootWith(Options{}, &platform);
  ASSERT_EQ(report.entryStatus, EFI_SUCCESS);
  ASSERT_NE(MpHeaderBlock, nullptr);
  auto base = reinterpret_cast<UINT64>(MpHeaderBlock);
  // The whole block has to lie below 4 GiB, so that each address inside it fits in 32 bits.
  EXPECT_LT(base + kMpBlockSize, 0x100000000ULL);
  // The block is laid out downwards from its end: first the patch list, then two 10-byte areas,
  // each the size of a 64-bit descriptor-table register image (2-byte limit, 8-byte base). With E
  // as the start of the patch list, Idtr is E - 10 and Gdtr is E - 20.
  EXPECT_EQ(MpHeaderBlock->MicrocodePatchList, base + kMpBlockSize - kMicrocodePatchListSize);
  EXPECT_EQ(MpHeaderBlock->Idtr, base + kMpBlockSize - kMicrocodePatchListSize - 10);
  EXPECT_EQ(MpHeaderBlock->Gdtr, base + kMpBlockSize - kMicrocodePatchListSize - 20);
  for (UINT8 reserved : MpHeaderBlock->Reserved1) EXPECT_EQ(reserved, 0);
  // Without a discovered list the copy is all zero: every load pass finds nothing.
  const auto* list = reinterpret_cast<const UINT64*>(MpHeaderBlock->MicrocodePatchList);
  for (UINTN i = 0; i < kMicrocodePatchListSlots; ++i) EXPECT_EQ(list[i], 0U);
  EXPECT_EQ(DxeCoreAllocatedPages(EfiReservedMemoryType) >= 10, true);
}

TEST(StartupSequenceTest, UnloadIsHookedAndRefused) {
  std::unique_ptr<scenario::Platform> platform;
  BootWith(Options{}, &platform);
  ASSERT_NE(FirmwareImageHandle, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = DxeCoreLoadedImage(FirmwareImageHandle);
  ASSERT_NE(loaded, nullptr);
  // The first check shows that the hook is in place, the second calls through it to show that it
  // refuses.
  EXPECT_EQ(loaded->Unload, &CpuDriverUnload);
  EXPECT_EQ(loaded->Unload(FirmwareImageHandle), EFI_ACCESS_DENIED);
}

TEST(StartupSequenceTest, SmmBaseIsSettledWhenTheTplDrops) {
  std::unique_ptr<scenario::Platform> platform;
  BootWith(Options{}, &platform);
  // No SMM Base protocol on this platform: the registration's first signal
  // has run and left it NULL.
  EXPECT_EQ(SmmBase, nullptr);
  // The registration tells the two reasons for a null SmmBase apart: the driver did ask for the
  // protocol, and none was there.
  EXPECT_NE(SmmBaseRegistration, nullptr);
}

}  // namespace
