// The SMRAM CPU data block: its layout and contents for MP data built in
// test memory, and its hand-over (SMRAM reservation, variable, software SMI)
// to fake SMM protocols on a booted platform.
#include "s3/smram_cpu_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "driver/driver_entry.h"
#include "mp/mp_records.h"
#include "mp_data.h"
#include "tests/s3/s3_fixture.h"
#include "tests/support/guarded_buffer.h"
#include "uefi/guids.h"

namespace {

using s3_test::LowMemory;
using testsupport::GuardedBuffer;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// A patch of TotalSize bytes whose header says DataSize (the bytes are not a
// valid update; the block copies what the sizes say).
std::vector<uint8_t> RawPatch(uint32_t dataSize, uint32_t totalSize, size_t bytes, uint8_t seed) {
  std::vector<uint8_t> patch = Pattern(bytes, seed);
  std::memcpy(&patch[28], &dataSize, 4);
  std::memcpy(&patch[32], &totalSize, 4);
  return patch;
}

// MP data for the block, in test memory: a header whose descriptor tables,
// restore descriptor, MSR log room, MTRR table and patch list are all
// filled with distinct patterns. The restore descriptor holds 32-bit
// addresses, so its targets live below 4 GiB.
class MpImage {
 public:
  MpImage(UINT16 gdtLimit, UINT16 idtLimit, UINT32 cpus, const std::vector<std::vector<uint8_t>>& patches)
      : gdt_(Pattern(gdtLimit + 1U, 0x11)), idt_(Pattern(idtLimit + 1U, 0x22)), low_(0x6000), patches_(patches) {
    gdtr_ = {gdtLimit, reinterpret_cast<UINT64>(gdt_.data())};
    idtr_ = {idtLimit, reinterpret_cast<UINT64>(idt_.data())};
    const std::vector<uint8_t> log = Pattern(16384, 0x33);
    const std::vector<uint8_t> mtrrs = Pattern(512, 0x44);
    std::memcpy(low_.data() + 0x1000, log.data(), log.size());
    std::memcpy(low_.data() + 0x5000, mtrrs.data(), mtrrs.size());
    restore_ = {static_cast<UINT32>(low_.address() + 0x1000), static_cast<UINT32>(low_.address() + 0x5000), 7};
    for (size_t i = 0; i < patches_.size(); ++i) list_[i] = reinterpret_cast<UINT64>(patches_[i].data());
    header_.Gdtr = reinterpret_cast<UINT64>(&gdtr_);
    header_.Idtr = reinterpret_cast<UINT64>(&idtr_);
    header_.S3RestoreInfo = reinterpret_cast<UINT64>(&restore_);
    header_.MicrocodePatchList = reinterpret_cast<UINT64>(list_);
    header_.WakeupBuffer = 0x9F000;
    header_.StackBase = 0x12340000;
    header_.NumberOfCpus = cpus;
  }
  MP_HEADER& header() { return header_; }
  const std::vector<uint8_t>& gdt() const { return gdt_; }
  const std::vector<uint8_t>& idt() const { return idt_; }
  const uint8_t* log() { return low_.data() + 0x1000; }
  const uint8_t* mtrrs() { return low_.data() + 0x5000; }
  const UINT64* list() const { return list_; }
  const S3_RESTORE_INFO& restore() const { return restore_; }

 private:
  std::vector<uint8_t> gdt_;
  std::vector<uint8_t> idt_;
  PSEUDO_DESCRIPTOR gdtr_{};
  PSEUDO_DESCRIPTOR idtr_{};
  LowMemory low_;
  S3_RESTORE_INFO restore_{};
  std::vector<std::vector<uint8_t>> patches_;
  UINT64 list_[kMicrocodePatchListSlots] = {};
  MP_HEADER header_{};
};

std::vector<uint8_t> Build(MpImage& image, SMRAM_CPU_DATA_LAYOUT* layout) {
  ComputeSmramCpuDataLayout(&image.header(), layout);
  std::vector<uint8_t> block(layout->TotalSize, 0xEE);
  BuildSmramCpuData(&image.header(), 0x5A5A0000, *layout, block.data());
  return block;
}

std::vector<uint8_t> Region(const std::vector<uint8_t>& block, const SMRAM_CPU_DATA_LAYOUT& layout, unsigned region) {
  const auto* start = block.data() + layout.RegionOffset[region];
  return {start, start + layout.RegionSize[region]};
}

// GDT limit 0x47, IDT limit 0xFFF, four processors and two patches of 10240
// bytes: every region where the format puts it, holding what it names.
TEST(SmramCpuData, RegionsOfTheFourProcessorExample) {
  MpImage image(0x47, 0xFFF, 4, {RawPatch(10192, 10240, 10240, 0x55), RawPatch(10192, 10240, 10240, 0x66)});
  SMRAM_CPU_DATA_LAYOUT layout{};
  const std::vector<uint8_t> block = Build(image, &layout);

  const UINT64 offsets[] = {216, 226, 298, 308, 4404, 4416, 20800, 21312, 21332};
  const UINT32 sizes[] = {10, 72, 10, 4096, 12, 16384, 512, 20, 20480};
  for (unsigned r = 0; r < kSmramCpuDataRegionCount; ++r) {
    EXPECT_EQ(layout.RegionOffset[r], offsets[r]) << "region " << r + 1;
    EXPECT_EQ(layout.RegionSize[r], sizes[r]) << "region " << r + 1;
  }
  EXPECT_EQ(layout.TotalSize, 41812U);

  SMRAM_CPU_DATA_HEADER header;
  std::memcpy(&header, block.data(), sizeof(header));
  EXPECT_TRUE(GuidEquals(header.Signature, SMRAM_CPU_DATA_SIGNATURE_GUID));
  EXPECT_EQ(header.MpHeaderAddress, 0x5A5A0000U);
  EXPECT_EQ(std::memcmp(&header.MpHeaderCopy, &image.header(), sizeof(MP_HEADER)), 0);
  for (unsigned r = 0; r < kSmramCpuDataRegionCount; ++r) {
    EXPECT_EQ(header.RegionOffset[r], offsets[r]);
    EXPECT_EQ(header.RegionSize[r], sizes[r]);
  }
  EXPECT_EQ(header.Reserved, 0U);

  PSEUDO_DESCRIPTOR gdtr{};
  std::memcpy(&gdtr, block.data() + offsets[0], sizeof(gdtr));
  const UINT16 limit = gdtr.Limit;
  const UINT64 base = gdtr.Base;
  EXPECT_EQ(limit, 0x47);
  EXPECT_EQ(base, reinterpret_cast<UINT64>(image.gdt().data()));
  EXPECT_EQ(Region(block, layout, SmramRegionGdt), image.gdt());
  EXPECT_EQ(Region(block, layout, SmramRegionIdt), image.idt());
  S3_RESTORE_INFO restore{};
  std::memcpy(&restore, block.data() + offsets[4], sizeof(restore));
  EXPECT_EQ(std::memcmp(&restore, &image.restore(), sizeof(restore)), 0);
  EXPECT_EQ(Region(block, layout, SmramRegionMsrLogRecords), std::vector<uint8_t>(image.log(), image.log() + 16384));
  EXPECT_EQ(Region(block, layout, SmramRegionS3MtrrTable), std::vector<uint8_t>(image.mtrrs(), image.mtrrs() + 512));
  const auto* list = reinterpret_cast<const uint8_t*>(image.list());
  EXPECT_EQ(Region(block, layout, SmramRegionMicrocodePointerList), std::vector<uint8_t>(list, list + 20));
  std::vector<uint8_t> patches = RawPatch(10192, 10240, 10240, 0x55);
  const std::vector<uint8_t> second = RawPatch(10192, 10240, 10240, 0x66);
  patches.insert(patches.end(), second.begin(), second.end());
  EXPECT_EQ(Region(block, layout, SmramRegionMicrocodePatches), patches);
}

// The size of a patch in the block: TotalSize, or 2048 when DataSize is 0
// whatever TotalSize says; the copy takes exactly that many bytes (the
// patches end right in front of a guard page). The list is walked to its
// first empty slot.
TEST(SmramCpuData, PatchesTakeWhatTheirHeaderSays) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> patches;
    UINT32 expected;
  };
  const Case cases[] = {
      {"DataSize 0 counts 2048", {RawPatch(0, 99999, 2048, 1)}, 2048},
      {"TotalSize otherwise", {RawPatch(2000, 4096, 4096, 2)}, 4096},
      {"each patch of the list", {RawPatch(0, 0, 2048, 3), RawPatch(976, 1024, 1024, 4)}, 3072},
      {"an empty list", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<GuardedBuffer>> guarded;
    std::vector<std::vector<uint8_t>> none;
    MpImage image(0x47, 0xFFF, 2, none);
    UINT64 list[kMicrocodePatchListSlots] = {};
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < c.patches.size(); ++i) {
      guarded.push_back(std::make_unique<GuardedBuffer>(c.patches[i]));
      list[i] = reinterpret_cast<UINT64>(guarded.back()->data());
      const UINT32 size = MicrocodePatchBlockSize(c.patches[i].data());
      expected.insert(expected.end(), c.patches[i].begin(), c.patches[i].begin() + size);
    }
    image.header().MicrocodePatchList = reinterpret_cast<UINT64>(list);
    SMRAM_CPU_DATA_LAYOUT layout{};
    const std::vector<uint8_t> block = Build(image, &layout);
    EXPECT_EQ(layout.RegionSize[SmramRegionMicrocodePatches], c.expected);
    EXPECT_EQ(layout.RegionOffset[SmramRegionMicrocodePatches] + c.expected, layout.TotalSize);
    EXPECT_EQ(Region(block, layout, SmramRegionMicrocodePatches), expected);
  }
}

// The pointer region is 4 x (N + 1) bytes while the list it comes from
// holds 88 and ends the MP block: from 21 processors on it is longer than
// the list, which is then copied whole (it ends right in front of a guard
// page here) and followed by zeros. Without a list the region is zeros and
// there are no patches.
TEST(SmramCpuData, PointerRegionNeverReadsPastTheList) {
  std::vector<uint8_t> slots(kMicrocodePatchListSize);
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<uint8_t>(0xA0 + i);
  // Only the first slot's patch is read: the rest of the list are made-up
  // pointers behind a first slot that is 0.
  std::memset(slots.data(), 0, 8);
  for (const UINT32 cpus : {20U, 21U, 22U, 64U}) {
    SCOPED_TRACE(cpus);
    GuardedBuffer list(slots);
    MpImage image(0x47, 0xFFF, cpus, {});
    image.header().MicrocodePatchList = reinterpret_cast<UINT64>(list.data());
    SMRAM_CPU_DATA_LAYOUT layout{};
    const std::vector<uint8_t> block = Build(image, &layout);
    const std::vector<uint8_t> region = Region(block, layout, SmramRegionMicrocodePointerList);
    ASSERT_EQ(region.size(), 4 * (cpus + 1));
    const size_t copied = std::min<size_t>(region.size(), kMicrocodePatchListSize);
    EXPECT_TRUE(std::equal(region.begin(), region.begin() + copied, slots.begin()));
    EXPECT_TRUE(std::all_of(region.begin() + copied, region.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(layout.RegionSize[SmramRegionMicrocodePatches], 0U);
  }
  MpImage image(0x47, 0xFFF, 4, {});
  image.header().MicrocodePatchList = 0;
  SMRAM_CPU_DATA_LAYOUT layout{};
  const std::vector<uint8_t> block = Build(image, &layout);
  const std::vector<uint8_t> region = Region(block, layout, SmramRegionMicrocodePointerList);
  EXPECT_EQ(region, std::vector<uint8_t>(20, 0));
  EXPECT_EQ(layout.RegionSize[SmramRegionMicrocodePatches], 0U);
}

// ---- The hand-over, to fake SMM protocols on a booted platform ----

struct HandOver {
  bool variable = false;
  SMRAM_CPU_DATA_VARIABLE value{};
  UINT32 attributes = 0;
  std::vector<sim::PortWrite> ports;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<uint8_t> staged;
};

// SaveSmramCpuData for the example MP data, with the fakes the case asks
// for installed in the platform's core.
HandOver Save(s3_test::Booted& booted, s3_test::FakeSmm& smm, bool withBase, bool withControl) {
  MpImage image(0x47, 0xFFF, 4, {RawPatch(10192, 10240, 10240, 0x55), RawPatch(10192, 10240, 10240, 0x66)});
  HandOver result;
  const size_t portsBefore = booted.Machine().PortWrites().size();
  EXPECT_TRUE(booted.Run([&] {
    EFI_SYSTEM_TABLE* system = booted.platform->SystemTable();
    smm.Install(system, withBase, withControl);
    MP_HEADER* saved = MpHeaderBlock;
    MpHeaderBlock = &image.header();
    result.status = SaveSmramCpuData();
    MpHeaderBlock = saved;
    UINTN size = sizeof(result.value);
    result.variable =
        !EFI_ERROR(system->RuntimeServices->GetVariable(kSmramCpuDataVariableName, &SMRAM_CPU_DATA_VARIABLE_GUID,
                                                        &result.attributes, &size, &result.value)) &&
        size == sizeof(result.value);
    if (result.variable) {
      const auto* staged = reinterpret_cast<const uint8_t*>(result.value.StagingBase);
      result.staged.assign(staged, staged + result.value.BlockSize);
    }
  }));
  const std::vector<sim::PortWrite> ports = booted.Machine().PortWrites();
  result.ports.assign(ports.begin() + static_cast<std::ptrdiff_t>(portsBefore), ports.end());
  return result;
}

// SMRAM is asked for the block and a page more, as runtime data; the
// destination is the first page boundary in it (the address itself when it
// is one). The variable names destination, staging block and size; then
// 0x81 goes to the data port, the policy's command byte to Trigger, and
// Clear's status is the result.
TEST(SmramCpuData, HandsTheBlockToTheSmmCode) {
  struct Case {
    UINT64 pool;
    UINT64 destination;
  };
  for (const Case c : {Case{0x7F000010, 0x7F001000}, Case{0x7F002000, 0x7F002000}}) {
    SCOPED_TRACE(c.pool);
    s3_test::Booted booted = s3_test::Boot({});
    ASSERT_TRUE(booted.platform);
    s3_test::FakeSmm smm;
    smm.poolAddress = c.pool;
    smm.registers = {0xB2, 0xB3};
    smm.clearStatus = EFI_DEVICE_ERROR;
    const HandOver handOver = Save(booted, smm, true, true);
    ASSERT_EQ(smm.poolSizes, std::vector<UINTN>{45908});
    EXPECT_EQ(smm.poolTypes[0], EfiRuntimeServicesData);
    ASSERT_TRUE(handOver.variable);
    EXPECT_EQ(handOver.attributes, 2U);
    EXPECT_EQ(handOver.value.SmramBase, c.destination);
    EXPECT_EQ(handOver.value.BlockSize, 41812U);
    ASSERT_EQ(handOver.staged.size(), 41812U);
    EXPECT_TRUE(GuidEquals(*reinterpret_cast<const EFI_GUID*>(handOver.staged.data()), SMRAM_CPU_DATA_SIGNATURE_GUID));
    ASSERT_EQ(handOver.ports.size(), 1U);
    EXPECT_EQ(handOver.ports[0].port, 0xB3);
    EXPECT_EQ(handOver.ports[0].value, 0x81);
    ASSERT_EQ(smm.triggers.size(), 1U);
    EXPECT_EQ(smm.triggers[0].argument, std::vector<INT8>{static_cast<INT8>(SmiCommandValue)});
    EXPECT_EQ(smm.triggers[0].periodic, FALSE);
    EXPECT_EQ(smm.triggers[0].interval, 0U);
    EXPECT_EQ(smm.clears, std::vector<BOOLEAN>{FALSE});
    EXPECT_EQ(handOver.status, EFI_DEVICE_ERROR);
  }
}

// Without either SMM protocol or SMRAM nothing is written and no SMI is
// raised. A failed GetRegisterInfo leaves its buffer undefined (here it
// names port 0x92, whose bit 0 resets the machine): no byte goes to any
// port and no SMI is raised.
TEST(SmramCpuData, FailuresSendNothing) {
  struct Case {
    const char* what;
    bool base;
    bool control;
    EFI_STATUS pool;
    EFI_STATUS registers;
    bool variable;
  };
  const Case cases[] = {
      {"no SMM base", false, true, EFI_SUCCESS, EFI_SUCCESS, false},
      {"no SMM control", true, false, EFI_SUCCESS, EFI_SUCCESS, false},
      {"no SMRAM", true, true, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, false},
      {"no register information", true, true, EFI_SUCCESS, EFI_UNSUPPORTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s3_test::Booted booted = s3_test::Boot({});
    ASSERT_TRUE(booted.platform);
    s3_test::FakeSmm smm;
    smm.poolStatus = c.pool;
    smm.registerStatus = c.registers;
    const HandOver handOver = Save(booted, smm, c.base, c.control);
    EXPECT_TRUE(EFI_ERROR(handOver.status));
    EXPECT_EQ(handOver.variable, c.variable);
    EXPECT_TRUE(handOver.ports.empty());
    EXPECT_TRUE(smm.triggers.empty());
    EXPECT_TRUE(smm.clears.empty());
  }
}

}  // namespace
