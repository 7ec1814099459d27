// Test microcode patches in the vendor's update format, so that tests and
// users need no vendor files: a header, pseudo-random update data and an
// optional extended signature table, every checksum filled in.
//
// The filler data makes the header's dwords other than ProcessorSignature,
// ProcessorFlags and Checksum sum to 0 together with the data; each extended
// entry then carries the same checksum whether it is read as a replacement
// of the header's three dwords or as three dwords summing to 0 on their own.
// TotalSize is a multiple of 1024 unless DataSize is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct MicrocodePatchRecipe {
  uint32_t signature = 0;
  uint32_t platforms = 0;  // ProcessorFlags
  uint32_t revision = 0;   // UpdateRevision
  uint32_t date = 0x01012025;
  // Bytes of update data; nullopt: the fewest (at least 256) that make
  // TotalSize a multiple of 1024. 0: the 2048-byte form (DataSize and
  // TotalSize 0, no extended table).
  std::optional<uint32_t> dataSize;
  std::vector<std::pair<uint32_t, uint32_t>> extended;  // {signature, platforms}
  uint32_t seed = 1;                                    // of the filler data
};

enum class MicrocodeCorruption {
  kNone,
  kHeader,    // a header field under the checksum changes (Date)
  kData,      // one byte of the update data changes
  kExtended,  // a reserved byte of the extended table changes
};
std::optional<MicrocodeCorruption> MicrocodeCorruptionFromName(const std::string& name);

// Empty, with *error set, for a recipe that cannot be built (a DataSize that is
// not a multiple of 4, an extended table on a 2048-byte patch).
std::vector<uint8_t> BuildMicrocodePatch(const MicrocodePatchRecipe& recipe, std::string* error);
// False when the patch has nothing to corrupt (kExtended without a table).
bool CorruptMicrocodePatch(std::vector<uint8_t>* patch, MicrocodeCorruption corruption);

// A file of patches back to back, cut by each header's own size (2048 when
// DataSize is 0, else TotalSize). {offset, length} per patch; a piece that
// is too short for its header or its size, or whose size is below 48, ends
// the list with the rest of the file.
std::vector<std::pair<size_t, size_t>> SplitMicrocodeFile(const std::vector<uint8_t>& bytes);

}  // namespace sim
