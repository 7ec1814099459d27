// The platform protocols installed on the DXE core.
#include "platform/dxe/platform_protocols.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "dxe_fixture.h"
#include "uefi/memory_test.h"
#include "uefi/metronome.h"

namespace dxe_test {
namespace {

using testing::ElementsAre;

// Tests that need other settings edit config_ and call Reinstall, since the settings are handed
// over when the protocols are installed.
class PlatformProtocolsTest : public DxeCoreTest {
 protected:
  // The base set-up has to run first, because it brings up the core that the protocols are
  // installed on.
  void SetUp() override {
    DxeCoreTest::SetUp();
    ASSERT_EQ(InstallPlatformProtocols(config_), EFI_SUCCESS);
  }
  // Boots a new core and installs again with the current config_. Interfaces located earlier
  // belong to the previous installation, so callers must locate them again.
  void Reinstall() {
    ASSERT_NE(Boot(), nullptr);
    ASSERT_EQ(InstallPlatformProtocols(config_), EFI_SUCCESS);
  }
  // Returns null when the protocol is absent. Nothing checks that T matches the GUID, so the
  // caller has to pair them correctly; Locate<void> serves for a plain presence check.
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    return bs_->LocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? static_cast<T*>(interface) : nullptr;
  }
  PlatformProtocolsConfig config_;
};

TEST_F(PlatformProtocolsTest, EachProtocolIsInstalledUnlessLeftOut) {
  const EFI_GUID* guids[] = {
      &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &EFI_METRONOME_ARCH_PROTOCOL_GUID, &EFI_DATA_HUB_PROTOCOL_GUID,
      &EFI_HII_DATABASE_PROTOCOL_GUID,        &EFI_HII_STRING_PROTOCOL_GUID,     &EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID,
      &PLATFORM_CPU_POLICY_PROTOCOL_GUID};
  // Parallel to guids: the flag at an index must control the protocol at the same index, or the
  // check in the inner loop compares the wrong pair.
  bool PlatformProtocolsConfig::*flags[] = {&PlatformProtocolsConfig::StatusCode, &PlatformProtocolsConfig::Metronome,
                                            &PlatformProtocolsConfig::DataHub,    &PlatformProtocolsConfig::HiiDatabase,
                                            &PlatformProtocolsConfig::HiiString,  &PlatformProtocolsConfig::MemoryTest,
                                            &PlatformProtocolsConfig::CpuPolicy};
  for (const EFI_GUID* guid : guids) {
    EXPECT_NE(Locate<void>(*guid), nullptr);
  }
  for (size_t left = 0; left < std::size(flags); ++left) {
    // Resetting the whole configuration turns the previous flag back on, so exactly one protocol
    // is left out per pass and the other six must still be there.
    config_ = {};
    config_.*flags[left] = false;
    Reinstall();
    for (size_t index = 0; index < std::size(guids); ++index) {
      EXPECT_EQ(Locate<void>(*guids[index]) != nullptr, index != left) << left << " " << index;
    }
  }
}

TEST_F(PlatformProtocolsTest, StatusCodesAreRecordedWithABoundedCopyOfTheirData) {
  auto* statusCode = Locate<EFI_STATUS_CODE_RUNTIME_PROTOCOL>(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  ASSERT_NE(statusCode, nullptr);
  // The header is 20 bytes (two 16-bit sizes and a GUID) and the payload follows without padding,
  // so the struct is the 28 contiguous bytes that a reporter passes.
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT32 Payload[2];
  } small = {{20, 8, EFI_STATUS_CODE_SPECIFIC_DATA_GUID}, {0xAABBCCDD, 0x11223344}};
  std::vector<UINT8> big(20 + 4000, 0x5A);
  auto* bigHeader = reinterpret_cast<EFI_STATUS_CODE_DATA*>(big.data());
  *bigHeader = {20, 4000, EFI_STATUS_CODE_SPECIFIC_DATA_GUID};

  // The three reports cover a caller id without data, data without a caller id, and data too large
  // to be kept whole.
  EXPECT_EQ(statusCode->ReportStatusCode(0x00000001, 0x00011007, 0, &CPU_STATUS_CODE_CALLER_ID_GUID, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(statusCode->ReportStatusCode(0x40000002, 0x00010001, 3, nullptr, &small.Header), EFI_SUCCESS);
  EXPECT_EQ(statusCode->ReportStatusCode(0x90000002, 0x0305100E, 0, nullptr, bigHeader), EFI_SUCCESS);

  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(records[0].Value, 0x00011007u);
  EXPECT_TRUE(records[0].HasCallerId);
  EXPECT_TRUE(GuidEquals(records[0].CallerId, CPU_STATUS_CODE_CALLER_ID_GUID));
  EXPECT_FALSE(records[0].HasData);
  EXPECT_EQ(records[1].Type, 0x40000002u);
  EXPECT_EQ(records[1].Instance, 3u);
  EXPECT_FALSE(records[1].HasCallerId);
  EXPECT_EQ(records[1].DataSize, 28u);
  EXPECT_EQ(std::memcmp(records[1].Data, &small, 28), 0);
  // The record states the full size of 20 + 4000 = 4020 bytes, although just the first
  // kStatusCodeDataCapacity bytes are kept and compared. A reader must therefore not take DataSize
  // as the number of valid bytes in Data.
  EXPECT_EQ(records[2].DataSize, 4020u);
  EXPECT_EQ(std::memcmp(records[2].Data, big.data(), kStatusCodeDataCapacity), 0);

  // Three records exist already, so starting at count brings the total number of reports to the
  // capacity plus 2. The log stops at its capacity and counts the last two as dropped.
  for (UINTN index = count; index < kStatusCodeCapacity + 2; ++index) {
    statusCode->ReportStatusCode(1, static_cast<UINT32>(index), 0, nullptr, nullptr);
  }
  StatusCodeRecords(&count);
  EXPECT_EQ(count, kStatusCodeCapacity);
  EXPECT_EQ(StatusCodeDroppedCount(), 2u);
}

TEST_F(PlatformProtocolsTest, MetronomeWaitsTickNumberTimesItsPeriodOnTheCounter) {
  auto* metronome = Locate<EFI_METRONOME_ARCH_PROTOCOL>(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  ASSERT_NE(metronome, nullptr);
  // The period is in units of 100 ns, so 10 means 1 us.
  EXPECT_EQ(metronome->TickPeriod, 10u);  // 1 us
  const UINT64 start = FakeTsc();
  ASSERT_EQ(metronome->WaitForTick(metronome, 1000), EFI_SUCCESS);
  // 1000 ticks of 1 us at the core's 1 GHz counter.
  EXPECT_GE(FakeTsc() - start, 1000000u);
  // 1000 ticks of 1 us take 1000 counts each, or 1,000,000 in total. The wait may run past that by
  // less than one pause step of the fake counter.
  EXPECT_LT(FakeTsc() - start, 1000000u + kTscTicksPerPause);

  config_.MetronomeTickPeriod = 10000;
  config_.MetronomeStatus = EFI_DEVICE_ERROR;
  // The first two waits return the configured error and the third works normally.
  config_.MetronomeFailCount = 2;
  Reinstall();
  // The old pointer refers to the protocol from before the reinstallation.
  metronome = Locate<EFI_METRONOME_ARCH_PROTOCOL>(EFI_METRONOME_ARCH_PROTOCOL_GUID);
  EXPECT_EQ(metronome->TickPeriod, 10000u);
  EXPECT_EQ(metronome->WaitForTick(metronome, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(metronome->WaitForTick(metronome, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(metronome->WaitForTick(metronome, 1), EFI_SUCCESS);
  EXPECT_EQ(MetronomeWaitCallCount(), 3u);
  // The two failed waits add to the call count but not to the ticks. The 1000 ticks waited earlier
  // are gone too, so installing again resets the counters.
  EXPECT_EQ(MetronomeTicksWaited(), 1u);
}

TEST_F(PlatformProtocolsTest, DataHubKeepsRecordsAndWalksThemInOrder) {
  auto* dataHub = Locate<EFI_DATA_HUB_PROTOCOL>(EFI_DATA_HUB_PROTOCOL_GUID);
  ASSERT_NE(dataHub, nullptr);
  UINT8 payload[20] = {1, 2, 3};
  // The two payloads differ in length, so the walk below can tell the records apart by size alone.
  UINT8 second[17] = {9};
  ASSERT_EQ(dataHub->LogData(dataHub, &EFI_PROCESSOR_SUBCLASS_GUID, &PROCESSOR_PRODUCER_GUID,
                             EFI_DATA_RECORD_CLASS_DATA, payload, sizeof(payload)),
            EFI_SUCCESS);
  ASSERT_EQ(dataHub->LogData(dataHub, &EFI_CACHE_SUBCLASS_GUID, &PROCESSOR_PRODUCER_GUID, EFI_DATA_RECORD_CLASS_DATA,
                             second, sizeof(second)),
            EFI_SUCCESS);
  payload[0] = 0xFF;  // the hub holds a copy

  ASSERT_EQ(DataHubRecordCount(), 2u);
  const EFI_DATA_RECORD_HEADER* first = DataHubRecord(0);
  EXPECT_TRUE(GuidEquals(first->DataRecordGuid, EFI_PROCESSOR_SUBCLASS_GUID));
  EXPECT_TRUE(GuidEquals(first->ProducerName, PROCESSOR_PRODUCER_GUID));
  EXPECT_EQ(first->DataRecordClass, EFI_DATA_RECORD_CLASS_DATA);
  // RecordSize includes the header, which is why the walk subtracts HeaderSize to get the payload
  // length.
  EXPECT_EQ(first->RecordSize, first->HeaderSize + sizeof(payload));
  EXPECT_EQ(static_cast<const UINT8*>(DataHubRecordData(first))[0], 1);

  std::vector<UINT32> sizes;
  UINT64 count = 0;
  // A count of 0 asks for the first record, and each call replaces it with the number of the next
  // one, or 0 after the last. Since 0 means both start and end, the test has to come after the
  // call.
  do {
    EFI_DATA_RECORD_HEADER* record = nullptr;
    ASSERT_EQ(dataHub->GetNextRecord(dataHub, &count, nullptr, &record), EFI_SUCCESS);
    sizes.push_back(record->RecordSize - record->HeaderSize);
  } while (count != 0);
  EXPECT_THAT(sizes, ElementsAre(20, 17));
  EXPECT_EQ(dataHub->LogData(dataHub, nullptr, &PROCESSOR_PRODUCER_GUID, 4, payload, 1), EFI_INVALID_PARAMETER);
}

// A package list with an English package (ids 1-3) and a French one (id 1,
// then ids 2-3 skipped), built from the published block layouts.
std::vector<UINT8> StringPackage(const std::string& language, const std::vector<std::u16string>& strings, UINT8 skip) {
  // Header (46 bytes), then the language code and its terminator.
  std::vector<UINT8> package(46 + language.size() + 1, 0);
  // The fixed part is the package header (4), header size (4), string offset (4), language window
  // (32) and language name id (2), 46 bytes in all. The zero left after the code terminates it.
  for (size_t i = 0; i < language.size(); ++i) package[46 + i] = static_cast<UINT8>(language[i]);
  const auto headerSize = static_cast<UINT32>(package.size());
  // Offset 4 holds the header size and offset 8 the position of the first string block. They are
  // equal because the blocks start right behind the header; for "en-US" both are 46 + 5 + 1 = 52.
  std::memcpy(&package[4], &headerSize, 4);
  std::memcpy(&package[8], &headerSize, 4);
  package[44] = 1;  // LanguageName: string id 1
  // String ids are not stored: a block's position gives its id, starting at 1. Each block is a
  // type byte, the characters with the low byte first, and a 16-bit zero.
  for (const auto& text : strings) {
    package.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) {
      package.push_back(static_cast<UINT8>(c));
      package.push_back(static_cast<UINT8>(c >> 8));
    }
    package.push_back(0);
    package.push_back(0);
  }
  // A skip block moves the id counter on without any text. After one string, a skip of 2 uses up
  // ids 2 and 3, and the next string would get id 4.
  if (skip != 0) {
    package.push_back(EFI_HII_SIBT_SKIP1);
    package.push_back(skip);
  }
  package.push_back(EFI_HII_SIBT_END);
  // The header packs the length into the low 24 bits and the type into the top 8. It is written
  // last because the length is not known until the end block is in place.
  const UINT32 header = static_cast<UINT32>(package.size()) | (static_cast<UINT32>(EFI_HII_PACKAGE_STRINGS) << 24);
  std::memcpy(&package[0], &header, 4);
  return package;
}

std::vector<UINT8> PackageList() {
  std::vector<UINT8> packages = StringPackage("en-US", {u"English", u"Intel(R) Genuine processor", u"Unknown"}, 0);
  const auto french = StringPackage("fr-FR", {u"Français"}, 2);
  packages.insert(packages.end(), french.begin(), french.end());
  // The list header is a 16-byte GUID followed by a 32-bit total length, which is filled in at the
  // end.
  std::vector<UINT8> list(20, 0);
  std::memcpy(list.data(), &PROCESSOR_PRODUCER_GUID, 16);
  list.insert(list.end(), packages.begin(), packages.end());
  // The end package is a bare header in the same packing: length 4 and type 0xDF.
  const UINT32 end = 0xDF000004;
  list.insert(list.end(), reinterpret_cast<const UINT8*>(&end), reinterpret_cast<const UINT8*>(&end) + 4);
  // The total includes the list header and the end package, so it can be taken only after both are
  // in.
  const auto total = static_cast<UINT32>(list.size());
  std::memcpy(&list[16], &total, 4);
  return list;
}

// Adds a registered package list to the installed protocols. handle_ names that list in the string
// calls and is valid for the current installation only.
class HiiTest : public PlatformProtocolsTest {
 protected:
  void SetUp() override {
    PlatformProtocolsTest::SetUp();
    Register();
  }
  // Looks the protocols up again instead of reusing the old pointers, so a test can call it after
  // Reinstall to get a working handle_.
  void Register() {
    database_ = Locate<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID);
    strings_ = Locate<EFI_HII_STRING_PROTOCOL>(EFI_HII_STRING_PROTOCOL_GUID);
    list_ = PackageList();
    ASSERT_EQ(database_->NewPackageList(database_, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list_.data()),
                                        driverHandle_, &handle_),
              EFI_SUCCESS);
  }
  // Asks for the size first, then for the text. The size includes the terminator, which is cut off
  // so that the result compares equal to a plain string.
  std::string Languages() {
    UINTN size = 0;
    EXPECT_EQ(strings_->GetLanguages(strings_, handle_, nullptr, &size), EFI_BUFFER_TOO_SMALL);
    std::string languages(size, '\0');
    EXPECT_EQ(strings_->GetLanguages(strings_, handle_, languages.data(), &size), EFI_SUCCESS);
    return languages.substr(0, size - 1);
  }
  // Checks the status itself and returns the text. The buffer starts zeroed and holds 63
  // characters plus the terminator; its size is passed in bytes, not characters.
  std::u16string Get(const char* language, EFI_STRING_ID id, EFI_STATUS expected = EFI_SUCCESS) {
    CHAR16 text[64] = {};
    UINTN size = sizeof(text);
    EXPECT_EQ(strings_->GetString(strings_, language, handle_, id, text, &size, nullptr), expected)
        << language << " " << id;
    return text;
  }

  EFI_HII_DATABASE_PROTOCOL* database_ = nullptr;
  EFI_HII_STRING_PROTOCOL* strings_ = nullptr;
  std::vector<UINT8> list_;
  int driverHandleStorage_ = 0;
  // The address of a member serves as a distinct handle value that the test can recognise in the
  // database record.
  EFI_HANDLE driverHandle_ = &driverHandleStorage_;
  EFI_HII_HANDLE handle_ = nullptr;
};

TEST_F(HiiTest, PackageListIsCopiedAndItsStringsReadByLanguage) {
  ASSERT_EQ(HiiPackageListCount(), 1u);
  const HiiPackageListRecord* record = HiiPackageList(0);
  EXPECT_EQ(record->HiiHandle, handle_);
  EXPECT_EQ(record->DriverHandle, driverHandle_);
  EXPECT_NE(static_cast<const void*>(record->List), static_cast<const void*>(list_.data()));
  EXPECT_EQ(std::memcmp(record->List, list_.data(), list_.size()), 0);

  EXPECT_EQ(Languages(), "en-US;fr-FR");
  EXPECT_EQ(Get("en-US", 2), u"Intel(R) Genuine processor");
  EXPECT_EQ(Get("fr-FR", 1), u"Français");
  Get("fr-FR", 2, EFI_NOT_FOUND);  // skipped
  Get("de-DE", 1, EFI_INVALID_LANGUAGE);

  CHAR16 small[3];
  UINTN size = sizeof(small);
  EXPECT_EQ(strings_->GetString(strings_, "en-US", handle_, 1, small, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The needed size is in bytes with the terminator: 8 characters of 2 bytes make 16, against the
  // 6 bytes offered.
  EXPECT_EQ(size, sizeof(u"English"));

  // The same list twice is refused.
  EFI_HII_HANDLE again = nullptr;
  // Passing another driver handle does not make the list count as a different one.
  EXPECT_EQ(database_->NewPackageList(database_, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list_.data()), nullptr,
                                      &again),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, NewStringTakesTheNextIdOfTheListAndSetStringReplaces) {
  EFI_STRING_ID id = 0;
  ASSERT_EQ(strings_->NewString(strings_, handle_, &id, "en-US", nullptr, u"Intel(R) Core(TM) i7", nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(id, 4);  // after the three ids the packages use
  EFI_STRING_ID frenchId = 0;
  ASSERT_EQ(strings_->NewString(strings_, handle_, &frenchId, "fr-FR", nullptr, u"Intel(R) Core(TM) i7", nullptr),
            EFI_SUCCESS);
  // Ids are shared by all languages of the list: the English string took 4, so the French one gets
  // 5 although French has no text for 4 yet.
  EXPECT_EQ(frenchId, 5);
  EXPECT_EQ(Get("en-US", 4), u"Intel(R) Core(TM) i7");
  // A new id is reserved in every other language, empty until set there.
  EXPECT_EQ(Get("en-US", 5), u"");
  EXPECT_EQ(Get("fr-FR", 4), u"");
  ASSERT_EQ(strings_->SetString(strings_, handle_, 4, "fr-FR", u"Intel(R) Core(TM) i7", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("fr-FR", 4), u"Intel(R) Core(TM) i7");

  ASSERT_EQ(strings_->SetString(strings_, handle_, 3, "en-US", u"Inconnu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("en-US", 3), u"Inconnu");
  // Id 3 is skipped in the French package and so does not exist there. Id 4 could be set above
  // because NewString had reserved it.
  EXPECT_EQ(strings_->SetString(strings_, handle_, 3, "fr-FR", u"x", nullptr), EFI_NOT_FOUND);
  int notAList = 0;
  EXPECT_EQ(strings_->NewString(strings_, &notAList, &id, "en-US", nullptr, u"x", nullptr), EFI_NOT_FOUND);
  // The call with the unknown handle is counted along with the two that succeeded.
  EXPECT_EQ(HiiNewStringCallCount(), 3u);
}

TEST_F(HiiTest, ConfiguredLanguagesAndNewStringFailure) {
  const std::string longList = "en-US;" + std::string(5000, 'x');
  // The configuration holds a bare pointer, so longList has to stay alive while the protocols use
  // it. Its 5006 characters replace the list that would come from the packages.
  config_.HiiLanguages = longList.c_str();
  config_.HiiNewStringFailAt = 2;
  // Reinstalling discards the package list registered in SetUp, so it must be registered again
  // before handle_ is used.
  Reinstall();
  Register();
  EXPECT_EQ(Languages(), longList);
  EFI_STRING_ID id = 0;
  EXPECT_EQ(strings_->NewString(strings_, handle_, &id, "en-US", nullptr, u"a", nullptr), EFI_SUCCESS);
  // Only the second call fails; the one after it succeeds again.
  EXPECT_EQ(strings_->NewString(strings_, handle_, &id, "en-US", nullptr, u"b", nullptr), EFI_OUT_OF_RESOURCES);
  // A language without a package gets one.
  EXPECT_EQ(strings_->NewString(strings_, handle_, &id, "ja-JP", nullptr, u"c", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get("ja-JP", id), u"c");
}

TEST_F(PlatformProtocolsTest, CompatibleRangeTestAcceptsOnlySystemMemory) {
  auto* memoryTest = Locate<EFI_GENERIC_MEMORY_TEST_PROTOCOL>(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID);
  ASSERT_NE(memoryTest, nullptr);
  struct Case {
    UINT64 Start;
    UINT64 Length;
    EFI_STATUS Expected;
  };
  // The whole range has to be system memory. The third case starts on the last page of the bank
  // and is one page too long, so it fails although its first half is RAM.
  const Case cases[] = {
      {Ram().LowBase + 0x1000, 0x1000, EFI_SUCCESS},
      {Ram().LowBase, kRamSize, EFI_SUCCESS},
      {Ram().LowBase + kRamSize - 0x1000, 0x2000, EFI_DEVICE_ERROR},  // runs into a hole
      {0x9F000, 0x1000, EFI_DEVICE_ERROR},                            // non-existent here
      {kLocalApicBase, 0x1000, EFI_DEVICE_ERROR},
      {Ram().LowBase, 0, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memoryTest->CompatibleRangeTest(memoryTest, c.Start, c.Length), c.Expected) << std::hex << c.Start;
  }
  // Rejected calls are counted as well, including the one with length 0.
  EXPECT_EQ(MemoryTestCallCount(), std::size(cases));
}

TEST_F(PlatformProtocolsTest, PolicyCarriesTheConfiguredValuesAndRecordsItsQueries) {
  const UINT8 patchA[16] = {1};
  const UINT8 patchB[16] = {2};
  const PlatformMicrocodePatch patches[] = {{patchA, sizeof(patchA)}, {patchB, sizeof(patchB)}};
  config_.PolicyRevision = 1;
  config_.FeatureFlags[0] = kPolicyVmx | kPolicyExecuteDisable;
  config_.FeatureFlags[1] = kPolicyMonitorMwait;
  config_.Settings.BspSelectionMode = kBspSelectionBySelection;
  config_.Settings.SmiCommand = 0xB2;
  config_.Patches = patches;
  config_.PatchCount = 2;
  config_.MaxProcessorFactors[0] = 2;
  config_.ProcessorInfo.SocketType = 0x2B;
  config_.ProcessorInfo.PartNumberStringId = 9;
  Reinstall();
  auto* policy = Locate<PLATFORM_CPU_POLICY_PROTOCOL>(PLATFORM_CPU_POLICY_PROTOCOL_GUID);
  ASSERT_EQ(policy, PlatformCpuPolicy());
  EXPECT_EQ(policy->Revision, 1);
  EXPECT_EQ(policy->FeatureFlags[0], kPolicyVmx | kPolicyExecuteDisable);
  EXPECT_EQ(policy->FeatureFlags[1], kPolicyMonitorMwait);
  EXPECT_EQ(policy->Settings->BspSelectionMode, kBspSelectionBySelection);
  // Reads the field by its byte offset as well as by name, which pins the layout of the settings
  // structure: moving SmiCommand away from 0x14 breaks this check.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(policy->Settings)[0x14], 0xB2);

  std::vector<const void*> walked;
  // A null patch starts the walk. Each call takes the previous patch and replaces it with the
  // next, until EFI_NOT_FOUND marks the end.
  void* patch = nullptr;
  EFI_STATUS status;
  while ((status = policy->GetNextMicrocodePatch(policy, &patch)) == EFI_SUCCESS) {
    walked.push_back(patch);
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // This compares addresses, not contents, so the policy must hand out the configured patches
  // themselves and not copies.
  EXPECT_THAT(walked, ElementsAre(patchA, patchB));

  UINT32 factors[4] = {};
  ASSERT_EQ(policy->GetMaxProcessorFactors(policy, &factors[0], &factors[1], &factors[2], &factors[3]), EFI_SUCCESS);
  // Just the first factor was configured; 1, 1 and 64 are what the policy reports for those left
  // alone.
  EXPECT_THAT(factors, ElementsAre(2, 1, 1, 64));

  PLATFORM_PROCESSOR_LOCATION location = {1, 0, 2, 1};
  PLATFORM_PROCESSOR_INFO info{};
  // ApicId and HiiHandle are inputs that the policy logs, while the socket type and the string id
  // are filled in from the configuration.
  info.ApicId = 5;
  info.HiiHandle = 0x1234;
  ASSERT_EQ(policy->GetPlatformProcessorInfo(policy, &location, &info), EFI_SUCCESS);
  EXPECT_EQ(info.SocketType, 0x2Bu);
  EXPECT_EQ(info.PartNumberStringId, 9);
  EXPECT_EQ(info.ApicId, 5u);  // in fields stay the caller's
  UINTN count = 0;
  const PolicyProcessorInfoCall* calls = PolicyProcessorInfoCalls(&count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(calls[0].Location.Core, 2u);
  EXPECT_EQ(calls[0].ApicId, 5u);
  EXPECT_EQ(calls[0].HiiHandle, 0x1234u);
}

TEST_F(PlatformProtocolsTest, PolicyErrorsAreReturnedWhereConfigured) {
  const UINT8 patchA[16] = {1};
  // The second patch points into the middle of the first array, which still gives the walk two
  // distinct addresses.
  const PlatformMicrocodePatch patches[] = {{patchA, sizeof(patchA)}, {patchA + 8, 8}};
  config_.Patches = patches;
  config_.PatchCount = 2;
  config_.PatchErrorAtCall = 2;
  config_.PatchError = EFI_DEVICE_ERROR;
  config_.MaxProcessorFactorsStatus = EFI_UNSUPPORTED;
  Reinstall();
  auto* policy = PlatformCpuPolicy();
  void* patch = nullptr;
  EXPECT_EQ(policy->GetNextMicrocodePatch(policy, &patch), EFI_SUCCESS);
  EXPECT_EQ(policy->GetNextMicrocodePatch(policy, &patch), EFI_DEVICE_ERROR);
  // A failed call leaves the caller's position alone, so repeating it resumes from patchA. With
  // the error tied to call 2, the third call succeeds.
  EXPECT_EQ(patch, patchA);
  EXPECT_EQ(policy->GetNextMicrocodePatch(policy, &patch), EFI_SUCCESS);
  EXPECT_EQ(PolicyPatchCallCount(), 3u);

  // The sevens are markers that show whether a failed call writes to its outputs.
  UINT32 factors[4] = {7, 7, 7, 7};
  EXPECT_EQ(policy->GetMaxProcessorFactors(policy, &factors[0], &factors[1], &factors[2], &factors[3]),
            EFI_UNSUPPORTED);
  EXPECT_THAT(factors, ElementsAre(7, 7, 7, 7));
}

}  // namespace
}  // namespace dxe_test
