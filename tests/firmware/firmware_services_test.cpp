// Configuration-table and HOB searches, allocation sizes and status-code
// reporting of the firmware helpers, against a recording boot-services table.
#include "firmware/firmware_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi/guids.h"

namespace {

constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// Records what the helpers ask of the boot services.
struct Recorder {
  std::vector<UINTN> pageCounts;
  std::vector<EFI_ALLOCATE_TYPE> allocateTypes;
  std::vector<EFI_MEMORY_TYPE> memoryTypes;
  std::vector<EFI_PHYSICAL_ADDRESS> presetAddresses;
  EFI_STATUS allocateStatus = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS nextAddress = 0x12345000;
  void* statusCodeProtocol = nullptr;
  int locateCalls = 0;
};
Recorder* recorder = nullptr;

EFI_STATUS EFIAPI RecordAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory) {
  recorder->allocateTypes.push_back(type);
  recorder->memoryTypes.push_back(memoryType);
  recorder->pageCounts.push_back(pages);
  recorder->presetAddresses.push_back(*memory);
  if (!EFI_ERROR(recorder->allocateStatus)) {
    *memory = recorder->nextAddress;
  }
  return recorder->allocateStatus;
}

EFI_STATUS EFIAPI RecordLocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  ++recorder->locateCalls;
  *interface = recorder->statusCodeProtocol;
  return recorder->statusCodeProtocol != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

struct StatusCodeRecord {
  UINT32 type;
  UINT32 value;
  UINT32 instance;
  EFI_GUID callerId;
};
std::vector<StatusCodeRecord> reports;

EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data) {
  reports.push_back({type, value, instance, *callerId});
  return EFI_SUCCESS;
}

class FirmwareServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = &record;
    reports.clear();
    boot.AllocatePages = RecordAllocatePages;
    boot.LocateProtocol = RecordLocateProtocol;
    system.BootServices = &boot;
    system.ConfigurationTable = tables;
    system.NumberOfTableEntries = 0;
    ResetFirmwareServicesState();
    InitializeFirmwareGlobals(reinterpret_cast<EFI_HANDLE>(0x1000), &system);
  }
  void TearDown() override { ResetFirmwareServicesState(); }

  Recorder record;
  EFI_BOOT_SERVICES boot{};
  EFI_SYSTEM_TABLE system{};
  EFI_CONFIGURATION_TABLE tables[4]{};
};

// A HOB list built in memory: each entry {type, length, optional GUID}.
std::vector<UINT8> BuildHobs(const std::vector<std::pair<UINT16, UINT16>>& hobs, const std::vector<EFI_GUID>& names) {
  std::vector<UINT8> bytes;
  size_t nameIndex = 0;
  for (const auto& [type, length] : hobs) {
    size_t at = bytes.size();
    bytes.resize(at + (length < 8 ? 8 : length));
    EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(&bytes[at], &header, sizeof(header));
    if (type == EFI_HOB_TYPE_GUID_EXTENSION && length >= 24) {
      std::memcpy(&bytes[at + 8], &names[nameIndex++], sizeof(EFI_GUID));
    }
  }
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  size_t at = bytes.size();
  bytes.resize(at + 8);
  std::memcpy(&bytes[at], &end, sizeof(end));
  return bytes;
}

TEST_F(FirmwareServicesTest, ConfigurationTableLookupFindsTheTablesOrLeavesNull) {
  int dxe = 0;
  int hobs = 0;
  tables[0] = {kOtherGuid, &hobs};
  tables[1] = {EFI_HOB_LIST_GUID, &hobs};
  tables[2] = {EFI_DXE_SERVICES_TABLE_GUID, &dxe};
  system.NumberOfTableEntries = 3;
  InitializeFirmwareGlobals(nullptr, &system);
  EXPECT_EQ(FirmwareDxeServices, reinterpret_cast<EFI_DXE_SERVICES*>(&dxe));
  EXPECT_EQ(FirmwareHobList, &hobs);

  void* table = &dxe;
  system.NumberOfTableEntries = 1;
  EXPECT_EQ(FindConfigurationTable(&EFI_HOB_LIST_GUID, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // Missing tables leave the globals NULL for their users to check.
  InitializeFirmwareGlobals(nullptr, &system);
  EXPECT_EQ(FirmwareDxeServices, nullptr);
  EXPECT_EQ(FirmwareHobList, nullptr);
}

TEST_F(FirmwareServicesTest, GuidHobSearch) {
  auto hobs = BuildHobs({{EFI_HOB_TYPE_HANDOFF, 56},
                         {EFI_HOB_TYPE_GUID_EXTENSION, 32},
                         {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48},
                         {EFI_HOB_TYPE_GUID_EXTENSION, 40}},
                        {kOtherGuid, CPU_BIST_HOB_GUID});
  FirmwareHobList = hobs.data();
  auto* found = static_cast<UINT8*>(FindFirstGuidHob(&CPU_BIST_HOB_GUID));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found - hobs.data(), 56 + 32 + 48);
  // The start HOB is examined first.
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, found), found);
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, found + 40), nullptr);
  EXPECT_EQ(FindFirstGuidHob(&EFI_HOB_LIST_GUID), nullptr);

  auto onlyEnd = BuildHobs({}, {});
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, onlyEnd.data()), nullptr);
}

TEST_F(FirmwareServicesTest, MalformedHobLengthEndsTheWalk) {
  // A zero-length HOB would make the walk stand still; one shorter than its
  // header would step into itself.
  for (UINT16 badLength : {0, 4, 7}) {
    auto hobs = BuildHobs(
        {{EFI_HOB_TYPE_HANDOFF, 56}, {EFI_HOB_TYPE_MEMORY_POOL, badLength}, {EFI_HOB_TYPE_GUID_EXTENSION, 24}},
        {CPU_BIST_HOB_GUID});
    EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, hobs.data()), nullptr) << "length " << badLength;
  }
}

TEST_F(FirmwareServicesTest, ReservedBelow4GPageCounts) {
  struct Case {
    UINTN size;
    UINTN alignment;  // 0: unaligned helper
    UINTN pages;
  } cases[] = {{4096, 0, 1}, {4097, 0, 2}, {1, 0, 1}, {39696, 0, 10}, {0x8000, 0x1000, 9}, {0x1000, 0x10000, 17}};
  for (const Case& c : cases) {
    record.pageCounts.clear();
    EFI_PHYSICAL_ADDRESS address = 0;
    EFI_STATUS status = c.alignment == 0 ? AllocateReservedBelow4G(c.size, &address)
                                         : AllocateAlignedReservedBelow4G(c.size, c.alignment, &address);
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(record.pageCounts.size(), 1U);
    EXPECT_EQ(record.pageCounts[0], c.pages) << "size " << c.size;
    EXPECT_EQ(record.allocateTypes[0], AllocateMaxAddress);
    EXPECT_EQ(record.memoryTypes[0], EfiReservedMemoryType);
    EXPECT_EQ(record.presetAddresses[0], 0xFFFFFFFFULL);
    if (c.alignment != 0) {
      EXPECT_EQ(address % c.alignment, 0U);
      EXPECT_GE(address, record.nextAddress);
      EXPECT_LT(address, record.nextAddress + c.alignment);
    }
  }
}

TEST_F(FirmwareServicesTest, FailedAlignedAllocationIsNotRounded) {
  record.allocateStatus = EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(AllocateAlignedReservedBelow4G(0x1000, 0x10000, &address), EFI_OUT_OF_RESOURCES);
  // The output holds the address value the service left, unrounded.
  EXPECT_EQ(address, 0xFFFFFFFFULL);
}

TEST_F(FirmwareServicesTest, StatusCodesLookUpTheProtocolUntilFoundThenKeepIt) {
  EXPECT_EQ(ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x00011007, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(record.locateCalls, 1);
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol{RecordStatusCode};
  record.statusCodeProtocol = &protocol;
  EXPECT_EQ(ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x00011007, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReportCpuStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00011004, nullptr), EFI_SUCCESS);
  EXPECT_EQ(record.locateCalls, 2);
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[1].type, 0x80000002U);
  EXPECT_EQ(reports[1].value, 0x00011004U);
  EXPECT_EQ(reports[1].instance, 0U);
  EXPECT_TRUE(GuidEquals(reports[1].callerId, CPU_STATUS_CODE_CALLER_ID_GUID));
}

}  // namespace
