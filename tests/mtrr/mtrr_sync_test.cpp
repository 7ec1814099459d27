// The MTRR state and MTRR_SYNC_PROTOCOL on the simulated machine: the
// address masks and their widening, setting a range's type, clearing, saving,
// restoring, the S3 table, and the write bracket around every change.
#include "mtrr/mtrr_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "driver/driver_entry.h"
#include "mp/mp_records.h"
#include "mp_header.h"
#include "mtrr/mtrr_state.h"
#include "tests/support/mtrr_machine.h"

namespace mtrrtest {
namespace {

// Drives the MTRR setup and synchronisation functions on simulated processors and judges them by
// the registers left behind, the order of the MSR writes and the number of cache flushes. A test
// typically builds an image, creates an MtrrMachine from it, runs one function on the BSP and
// compares images. MtrrSyncSave has to run before restoring, programming the fixed ranges or
// filling the S3 table, since these work from the settings it saved. The address masks and
// MpHeaderBlock are globals, so a test that sets the header pointer also clears it. This status is
// preset so that a call which never ran cannot look successful.
constexpr EFI_STATUS kNotRun = EfiError(0xDEAD);

// The MSR writes of the BSP, in order, from the access log.
std::vector<uint32_t> BspMsrWrites(sim::Machine& machine) {
  std::vector<uint32_t> writes;
  // The log covers all processors and kinds of access, hence the filter. A test has to enable
  // logging before the run, or the list comes back empty.
  for (const sim::Access& access : machine.AccessLog()) {
    if (access.processor == 0 && access.kind == sim::AccessKind::kWriteMsr) writes.push_back(access.index);
  }
  return writes;
}

TEST(InitializePhysicalAddressMask, WidensValidMasksWrittenFor36Bits) {
  MtrrImage image = CleanImage(10, kWidth);
  // The mask has bits 35:31 and the valid bit 11 set. Widening adds bits 38:36, so 0xF80000800
  // becomes 0x7F80000800.
  image.variable[0] = {0x6, 0xF80000800};         // 2 GiB at 0 as a 36-bit firmware writes it
  image.variable[1] = {0x80000000, 0xFC0000000};  // not valid: left alone
  image.variable[3] = {0x100000000, 0xFF0000800};
  image.variable[4] = {0x2000000006, 0x7E00000800};  // 128 GiB, already written for the full width
  MachineOptions options;
  // MtrrMachine would otherwise do the widening itself, before the call under test.
  options.initializeMask = false;
  MtrrMachine m(options, image);
  m.Machine().EnableAccessLog(true);
  ASSERT_TRUE(m.RunOnBsp([] { InitializePhysicalAddressMask(); }));

  // For 39 bits these are 0x7FFFFFFFFF and, without the 12 offset bits, 0x7FFFFFF000.
  EXPECT_EQ(PhysicalAddressMask, (1ULL << kWidth) - 1);
  EXPECT_EQ(PhysicalPageMask, ((1ULL << kWidth) - 1) & ~0xFFFULL);
  const MtrrImage after = m.Image();
  EXPECT_EQ(after.variable[0].mask, 0x7F80000800u);
  // Bit 11 is clear in this mask, so the pair is not in use and its value stays as it was.
  EXPECT_EQ(after.variable[1].mask, 0xFC0000000u);
  EXPECT_EQ(after.variable[3].mask, 0x7FF0000800u);
  EXPECT_EQ(after.variable[4].mask, 0x7E00000800u) << "a full-width mask keeps its size";
  // This address is 64 GiB, the first repeat of the block as long as mask bit 36 was clear.
  EXPECT_EQ(oracle::EffectiveType(after, 0x1000000000), oracle::kUC) << "the 2 GiB block no longer repeats";
  ExpectEveryWriteBracketed(m);
}

TEST(InitializePhysicalAddressMask, At36BitsWritesNoMtrr) {
  MtrrImage image = CleanImage(8, 36);
  image.variable[0] = {0x6, 0xF80000800};
  MachineOptions options;
  options.profile = "GenuineIntel00006F6_Conroe";
  // Has to match the eight pairs of the image above.
  options.vcnt = 8;
  options.initializeMask = false;
  MtrrMachine m(options, image);
  m.Machine().EnableAccessLog(true);
  ASSERT_TRUE(m.RunOnBsp([] { InitializePhysicalAddressMask(); }));
  EXPECT_EQ(PhysicalAddressMask, 0xFFFFFFFFFu);
  EXPECT_EQ(PhysicalPageMask, 0xFFFFFF000u);
  // At 36 bits the existing masks already reach the top address bit. With nothing to widen, not
  // even the write bracket is opened, so the flush count stays 0 too.
  EXPECT_EQ(BspMsrWrites(m.Machine()), std::vector<uint32_t>{});
  EXPECT_EQ(m.Machine().Counters(0).wbinvd, 0u);
}

// MtrrSyncSetMemoryType against a clean machine (default UC), one case per
// row: the status, every MTRR MSR that changed, and whether the write bracket
// was opened (two WBINVD: one on entry, one on exit).
TEST(MtrrSyncSetMemoryType, Cases) {
  // setUp edits the clean image before the machine exists, changes maps each altered MSR to its
  // final value, and wbinvd tells how far a call got: 0 when it was refused before the bracket, 2
  // when the bracket was opened and closed.
  struct Case {
    const char* what;
    std::function<void(MtrrImage&)> setUp;
    uint64_t base;
    uint64_t length;
    uint32_t type;
    EFI_STATUS status;
    std::map<uint32_t, uint64_t> changes;
    uint64_t wbinvd;
  };
  const auto none = [](MtrrImage&) {};
  const auto pair = [](unsigned n, uint64_t base, uint64_t size, int type) {
    return std::function<void(MtrrImage&)>(
        [=](MtrrImage& image) { image.variable[n] = Pair(base, size, type, kWidth); });
  };
  // PHYSBASE holds just the base and the type, so any size serves here; likewise PHYSMASK does not
  // depend on the base or type, and the next helper passes 0 for both.
  const auto physBase = [](uint64_t base, int type) { return Pair(base, 0x1000, type, kWidth).base; };
  const auto physMask = [](uint64_t size) { return Pair(0, size, 0, kWidth).mask; };
  // Fixed ranges go by byte: 0xC1000 is byte 1 of MSR 0x268, hence 0x100, and 0xC7000 with 0x2000
  // bytes takes byte 7 of 0x268 and byte 0 of 0x269. Half of a 16K sub-range is found out inside
  // the bracket, so it fails with two flushes and no change. Above 1 MiB a length is split into
  // powers of two: 0x60000000 at 0x20000000 becomes 0x20000000 there and 0x40000000 at 0x40000000.
  // At 0x10000000 neither piece fits its alignment, and 0x1FF000 has nine bits set, so nine
  // pieces; both are refused before any write.
  const std::vector<Case> cases = {
      {"a whole 4K fixed MTRR", none, 0xC0000, 0x8000, 1, EFI_SUCCESS, {{0x268, FixedPattern(1)}}, 2},
      {"one 4K sub-range", none, 0xC1000, 0x1000, 1, EFI_SUCCESS, {{0x268, 0x100}}, 2},
      {"not 4K aligned", none, 0xC0800, 0x800, 1, EFI_INVALID_PARAMETER, {}, 0},
      // Types the processor would fault on are refused before any write.
      {"reserved type 2", none, 0x40000000, 0x1000, 2, EFI_INVALID_PARAMETER, {}, 0},
      {"reserved type 3", none, 0xC0000, 0x1000, 3, EFI_INVALID_PARAMETER, {}, 0},
      {"type 7", none, 0x40000000, 0x1000, 7, EFI_INVALID_PARAMETER, {}, 0},
      {"half a 16K sub-range", none, 0x80000, 0x2000, 0, EFI_DEVICE_ERROR, {}, 2},
      {"the last fixed MTRR", none, 0xF8000, 0x8000, 6, EFI_SUCCESS, {{0x26F, FixedPattern(6)}}, 2},
      {"across two fixed MTRRs, partly",
       none,
       0xC7000,
       0x2000,
       5,
       EFI_SUCCESS,
       {{0x268, 0x05ULL << 56}, {0x269, 0x05}},
       2},
      {"from 1 MiB: starts at 0 instead",
       none,
       0x100000,
       0x7FF00000,
       6,
       EFI_SUCCESS,
       {{0x200, physBase(0, 6)}, {0x201, physMask(0x80000000)}},
       2},
      {"placed on its own alignment",
       none,
       0x20000000,
       0x60000000,
       6,
       EFI_SUCCESS,
       {{0x200, physBase(0x20000000, 6)},
        {0x201, physMask(0x20000000)},
        {0x202, physBase(0x40000000, 6)},
        {0x203, physMask(0x40000000)}},
       2},
      {"pieces that cannot be aligned", none, 0x10000000, 0x60000000, 6, EFI_LOAD_ERROR, {}, 0},
      {"nine pieces", none, 0x200000000, 0x1FF000, 6, EFI_LOAD_ERROR, {}, 0},
      {"type above 6", none, 0x200000, 0x1000, 7, EFI_INVALID_PARAMETER, {}, 0},
      {"runs past the address width", none, (1ULL << kWidth) - 0x1000, 0x2000, 6, EFI_INVALID_PARAMETER, {}, 0},
      {"exact pair, same type: nothing",
       pair(2, 0x40000000, 0x40000000, 4),
       0x40000000,
       0x40000000,
       4,
       EFI_SUCCESS,
       {},
       2},
      {"exact pair, another type: reprogrammed",
       pair(2, 0x40000000, 0x40000000, 4),
       0x40000000,
       0x40000000,
       6,
       EFI_SUCCESS,
       {{0x204, physBase(0x40000000, 6)}},
       2},
      {"exact pair, the default type: freed",
       pair(2, 0x40000000, 0x40000000, 4),
       0x40000000,
       0x40000000,
       0,
       EFI_SUCCESS,
       {{0x204, 0}, {0x205, 0}},
       2},
      {"no free pair for the second piece",
       [](MtrrImage& image) {
         // Fills nine of the ten pairs, leaving MSRs 0x212 and 0x213. The 0x3000 bytes need a
         // piece of 0x2000 and one of 0x1000, so the second finds no register. The call returns
         // EFI_LOAD_ERROR with the first piece still programmed: an error does not mean the
         // registers are unchanged.
         for (unsigned n = 0; n < 9; ++n) image.variable[n] = Pair(0x100000000 + n * 0x1000, 0x1000, 0, kWidth);
       },
       0x200000000,
       0x3000,
       6,
       EFI_LOAD_ERROR,
       {{0x212, physBase(0x200000000, 6)}, {0x213, physMask(0x2000)}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MtrrImage image = CleanImage(10, kWidth);
    // Has to come before the machine is created, so that the preset pair belongs to the starting
    // image and does not show up as a change.
    c.setUp(image);
    MtrrMachine m(MachineOptions{}, image);
    // Creating the machine runs the mask setup, whose flushes must not count towards the case.
    m.Machine().ResetCounters();
    EFI_STATUS status = kNotRun;
    ASSERT_TRUE(m.RunOnBsp([&] { status = MtrrSyncSetMemoryType(c.base, c.length, c.type); }));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ChangedMsrs(image, m.Image()), c.changes) << Describe(m.Image());
    EXPECT_EQ(m.Machine().Counters(0).wbinvd, c.wbinvd);
    // The call programs the calling processor alone; spreading a change to the others is a
    // separate step.
    EXPECT_EQ(m.Image(1).variable[0].mask, image.variable[0].mask) << "another processor changed";
    ExpectEveryWriteBracketed(m);
  }
}

TEST(MtrrSyncSetMemoryType, WriteCombiningOnlyWhereTheProcessorHasIt) {
  for (const bool supported : {true, false}) {
    MachineOptions options;
    // IA32_MTRRCAP: VCNT 10, fixed ranges, and WC when supported.
    options.msrOverrides[IA32_MTRRCAP] = 10 | IA32_MTRRCAP_FIX | (supported ? IA32_MTRRCAP_WC : 0);
    MtrrMachine m(options, CleanImage(10, kWidth));
    EFI_STATUS status = EFI_ABORTED;
    // 16 MiB at a 16 MiB boundary fits one pair, so the processor's WC capability alone decides
    // the outcome.
    ASSERT_TRUE(m.RunOnBsp([&] { status = MtrrSyncSetMemoryType(0xC0000000, 0x1000000, kMtrrTypeWriteCombining); }));
    EXPECT_EQ(status, supported ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // Writing a type the processor lacks would fault, so the unsupported case must be turned down
    // before it reaches a register.
    EXPECT_TRUE(m.Machine().Stops().empty());
  }
}

TEST(MtrrSyncSetMemoryType, FreesAPairValidBitFirstWithInterruptsOff) {
  MtrrImage image = CleanImage(10, kWidth);
  image.variable[2] = Pair(0x40000000, 0x40000000, 4, kWidth);
  MtrrMachine m(MachineOptions{}, image);
  // Interrupts start enabled so that the final check can tell a restored flag from one that was
  // merely left off.
  m.Machine().PopulateInterruptFlag(0, true);
  m.Machine().EnableAccessLog(true);
  EFI_STATUS status = kNotRun;
  // Type 0 is UC, the default of this image, so the pair is no longer needed and is freed instead
  // of being reprogrammed.
  ASSERT_TRUE(m.RunOnBsp([&] { status = MtrrSyncSetMemoryType(0x40000000, 0x40000000, 0); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  const std::vector<uint32_t> writes = BspMsrWrites(m.Machine());
  const auto mask = std::find(writes.begin(), writes.end(), 0x205u);
  const auto base = std::find(writes.begin(), writes.end(), 0x204u);
  ASSERT_NE(mask, writes.end());
  ASSERT_NE(base, writes.end());
  // The other way round, the pair would for a moment be valid with base 0 and its 1 GiB mask,
  // making 0 to 0x3FFFFFFF UC.
  EXPECT_LT(mask, base) << "PHYSBASE cleared while the pair was still valid";
  ExpectEveryWriteBracketed(m);
  EXPECT_TRUE(m.Machine().PeekInterruptFlag(0)) << "IF not restored";
}

TEST(MtrrSyncResetAll, ClearsEveryRangeRegisterOfAllPairsAndKeepsTheDefaultType) {
  // Twelve pairs: more than the ten the image saves, all of them cleared.
  MtrrImage image = CleanImage(12, kWidth, oracle::kWB);
  // Types 5 and 4 fill every byte with a non-zero value, so a register that was not cleared shows
  // up.
  for (int k = 0; k < 11; ++k) image.fixed[k] = FixedPattern(k % 2 == 0 ? 5 : 4);
  for (unsigned n = 0; n < 12; ++n) image.variable[n] = Pair(0x100000000ULL * (n + 1), 0x1000, 0, kWidth);
  MachineOptions options;
  options.vcnt = 12;
  MtrrMachine m(options, image);
  // Drops the MSR writes made while the machine was created; the set compared below must come from
  // the reset alone.
  m.Machine().ResetCounters();
  EFI_STATUS status = kNotRun;
  ASSERT_TRUE(m.RunOnBsp([&] { status = MtrrSyncResetAll(); }));
  EXPECT_EQ(status, EFI_SUCCESS);

  const MtrrImage after = m.Image();
  // Bits 11 and 10, the enables for the MTRRs and the fixed ranges, and type 6, WB, are all still
  // set as before the reset.
  EXPECT_EQ(after.defType, 0xC06u);
  std::set<uint32_t> expectedWritten = {0x2FF};
  for (uint32_t msr : oracle::kFixedMsrs) expectedWritten.insert(msr);
  // Twelve pairs take two MSRs each, 0x200 to 0x217. Comparing whole sets also catches a write to
  // an MSR that does not belong here.
  for (uint32_t msr = 0x200; msr < 0x218; ++msr) expectedWritten.insert(msr);
  std::set<uint32_t> written;
  for (const auto& [msr, count] : m.Machine().Counters(0).msrWrites) written.insert(msr);
  EXPECT_EQ(written, expectedWritten);
  for (int k = 0; k < 11; ++k) EXPECT_EQ(after.fixed[k], 0u);
  for (const oracle::VariablePair& pair : after.variable) EXPECT_EQ(pair.base | pair.mask, 0u);
  // This page was UC through pair 0, so getting WB shows that the default type has taken over.
  EXPECT_EQ(oracle::EffectiveType(after, 0x100000000), oracle::kWB);
  ExpectEveryWriteBracketed(m);
}

// A processor whose MTRRs differ from the BSP's.
MtrrImage BspImage() {
  MtrrImage image = CleanImage(10, kWidth, oracle::kUC);
  image.fixed[0] = FixedPattern(6);
  image.fixed[2] = 0;
  image.fixed[10] = FixedPattern(5);
  image.variable[0] = Pair(0, 0x80000000, 6, kWidth);
  image.variable[1] = Pair(0x80000000, 0x10000000, 1, kWidth);
  // The last of the ten pairs, 128 GiB at 256 GiB, has just bits 38:37 in its mask. Losing the
  // final pair or the upper address bits in a save or restore would show here.
  image.variable[9] = Pair(0x4000000000, 0x2000000000, 6, kWidth);
  return image;
}

TEST(MtrrSyncSaveRestore, AnotherProcessorReceivesTheImageCutToItsWidth) {
  MtrrMachine m(MachineOptions{}, CleanImage(10, kWidth));
  const MtrrImage bsp = BspImage();
  // Only the BSP holds the layout.
  for (int k = 0; k < 11; ++k) m.Machine().PopulateMsr(0, oracle::kFixedMsrs[k], bsp.fixed[k]);
  // Pair n sits at MSR 0x200 + 2n for the base and 0x201 + 2n for the mask, so pair 9 is 0x212 and
  // 0x213.
  for (unsigned n = 0; n < 10; ++n) {
    m.Machine().PopulateMsr(0, 0x200 + 2 * n, bsp.variable[n].base);
    m.Machine().PopulateMsr(0, 0x201 + 2 * n, bsp.variable[n].mask);
  }
  m.Machine().PopulateMsr(0, 0x2FF, bsp.defType);
  ASSERT_TRUE(m.RunOnBsp([] { MtrrSyncSave(); }));
  // Bits beyond the width in the saved image (as another processor model
  // might report them) would fault on this one if written as they are.
  for (UINT32 e = kMtrrSettingsVariableEntry; e < kMtrrSettingsCount; ++e) MtrrSettingsTable[e].Value |= 1ULL << 45;

  // The write bracket may alter CR4 while caching is off, so its value is kept to check that it
  // comes back.
  const uint64_t cr4Before = m.Machine().PeekControlRegister(1, sim::ControlRegister::kCr4);
  ASSERT_TRUE(m.Machine().StartProcessor(1, [] { MtrrSyncRestore(nullptr); }));
  ASSERT_TRUE(m.Machine().WaitForProcessor(1));
  // Comparing with the BSP's own registers proves both points: the layout arrived, and the added
  // bit 45 did not.
  EXPECT_EQ(ChangedMsrs(m.Image(0), m.Image(1)), (std::map<uint32_t, uint64_t>{}));
  EXPECT_EQ(m.Machine().PeekControlRegister(1, sim::ControlRegister::kCr4), cr4Before);
  // Bits 30 and 29 are CD and NW; either one left set would mean the processor still runs with its
  // caches restricted.
  EXPECT_EQ(m.Machine().PeekControlRegister(1, sim::ControlRegister::kCr0) & (3ULL << 29), 0u);
  ExpectEveryWriteBracketed(m);
}

TEST(MtrrSyncProgramFixed, WritesTheSavedFixedRangesBetweenTwoDefTypeWrites) {
  MtrrMachine m(MachineOptions{}, BspImage());
  ASSERT_TRUE(m.RunOnBsp([] { MtrrSyncSave(); }));
  // Changed after the save, so the old value can return only from the saved settings. The log is
  // enabled after the save as well and so holds just the writes of the call under test.
  m.Machine().PopulateMsr(0, 0x250, 0);
  m.Machine().EnableAccessLog(true);
  ASSERT_TRUE(m.RunOnBsp([] { MtrrSyncProgramFixed(); }));
  std::vector<uint32_t> expected = {0x2FF};
  for (uint32_t msr : oracle::kFixedMsrs) expected.push_back(msr);
  expected.push_back(0x2FF);
  EXPECT_EQ(BspMsrWrites(m.Machine()), expected);
  EXPECT_EQ(m.Peek(0x250), FixedPattern(6));
  // The closing DefType write has to bring back the original value, enable bits included.
  EXPECT_EQ(m.Peek(0x2FF), BspImage().defType);
}

// The S3 table for a pair count below and above the ten saved pairs.
TEST(MtrrS3Table, FixedThenVariableThenDefType) {
  for (unsigned vcnt : {8u, 12u}) {
    SCOPED_TRACE(vcnt);
    MtrrImage image = BspImage();
    // BspImage has ten pairs: 8 drops the last two, and 12 appends two empty ones that the table
    // must not contain.
    image.variable.resize(vcnt);
    MachineOptions options;
    options.vcnt = vcnt;
    MtrrMachine m(options, image);
    image = m.Image();  // as the mask widening left it
    ASSERT_TRUE(m.RunOnBsp([] { MtrrSyncSave(); }));

    // The table lives in the MP data, found through the S3 restore
    // descriptor; both lie below 4 GiB (simulated RAM).
    auto* restoreInfo = reinterpret_cast<UINT32*>(0x10000000);
    auto* table = reinterpret_cast<MTRR_S3_TABLE*>(0x10001000);
    std::memset(restoreInfo, 0, 12);
    // The second 32-bit field of the descriptor holds the table's address; the rest stays zero.
    restoreInfo[1] = 0x10001000;
    // The pattern makes untouched bytes recognisable, both inside an entry and after the last one.
    std::memset(table, 0xAA, sizeof(*table));
    MP_HEADER header = {};
    header.S3RestoreInfo = 0x10000000;
    MpHeaderBlock = &header;
    ASSERT_TRUE(m.RunOnBsp([] { MtrrSyncCopyToS3Table(); }));
    // The header is local to this loop pass, so the global must not keep pointing to it.
    MpHeaderBlock = nullptr;

    std::vector<std::pair<uint32_t, uint64_t>> expected;
    // One entry per register: 11 + 16 + 1 = 28 for 8 pairs, and 11 + 20 + 1 = 32 for 12, where the
    // count stops at ten.
    expected.reserve(11 + 2 * std::min(vcnt, 10u));
    for (int k = 0; k < 11; ++k) expected.push_back({oracle::kFixedMsrs[k], image.fixed[k]});
    for (unsigned n = 0; n < std::min(vcnt, 10u); ++n) {
      expected.push_back({0x200 + 2 * n, image.variable[n].base});
      expected.push_back({0x201 + 2 * n, image.variable[n].mask});
    }
    expected.push_back({0x2FF, image.defType});
    for (size_t e = 0; e < expected.size(); ++e) {
      EXPECT_EQ(table->Entries[e].MsrIndex, expected[e].first) << "entry " << e;
      EXPECT_EQ(table->Entries[e].Value, expected[e].second) << "entry " << e;
      for (UINT8 byte : table->Entries[e].MsrIndexUpper) EXPECT_EQ(byte, 0xAA) << "upper index bytes written";
    }
    // The entry after the last one can be inspected only if the table is larger than what was
    // written.
    if (expected.size() < kMtrrS3TableEntries) {
      EXPECT_EQ(table->Entries[expected.size()].MsrIndex, 0xAAAA) << "written beyond the last entry";
    }
  }
}

}  // namespace
}  // namespace mtrrtest
