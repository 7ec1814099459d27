// The GCD map and DXE services, the HOB list, and the table headers.
#include <gmock/gmock.h>

#include <cstring>

#include "dxe_fixture.h"

namespace dxe_test {
namespace {

constexpr EFI_GUID kTestHobGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

class GcdHobTest : public DxeCoreTest {
 protected:
  // The service allocates the descriptor array from pool and the caller has to free it. Copying it
  // into a vector first lets the tests use the map without owning that memory.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMap() {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptors = nullptr;
    EXPECT_EQ(Dxe()->GetMemorySpaceMap(&count, &descriptors), EFI_SUCCESS);
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> result(descriptors, descriptors + count);
    EXPECT_EQ(bs_->FreePool(descriptors), EFI_SUCCESS);
    return result;
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR At(UINT64 address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
    EXPECT_EQ(Dxe()->GetMemorySpaceDescriptor(address, &descriptor), EFI_SUCCESS);
    return descriptor;
  }
};

TEST_F(GcdHobTest, MapCoversTheAddressSpaceWithRegionsAndNonExistentHoles) {
  const auto map = GcdMap();
  UINT64 cursor = 0;
  std::vector<UINT64> regionBases;
  for (const auto& d : map) {
    // Each descriptor must start where the previous one ended, so the walk finds both gaps and
    // overlaps. The final cursor then proves that the map covers the full 48-bit space.
    ASSERT_EQ(d.BaseAddress, cursor);
    cursor += d.Length;
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      EXPECT_EQ(d.Capabilities, 0u);
    } else {
      regionBases.push_back(d.BaseAddress);
    }
  }
  EXPECT_EQ(cursor, 1ULL << 48);
  EXPECT_THAT(regionBases,
              testing::ElementsAre(Ram().LowBase, kIoApicBase, kLocalApicBase, kFlashBase, Ram().HighBase));
  // An address inside a region, not just its base, must find the descriptor that contains it.
  const auto apic = At(kLocalApicBase + 0x20);
  EXPECT_EQ(apic.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(apic.Capabilities, kMmioCapabilities);
  EXPECT_EQ(apic.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(At(Ram().LowBase).Capabilities, kRamCapabilities);
}

TEST_F(GcdHobTest, SetMemorySpaceAttributesAsksTheCpuFirstThenRecordsTheRange) {
  FakeCpuArch cpu;
  InstallCpu(cpu);
  const UINT64 base = Ram().LowBase + 0x10000;
  ASSERT_EQ(Dxe()->SetMemorySpaceAttributes(base, 0x4000, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);
  ASSERT_EQ(cpu.AttributeCalls.size(), 1u);
  EXPECT_EQ(cpu.AttributeCalls[0].Base, base);
  EXPECT_EQ(cpu.AttributeCalls[0].Length, 0x4000u);
  EXPECT_EQ(cpu.AttributeCalls[0].Attributes, EFI_MEMORY_WB);  // the cache type only
  // The map still showed no attributes while the CPU call ran, so the core records the change only
  // afterwards.
  EXPECT_EQ(cpu.AttributeCalls[0].GcdAttributesDuringCall, 0u);

  // The range became a descriptor of its own between two untouched ones.
  EXPECT_EQ(At(base).BaseAddress, base);
  EXPECT_EQ(At(base).Length, 0x4000u);
  EXPECT_EQ(At(base).Attributes, EFI_MEMORY_WB | EFI_MEMORY_XP);
  // One byte below the range and the first byte past it belong to the neighbours, which must keep
  // their old attributes. The lower neighbour still begins at the start of low RAM.
  EXPECT_EQ(At(base - 1).Attributes, 0u);
  EXPECT_EQ(At(base + 0x4000).Attributes, 0u);
  EXPECT_EQ(At(base - 1).BaseAddress, Ram().LowBase);

  // Setting the neighbours alike merges the three again.
  ASSERT_EQ(Dxe()->SetMemorySpaceAttributes(Ram().LowBase, kRamSize, EFI_MEMORY_WB | EFI_MEMORY_XP), EFI_SUCCESS);
  // With equal attributes throughout, the three pieces become one descriptor again, so a lookup in
  // the middle reports the whole RAM block.
  EXPECT_EQ(At(base).BaseAddress, Ram().LowBase);
  EXPECT_EQ(At(base).Length, kRamSize);

  // A refusal by the CPU leaves the map alone; attributes without a cache type
  // do not reach the CPU.
  cpu.AttributesStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(base, 0x1000, EFI_MEMORY_UC), EFI_DEVICE_ERROR);
  EXPECT_EQ(At(base).Attributes, EFI_MEMORY_WB | EFI_MEMORY_XP);
  const size_t calls = cpu.AttributeCalls.size();
  EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(base, 0x1000, EFI_MEMORY_XP), EFI_SUCCESS);
  EXPECT_EQ(cpu.AttributeCalls.size(), calls);
  // The new value replaces the old one rather than being added to it: EFI_MEMORY_WB is gone.
  EXPECT_EQ(At(base).Attributes, EFI_MEMORY_XP);
}

TEST_F(GcdHobTest, SetMemorySpaceAttributesRefusesWhatTheRangeCannotHave) {
  FakeCpuArch cpu;
  InstallCpu(cpu);
  struct Case {
    UINT64 Base;
    UINT64 Length;
    UINT64 Attributes;
    EFI_STATUS Expected;
  };
  // With low RAM at 0x30000000 and 4 MB long, the hole begins at 0x30400000. The third case runs
  // from 0x303FF000 to 0x30401000, so its first page is valid and its second is not, and the whole
  // request must fail.
  const Case cases[] = {
      {kLocalApicBase, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},                     // not a capability
      {Ram().LowBase + kRamSize, 0x1000, EFI_MEMORY_UC, EFI_UNSUPPORTED},           // non-existent
      {Ram().LowBase + kRamSize - 0x1000, 0x2000, EFI_MEMORY_UC, EFI_UNSUPPORTED},  // half non-existent
      {Ram().LowBase, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {Ram().LowBase + 0x10, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {(1ULL << 48) - 0x1000, 0x2000, EFI_MEMORY_UC, EFI_UNSUPPORTED},  // beyond the address space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dxe()->SetMemorySpaceAttributes(c.Base, c.Length, c.Attributes), c.Expected) << std::hex << c.Base;
  }
  // Every request was refused before the CPU was asked, so a bad range never causes a partial
  // change.
  EXPECT_TRUE(cpu.AttributeCalls.empty());
}

TEST_F(GcdHobTest, CapabilitiesAndAddedMemorySpace) {
  const UINT64 base = Ram().LowBase;
  ASSERT_EQ(Dxe()->SetMemorySpaceAttributes(base, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);        // no CPU yet: map only
  // Capabilities must keep covering the attributes in force. The range is set to EFI_MEMORY_WB, so
  // a set without that bit is refused and one that includes it is accepted.
  EXPECT_EQ(Dxe()->SetMemorySpaceCapabilities(base, 0x1000, EFI_MEMORY_UC), EFI_UNSUPPORTED);  // would drop WB
  EXPECT_EQ(Dxe()->SetMemorySpaceCapabilities(base, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(At(base).Capabilities, EFI_MEMORY_UC | EFI_MEMORY_WB);

  // Flash ends exactly at 4 GB, so this address is the first byte of the hole after it.
  const UINT64 hole = 0x100000000ULL;
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, hole, 0x10000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(At(hole).GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(At(hole + 0x10000).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // This range starts at offset 0x8000, inside the 0x10000 bytes just added. Overlapping an
  // existing region is denied even though its upper half is still free.
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, hole + 0x8000, 0x10000, EFI_MEMORY_UC),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Dxe()->AddMemorySpace(EfiGcdMemoryTypeNonExistent, hole + 0x20000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dxe()->GetMemorySpaceDescriptor(hole, nullptr), EFI_INVALID_PARAMETER);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR beyond{};
  // Addresses run up to (1 << 48) - 1, so this is the first one outside the map.
  EXPECT_EQ(Dxe()->GetMemorySpaceDescriptor(1ULL << 48, &beyond), EFI_NOT_FOUND);
}

TEST_F(GcdHobTest, HobListHasHandOffFirstThenResourcesThenGuidHobsThenEnd) {
  const UINT32 bist[4] = {0, 0, 1, 0x55};  // {APIC ID, BIST} pairs
  const UINT8 odd[3] = {7, 8, 9};
  // The first payload is 16 bytes and already a multiple of 8. The second is 3 bytes, which forces
  // the core to pad.
  const DxeGuidHob hobs[] = {{CPU_BIST_HOB_GUID, bist, sizeof(bist)}, {kTestHobGuid, odd, sizeof(odd)}};
  ASSERT_NE(Boot([&](DxeCoreConfig& config) {
              config.GuidHobs = hobs;
              config.GuidHobCount = 2;
              config.BootMode = BOOT_ON_S3_RESUME;
            }),
            nullptr);
  void* hobList = nullptr;
  for (UINTN index = 0; index < st_->NumberOfTableEntries; ++index) {
    if (GuidEquals(st_->ConfigurationTable[index].VendorGuid, EFI_HOB_LIST_GUID)) {
      hobList = st_->ConfigurationTable[index].VendorTable;
    }
  }
  // The list published in the configuration table must be the same one that the accessor returns,
  // not a copy.
  ASSERT_EQ(hobList, DxeCoreHobList());

  std::vector<UINT16> types;
  std::vector<std::pair<UINT64, UINT32>> resources;
  std::vector<std::vector<UINT8>> guidData;
  auto* at = static_cast<UINT8*>(hobList);
  const auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(at);
  // HOBs lie back to back, so adding each length to the current address reaches the next one. The
  // walk stops at the end marker, whose address the hand-off HOB has to hold.
  for (;;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    types.push_back(header->HobType);
    // A length that is not a multiple of 8 would misalign every HOB after it.
    ASSERT_EQ(header->HobLength % 8, 0);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<UINT64>(at));
      break;
    }
    if (header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      const auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(at);
      resources.emplace_back(resource->PhysicalStart, resource->ResourceType);
    }
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      // The payload starts after the generic header and the GUID, and runs to the end of the HOB.
      // Any padding is therefore part of what is collected.
      guidData.emplace_back(at + sizeof(EFI_HOB_GUID_TYPE), at + header->HobLength);
    }
    at += header->HobLength;
  }
  using testing::ElementsAre;
  using testing::Pair;
  // The five 3s are resource descriptors, one per default region and in the same order. That is
  // why index 0 below is low RAM and index 2 the local APIC.
  EXPECT_THAT(types, ElementsAre(EFI_HOB_TYPE_HANDOFF, 3, 3, 3, 3, 3, EFI_HOB_TYPE_GUID_EXTENSION,
                                 EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_END_OF_HOB_LIST));
  EXPECT_EQ(phit->BootMode, BOOT_ON_S3_RESUME);
  EXPECT_THAT(resources[0], Pair(Ram().LowBase, EFI_RESOURCE_SYSTEM_MEMORY));
  EXPECT_THAT(resources[2], Pair(kLocalApicBase, EFI_RESOURCE_MEMORY_MAPPED_IO));
  // The BIST HOB's data is exactly its entries: (length - 24) / 8 of them.
  ASSERT_EQ(guidData[0].size(), sizeof(bist));
  EXPECT_EQ(std::memcmp(guidData[0].data(), bist, sizeof(bist)), 0);
  // The HOB length has no record of the original 3 bytes, so a reader sees 8, with the added ones
  // set to zero.
  ASSERT_EQ(guidData[1].size(), 8u);  // padded to the HOB alignment
  EXPECT_THAT(guidData[1], ElementsAre(7, 8, 9, 0, 0, 0, 0, 0));
}

TEST_F(GcdHobTest, TablesCarryTheirSignaturesAndValidCrcs) {
  struct Table {
    EFI_TABLE_HEADER* Header;
    UINT64 Signature;
  };
  const Table tables[] = {{&st_->Hdr, EFI_SYSTEM_TABLE_SIGNATURE},
                          {&bs_->Hdr, EFI_BOOT_SERVICES_SIGNATURE},
                          {&st_->RuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE},
                          {&Dxe()->Hdr, DXE_SERVICES_SIGNATURE}};
  for (const Table& table : tables) {
    EXPECT_EQ(table.Header->Signature, table.Signature);
    // The checksum is defined over the table with its own CRC field set to zero. Working on a copy
    // of HeaderSize bytes allows that without altering the live table.
    std::vector<UINT8> copy(reinterpret_cast<UINT8*>(table.Header),
                            reinterpret_cast<UINT8*>(table.Header) + table.Header->HeaderSize);
    reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
    UINT32 crc = 0;
    ASSERT_EQ(bs_->CalculateCrc32(copy.data(), copy.size(), &crc), EFI_SUCCESS);
    EXPECT_EQ(crc, table.Header->CRC32);
  }
  // The size has to cover the whole table, not just its header, or the checksum would leave the
  // function pointers out.
  EXPECT_EQ(bs_->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  // The standard check value of CRC-32.
  UINT32 crc = 0;
  char text[] = "123456789";
  ASSERT_EQ(bs_->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  // Members the core does not provide answer, rather than being NULL.
  EXPECT_EQ(bs_->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(st_->RuntimeServices->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Dxe()->Dispatch(), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace dxe_test
