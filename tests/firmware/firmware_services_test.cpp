// Configuration-table and HOB searches, allocation sizes and status-code
// reporting of the firmware helpers, against a recording boot-services table.
#include "firmware/firmware_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/hob_list.h"
#include "uefi/guids.h"

namespace {

using hobtest::HobBlock;
using hobtest::HobListBuilder;
using hobtest::OffsetIn;

// A GUID that none of the searches asks for, used as an entry they have to step over.
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

// Records what the helpers ask of the boot services.
struct Recorder {
  // Each AllocatePages call appends one element to all four vectors, so the same index describes
  // the same call as long as none of them is cleared alone.
  std::vector<UINTN> pageCounts;
  std::vector<EFI_ALLOCATE_TYPE> allocateTypes;
  std::vector<EFI_MEMORY_TYPE> memoryTypes;
  std::vector<EFI_PHYSICAL_ADDRESS> presetAddresses;
  EFI_STATUS allocateStatus = EFI_SUCCESS;
  // Aligned to a page but not to 64 KB, so a request for 0x10000 alignment has to be rounded up to
  // 0x12350000 and the rounding becomes visible.
  EFI_PHYSICAL_ADDRESS nextAddress = 0x12345000;
  void* statusCodeProtocol = nullptr;
  int locateCalls = 0;
};
// The boot-services functions have fixed signatures with no room for a context, so they reach the
// current fixture through this pointer. SetUp aims it at the fixture's own record, and it is
// usable only while that fixture lives.
Recorder* recorder = nullptr;

EFI_STATUS EFIAPI RecordAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory) {
  recorder->allocateTypes.push_back(type);
  recorder->memoryTypes.push_back(memoryType);
  recorder->pageCounts.push_back(pages);
  // The value passed in is saved before it can be overwritten, because with AllocateMaxAddress it
  // is the highest address the caller accepts.
  recorder->presetAddresses.push_back(*memory);
  // On failure the caller's address is left as it was; FailedAlignedAllocationIsNotRounded relies
  // on that.
  if (!EFI_ERROR(recorder->allocateStatus)) {
    *memory = recorder->nextAddress;
  }
  return recorder->allocateStatus;
}

// Reports success only once a test has set a protocol, and counts each call so that a test can
// tell a fresh lookup from a remembered one.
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
// Lives outside the fixture because RecordStatusCode has no context either; SetUp empties it for
// each test.
std::vector<StatusCodeRecord> reports;

EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data) {
  // The caller GUID is copied, so the record stays valid after the call; the pointer must
  // therefore not be null.
  reports.push_back({type, value, instance, *callerId});
  return EFI_SUCCESS;
}

// Gives every test a fake system table whose two services record their calls. GoogleTest builds a
// new fixture object per test, so the recorder and the tables start from their defaults each time.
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
    // The reset drops what an earlier test left in the helpers' globals. It comes before
    // InitializeFirmwareGlobals, which would otherwise have its results wiped, and after the
    // tables are filled in, since that call searches them.
    ResetFirmwareServicesState();
    InitializeFirmwareGlobals(reinterpret_cast<EFI_HANDLE>(0x1000), &system);
  }
  // The helpers may hold pointers into this fixture or to locals of the test, so they are dropped
  // before those could be used again.
  void TearDown() override { ResetFirmwareServicesState(); }

  Recorder record;
  EFI_BOOT_SERVICES boot{};
  EFI_SYSTEM_TABLE system{};
  EFI_CONFIGURATION_TABLE tables[4]{};
};

TEST_F(FirmwareServicesTest, ConfigurationTableLookupFindsTheTablesOrLeavesNull) {
  // Only the addresses of these two variables matter; they stand for the tables and are told apart
  // by pointer.
  int dxe = 0;
  int hobs = 0;
  tables[0] = {kOtherGuid, &hobs};
  tables[1] = {EFI_HOB_LIST_GUID, &hobs};
  tables[2] = {EFI_DXE_SERVICES_TABLE_GUID, &dxe};
  system.NumberOfTableEntries = 3;
  InitializeFirmwareGlobals(nullptr, &system);
  EXPECT_EQ(FirmwareDxeServices, reinterpret_cast<EFI_DXE_SERVICES*>(&dxe));
  EXPECT_EQ(FirmwareHobList, &hobs);

  // The output starts out non-null, so the check below shows that a failed search clears it.
  void* table = &dxe;
  // The entries for both tables are still in the array; only the count hides them, which shows
  // that the search stops at the count and not at the end of the array.
  system.NumberOfTableEntries = 1;
  EXPECT_EQ(FindConfigurationTable(&EFI_HOB_LIST_GUID, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // Missing tables leave the globals NULL for their users to check.
  InitializeFirmwareGlobals(nullptr, &system);
  EXPECT_EQ(FirmwareDxeServices, nullptr);
  EXPECT_EQ(FirmwareHobList, nullptr);
}

TEST_F(FirmwareServicesTest, GuidHobSearch) {
  HobListBuilder builder;
  builder.GuidHob(kOtherGuid, nullptr, 8).Hob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  // Taken before the BIST HOB is added, so it is the offset at which that HOB will start.
  const size_t bistAt = builder.Size();
  builder.GuidHob(CPU_BIST_HOB_GUID, nullptr, 16).End();
  const HobBlock hobs = builder.Build();
  FirmwareHobList = hobs.data();
  auto* found = static_cast<UINT8*>(FindFirstGuidHob(&CPU_BIST_HOB_GUID));
  EXPECT_EQ(OffsetIn(hobs, found), static_cast<ptrdiff_t>(bistAt));
  // The start HOB is examined first.
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, found), found);
  // The HOB is 40 bytes long: an 8-byte header, a 16-byte GUID and 16 bytes of data. The search
  // therefore starts at the end HOB and finds nothing.
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, found + 40), nullptr);
  EXPECT_EQ(FindFirstGuidHob(&EFI_HOB_LIST_GUID), nullptr);
  // A start that is no HOB of this list finds nothing.
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, found + 4), nullptr);
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, hobs.data() + hobs.size()), nullptr);
  // A second block with the same contents: the pointer is to a proper BIST HOB, but in a list
  // other than the one FirmwareHobList names, so it must be refused.
  const HobBlock other = builder.Build();
  EXPECT_EQ(FindNextGuidHob(&CPU_BIST_HOB_GUID, other.data() + bistAt), nullptr);

  const HobBlock onlyEnd = HobListBuilder().End().Build();
  FirmwareHobList = onlyEnd.data();
  EXPECT_EQ(FindFirstGuidHob(&CPU_BIST_HOB_GUID), nullptr);
}

// Every malformed shape ends the walk before it reads past the list; each
// list sits in a block of exactly its size, so a read beyond it is caught by
// AddressSanitizer. A BIST HOB behind the fault is not found; one in front
// of it is.
TEST_F(FirmwareServicesTest, MalformedHobListsEndTheWalkInsideTheList) {
  // Eight bytes of real data for the HOB that claims 24 + 64 = 88 bytes in all, more than the list
  // has left.
  const UINT64 entry = 0x0000004000000002ULL;  // {APIC ID 2, BIST 0x40}
  struct Case {
    const char* what;
    std::function<HobBlock()> build;
    ptrdiff_t found;  // offset of the BIST HOB found, -1 for none
  };
  // Offsets count from the start of the list, where the hand-off table takes 56 bytes. In the
  // first row a 48-byte HOB follows, which puts the BIST HOB at 104; in the last row it comes
  // directly after the table, at 56.
  const Case cases[] = {
      {"well formed", [] { return HobListBuilder().Hob(3, 48).GuidHob(CPU_BIST_HOB_GUID).End().Build(); }, 56 + 48},
      {"a zero length would stand still",
       [] { return HobListBuilder().Header(7, 0).GuidHob(CPU_BIST_HOB_GUID).End().Build(); }, -1},
      {"a length shorter than a header",
       [] { return HobListBuilder().Header(7, 4).GuidHob(CPU_BIST_HOB_GUID).End().Build(); }, -1},
      {"a length that jumps past the end HOB",
       [] { return HobListBuilder().Header(3, 0x1000).GuidHob(CPU_BIST_HOB_GUID).End().Build(); }, -1},
      {"a header cut off at the end of the list",
       [] {
         // The end the hand-off table gives lies 4 bytes into the last header.
         HobListBuilder builder;
         builder.Hob(3, 8).Hob(3, 8);
         // The builder holds 56 + 8 + 8 = 72 bytes, so the arguments are 68 and 60. An 8-byte end
         // HOB at 60 would stop at 68, halfway through the header that starts at 64.
         return builder.Build(builder.Size() - 4, builder.Size() - 12);
       },
       -1},
      {"no end HOB where the hand-off table says",
       [] {
         HobListBuilder builder;
         builder.Hob(3, 8).Hob(3, 8);
         // The hand-off table points to offset 64, where the second ordinary HOB sits instead of
         // an end HOB.
         return builder.Build(builder.Size(), builder.Size() - 8);
       },
       -1},
      {"a GUID HOB whose name lies past the end",
       [] {
         HobListBuilder builder;
         builder.Hob(3, 48).Header(EFI_HOB_TYPE_GUID_EXTENSION, 24);
         // The GUID HOB's header fills the last 8 bytes, from 104 to 112, so comparing its name
         // would read 16 bytes behind the block.
         return builder.Build(builder.Size(), builder.Size() - 8);
       },
       -1},
      {"a BIST HOB longer than the list",
       [&] {
         return HobListBuilder().GuidHobDeclaring(CPU_BIST_HOB_GUID, 24 + 64, &entry, sizeof(entry)).End().Build();
       },
       -1},
      {"a GUID HOB too short for its name",
       [] { return HobListBuilder().Hob(EFI_HOB_TYPE_GUID_EXTENSION, 16).GuidHob(CPU_BIST_HOB_GUID).End().Build(); },
       -1},
      {"a length not a multiple of 8",
       [] {
         // Its last 4 bytes look like a header to a walk that steps by 20,
         // which then steps past the end HOB.
         UINT8 tail[16] = {};
         // The odd HOB starts at 56, so a step of 20 lands at 76, on these 4 bytes. Their length
         // of 12 leads on to 88, past the end HOB at 80. Rounding the length up to 24 or rejecting
         // it avoids the trap, and the test expects the walk to end with nothing found.
         const EFI_HOB_GENERIC_HEADER fake{3, 12, 0};
         std::memcpy(tail + 12, &fake, 4);
         return HobListBuilder().Header(3, 20).Raw(tail, sizeof(tail)).End().Build();
       },
       -1},
      {"a BIST HOB in front of the fault",
       [] { return HobListBuilder().GuidHob(CPU_BIST_HOB_GUID).Header(3, 0x1000).End().Build(); }, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HobBlock hobs = c.build();
    // The global holds a plain pointer, so the block has to live until the search below is done.
    FirmwareHobList = hobs.data();
    EXPECT_EQ(OffsetIn(hobs, FindFirstGuidHob(&CPU_BIST_HOB_GUID)), c.found);
  }
}

// The hand-off table bounds the list; without a usable one nothing is found.
TEST_F(FirmwareServicesTest, HobListWithoutAUsableHandOffTableFindsNothing) {
  // Each case starts from a good list with a BIST HOB in it and spoils one field of the hand-off
  // table, so a result of null can come only from that field.
  struct Case {
    const char* what;
    std::function<void(EFI_HOB_HANDOFF_INFO_TABLE*)> spoil;
  };
  // In the last row the end address is 0xFFFFFFFFFFFFFFF8: it is on the 8-byte grid, but adding
  // the 8 bytes of the end HOB wraps around to 0, so a plain comparison against that sum would be
  // misled.
  const Case cases[] = {
      {"first HOB of another type", [](EFI_HOB_HANDOFF_INFO_TABLE* h) { h->Header.HobType = 3; }},
      {"hand-off table shorter than its fields", [](EFI_HOB_HANDOFF_INFO_TABLE* h) { h->Header.HobLength = 48; }},
      {"end HOB inside the hand-off table", [](EFI_HOB_HANDOFF_INFO_TABLE* h) { h->EfiEndOfHobList -= 32; }},
      {"end HOB off the 8-byte grid", [](EFI_HOB_HANDOFF_INFO_TABLE* h) { h->EfiEndOfHobList -= 4; }},
      {"end HOB at the top of the address space",
       [](EFI_HOB_HANDOFF_INFO_TABLE* h) { h->EfiEndOfHobList = ~0ULL - 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HobBlock hobs = HobListBuilder().GuidHob(CPU_BIST_HOB_GUID).End().Build();
    c.spoil(reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hobs.data()));
    FirmwareHobList = hobs.data();
    EXPECT_EQ(FindFirstGuidHob(&CPU_BIST_HOB_GUID), nullptr);
  }
  // This list is well formed; only the pointer to it is off, by 4 bytes.
  const HobBlock hobs = HobListBuilder().GuidHob(CPU_BIST_HOB_GUID).End().Build();
  FirmwareHobList = hobs.data() + 4;  // not on the 8-byte grid
  EXPECT_EQ(FindFirstGuidHob(&CPU_BIST_HOB_GUID), nullptr);
}

// Sizes round up to whole 4 KB pages: 4097 bytes take 2 and 39696 take 10. The aligned helper asks
// for the alignment's pages on top, so 0x8000 at 0x1000 is 8 + 1 = 9 and 0x1000 at 0x10000 is 1 +
// 16 = 17, which leaves room to move the start up.
TEST_F(FirmwareServicesTest, ReservedBelow4GPageCounts) {
  struct Case {
    UINTN size;
    UINTN alignment;  // 0: unaligned helper
    UINTN pages;
  } cases[] = {{4096, 0, 1}, {4097, 0, 2}, {1, 0, 1}, {39696, 0, 10}, {0x8000, 0x1000, 9}, {0x1000, 0x10000, 17}};
  for (const Case& c : cases) {
    // Emptied in each round, so that exactly one element afterwards means exactly one request by
    // the helper.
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
      // The result must be aligned, must not lie below the block and must be the first such
      // address in it. For 0x10000 that is 0x12350000, under the limit of 0x12355000; for 0x1000
      // the block's own start already fits.
      EXPECT_EQ(address % c.alignment, 0U);
      EXPECT_GE(address, record.nextAddress);
      EXPECT_LT(address, record.nextAddress + c.alignment);
    }
  }
}

// Rounding the leftover 0xFFFFFFFF up to 0x10000 would give 0x100000000, an address above 4 GB
// that looks like a result, so the helper has to stop at the error.
TEST_F(FirmwareServicesTest, FailedAlignedAllocationIsNotRounded) {
  record.allocateStatus = EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(AllocateAlignedReservedBelow4G(0x1000, 0x10000, &address), EFI_OUT_OF_RESOURCES);
  // The output holds the address value the service left, unrounded.
  EXPECT_EQ(address, 0xFFFFFFFFULL);
}

// The first report finds no protocol and is refused, but that failure is not remembered: the
// second report looks again and succeeds. The third uses the pointer kept from the second, so the
// lookup count stays at 2.
TEST_F(FirmwareServicesTest, StatusCodesLookUpTheProtocolUntilFoundThenKeepIt) {
  EXPECT_EQ(ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x00011007, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(record.locateCalls, 1);
  // A local object whose address the helper keeps, so it has to outlive the reports below;
  // TearDown then drops the pointer.
  EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol{RecordStatusCode};
  record.statusCodeProtocol = &protocol;
  EXPECT_EQ(ReportCpuStatusCode(EFI_PROGRESS_CODE, 0x00011007, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReportCpuStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x00011004, nullptr), EFI_SUCCESS);
  EXPECT_EQ(record.locateCalls, 2);
  // The refused first report reached no one, so only the two later ones are recorded.
  ASSERT_EQ(reports.size(), 2U);
  // The severity and the code type are combined in one value: 0x80000000 for a major error and 0x2
  // for an error code.
  EXPECT_EQ(reports[1].type, 0x80000002U);
  EXPECT_EQ(reports[1].value, 0x00011004U);
  EXPECT_EQ(reports[1].instance, 0U);
  EXPECT_TRUE(GuidEquals(reports[1].callerId, CPU_STATUS_CODE_CALLER_ID_GUID));
}

}  // namespace
