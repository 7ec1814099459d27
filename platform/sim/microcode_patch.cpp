// Test microcode patches.
#include "platform/sim/microcode_patch.h"

#include <cstring>
#include <random>

namespace sim {

namespace {

constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kExtendedHeaderSize = 20;
constexpr uint32_t kExtendedEntrySize = 12;
constexpr uint32_t kLegacySize = 2048;
constexpr uint32_t kMinimumData = 256;

// The memcpy lets offset be unaligned and reads the dword in host byte order. The caller
// guarantees offset + 4 <= p.size().
uint32_t Get(const std::vector<uint8_t>& p, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, p.data() + offset, 4);
  return v;
}
void Put(std::vector<uint8_t>* p, size_t offset, uint32_t v) { std::memcpy(p->data() + offset, &v, 4); }

// Adds dwords modulo 2^32, the arithmetic of the format's checksums; bytes must be a multiple of
// 4.
uint32_t Sum(const std::vector<uint8_t>& p, size_t offset, size_t bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; i += 4) sum += Get(p, offset + i);
  return sum;
}

}  // namespace

std::optional<MicrocodeCorruption> MicrocodeCorruptionFromName(const std::string& name) {
  if (name == "header") return MicrocodeCorruption::kHeader;
  if (name == "data") return MicrocodeCorruption::kData;
  if (name == "extended") return MicrocodeCorruption::kExtended;
  return std::nullopt;
}

std::vector<uint8_t> BuildMicrocodePatch(const MicrocodePatchRecipe& recipe, std::string* error) {
  const bool legacy = recipe.dataSize && *recipe.dataSize == 0;
  if (legacy && !recipe.extended.empty()) {
    *error = "a 2048-byte patch (DataSize 0) has no extended table";
    return {};
  }
  const uint32_t extended =
      recipe.extended.empty()
          ? 0
          : kExtendedHeaderSize + static_cast<uint32_t>(recipe.extended.size()) * kExtendedEntrySize;
  uint32_t data = 0;
  if (legacy) {
    data = kLegacySize - kHeaderSize;
  } else if (recipe.dataSize) {
    data = *recipe.dataSize;
    if (data % 4 != 0) {
      *error = "the data size must be a multiple of 4";
      return {};
    }
  } else {
    // Rounds the smallest possible patch up to a whole KiB and gives the slack to the data.
    // Without a table, 48 + 256 = 304 rounds to 1024, leaving 976 data bytes; one extended entry
    // takes 32 bytes, leaving 944.
    const uint32_t total = (kHeaderSize + kMinimumData + extended + 1023) / 1024 * 1024;
    data = total - kHeaderSize - extended;
  }
  const uint32_t total = kHeaderSize + data + extended;
  std::vector<uint8_t> p(total, 0);
  Put(&p, 0, 1);
  Put(&p, 4, recipe.revision);
  Put(&p, 8, recipe.date);
  Put(&p, 12, recipe.signature);
  Put(&p, 20, 1);  // loader revision
  Put(&p, 24, recipe.platforms);
  Put(&p, 28, legacy ? 0 : data);
  Put(&p, 32, legacy ? 0 : total);

  // The same recipe gives the same bytes, since the standard fixes the output sequence of mt19937
  // for a seed.
  std::mt19937 random(recipe.seed);
  for (uint32_t i = 0; i + 4 <= data; i += 4) Put(&p, kHeaderSize + i, static_cast<uint32_t>(random()));
  // The last data dword balances the header's other fields and the data.
  if (data >= 4) {
    const size_t last = kHeaderSize + data - 4;
    Put(&p, last, 0);
    // The checksum field is still 0 here, so rest covers the other header fields and the data.
    // Storing its negation leaves only signature + platforms in the sum.
    const uint32_t rest = Sum(p, 0, kHeaderSize + data) - recipe.signature - recipe.platforms;
    Put(&p, last, 0U - rest);
  }
  // Must follow the balancing above. The result equals -(signature + platforms), the same form as
  // each extended entry's checksum.
  Put(&p, 16, 0U - Sum(p, 0, kHeaderSize + data));

  if (extended != 0) {
    const size_t table = kHeaderSize + data;
    Put(&p, table, static_cast<uint32_t>(recipe.extended.size()));
    for (size_t i = 0; i < recipe.extended.size(); ++i) {
      const size_t entry = table + kExtendedHeaderSize + i * kExtendedEntrySize;
      Put(&p, entry, recipe.extended[i].first);
      Put(&p, entry + 4, recipe.extended[i].second);
      Put(&p, entry + 8, 0U - recipe.extended[i].first - recipe.extended[i].second);
    }
    // Comes last because it covers the count and the entries; its own dword is still 0 while
    // summed. Header with data and the table then each sum to 0, so the whole patch does too.
    Put(&p, table + 4, 0U - Sum(p, table, extended));
  }
  return p;
}

// Changes the patch in place and leaves the checksums as they were, so that the sums no longer
// come out at 0. A false return means the patch was not touched.
bool CorruptMicrocodePatch(std::vector<uint8_t>* patch, MicrocodeCorruption corruption) {
  if (patch->size() < kHeaderSize) return false;
  const uint32_t dataSize = Get(*patch, 28);
  const uint32_t data = dataSize == 0 ? kLegacySize - kHeaderSize : dataSize;
  switch (corruption) {
    case MicrocodeCorruption::kNone:
      return true;
    case MicrocodeCorruption::kHeader:
      Put(patch, 8, Get(*patch, 8) + 1);
      return true;
    case MicrocodeCorruption::kData:
      if (patch->size() <= kHeaderSize) return false;
      (*patch)[kHeaderSize] ^= 0x01;
      return true;
    case MicrocodeCorruption::kExtended: {
      // Widened to size_t before adding, because dataSize comes from the patch and a 32-bit sum
      // could wrap.
      const size_t table = size_t{kHeaderSize} + data;
      if (dataSize == 0 || patch->size() < table + kExtendedHeaderSize) return false;
      (*patch)[table + 8] ^= 0x01;  // reserved, under the extended checksum
      return true;
    }
  }
  return false;
}

std::vector<std::pair<size_t, size_t>> SplitMicrocodeFile(const std::vector<uint8_t>& bytes) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t offset = 0;
  while (offset < bytes.size()) {
    const size_t left = bytes.size() - offset;
    size_t size = left;
    if (left >= kHeaderSize) {
      const uint32_t dataSize = Get(bytes, offset + 28);
      const uint64_t declared = dataSize == 0 ? kLegacySize : Get(bytes, offset + 32);
      // A declared size is taken only if it is at least 48 and fits in what is left; otherwise the
      // piece keeps the whole remainder. So each pass advances, and the pieces cover the file
      // without gaps. With 952 bytes left and DataSize 0, 2048 does not fit and the last piece is
      // 952 long.
      if (declared >= kHeaderSize && declared <= left) size = static_cast<size_t>(declared);
    }
    pieces.emplace_back(offset, size);
    offset += size;
  }
  return pieces;
}

}  // namespace sim
