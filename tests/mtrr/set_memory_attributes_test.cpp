// SetMemoryAttributes on the simulated machine: statuses, the registers each
// request changes, the merge with pairs in place, the pair budget, and the
// propagation of the boot processor's image to the other processor.
#include "mtrr/set_memory_attributes.h"

#include <gtest/gtest.h>

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "msr/mtrr.h"
#include "tests/support/mtrr_machine.h"
#include "uefi/system_table.h"

namespace mtrrtest {
namespace {

using Changes = std::map<uint32_t, uint64_t>;

// The two registers of pair n holding the block [base, base + size).
Changes PairRegisters(unsigned n, uint64_t base, uint64_t size, int type) {
  // The mask depends on the physical address width, so the pair is built for kWidth here and in
  // RunCase alike; a different width would give different mask bits for the same block.
  const oracle::VariablePair pair = Pair(base, size, type, kWidth);
  // Base and mask registers alternate from MSR 0x200, two per pair: pair 1 is 0x202 and 0x203,
  // pair 9 is 0x212 and 0x213.
  return {{0x200 + 2 * n, pair.base}, {0x201 + 2 * n, pair.mask}};
}

// Joins expected register sets. insert keeps the value already present for a key, so the parts
// must name different registers; a pair number given twice would silently keep the first block.
Changes Merge(std::initializer_list<Changes> parts) {
  Changes all;
  for (const Changes& part : parts) all.insert(part.begin(), part.end());
  return all;
}

// One request on a machine of its own. The rows below initialise this by position, so adding or
// moving a field means changing every table.
struct Case {
  const char* what;
  // May be empty, which leaves the clean image as it is; otherwise it edits the image both
  // processors start from.
  std::function<void(MtrrImage&)> setUp;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  EFI_STATUS status;
  // The complete difference, not a subset: an extra changed register fails the case as surely as a
  // missing one, and {} demands that none changed.
  Changes changes;  // on the BSP
  // Independent of status: a request denied after its fixed ranges were written is still
  // propagated, and a successful one that had nothing to write is not.
  bool propagated;  // the other processor received the BSP's image
};

// Builds a new image and machine for each case, so no row depends on the rows before it, then
// checks status, boot processor registers, propagation and bracketing in turn.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.what);
  MtrrImage image = CleanImage(10, kWidth);
  // Calling an empty std::function throws std::bad_function_call, hence the test first.
  if (c.setUp) c.setUp(image);
  MtrrMachine m(MachineOptions{}, image);
  EXPECT_EQ(m.SetMemoryAttributes(c.base, c.length, c.attributes), c.status);
  const MtrrImage bsp = m.Image(0);
  EXPECT_EQ(ChangedMsrs(image, bsp), c.changes) << Describe(bsp);
  // At most one start of the other processors per request, even when both fixed ranges and pairs
  // were written.
  EXPECT_EQ(m.startupAllApsCalls, c.propagated ? 1u : 0u);
  // Without propagation the other processor must still hold the starting image; comparing it with
  // the boot processor there would hide a stray write made on both.
  EXPECT_EQ(ChangedMsrs(c.propagated ? bsp : image, m.Image(1)), Changes{}) << "the other processor";
  for (const oracle::VariablePair& pair : bsp.variable) {
    // Bit 11 of the mask register is the valid bit. Pairs without it have no effect, so their
    // contents need not describe a block.
    if ((pair.mask & 0x800) != 0) {
      EXPECT_TRUE(oracle::PairIsAlignedBlock(pair, kWidth)) << Describe(bsp);
    }
  }
  ExpectEveryWriteBracketed(m);
}

// Returns an editor for RunCase that fills slots from 0 in list order. The list must not be longer
// than the image's ten slots, as nothing here checks it.
std::function<void(MtrrImage&)> WithPairs(const std::vector<std::tuple<uint64_t, uint64_t, int>>& pairs,
                                          int defaultType = oracle::kUC) {
  // Capturing by value copies the vector itself, although the parameter is a reference. The
  // returned function outlives temporary lists and Crowded's local one, so a reference capture
  // would dangle.
  return [=](MtrrImage& image) {
    // 0xC00 sets bit 11, MTRRs enabled, and bit 10, fixed ranges enabled; the low byte is the
    // default type. With WB, which is 6, the register becomes 0xC06.
    image.defType = 0xC00 | static_cast<uint64_t>(defaultType);
    for (size_t n = 0; n < pairs.size(); ++n) {
      image.variable[n] = Pair(std::get<0>(pairs[n]), std::get<1>(pairs[n]), std::get<2>(pairs[n]), kWidth);
    }
  };
}

// Eight or nine small UC pairs far above the requests, plus the given ones.
std::function<void(MtrrImage&)> Crowded(unsigned fillers, std::vector<std::tuple<uint64_t, uint64_t, int>> first) {
  // The fillers go after the given pairs, so those take the lowest slots: Crowded(8, one pair)
  // uses slot 0 for it, 1 to 8 for fillers, and leaves slot 9 free. They start at 256 GiB, where
  // no request in this file overlaps them.
  for (unsigned n = 0; n < fillers; ++n) first.emplace_back(0x4000000000 + n * 0x1000, 0x1000, oracle::kUC);
  return WithPairs(first);
}

// Each refusal must leave both processors untouched. The last two address cases bracket the limit:
// from the same base, one page ends exactly at the top and is accepted, two pages end one page
// past it and are refused.
TEST(SetMemoryAttributes, ArgumentChecks) {
  const Case cases[] = {
      {"length 0", {}, 0x200000, 0, EFI_MEMORY_WB, EFI_INVALID_PARAMETER, {}, false},
      {"base not 4 KiB aligned", {}, 0x200800, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED, {}, false},
      {"length not 4 KiB aligned", {}, 0x200000, 0x1800, EFI_MEMORY_WB, EFI_UNSUPPORTED, {}, false},
      {"base beyond the address width", {}, 1ULL << kWidth, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED, {}, false},
      {"end beyond the address width",
       {},
       (1ULL << kWidth) - 0x1000,
       0x2000,
       EFI_MEMORY_WB,
       EFI_UNSUPPORTED,
       {},
       false},
      {"two cache attributes", {}, 0x200000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_WB, EFI_UNSUPPORTED, {}, false},
      {"UCE is no MTRR type", {}, 0x200000, 0x1000, EFI_MEMORY_UCE, EFI_UNSUPPORTED, {}, false},
      {"up to the top of the address space",
       {},
       (1ULL << kWidth) - 0x1000,
       0x1000,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       PairRegisters(0, (1ULL << kWidth) - 0x1000, 0x1000, oracle::kWB),
       true},
  };
  for (const Case& c : cases) RunCase(c);
}

// Each register byte types one sub-range, and a request must cover sub-ranges whole. For 0xC7000
// with length 0x2000, the first page is the top byte of 0x268 and the second the bottom byte of
// 0x269. A range ending at 0xA2000 stops inside the 16 KiB piece at 0xA0000, so even the pieces it
// does cover stay unwritten.
TEST(SetMemoryAttributes, FixedRanges) {
  const Case cases[] = {
      {"4 KiB inside a 64 KiB sub-range", {}, 0, 0x1000, EFI_MEMORY_WP, EFI_UNSUPPORTED, {}, false},
      {"the legacy video range to UC",
       [](MtrrImage& image) { image.fixed[2] = FixedPattern(oracle::kWB); },
       0xA0000,
       0x20000,
       EFI_MEMORY_UC,
       EFI_SUCCESS,
       {{0x259, 0}},
       true},
      {"all of the first MiB",
       {},
       0,
       kMiB,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       {{0x250, FixedPattern(6)},
        {0x258, FixedPattern(6)},
        {0x259, FixedPattern(6)},
        {0x268, FixedPattern(6)},
        {0x269, FixedPattern(6)},
        {0x26A, FixedPattern(6)},
        {0x26B, FixedPattern(6)},
        {0x26C, FixedPattern(6)},
        {0x26D, FixedPattern(6)},
        {0x26E, FixedPattern(6)},
        {0x26F, FixedPattern(6)}},
       true},
      {"end inside a 16 KiB sub-range: nothing written",
       {},
       0x80000,
       0x22000,
       EFI_MEMORY_UC,
       EFI_UNSUPPORTED,
       {},
       false},
      {"4 KiB pieces across two registers",
       {},
       0xC7000,
       0x2000,
       EFI_MEMORY_WP,
       EFI_SUCCESS,
       {{0x268, 0x05ULL << 56}, {0x269, 0x05}},
       true},
  };
  for (const Case& c : cases) RunCase(c);
}

// A range starting at 1 MiB can be described from 0, because fixed ranges override pairs below 1
// MiB. Thus 1 MiB plus 0xDFF00000 ends at 0xE0000000: adding takes 2 GiB, 1 GiB and 512 MiB, three
// pairs, while 4 GiB less 512 MiB takes two. For 3 GiB both ways take two, and adding is chosen.
TEST(SetMemoryAttributes, VariablePairsOnAnEmptyLayout) {
  const Case cases[] = {
      {"2 GiB from 1 MiB: one pair from 0",
       {},
       kMiB,
       2 * kGiB - kMiB,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       PairRegisters(0, 0, 2 * kGiB, oracle::kWB),
       true},
      {"3.5 GiB: subtractive, 4 GiB WB and 512 MiB UC",
       {},
       kMiB,
       0xDFF00000,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       Merge({PairRegisters(0, 0, 4 * kGiB, oracle::kWB), PairRegisters(1, 0xE0000000, 512 * kMiB, oracle::kUC)}),
       true},
      {"3 GiB: a tie, additive",
       {},
       kMiB,
       3 * kGiB - kMiB,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       Merge({PairRegisters(0, 0, 2 * kGiB, oracle::kWB), PairRegisters(1, 2 * kGiB, kGiB, oracle::kWB)}),
       true},
      {"UC where nothing is described and the default is UC",
       {},
       0xFE000000,
       16 * kMiB,
       EFI_MEMORY_UC,
       EFI_SUCCESS,
       {},
       false},
      {"UC where nothing is described and the default is WB", WithPairs({}, oracle::kWB), 0xFE000000, 16 * kMiB,
       EFI_MEMORY_UC, EFI_SUCCESS, PairRegisters(0, 0xFE000000, 16 * kMiB, oracle::kUC), true},
      {"1 MiB at a base that is no multiple of it",
       {},
       0x180000,
       kMiB,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       Merge(
           {PairRegisters(0, 0x180000, 512 * 1024, oracle::kWB), PairRegisters(1, 0x200000, 512 * 1024, oracle::kWB)}),
       true},
      {"[16 MiB, 64 MiB): the smaller piece first",
       {},
       16 * kMiB,
       48 * kMiB,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       Merge(
           {PairRegisters(0, 16 * kMiB, 16 * kMiB, oracle::kWB), PairRegisters(1, 32 * kMiB, 32 * kMiB, oracle::kWB)}),
       true},
      {"write-combining frame buffer",
       {},
       0xD0000000,
       256 * kMiB,
       EFI_MEMORY_WC,
       EFI_SUCCESS,
       PairRegisters(0, 0xD0000000, 256 * kMiB, oracle::kWC),
       true},
  };
  for (const Case& c : cases) RunCase(c);
}

// The outcome depends on which type wins in an overlap. UC and WT may be laid over WB, but WC over
// WB has no defined result and is denied. A same-type neighbour is absorbed: [512 MiB, 1280 MiB)
// joined with [1 GiB, 2 GiB) becomes 512 MiB plus 1 GiB, reusing slot 0. The UC hole starts at
// 1280 MiB, just past the request, so it must survive; a UC pair inside a WB request must go, or
// UC would still win there.
TEST(SetMemoryAttributes, MergeWithPairsInPlace) {
  const auto wb2g = WithPairs({{0, 2 * kGiB, oracle::kWB}});
  const Case cases[] = {
      {"WB inside a WB pair: nothing written", wb2g, 0x200000, kMiB, EFI_MEMORY_WB, EFI_SUCCESS, {}, false},
      {"WB inside a WB pair, with fixed ranges: only those",
       wb2g,
       0xF0000,
       0x110000,
       EFI_MEMORY_WB,
       EFI_SUCCESS,
       {{0x26E, FixedPattern(6)}, {0x26F, FixedPattern(6)}},
       true},
      {"WC over part of a WB pair", wb2g, 0x70000000, 512 * kMiB, EFI_MEMORY_WC, EFI_ACCESS_DENIED, {}, false},
      {"conflict after fixed ranges: those are written and propagated",
       WithPairs({{0, 4 * kGiB, oracle::kWB}}),
       0xF0000,
       2 * kGiB - 0xF0000,
       EFI_MEMORY_WC,
       EFI_ACCESS_DENIED,
       {{0x26E, FixedPattern(1)}, {0x26F, FixedPattern(1)}},
       true},
      {"WB over part of a WB pair: pairs for the union", WithPairs({{kGiB, kGiB, oracle::kWB}}), 512 * kMiB, 768 * kMiB,
       EFI_MEMORY_WB, EFI_SUCCESS,
       Merge({PairRegisters(0, 512 * kMiB, 512 * kMiB, oracle::kWB), PairRegisters(1, kGiB, kGiB, oracle::kWB)}), true},
      {"a UC hole in a WB pair the merge widens over stays",
       WithPairs({{kGiB, kGiB, oracle::kWB}, {kGiB + 256 * kMiB, 16 * kMiB, oracle::kUC}}), 512 * kMiB, 768 * kMiB,
       EFI_MEMORY_WB, EFI_SUCCESS,
       Merge({PairRegisters(0, 512 * kMiB, 512 * kMiB, oracle::kWB), PairRegisters(2, kGiB, kGiB, oracle::kWB)}), true},
      {"UC over part of a WB pair: the pair stays", wb2g, 0x7F000000, 16 * kMiB, EFI_MEMORY_UC, EFI_SUCCESS,
       PairRegisters(1, 0x7F000000, 16 * kMiB, oracle::kUC), true},
      {"WB over a UC pair lying inside it: the pair is replaced", WithPairs({{0x70000000, 256 * kMiB, oracle::kUC}}),
       0x60000000, 512 * kMiB, EFI_MEMORY_WB, EFI_SUCCESS, PairRegisters(0, 0x60000000, 512 * kMiB, oracle::kWB), true},
      {"WT over a WB pair: allowed, WT wins", wb2g, 0x40000000, 256 * kMiB, EFI_MEMORY_WT, EFI_SUCCESS,
       PairRegisters(1, 0x40000000, 256 * kMiB, oracle::kWT), true},
  };
  for (const Case& c : cases) RunCase(c);
}

// The budget is ten slots, counting those a merge would free. With slot 9 free and slot 0
// reclaimable, two are available: the union [256 MiB, 2 GiB) needs 256 MiB, 512 MiB and 1 GiB, so
// it fails, while [512 MiB, 2 GiB) needs two and lands in slots 0 and 9. The fit has to be decided
// before slot 0 is released, or a failure would lose the old pair.
TEST(SetMemoryAttributes, PairBudget) {
  const Case cases[] = {
      {"ten pairs in use", Crowded(10, {}), 0x200000000, 0x1000, EFI_MEMORY_WB, EFI_OUT_OF_RESOURCES, {}, false},
      {"the split needs more pairs than are left",
       Crowded(9, {}),
       0x200000000,
       0x7000,
       EFI_MEMORY_WB,
       EFI_OUT_OF_RESOURCES,
       {},
       false},
      {"the merge would free a pair, but the union does not fit: nothing freed",
       Crowded(8, {{kGiB, kGiB, oracle::kWB}}),
       256 * kMiB,
       1024 * kMiB,
       EFI_MEMORY_WB,
       EFI_OUT_OF_RESOURCES,
       {},
       false},
      {"the merge frees a pair and the union fits", Crowded(8, {{kGiB, kGiB, oracle::kWB}}), 512 * kMiB, 768 * kMiB,
       EFI_MEMORY_WB, EFI_SUCCESS,
       Merge({PairRegisters(0, 512 * kMiB, 512 * kMiB, oracle::kWB), PairRegisters(9, kGiB, kGiB, oracle::kWB)}), true},
  };
  for (const Case& c : cases) RunCase(c);
}

// A processor without write combining (IA32_MTRRCAP bit 10 clear) faults on
// memory type 1 in any MTRR, inside the bracket that has its MTRRs off: the
// request is refused before anything is written, on any processor.
TEST(SetMemoryAttributes, WriteCombiningWithoutWcSupportIsRefusedBeforeAnyWrite) {
  // The rows cover pairs alone, fixed ranges alone and both together, since a check made on just
  // one of those paths would let the other write type 1.
  struct Request {
    const char* what;
    uint64_t base;
    uint64_t length;
  };
  const Request requests[] = {
      {"above 1 MiB", 2 * kGiB, 256 * kMiB},
      {"from 1 MiB", kMiB, 15 * kMiB},
      {"fixed ranges only", 0xA0000, 0x20000},
      {"fixed ranges and pairs", 0xC0000, 2 * kMiB},
  };
  MachineOptions options;
  options.msrOverrides[IA32_MTRRCAP] = 10 | IA32_MTRRCAP_FIX;  // VCNT 10, fixed ranges, no WC
  for (const Request& r : requests) {
    SCOPED_TRACE(r.what);
    const MtrrImage image = CleanImage(10, kWidth);
    MtrrMachine m(options, image);
    // Clears the counts so that the write check below sees the request alone, not the set-up of
    // the machine.
    m.Machine().ResetCounters();
    EXPECT_EQ(m.SetMemoryAttributes(r.base, r.length, EFI_MEMORY_WC), EFI_UNSUPPORTED);
    EXPECT_EQ(m.startupAllApsCalls, 0u);
    for (unsigned processor = 0; processor < 2; ++processor) {
      EXPECT_EQ(ChangedMsrs(image, m.Image(processor)), Changes{}) << "processor " << processor;
      // Comparing images misses a register rewritten with its old value; the write counters catch
      // that too.
      for (const auto& [msr, count] : m.Machine().Counters(processor).msrWrites) {
        ADD_FAILURE() << "processor " << processor << " wrote MSR " << msr;
      }
    }
    // The types the processor has are still taken for the same range.
    EXPECT_EQ(m.SetMemoryAttributes(r.base, r.length, EFI_MEMORY_WT), EFI_SUCCESS);
    ExpectEveryWriteBracketed(m);
  }
}

// Success here does not mean the range was set. The request would otherwise need both fixed ranges
// and a pair, so any write at all shows that the early return was missed.
TEST(SetMemoryAttributes, NoOpWhileTheStartUpRuns) {
  MtrrMachine m(MachineOptions{}, CleanImage(10, kWidth));
  CpuInitInProgress = 1;
  m.Machine().ResetCounters();
  EXPECT_EQ(m.SetMemoryAttributes(0, 2 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
  for (const auto& [msr, count] : m.Machine().Counters(0).msrWrites) ADD_FAILURE() << "wrote MSR " << msr;
  EXPECT_EQ(m.startupAllApsCalls, 0u);
}

// A missing MP service is not an error: the call succeeds and the second processor keeps its
// starting registers.
TEST(SetMemoryAttributes, WithoutMpServicesOnlyTheBspChanges) {
  MachineOptions options;
  options.mpServices = false;
  const MtrrImage image = CleanImage(10, kWidth);
  MtrrMachine m(options, image);
  EXPECT_EQ(m.SetMemoryAttributes(kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(ChangedMsrs(image, m.Image(0)), PairRegisters(0, 0, 2 * kGiB, oracle::kWB));
  EXPECT_EQ(ChangedMsrs(image, m.Image(1)), Changes{});
}

TEST(SetMemoryAttributes, InterruptsStayOffWhileTheMtrrsChangeAndComeBackAfter) {
  MtrrMachine m(MachineOptions{}, CleanImage(10, kWidth));
  // The recorded state and the processor's interrupt flag are separate, so both are set to on and
  // each is checked after the call.
  InterruptState = 1;
  m.Machine().PopulateInterruptFlag(0, true);
  m.Machine().ResetCounters();
  // Fixed ranges and a subtractive split: two brackets, one per kind, so the
  // UC excess is never uncovered with caching on.
  EXPECT_EQ(m.SetMemoryAttributes(0xC0000, 0xDFF40000, EFI_MEMORY_WB), EFI_SUCCESS);
  ExpectEveryWriteBracketed(m);
  // Two brackets with two cache flushes each, one before the MTRRs change and one after. Merging
  // the brackets or dropping a flush changes this number.
  EXPECT_EQ(m.Machine().Counters(0).wbinvd, 4u);
  EXPECT_TRUE(m.Machine().PeekInterruptFlag(0));
  EXPECT_EQ(InterruptState, 1) << "the protocol's recorded state is not the bracket's business";
  // This global outlives the machine, so it is put back for the tests that follow; the checks
  // above are EXPECTs and do not return early on failure.
  InterruptState = 0;
}

// The refused range covers all of 0x258 and part of 0x259. If its WB values were kept, the next
// successful call would write them along with its own register.
TEST(SetMemoryAttributes, AFailedFixedRangeLeavesNothingPendingForTheNextCall) {
  MtrrImage image = CleanImage(10, kWidth);
  MtrrMachine m(MachineOptions{}, image);
  EXPECT_EQ(m.SetMemoryAttributes(0x80000, 0x22000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(m.SetMemoryAttributes(0xC0000, 0x8000, EFI_MEMORY_WP), EFI_SUCCESS);
  // 0xC0000 to 0xC7FFF is eight 4 KiB pieces, exactly register 0x268, so any other entry here
  // comes from the refused call.
  EXPECT_EQ(ChangedMsrs(image, m.Image(0)), (Changes{{0x268, FixedPattern(5)}}));
}

// Only the highest set bit remains, and 0 stays 0. The values on both sides of 4 GiB and the
// all-ones value exercise the upper 32 bits.
TEST(PowerOfTwoFloor64, Values) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},
      {1, 1},
      {0x3000, 0x2000},
      {0xFFFFFFFF, 0x80000000},
      {0x100000000, 0x100000000},
      {0x1DFF00000, 0x100000000},
      {~0ULL, 1ULL << 63},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(PowerOfTwoFloor64(value), expected) << value;
}

// Tests the split without a machine. An additive piece can be no larger than its base's alignment:
// from 0x10001000, 0x7000 bytes take 4, 8 and 16 KiB. Subtracting would need a 32 KiB block at
// that base, which is not aligned to it.
TEST(CountVariableMtrrs, MethodAndCount) {
  struct CountCase {
    uint64_t base;
    uint64_t length;
    UINT32 count;
    VARIABLE_MTRR_METHOD method;
  };
  // The first address beyond the physical address space, not the last one inside it.
  const uint64_t limit = 1ULL << kWidth;
  const CountCase cases[] = {
      {0, 0xE0000000, 2, VariableMtrrMethodSubtractive},
      {0, 0xC0000000, 2, VariableMtrrMethodAdditive},  // tie
      {0, 0x80000000, 1, VariableMtrrMethodAdditive},
      {0x180000, 0x100000, 2, VariableMtrrMethodAdditive},
      {16 * kMiB, 48 * kMiB, 2, VariableMtrrMethodAdditive},
      // 7 pages at 4 KiB: 4 + 2 + 1 additive, 8 - 1 subtractive.
      {0x10000000, 0x7000, 2, VariableMtrrMethodSubtractive},
      // The covering block would not be aligned at the base.
      {0x10001000, 0x7000, 3, VariableMtrrMethodAdditive},
  };
  for (const CountCase& c : cases) {
    // No row expects 0, so a count that was never stored fails.
    UINT32 count = 0;
    VARIABLE_MTRR_METHOD method = VariableMtrrMethodAdditive;
    CountVariableMtrrs(c.base, c.length, limit, &count, &method);
    EXPECT_EQ(count, c.count) << std::hex << c.base << " " << c.length;
    EXPECT_EQ(method, c.method) << std::hex << c.base << " " << c.length;
  }
}

}  // namespace
}  // namespace mtrrtest
