// Pages, pool, the memory map and allocation fault injection.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <random>

#include "dxe_fixture.h"

namespace dxe_test {
namespace {

// The helpers read the core through its boot services, as a driver would. TypeAt takes a new
// memory map on every call, so its answer reflects the allocations made up to that moment.
class MemoryTest : public DxeCoreTest {
 protected:
  // A copy of the fields the tests use, which outlives the raw map buffer local to MemoryMap.
  struct Descriptor {
    UINT32 Type;
    UINT64 Start;
    UINT64 Pages;
    UINT64 Attribute;
  };

  // Takes the map with the usual two calls: size 0 must fail and report the needed size, then the
  // second call fills the buffer. The buffer is a std::vector rather than pool memory, so that
  // taking the map does not itself change the map.
  std::vector<Descriptor> MemoryMap() {
    UINTN size = 0;
    UINTN key = 0;
    UINTN descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs_->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(descriptorSize, kDxeMemoryDescriptorSize);
    std::vector<UINT8> buffer(size);
    EXPECT_EQ(bs_->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key, &descriptorSize,
                                &version),
              EFI_SUCCESS);
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
    std::vector<Descriptor> result;
    // The step is the descriptor size the core reports, not sizeof(EFI_MEMORY_DESCRIPTOR), since
    // UEFI lets the two differ. A wrong step would misread everything after the first entry.
    for (UINTN offset = 0; offset < size; offset += descriptorSize) {
      const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buffer.data() + offset);
      result.push_back({d->Type, d->PhysicalStart, d->NumberOfPages, d->Attribute});
    }
    return result;
  }

  // The type the memory map gives the byte at `address`, or -1.
  int TypeAt(UINT64 address) {
    for (const Descriptor& d : MemoryMap()) {
      // The end is exclusive: a descriptor at 0x1000 with 2 pages covers 0x1000 to 0x2FFF, and
      // 0x3000 belongs to whatever follows.
      if (address >= d.Start && address < d.Start + d.Pages * EFI_PAGE_SIZE) {
        return static_cast<int>(d.Type);
      }
    }
    return -1;
  }

  // True when the whole range lies inside one of the two RAM banks. A range may end exactly at the
  // end of a bank, but one that leaves its bank fails even if it starts in RAM.
  bool InRam(UINT64 address, UINT64 size) {
    for (UINT64 base : {Ram().LowBase, Ram().HighBase}) {
      if (address >= base && address + size <= base + kRamSize) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(MemoryTest, PageAllocationTypes) {
  const UINT64 low = Ram().LowBase;
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &any), EFI_SUCCESS);
  EXPECT_TRUE(InRam(any, 3 * EFI_PAGE_SIZE));
  EXPECT_EQ(any % EFI_PAGE_SIZE, 0u);

  // The highest fit at or below the limit: the limit is the last byte allowed.
  EFI_PHYSICAL_ADDRESS below = low + 0x10FFF;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 2, &below), EFI_SUCCESS);
  // With low + 0x10FFF as the last byte allowed, the highest usable page is low + 0x10000, so two
  // pages must start one page lower, at low + 0xF000.
  EXPECT_EQ(below, low + 0xF000);

  EFI_PHYSICAL_ADDRESS exact = low + 0x20000;
  // This page stays allocated for the rest of the test, because the first two failure rows rely on
  // finding it taken.
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &exact), EFI_SUCCESS);
  EXPECT_EQ(exact, low + 0x20000);
  EXPECT_EQ(TypeAt(exact), EfiRuntimeServicesData);

  struct Failure {
    EFI_ALLOCATE_TYPE Type;
    UINT64 Address;
    UINTN Pages;
    EFI_STATUS Expected;
  };
  // Requests for a fixed address fail with EFI_NOT_FOUND, while searches that find no room fail
  // with EFI_OUT_OF_RESOURCES. Up to low + 0x2FFF there are just three pages of the bank, so four
  // cannot fit. The last row asks for as many pages as both banks hold together, although some are
  // already in use.
  const Failure failures[] = {
      {AllocateAddress, low + 0x20000, 1, EFI_NOT_FOUND},            // taken
      {AllocateAddress, low + 0x1F000, 2, EFI_NOT_FOUND},            // runs into a taken page
      {AllocateAddress, kLocalApicBase, 1, EFI_NOT_FOUND},           // not RAM
      {AllocateAddress, low + kRamSize - 0x1000, 2, EFI_NOT_FOUND},  // runs off the RAM
      {AllocateAddress, low + 0x30010, 1, EFI_NOT_FOUND},            // unaligned
      {AllocateMaxAddress, low - 1, 1, EFI_OUT_OF_RESOURCES},        // no RAM below
      {AllocateMaxAddress, low + 0x2FFF, 4, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, 0, (2 * kRamSize) / EFI_PAGE_SIZE, EFI_OUT_OF_RESOURCES},
  };
  for (const Failure& f : failures) {
    // AllocatePages takes the address as an in and out parameter, so each row passes a copy and
    // the message can still print the requested address.
    EFI_PHYSICAL_ADDRESS address = f.Address;
    EXPECT_EQ(bs_->AllocatePages(f.Type, EfiBootServicesData, f.Pages, &address), f.Expected)
        << f.Type << " " << std::hex << f.Address;
  }
  EFI_PHYSICAL_ADDRESS address = 0;
  // Conventional memory is the type of free RAM and so cannot be requested as an allocation type.
  // MaxAllocateType is the bound of the enumeration, not a way to allocate.
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, FreePagesReturnsMemoryAndRefusesWhatWasNotAllocated) {
  EFI_PHYSICAL_ADDRESS pages = Ram().LowBase + 0x40000;
  ASSERT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &pages), EFI_SUCCESS);
  // Taken while the four pages still form one block with free RAM around it, as the reference for
  // the descriptor count at the end.
  const auto before = MemoryMap();
  EXPECT_EQ(bs_->FreePages(pages + 0x1000, 1), EFI_SUCCESS);  // a page in the middle
  EXPECT_EQ(TypeAt(pages + 0x1000), EfiConventionalMemory);
  EXPECT_EQ(bs_->FreePages(pages + 0x1000, 1), EFI_NOT_FOUND);  // twice
  EXPECT_EQ(bs_->FreePages(pages, 3), EFI_NOT_FOUND);           // spans the freed page
  // A misaligned address is a parameter error. The two calls after it are well formed but name
  // pages that were not allocated, so they get EFI_NOT_FOUND instead.
  EXPECT_EQ(bs_->FreePages(pages + 0x10, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePages(Ram().LowBase + 0x100000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->FreePages(kLocalApicBase, 1), EFI_NOT_FOUND);

  // Pool pages belong to the pool.
  void* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 64, &pool), EFI_SUCCESS);
  // The mask rounds the pool pointer down to its page. That page is in use, but FreePages must not
  // pull it from under the pool block.
  EXPECT_EQ(bs_->FreePages(reinterpret_cast<UINT64>(pool) & ~0xFFFULL, 1), EFI_NOT_FOUND);

  // Page 1 is already free, so the rest goes back as page 0 and then pages 2 and 3. An allocation
  // need not be freed in one piece.
  EXPECT_EQ(bs_->FreePages(pages, 1), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(pages + 0x2000, 2), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
  // Only the pool's page stays; the freed pages merged back into free RAM.
  EXPECT_EQ(DxeCoreAllocatedPages(EfiBootServicesData), 1u);
  // The count must fall even though the pool page was added after the first map was taken, which
  // requires the freed pages to join their free neighbours.
  EXPECT_LT(MemoryMap().size(), before.size());
}

TEST_F(MemoryTest, MemoryMapCoversExactlyTheRamWithOneTypePerDescriptor) {
  void* reserved = nullptr;
  void* data = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiReservedMemoryType, 100, &reserved), EFI_SUCCESS);
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 5000, &data), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS runtime = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &runtime), EFI_SUCCESS);

  const auto descriptors = MemoryMap();
  std::map<UINT64, UINT64> ramPages;  // base -> pages covered
  UINT64 previousEnd = 0;
  for (const Descriptor& d : descriptors) {
    // A start beyond the previous end is accepted here, since the two banks need not touch. A hole
    // inside a bank shows up in the page totals below.
    EXPECT_GE(d.Start, previousEnd);  // sorted, no overlap
    previousEnd = d.Start + d.Pages * EFI_PAGE_SIZE;
    // This has to stop the test, because the next step counts whatever is not in the high bank as
    // low RAM.
    ASSERT_TRUE(InRam(d.Start, d.Pages * EFI_PAGE_SIZE)) << std::hex << d.Start;  // no holes, no MMIO
    const bool high = d.Start >= Ram().HighBase && d.Start < Ram().HighBase + kRamSize;
    ramPages[high ? Ram().HighBase : Ram().LowBase] += d.Pages;
    EXPECT_EQ(d.Attribute & kRamCapabilities, kRamCapabilities);
    // The test allocates no runtime data, so runtime code is the one type expected to carry the
    // runtime bit.
    EXPECT_EQ((d.Attribute & EFI_MEMORY_RUNTIME) != 0, d.Type == EfiRuntimeServicesCode);
  }
  for (const auto& [base, pages] : ramPages) {
    // The ranges do not overlap and each lies within a bank, so a total equal to the bank size
    // means that the bank has no gap.
    EXPECT_EQ(pages, kRamSize / EFI_PAGE_SIZE);
  }
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(reserved)), EfiReservedMemoryType);
  EXPECT_EQ(TypeAt(reinterpret_cast<UINT64>(data)), EfiBootServicesData);
  EXPECT_EQ(TypeAt(runtime), EfiRuntimeServicesCode);
  // Bytes in use count what the caller asked for, without header or rounding. Both counters are
  // per memory type, so the 100 reserved bytes do not appear in them.
  EXPECT_EQ(DxeCorePoolBytesInUse(EfiBootServicesData), 5000u);
  EXPECT_EQ(DxeCoreAllocatedPages(EfiBootServicesData), 2u);  // 5000 bytes and their header
}

TEST_F(MemoryTest, PoolBlocksNeverOverlapAndKeepTheirContents) {
  // A fixed seed gives the same sequence of sizes and frees on each run, so a failure can be
  // reproduced.
  std::mt19937 random(1234);
  struct Block {
    UINT8* Data;
    UINTN Size;
    UINT8 Fill;
  };
  std::vector<Block> live;
  const EFI_MEMORY_TYPE types[] = {EfiBootServicesData, EfiReservedMemoryType, EfiRuntimeServicesData};
  for (int round = 0; round < 600; ++round) {
    // About one round in three frees a random live block, which leaves gaps of mixed sizes for
    // later allocations to reuse.
    if (!live.empty() && random() % 3 == 0) {
      const size_t victim = random() % live.size();
      ASSERT_EQ(bs_->FreePool(live[victim].Data), EFI_SUCCESS);
      // The list must forget the block at once, or the final check would read freed memory.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(victim));
      continue;
    }
    // A quarter of the sizes fall in 1 to 9000 and can span pages; the others fall in 0 to 299. A
    // size of 0 must also succeed and yield an aligned pointer into RAM.
    const UINTN size = random() % 4 == 0 ? 1 + random() % 9000 : random() % 300;
    void* buffer = nullptr;
    ASSERT_EQ(bs_->AllocatePool(types[random() % 3], size, &buffer), EFI_SUCCESS);
    ASSERT_EQ(reinterpret_cast<UINT64>(buffer) % 8, 0u);
    ASSERT_TRUE(InRam(reinterpret_cast<UINT64>(buffer), size));
    const auto fill = static_cast<UINT8>(random());
    // Writing the full requested size makes a block that is too short spill into its neighbour,
    // where the fill check at the end can see it.
    bs_->SetMem(buffer, size, fill);
    live.push_back({static_cast<UINT8*>(buffer), size, fill});
  }
  // Once sorted by address, comparing each block with the next one is enough to rule out overlap
  // between any two. Blocks may touch.
  std::sort(live.begin(), live.end(), [](const Block& a, const Block& b) { return a.Data < b.Data; });
  for (size_t index = 0; index < live.size(); ++index) {
    if (index + 1 < live.size()) {
      EXPECT_LE(live[index].Data + live[index].Size, live[index + 1].Data);
    }
    EXPECT_TRUE(std::all_of(live[index].Data, live[index].Data + live[index].Size,
                            [&](UINT8 byte) { return byte == live[index].Fill; }));
  }
}

TEST_F(MemoryTest, FreePoolRefusesPointersItDidNotHandOut) {
  void* buffer = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 40, &buffer), EFI_SUCCESS);
  void* large = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 3 * EFI_PAGE_SIZE, &large), EFI_SUCCESS);
  int onStack = 0;
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);

  // Besides null, stack and device addresses, the list has pointers inside live pool blocks, one
  // of them page aligned, and one inside a page allocation. Both real blocks must still free
  // normally afterwards, so a refusal may not disturb them.
  for (void* bad :
       {static_cast<void*>(nullptr), static_cast<void*>(&onStack), static_cast<void*>(static_cast<UINT8*>(buffer) + 16),
        static_cast<void*>(static_cast<UINT8*>(buffer) + 4),
        static_cast<void*>(static_cast<UINT8*>(large) + EFI_PAGE_SIZE), reinterpret_cast<void*>(page + 16),
        reinterpret_cast<void*>(kLocalApicBase + 16)}) {
    EXPECT_EQ(bs_->FreePool(bad), EFI_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePool(large), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(large), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiConventionalMemory, 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, KthAllocationFailsAndTheOthersSucceed) {
  // Page and pool calls are counted separately, starting from 1 after the boot, so these settings
  // refuse the second page call and the third pool call.
  ASSERT_NE(Boot([](DxeCoreConfig& config) {
              config.FailPageAllocation = 2;
              config.FailPoolAllocation = 3;
            }),
            nullptr);
  std::vector<EFI_STATUS> pages;
  std::vector<EFI_STATUS> pools;
  for (int call = 0; call < 3; ++call) {
    EFI_PHYSICAL_ADDRESS address = 0;
    pages.push_back(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address));
  }
  // Pool buffers the core hands back count as pool allocations too.
  void* buffer = nullptr;
  pools.push_back(bs_->AllocatePool(EfiBootServicesData, 8, &buffer));
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* gcdMap = nullptr;
  // The returned map is a pool buffer, which makes this the second pool allocation and the next
  // AllocatePool the third, the one that fails.
  pools.push_back(Dxe()->GetMemorySpaceMap(&count, &gcdMap));
  pools.push_back(bs_->AllocatePool(EfiBootServicesData, 8, &buffer));
  pools.push_back(bs_->AllocatePool(EfiBootServicesData, 8, &buffer));
  EXPECT_THAT(pages, testing::ElementsAre(EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS));
  EXPECT_THAT(pools, testing::ElementsAre(EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS));
  // Refused calls are counted too, while the pages the pool takes for itself do not count as page
  // allocations.
  EXPECT_EQ(DxeCorePageAllocationCount(), 3u);
  EXPECT_EQ(DxeCorePoolAllocationCount(), 4u);
}

TEST_F(MemoryTest, MemoryCallsAreLoggedInOrderWithTheirK) {
  ASSERT_NE(Boot([](DxeCoreConfig& config) { config.FailPageAllocation = 2; }), nullptr);
  EFI_PHYSICAL_ADDRESS below = 0x80000000;
  ASSERT_EQ(bs_->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 3, &below), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS refused = 0;
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &refused), EFI_OUT_OF_RESOURCES);
  void* buffer = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 100, &buffer), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(below, 3), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(below, 3), EFI_NOT_FOUND);

  UINTN count = 0;
  const DxeMemoryCallRecord* calls = DxeCoreMemoryCalls(&count);
  // The exact count shows that booting leaves no entries in the log. It must also match before the
  // loop below indexes the expected table with it.
  ASSERT_EQ(count, 6u);
  struct Expected {
    DxeMemoryCall call;
    UINTN k;
    UINT64 size;
    UINT64 requested;
    UINT64 address;
    EFI_STATUS status;
    bool injected;
  };
  const auto pool = reinterpret_cast<UINT64>(buffer);
  // Size is in pages for page calls and in bytes for AllocatePool. Frees have ordinal 0, and the
  // pool ordinal starts at 1 despite the two page calls before it. The last row fails by itself,
  // so it is not marked as injected.
  const Expected expected[] = {
      {DxeMemoryCall::AllocatePages, 1, 3, 0x80000000, below, EFI_SUCCESS, false},
      {DxeMemoryCall::AllocatePages, 2, 1, 0, 0, EFI_OUT_OF_RESOURCES, true},
      {DxeMemoryCall::AllocatePool, 1, 100, 0, pool, EFI_SUCCESS, false},
      {DxeMemoryCall::FreePool, 0, 0, 0, pool, EFI_SUCCESS, false},
      {DxeMemoryCall::FreePages, 0, 3, 0, below, EFI_SUCCESS, false},
      {DxeMemoryCall::FreePages, 0, 3, 0, below, EFI_NOT_FOUND, false},
  };
  for (UINTN i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].Call, expected[i].call);
    EXPECT_EQ(calls[i].Ordinal, expected[i].k);
    EXPECT_EQ(calls[i].Size, expected[i].size);
    EXPECT_EQ(calls[i].Requested, expected[i].requested);
    EXPECT_EQ(calls[i].Address, expected[i].address);
    EXPECT_EQ(calls[i].Status, expected[i].status);
    EXPECT_EQ(calls[i].Injected, expected[i].injected);
  }
  EXPECT_EQ(calls[0].Type, AllocateMaxAddress);
  EXPECT_EQ(calls[0].MemoryType, EfiReservedMemoryType);
}

TEST_F(MemoryTest, ConfigurationsTheCoreCannotUseAreRefused) {
  const UINT64 low = Ram().LowBase;
  const UINT64 core = reinterpret_cast<UINT64>(st_);  // the core's own tables
  // The first pair shares the page at low + 0x1000. The third region would cover memory that holds
  // the running core's own system table.
  const std::vector<std::vector<DxeMemoryRegion>> bad = {
      {{low, 0x2000, EfiGcdMemoryTypeSystemMemory, 0, 0}, {low + 0x1000, 0x2000, EfiGcdMemoryTypeSystemMemory, 0, 0}},
      {{1ULL << 40, 0x1000, EfiGcdMemoryTypeSystemMemory, 0, 0}},  // beyond 36 address bits
      {{core & ~0xFFFULL, 0x2000, EfiGcdMemoryTypeSystemMemory, 0, 0}},
  };
  for (const auto& regions : bad) {
    DxeCoreConfig config;
    config.Regions = regions.data();
    config.RegionCount = regions.size();
    // The narrow width applies just to the region at 1 << 40, which needs 41 bits. The others get
    // 48 bits, so that their addresses are not refused for the width instead of the conflict under
    // test.
    config.PhysicalAddressBits = regions[0].Base == (1ULL << 40) ? 36 : 48;
    EXPECT_EQ(DxeCoreInitialize(config), nullptr);
  }
}

}  // namespace
}  // namespace dxe_test
