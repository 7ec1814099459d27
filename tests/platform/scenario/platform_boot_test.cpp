// The assembled platform: after the driver's start-up the DXE core's timer
// runs from the BSP's timer interrupt through the driver's IDT, and the
// configuration the scenario asks for reaches the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/firmware_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "uefi/guids.h"

namespace {

// Boots a platform for each test and then inspects the results through the firmware's globals,
// such as FirmwareHobList and FirmwareBootServices, and through code run on the BSP. Creation can
// fail and give null, and a failed boot is recorded but still returns the platform, so each test
// checks the pointer before going on. Work inside RunOnBsp copies its results to locals of the
// test, which are judged after it returns.
std::unique_ptr<scenario::Platform> Booted(const scenario::Options& options = {}) {
  std::string error;
  auto platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(platform, nullptr) << error;
  if (platform) {
    EXPECT_EQ(platform->Boot().entryStatus, EFI_SUCCESS);
  }
  return platform;
}

// Context is the caller's int, which has to outlive the event.
void EFIAPI CountTick(EFI_EVENT Event, void* Context) { ++*static_cast<int*>(Context); }

TEST(PlatformBootTest, TimerEventsRunFromTheBspTimerInterrupt) {
  auto platform = Booted();
  ASSERT_NE(platform, nullptr);
  int ticks = 0;
  UINT64 timeBefore = 0;
  UINT64 timeAfter = 0;
  // An ASSERT in here leaves only the lambda, not the test.
  ASSERT_TRUE(platform->RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = FirmwareBootServices;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTick, &ticks, &event), EFI_SUCCESS);
    // The period is in units of 100 ns: 20000 of them make 2 ms.
    ASSERT_EQ(bs->SetTimer(event, TimerPeriodic, 20000), EFI_SUCCESS);  // 2 ms
    timeBefore = DxeCoreSystemTime();
    // Stall counts microseconds, so this is 30 ms, room for about 15 periods where the test asks
    // for two.
    bs->Stall(30000);
    timeAfter = DxeCoreSystemTime();
    // Closed before the lambda ends, because CountTick writes to a local of this test.
    bs->CloseEvent(event);
  }));
  EXPECT_EQ(DxeCoreTimerRegistrationStatus(), EFI_SUCCESS);
  EXPECT_GT(platform->Machine().TimerTicks(), 0U);
  // Ticks missed while the host was slow are folded, so only a lower bound
  // holds: time advanced, and the periodic event ran several times.
  EXPECT_GT(timeAfter, timeBefore);
  EXPECT_GE(ticks, 2);
}

TEST(PlatformBootTest, BistEntriesReachTheHobList) {
  scenario::Options options;
  // The second pair carries a zero value and must still be passed on, not dropped.
  options.bistHob = {{2, 0x40}, {5, 0}};
  auto platform = Booted(options);
  ASSERT_NE(platform, nullptr);
  ASSERT_NE(FirmwareHobList, nullptr);
  const auto* hob = static_cast<const UINT8*>(FindFirstGuidHob(&CPU_BIST_HOB_GUID));
  ASSERT_NE(hob, nullptr);
  const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
  // Each entry is two UINT32, 8 bytes, so two entries add 16 bytes to the GUID header.
  ASSERT_EQ(header->HobLength, sizeof(EFI_HOB_GUID_TYPE) + 2 * 8);
  UINT32 entries[4];
  std::memcpy(entries, hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(entries));
  EXPECT_EQ(entries[0], 2U);
  EXPECT_EQ(entries[1], 0x40U);
  EXPECT_EQ(entries[2], 5U);
  EXPECT_EQ(entries[3], 0U);
}

TEST(PlatformBootTest, WithoutBistEntriesThereIsNoBistHob) {
  auto platform = Booted();
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(FindFirstGuidHob(&CPU_BIST_HOB_GUID), nullptr);
}

TEST(PlatformBootTest, DriverStringsAreRegisteredInEveryLanguage) {
  auto platform = Booted();
  ASSERT_NE(platform, nullptr);
  ASSERT_EQ(HiiPackageListCount(), 1U);
  const HiiPackageListRecord* record = HiiPackageList(0);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(GuidEquals(record->List->PackageListGuid, PROCESSOR_PRODUCER_GUID));
  std::string languages;
  std::u16string genuine;
  ASSERT_TRUE(platform->RunOnBsp([&] {
    void* interface = nullptr;
    ASSERT_EQ(FirmwareBootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* strings = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
    char buffer[256] = {};
    UINTN size = sizeof(buffer);
    ASSERT_EQ(strings->GetLanguages(strings, record->HiiHandle, buffer, &size), EFI_SUCCESS);
    // The buffer lives on the lambda's stack, so the text is copied out before it goes.
    languages = buffer;
    CHAR16 text[64] = {};
    // Sizes are in bytes: 64 characters of two bytes give 128.
    UINTN textSize = sizeof(text);
    ASSERT_EQ(strings->GetString(strings, "en-US", record->HiiHandle, 2, text, &textSize, nullptr), EFI_SUCCESS);
    genuine = text;
  }));
  EXPECT_EQ(languages, "en-US;fr-FR;ja-JP;ko-KR;zh-CHT;zh-CHS;ru-RU;es-MX;pt-BR;uqi");
  EXPECT_EQ(genuine, u"Intel(R) Genuine processor");
}

}  // namespace
