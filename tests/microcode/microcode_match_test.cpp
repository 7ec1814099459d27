// The matcher on its own: which patch serves which processor, the revision
// rules of both passes, and headers whose sizes do not fit the patch. Every
// patch ends right in front of an inaccessible page, so a read outside it
// crashes the test.
#include "microcode/microcode_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/microcode_patch.h"
#include "tests/microcode/patch_bytes.h"
#include "tests/support/guarded_buffer.h"

namespace {

using microcode_test::FixExtendedChecksum;
using microcode_test::FixHeaderChecksum;
using microcode_test::GetDword;
using microcode_test::PutDword;
using testsupport::GuardedBuffer;

// Processor signatures as CPUID reports them, with the stepping in the low four bits. The two
// constants differ only there (3 and 4), so a matcher that ignored the stepping would fail the
// cases below.
constexpr uint32_t kSignature = 0x000306C3;
constexpr uint32_t kOtherStepping = 0x000306C4;

// A recipe the builder turns down comes back as an empty vector with the reason in error. This is
// an EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::vector<uint8_t> Build(const sim::MicrocodePatchRecipe& recipe) {
  std::string error;
  std::vector<uint8_t> patch = sim::BuildMicrocodePatch(recipe, &error);
  EXPECT_FALSE(patch.empty()) << error;
  return patch;
}

// Runs the matcher with current revision 0 in the start-up pass. That combination takes a patch of
// any revision, so the verdict depends on the signature, platform, sizes and checksums alone.
MICROCODE_VERDICT Classify(const std::vector<uint8_t>& patch, uint32_t signature, uint32_t platformId,
                           uint32_t* entry = nullptr) {
  GuardedBuffer buffer(patch);
  return ClassifyMicrocodePatch(signature, platformId, buffer.data(), 0, FALSE, entry);
}

// The two forms give the same checksum when the header's signature, flags and checksum sum to 0.
// Only a patch where they do not can show which of the two the matcher follows.
enum class EntryChecksum { kHeaderForEntry, kOwnSumZero };

// A patch with one extended entry for kOtherStepping whose header signature,
// flags and checksum do not add up to 0 (as in real updates), the entry's
// checksum written either as the vendor writes it or so that the entry's own
// three dwords sum to 0.
std::vector<uint8_t> WithHeaderTripleNotZero(EntryChecksum form) {
  auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
  // Adds 0x1000 to the first data dword, right behind the 48-byte header. The header checksum set
  // next has to drop by 0x1000 to balance it, which moves the header's three dwords away from
  // their former sum.
  PutDword(&p, 48, GetDword(p, 48) + 0x1000);
  FixHeaderChecksum(&p);
  const uint32_t headerTriple = GetDword(p, 12) + GetDword(p, 24) + GetDword(p, 16);
  EXPECT_NE(headerTriple, 0U);
  // The table starts at 48 + DataSize and has a 20-byte header, so this is the offset of entry 0.
  // Its signature is at +0, its flags at +4 and its checksum at +8.
  const size_t entry = 48 + GetDword(p, 28) + 20;
  const uint32_t signatureAndFlags = GetDword(p, entry) + GetDword(p, entry + 4);
  // With the first form the entry's three dwords add up to headerTriple, modulo 2^32. They could
  // then replace the header's three without changing the sum over header and data.
  PutDword(&p, entry + 8,
           form == EntryChecksum::kHeaderForEntry ? headerTriple - signatureAndFlags : 0U - signatureAndFlags);
  // Has to come after the edit of the entry, which is part of the table's sum. Otherwise the
  // table's own checksum would be wrong and the case would no longer be about the entry.
  FixExtendedChecksum(&p);
  return p;
}

struct MatchCase {
  const char* name;
  // A function rather than finished bytes, so the patch is built while its case runs and a failure
  // in Build is reported under that case's name.
  std::function<std::vector<uint8_t>()> patch;
  uint32_t signature;
  // A bit number, not a mask: platform 4 is served by flags 0x12 because 1 << 4 = 0x10 is set in
  // them.
  uint32_t platformId;
  MICROCODE_VERDICT expected;
};

TEST(MicrocodeMatch, DecidesByHeaderThenExtendedTable) {
  const MatchCase cases[] = {
      {"header signature and platform bit", [] { return Build({.signature = kSignature, .platforms = 0x12}); },
       kSignature, 4, MicrocodeMatchHeader},
      {"platform 7 is bit 7", [] { return Build({.signature = kSignature, .platforms = 0x80}); }, kSignature, 7,
       MicrocodeMatchHeader},
      {"another stepping", [] { return Build({.signature = kSignature, .platforms = 0x01}); }, kOtherStepping, 0,
       MicrocodeNoExtendedTable},
      {"platform bit missing, no extended table", [] { return Build({.signature = kSignature, .platforms = 0x02}); },
       kSignature, 0, MicrocodeNoExtendedTable},
      {"platform bit missing: the extended table serves it",
       [] {
         // The signature is the header's own but flags 0x02 lack bit 0. An entry may repeat the
         // header's signature to add platforms.
         return Build({.signature = kSignature, .platforms = 0x02, .extended = {{kSignature, 0x01}}});
       },
       kSignature, 0, MicrocodeMatchExtended},
      {"an extended entry for another stepping",
       [] {
         // Platform 1 needs bit 1, mask 0x02. Entry 0 has another signature and is passed over,
         // entry 1 has both the signature and the bit.
         return Build({.signature = kSignature, .platforms = 0x01, .extended = {{0x000406C3, 1}, {kOtherStepping, 2}}});
       },
       kOtherStepping, 1, MicrocodeMatchExtended},
      {"header matches with a bad checksum: the extended table is not tried",
       [] {
         // The entry would serve this very processor, so a matcher that went on to the table after
         // the bad checksum would have something to find there.
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kSignature, 0x01}}});
         sim::CorruptMicrocodePatch(&p, sim::MicrocodeCorruption::kData);
         return p;
       },
       kSignature, 0, MicrocodeBadChecksum},
      {"header matches: a broken extended table does not matter",
       [] {
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
         sim::CorruptMicrocodePatch(&p, sim::MicrocodeCorruption::kExtended);
         return p;
       },
       kSignature, 0, MicrocodeMatchHeader},
      {"extended table checksum",
       [] {
         // The same damage as in the case before, but now the processor is not the header's. The
         // table is needed, and its checksum decides.
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
         sim::CorruptMicrocodePatch(&p, sim::MicrocodeCorruption::kExtended);
         return p;
       },
       kOtherStepping, 0, MicrocodeBadExtendedChecksum},
      {"an entry whose checksum does not match the header's",
       [] {
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
         const size_t entry = 48 + GetDword(p, 28) + 20;
         // Signature and flags still fit the processor. Only the sum of the entry's three dwords
         // is now one more than the header's.
         PutDword(&p, entry + 8, GetDword(p, entry + 8) + 1);
         // Keeps the table's sum at 0 so that the entry is what gets refused, not the table.
         FixExtendedChecksum(&p);
         return p;
       },
       kOtherStepping, 0, MicrocodeNoMatchingEntry},
      {"a vendor's entry: its checksum is the header checksum for that processor",
       [] { return WithHeaderTripleNotZero(EntryChecksum::kHeaderForEntry); }, kOtherStepping, 0,
       MicrocodeMatchExtended},
      {"an entry whose own three dwords sum to 0 but do not match the header's",
       [] { return WithHeaderTripleNotZero(EntryChecksum::kOwnSumZero); }, kOtherStepping, 0, MicrocodeNoMatchingEntry},
      {"damaged update data: no entry can serve it",
       [] {
         // Entries have no data of their own: each stands for the same update data as the header,
         // so damage there rules out the whole table.
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
         sim::CorruptMicrocodePatch(&p, sim::MicrocodeCorruption::kData);
         return p;
       },
       kOtherStepping, 0, MicrocodeBadChecksum},
      {"the first entry that serves it",
       [] {
         // Entry 0 lacks bit 0, entries 1 and 2 both serve. The verdict cannot tell which of them
         // was taken; the index is checked in the next test.
         return Build({.signature = kSignature,
                       .platforms = 0x01,
                       .extended = {{kOtherStepping, 0x02}, {kOtherStepping, 0x01}, {kOtherStepping, 0x01}}});
       },
       kOtherStepping, 0, MicrocodeMatchExtended},
      {"an extended table without entries",
       [] {
         auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
         // Count 0 and 12 bytes of padding behind the table header.
         PutDword(&p, 48 + GetDword(p, 28), 0);
         // The count is one of the dwords summed, so the checksum must follow it, or the table
         // would be wrong in two ways.
         FixExtendedChecksum(&p);
         return p;
       },
       kOtherStepping, 0, MicrocodeNoExtendedEntries},
      {"header version 2",
       [] {
         auto p = Build({.signature = kSignature, .platforms = 0x01});
         PutDword(&p, 0, 2);
         // With the checksum right again the version is the only thing wrong with this patch.
         FixHeaderChecksum(&p);
         return p;
       },
       kSignature, 0, MicrocodeBadHeaderVersion},
      {"DataSize 0: a 2048-byte patch",
       [] { return Build({.signature = kSignature, .platforms = 0x01, .dataSize = 0}); }, kSignature, 0,
       MicrocodeMatchHeader},
      {"DataSize 0: the sum covers all 2048 bytes",
       [] {
         auto p = Build({.signature = kSignature, .platforms = 0x01, .dataSize = 0});
         // Flips the top bit of the last of the 2048 bytes, which shifts the sum by 0x80000000. A
         // sum that ended even one dword early would miss it and report a match.
         p[2047] ^= 0x80;
         return p;
       },
       kSignature, 0, MicrocodeBadChecksum},
      {"DataSize 0: a table behind the 2048 bytes is never read",
       [] {
         // The vector stays 2048 bytes long while the header claims 4096, so a look for a table
         // behind the data would run into the guard page.
         auto p = Build({.signature = kSignature, .platforms = 0x01, .dataSize = 0});
         // TotalSize says there is more; a DataSize-0 patch has no table.
         PutDword(&p, 32, 4096);
         FixHeaderChecksum(&p);
         return p;
       },
       kOtherStepping, 0, MicrocodeNoExtendedTable},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(c.patch(), c.signature, c.platformId), c.expected);
  }
}

TEST(MicrocodeMatch, ReportsTheIndexOfTheFirstServingEntry) {
  // Platform 0 needs bit 0. Flags 0x02 lack it, 0x05 (bits 0 and 2) has it, and the third entry
  // would serve as well, so index 1 is right only for a walk that stops at the first hit.
  auto p = Build({.signature = kSignature,
                  .platforms = 0x01,
                  .extended = {{kOtherStepping, 0x02}, {kOtherStepping, 0x05}, {kOtherStepping, 0x01}}});
  // A start value that is no index of this table, so an output left unwritten fails the check.
  uint32_t entry = 99;
  EXPECT_EQ(Classify(p, kOtherStepping, 0, &entry), MicrocodeMatchExtended);
  EXPECT_EQ(entry, 1U);
}

TEST(MicrocodeMatch, RevisionRulesOfBothPasses) {
  struct Case {
    // Selects the pass: false for start-up, true for pre-boot. The two have different rules for
    // the same pair of revisions.
    bool preBoot;
    uint32_t patchRevision;
    uint32_t current;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      // Start-up: only a processor without microcode takes a patch, whatever its revision.
      {false, 0x20, 0, EFI_SUCCESS},
      {false, 0, 0, EFI_SUCCESS},
      {false, 0x20, 0x10, EFI_ABORTED},
      {false, 0x80000001, 0x10, EFI_ABORTED},
      // Pre-boot: newer, or bit 31 set.
      {true, 0x21, 0x20, EFI_SUCCESS},
      {true, 0x20, 0x20, EFI_ABORTED},
      {true, 0x1F, 0x20, EFI_ABORTED},
      {true, 0, 0, EFI_ABORTED},
      {true, 0x80000000, 0xFFFFFFFF, EFI_SUCCESS},
      {true, 0x80000001, 0x80000005, EFI_SUCCESS},
      {true, 0x7FFFFFFF, 0x80000000, EFI_ABORTED},  // unsigned: not newer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.preBoot ? "pre-boot" : "start-up") << " patch 0x" << std::hex
                                    << c.patchRevision << " current 0x" << c.current);
    // All fields but the revision stay 0, so the rule must decide without a valid version, size or
    // checksum.
    MICROCODE_HEADER header{};
    header.UpdateRevision = c.patchRevision;
    EXPECT_EQ(CheckMicrocodeRevisionRule(&header, c.current, c.preBoot ? TRUE : FALSE), c.expected);
    // The matcher applies it before anything else about the processor.
    GuardedBuffer buffer(Build({.signature = kSignature, .platforms = 0x01, .revision = c.patchRevision}));
    // Signature, platform and checksums all fit, so a refusal here can come only from the
    // revision.
    const MICROCODE_VERDICT verdict =
        ClassifyMicrocodePatch(kSignature, 0, buffer.data(), c.current, c.preBoot ? TRUE : FALSE, nullptr);
    EXPECT_EQ(verdict, c.expected == EFI_SUCCESS ? MicrocodeMatchHeader : MicrocodeRevisionRejected);
  }
}

// Headers that contradict the bytes they come with. Each patch is exactly
// as long as its TotalSize (or its 48-byte header when that is less), with
// the guard page right behind.
TEST(MicrocodeMatch, SizesThatDoNotFitAreRejectedWithoutReadingOutsideThePatch) {
  struct Case {
    const char* name;
    uint32_t dataSize;
    uint32_t totalSize;
    uint32_t count;  // ExtendedSignatureCount, when the area holds a table header
    MICROCODE_VERDICT expected;
  };
  // DataSize 976 + 48 = 1024 is the smallest TotalSize that fits. 1000 - 1024 would wrap to
  // 0xFFFFFFE8, and 0xFFFFFFE0 + 48 wraps to 0x10, which looks smaller than 1024. An area of 20 +
  // 12 bytes holds one entry, so count 2 is too many; 0x40000000 * 12 is 0 in 32 bits and would
  // seem to fit.
  const Case cases[] = {
      // The extended length TotalSize - DataSize - 48 would wrap to ~4 GiB.
      {"TotalSize below DataSize + 48", 976, 1000, 0, MicrocodeTotalSizeTooSmall},
      {"TotalSize below the header", 976, 16, 0, MicrocodeTotalSizeTooSmall},
      {"DataSize near 4 GiB wraps a 32-bit sum", 0xFFFFFFE0, 1024, 0, MicrocodeTotalSizeTooSmall},
      {"DataSize not a multiple of 4", 975, 1024, 0, MicrocodeBadSizeAlignment},
      {"TotalSize not a multiple of 4", 976, 1026, 0, MicrocodeBadSizeAlignment},
      {"an area too short for the table header", 976, 1024 + 12, 0, MicrocodeExtendedAreaTooSmall},
      {"a count beyond the area", 976, 1024 + 20 + 12, 2, MicrocodeExtendedAreaTooSmall},
      {"a count that overflows 32 bits when scaled", 976, 1024 + 20 + 12, 0x40000000, MicrocodeExtendedAreaTooSmall},
      {"the largest count", 976, 1024 + 20 + 12, 0xFFFFFFFF, MicrocodeExtendedAreaTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At least 48 bytes, since the header is read even when TotalSize says 16. The upper bound
    // keeps a huge TotalSize from becoming a huge allocation; the cases here end at 1056 bytes.
    std::vector<uint8_t> p(std::max<uint32_t>(48, std::min<uint32_t>(c.totalSize, 1 << 20)), 0);
    // The checksums are left wrong on purpose of the order: the expected verdicts come out only if
    // the sizes are judged before anything is summed.
    PutDword(&p, 0, 1);
    PutDword(&p, 12, kOtherStepping);  // not the processor: the extended path is the one that reads most
    PutDword(&p, 24, 1);
    PutDword(&p, 28, c.dataSize);
    PutDword(&p, 32, c.totalSize);
    // The sum is taken in 64 bits because 0xFFFFFFE0 + 52 would wrap to 0x14, pass the test and
    // put the count inside the header.
    if (uint64_t{c.dataSize} + 48 + 4 <= p.size()) PutDword(&p, 48 + c.dataSize, c.count);
    GuardedBuffer buffer(p);
    EXPECT_EQ(ClassifyMicrocodePatch(kSignature, 0, buffer.data(), 0, FALSE, nullptr), c.expected);
    EXPECT_EQ(CheckMicrocodePatchStructure(buffer.data()), c.expected);
    // A count taken from a patch with bad sizes is 0, so a loop over its entries does not start.
    EXPECT_EQ(MicrocodeExtendedEntryCount(buffer.data()), 0U);
  }
}

// A count of 256 or more walks 255 entries, with an index that cannot wrap.
TEST(MicrocodeMatch, AtMost255ExtendedEntriesAreWalked) {
  // Index 254 is the last entry walked and 255 the first one left out, so the pair pins the limit
  // from both sides.
  for (const uint32_t serving : {254U, 255U}) {
    SCOPED_TRACE(serving);
    // 300 entries for a signature that is neither of the two constants. The one put in next is the
    // only one that can serve.
    std::vector<std::pair<uint32_t, uint32_t>> entries(300, {0x000406C3, 0x01});
    entries[serving] = {kOtherStepping, 0x01};
    auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = entries});
    GuardedBuffer buffer(p);
    EXPECT_EQ(MicrocodeExtendedEntryCount(buffer.data()), 255U);
    EXPECT_EQ(ClassifyMicrocodePatch(kOtherStepping, 0, buffer.data(), 0, FALSE, nullptr),
              serving < 255 ? MicrocodeMatchExtended : MicrocodeNoMatchingEntry);
  }
}

TEST(MicrocodeMatch, PatchesNeedNoAlignment) {
  auto p = Build({.signature = kSignature, .platforms = 0x01, .extended = {{kOtherStepping, 0x01}}});
  std::vector<uint8_t> shifted(p.size() + 1);
  std::copy(p.begin(), p.end(), shifted.begin() + 1);
  GuardedBuffer buffer(shifted);
  EXPECT_EQ(ClassifyMicrocodePatch(kOtherStepping, 0, buffer.data() + 1, 0, FALSE, nullptr), MicrocodeMatchExtended);
  // The size comes from the patch's header, so it is one less than the buffer, which has an extra
  // byte in front.
  EXPECT_EQ(MicrocodePatchSize(buffer.data() + 1), p.size());
}

}  // namespace
