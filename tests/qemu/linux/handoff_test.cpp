// The QEMU firmware's Linux hand-off on the host: the E820 map it derives
// from the DXE core's memory maps, and its checks of a bzImage's header.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/qemu/e820_map.h"
#include "platform/qemu/linux_boot_protocol.h"

namespace {

// GetMemoryMap's descriptors, at a stride larger than the structure as the
// DXE core returns them.
constexpr UINTN kStride = 48;

struct Memory {
  UINT32 Type;
  UINT64 Base;
  UINT64 Pages;
};

std::vector<UINT8> MemoryMap(const std::vector<Memory>& descriptors) {
  std::vector<UINT8> bytes(descriptors.size() * kStride, 0xA5);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = descriptors[i].Type;
    d.PhysicalStart = descriptors[i].Base;
    d.NumberOfPages = descriptors[i].Pages;
    std::memcpy(bytes.data() + i * kStride, &d, sizeof(d));
  }
  return bytes;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Gcd(EFI_GCD_MEMORY_TYPE Type, UINT64 Base, UINT64 Length) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  d.BaseAddress = Base;
  d.Length = Length;
  d.GcdMemoryType = Type;
  return d;
}

struct Entry {
  UINT64 Address;
  UINT64 Size;
  UINT32 Type;
  bool operator==(const Entry& other) const = default;
};

std::vector<Entry> Build(const std::vector<UINT8>& map, const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& gcd,
                         UINTN capacity = 128) {
  std::vector<E820_ENTRY> entries(capacity);
  UINTN count = BuildE820Map(map.data(), map.size(), kStride, gcd.data(), gcd.size(), entries.data(), capacity);
  std::vector<Entry> result;
  for (UINTN i = 0; i < count; ++i) result.push_back({entries[i].Address, entries[i].Size, entries[i].Type});
  return result;
}

void PrintTo(const Entry& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.Address << ", 0x" << e.Size << ", " << std::dec << e.Type << "}";
}

TEST(E820Map, EveryMemoryTypeHasTheTypeTheOsMustTreatItAs) {
  struct Case {
    UINT32 MemoryType;
    E820_TYPE Expected;
  };
  const Case cases[] = {
      {EfiReservedMemoryType, E820Reserved},
      {EfiLoaderCode, E820Usable},
      {EfiLoaderData, E820Usable},
      {EfiBootServicesCode, E820Usable},
      {EfiBootServicesData, E820Usable},
      {EfiRuntimeServicesCode, E820Reserved},
      {EfiRuntimeServicesData, E820Reserved},
      {EfiConventionalMemory, E820Usable},
      {EfiUnusableMemory, E820Unusable},
      {EfiACPIReclaimMemory, E820AcpiReclaimable},
      {EfiACPIMemoryNVS, E820AcpiNvs},
      {EfiMemoryMappedIO, E820Reserved},
      {EfiMemoryMappedIOPortSpace, E820Reserved},
      {EfiPalCode, E820Reserved},
      {EfiPersistentMemory, E820Persistent},
      {EfiMaxMemoryType, E820Reserved},
      {0x70000000, E820Reserved},
      {0x80000001, E820Reserved},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(E820TypeOfMemoryType(c.MemoryType), c.Expected) << "memory type 0x" << std::hex << c.MemoryType;
  }
}

// A map as the QEMU firmware leaves it: free memory and boot-time
// allocations between the processor driver's reserved pages, the GCD's
// reserved and MMIO ranges beside the RAM, given in no particular order.
TEST(E820Map, BootTimeMemoryBecomesUsableWhatTheFirmwareKeepsStaysReserved) {
  const auto map = MemoryMap({
      {EfiConventionalMemory, 0x300000, 0x1000},  // 0x300000-0x12FFFFF
      {EfiBootServicesData, 0x87000, 1},          // the AP wake-up page during start-up
      {EfiConventionalMemory, 0x1000, 0x86},      // 0x1000-0x86FFF
      {EfiConventionalMemory, 0x88000, 0x17},     // 0x88000-0x9EFFF
      {EfiReservedMemoryType, 0x1300000, 0x200},  // AP stacks
      {EfiBootServicesCode, 0x1500000, 0x10},     // the driver's image
      {EfiLoaderData, 0x1510000, 0x10},           // the kernel's zero page
      {EfiRuntimeServicesData, 0x1520000, 0x1},   // a runtime table
      {EfiACPIMemoryNVS, 0x1521000, 0x1},
      {EfiConventionalMemory, 0x1522000, 0x1E},  // up to 0x153FFFF
  });
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd = {
      Gcd(EfiGcdMemoryTypeReserved, 0, 0x1000),
      Gcd(EfiGcdMemoryTypeSystemMemory, 0x1000, 0x9E000),  // described by the memory map
      Gcd(EfiGcdMemoryTypeReserved, 0x9F000, 0x1000),      // the EBDA
      Gcd(EfiGcdMemoryTypeNonExistent, 0xA0000, 0x50000),
      Gcd(EfiGcdMemoryTypeReserved, 0xF0000, 0x210000),  // BIOS area and the firmware image
      Gcd(EfiGcdMemoryTypeMemoryMappedIo, 0xFEC00000, 0x1000),
  };
  const std::vector<Entry> expected = {
      {0x0, 0x1000, E820Reserved},       {0x1000, 0x9E000, E820Usable},      {0x9F000, 0x1000, E820Reserved},
      {0xF0000, 0x210000, E820Reserved}, {0x300000, 0x1000000, E820Usable},  {0x1300000, 0x200000, E820Reserved},
      {0x1500000, 0x20000, E820Usable},  {0x1520000, 0x1000, E820Reserved},  {0x1521000, 0x1000, E820AcpiNvs},
      {0x1522000, 0x1E000, E820Usable},  {0xFEC00000, 0x1000, E820Reserved},
  };
  EXPECT_EQ(Build(map, gcd), expected);
}

TEST(E820Map, WhereInputsOverlapTheMoreRestrictiveTypeWins) {
  // A reserved GCD range inside free memory, ACPI NVS under a reserved
  // range that reaches beyond it, and reserved pages under a persistent
  // range that comes later.
  const auto map = MemoryMap({{EfiConventionalMemory, 0x100000, 0x100},
                              {EfiACPIMemoryNVS, 0x300000, 0x10},
                              {EfiReservedMemoryType, 0x400000, 0x10}});
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd = {
      Gcd(EfiGcdMemoryTypeReserved, 0x180000, 0x10000),
      Gcd(EfiGcdMemoryTypeReserved, 0x308000, 0x10000),
      Gcd(EfiGcdMemoryTypePersistent, 0x400000, 0x20000),
  };
  const std::vector<Entry> expected = {
      {0x100000, 0x80000, E820Usable},     {0x180000, 0x10000, E820Reserved}, {0x190000, 0x70000, E820Usable},
      {0x300000, 0x8000, E820AcpiNvs},     {0x308000, 0x10000, E820Reserved}, {0x400000, 0x10000, E820Reserved},
      {0x410000, 0x10000, E820Persistent},
  };
  EXPECT_EQ(Build(map, gcd), expected);
}

TEST(E820Map, MalformedInputsOrTooManyEntriesGiveNoMap) {
  const auto map = MemoryMap(
      {{EfiConventionalMemory, 0x1000, 1}, {EfiReservedMemoryType, 0x2000, 1}, {EfiConventionalMemory, 0x3000, 1}});
  EXPECT_EQ(Build(map, {}).size(), 3u);
  EXPECT_TRUE(Build(map, {}, 2).empty());
  std::vector<E820_ENTRY> entries(8);
  EXPECT_EQ(BuildE820Map(map.data(), map.size(), sizeof(EFI_MEMORY_DESCRIPTOR) - 8, nullptr, 0, entries.data(), 8), 0u);
  // A range that wraps around the address space.
  const auto wrapping = MemoryMap({{EfiConventionalMemory, 0xFFFFFFFFFFFFF000ULL, 2}});
  EXPECT_TRUE(Build(wrapping, {}).empty());
  const auto huge = MemoryMap({{EfiConventionalMemory, 0, 1ULL << 60}});
  EXPECT_TRUE(Build(huge, {}).empty());
}

// A bzImage's first pages as its build leaves them: the boot sector with
// the setup header, the setup sectors, then the protected-mode code.
std::vector<UINT8> BzImage(UINT8 SetupSectors, UINT16 Version, UINT16 ExtendedLoadFlags, UINTN Size) {
  std::vector<UINT8> file(Size, 0);
  LINUX_SETUP_HEADER header{};
  header.SetupSectors = SetupSectors;
  header.BootFlag = kLinuxBootFlag;
  header.Header = kLinuxHeaderMagic;
  header.Version = Version;
  header.ExtendedLoadFlags = ExtendedLoadFlags;
  std::memcpy(file.data() + kLinuxSetupHeaderOffset, &header, sizeof(header));
  return file;
}

TEST(LinuxImage, OnlyABzImageWithThe64BitEntryIsStarted) {
  struct Case {
    const char* Name;
    std::vector<UINT8> File;
    LinuxImageStatus Status;
    UINTN CodeOffset;
  };
  auto noBootFlag = BzImage(39, 0x20F, kLinuxXlfKernel64, 0x8000);
  noBootFlag[0x1FE] = 0;
  auto noMagic = BzImage(39, 0x20F, kLinuxXlfKernel64, 0x8000);
  noMagic[0x202] = 'X';
  const Case cases[] = {
      {"Debian's layout", BzImage(39, 0x20F, 0x7F, 0x8000), LinuxImageStatus::Usable, 40 * 512},
      {"no setup sector count means 4", BzImage(0, 0x20C, kLinuxXlfKernel64, 0x8000), LinuxImageStatus::Usable,
       5 * 512},
      {"no 64-bit entry", BzImage(39, 0x20F, kLinuxXlfCanBeLoadedAbove4G, 0x8000), LinuxImageStatus::No64BitEntry, 0},
      {"protocol 2.11", BzImage(39, 0x20B, kLinuxXlfKernel64, 0x8000), LinuxImageStatus::TooOld, 0},
      {"no boot flag", noBootFlag, LinuxImageStatus::NotBzImage, 0},
      {"no HdrS", noMagic, LinuxImageStatus::NotBzImage, 0},
      {"ends inside its setup", BzImage(39, 0x20F, kLinuxXlfKernel64, 40 * 512), LinuxImageStatus::TooSmall, 0},
      {"ends inside its header", std::vector<UINT8>(0x240, 0), LinuxImageStatus::TooSmall, 0},
  };
  for (const Case& c : cases) {
    UINTN offset = 0;
    EXPECT_EQ(InspectLinuxImage(c.File.data(), c.File.size(), &offset), c.Status) << c.Name;
    if (c.Status == LinuxImageStatus::Usable) {
      EXPECT_EQ(offset, c.CodeOffset) << c.Name;
    }
  }
}

}  // namespace
