// The MTRR subsystem in a whole start-up on the simulated platform: the GCD
// follows the MTRRs the earlier boot phase left, the MTRRs themselves do not
// change, and requests made afterwards through the CPU architectural protocol
// reach the registers.
#include <gtest/gtest.h>

#include "cpu_arch_protocol.h"
#include "mtrr/mtrr_state.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/mtrr_model.h"
#include "tests/support/mtrr_oracle.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"

namespace {

// Boots the whole simulated platform with a given MTRR layout and checks the GCD map and the
// registers against an independent oracle. Create turns a layout into MSR values and a platform,
// GcdMap reads the map back through the DXE services, and ToImage converts registers into the form
// the oracle evaluates. One test snapshots the registers before the boot and compares them
// afterwards; the other sends a request through the CPU protocol, which can be located only once
// the boot has installed it.
constexpr uint64_t kMiB = 1ULL << 20;

oracle::MtrrImage ToImage(const sim::MtrrRegisters& r) {
  oracle::MtrrImage image;
  image.maxPhysicalAddressBits = r.maxPhysicalAddressBits;
  image.defType = r.defType;
  for (int k = 0; k < 11; ++k) image.fixed[k] = r.fixed[k];
  // Appending in register order keeps index n equal to pair n.
  for (const auto& pair : r.variable) image.variable.push_back({pair.base, pair.mask});
  return image;
}

bool SameRegisters(const sim::MtrrRegisters& a, const sim::MtrrRegisters& b) {
  // Raw values are compared, not the types they result in, so a pair moved to another register
  // counts as a change. The size check comes first because the loop below indexes both lists by
  // the length of one.
  if (a.defType != b.defType || a.variable.size() != b.variable.size()) return false;
  for (int k = 0; k < 11; ++k) {
    if (a.fixed[k] != b.fixed[k]) return false;
  }
  for (size_t n = 0; n < a.variable.size(); ++n) {
    if (a.variable[n].base != b.variable[n].base || a.variable[n].mask != b.variable[n].mask) return false;
  }
  return true;
}

// A platform whose MTRRs hold the given layout on every processor.
std::unique_ptr<scenario::Platform> Create(sim::MtrrLayout layout, unsigned vcnt) {
  scenario::Options options;
  // The count goes in twice, here and into the layout's MSR values below, and the two have to
  // agree.
  options.mtrrVariableCount = vcnt;
  std::string error;
  std::optional<sim::Profile> profile = sim::LoadProfile(sim::DefaultProfileName(), &error);
  EXPECT_TRUE(profile.has_value()) << error;
  const sim::MachineConfig defaults;
  options.msrOverrides = sim::MtrrLayoutMsrs(layout, vcnt, profile->MaxPhysicalAddressBits(), defaults.memory);
  auto platform = scenario::Platform::Create(options, &error);
  // A failed creation is reported here and returned as null, so the tests assert on the pointer
  // before using it.
  EXPECT_NE(platform, nullptr) << error;
  return platform;
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMap(scenario::Platform& platform) {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EFI_DXE_SERVICES* dxe = nullptr;
  // The DXE services are reached as a driver would reach them, by GUID in the configuration table.
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (GuidEquals(st->ConfigurationTable[i].VendorGuid, EFI_DXE_SERVICES_TABLE_GUID)) {
      dxe = static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
    }
  }
  EXPECT_NE(dxe, nullptr);
  if (dxe == nullptr) return map;
  platform.RunOnBsp([&] {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptors = nullptr;
    // On failure the map stays empty, which the caller has to check: a loop over an empty map
    // would pass without testing anything.
    if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &descriptors))) return;
    // The descriptors are in a pool buffer the caller must free, so they are copied out before
    // FreePool.
    map.assign(descriptors, descriptors + count);
    (void)st->BootServices->FreePool(descriptors);
  });
  return map;
}

// The cache attribute the GCD holds at an address (0 outside every existing
// descriptor).
uint64_t GcdCacheAttribute(const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& map, uint64_t address) {
  for (const auto& d : map) {
    // Subtracting the base, once the address is known not to lie below it, avoids forming base
    // plus length, which could wrap for a range at the top of the address space.
    if (d.GcdMemoryType != EfiGcdMemoryTypeNonExistent && address >= d.BaseAddress &&
        address - d.BaseAddress < d.Length) {
      // Keeps the low five bits, UC, WC, WT, WB and UCE. WP, XP and RUNTIME lie above them and are
      // dropped.
      return d.Attributes & 0x1F;
    }
  }
  return 0;
}

uint64_t AttributeOf(int type) {
  switch (type) {
    case oracle::kUC:
      return EFI_MEMORY_UC;
    case oracle::kWC:
      return EFI_MEMORY_WC;
    case oracle::kWT:
      return EFI_MEMORY_WT;
    case oracle::kWB:
      return EFI_MEMORY_WB;
    // WP ends up here as well as undefined overlaps. That agrees with GcdCacheAttribute, whose
    // mask drops the WP bit.
    default:
      return 0;
  }
}

class MtrrBootTest : public ::testing::TestWithParam<sim::MtrrLayout> {};

TEST_P(MtrrBootTest, GcdFollowsTheMtrrsWhichStayAsFound) {
  auto platform = Create(GetParam(), 10);
  ASSERT_NE(platform, nullptr);
  sim::Machine& machine = platform->Machine();
  std::vector<sim::MtrrRegisters> before;
  // Taken before Boot, for each processor, since the boot is what must leave the registers alone.
  for (unsigned p = 0; p < machine.ProcessorCount(); ++p) before.push_back(sim::ReadMtrrRegisters(machine, p));
  const scenario::BootReport report = platform->Boot();
  ASSERT_TRUE(report.entryReturned);
  for (unsigned p = 0; p < machine.ProcessorCount(); ++p) {
    EXPECT_TRUE(SameRegisters(before[p], sim::ReadMtrrRegisters(machine, p))) << "processor " << p;
  }

  // Every existing range the GCD describes got the attribute the MTRRs give
  // it (the RAM and APIC pages are capable of whatever they need here).
  const oracle::MtrrImage image = ToImage(before[0]);
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map = GcdMap(*platform);
  ASSERT_FALSE(map.empty());
  for (const auto& d : map) {
    if (d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) continue;
    // Probes the first and the last page of each range: for 1 MiB at 0 these are 0 and 0xFF000. A
    // range of one page is probed twice at the same address.
    for (uint64_t address : {d.BaseAddress, d.BaseAddress + d.Length - 0x1000}) {
      // A type outside the descriptor's capabilities is expected as 0, since the synchronisation
      // then sets no cache attribute.
      const uint64_t wanted = AttributeOf(oracle::EffectiveType(image, address)) & d.Capabilities;
      EXPECT_EQ(GcdCacheAttribute(map, address), wanted) << std::hex << "0x" << address;
    }
  }
}

TEST_P(MtrrBootTest, RequestsAfterTheStartUpProgramTheMtrrs) {
  auto platform = Create(GetParam(), 8);
  ASSERT_NE(platform, nullptr);
  const scenario::BootReport report = platform->Boot();
  ASSERT_TRUE(report.entryReturned);
  sim::Machine& machine = platform->Machine();
  // Stays at this value if the CPU protocol cannot be located, so an early return from the lambda
  // fails the check below.
  EFI_STATUS status = EFI_NOT_STARTED;
  bool mpServices = false;
  ASSERT_TRUE(platform->RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = platform->SystemTable()->BootServices;
    void* interface = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface))) return;
    auto* cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
    status = cpu->SetMemoryAttributes(cpu, 0xD0000000, 256 * kMiB, EFI_MEMORY_WC);
    mpServices = !EFI_ERROR(bs->LocateProtocol(&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface));
  }));
  EXPECT_EQ(status, EFI_SUCCESS);
  const sim::MtrrRegisters bsp = sim::ReadMtrrRegisters(machine, 0);
  EXPECT_EQ(oracle::EffectiveType(ToImage(bsp), 0xD0000000), oracle::kWC);
  // The request ends at 0xD0000000 + 0x10000000 = 0xE0000000, so this is the first byte after it
  // and must keep its old type.
  EXPECT_EQ(oracle::EffectiveType(ToImage(bsp), 0xE0000000), oracle::kUC);
  // Once the MP services exist, every processor takes over the change.
  if (mpServices) {
    for (unsigned p = 1; p < machine.ProcessorCount(); ++p) {
      EXPECT_TRUE(SameRegisters(bsp, sim::ReadMtrrRegisters(machine, p))) << "processor " << p;
    }
  }
  EXPECT_TRUE(machine.UnbracketedMtrrWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, MtrrBootTest, ::testing::Values(sim::MtrrLayout::kTypical, sim::MtrrLayout::kClean),
                         [](const ::testing::TestParamInfo<sim::MtrrLayout>& info) {
                           // Any layout other than kTypical is named Clean. Googletest needs
                           // unique names, so a third layout in the list needs a name of its own
                           // here.
                           return info.param == sim::MtrrLayout::kTypical ? std::string("Typical")
                                                                          : std::string("Clean");
                         });

}  // namespace
