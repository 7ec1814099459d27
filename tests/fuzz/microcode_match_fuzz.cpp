// libFuzzer target for the microcode matcher: the input's first 8 bytes
// choose the processor (signature, platform ID, running revision and pass),
// the rest is the patch. The patch is copied into a buffer of exactly the
// size its header declares (or of the input, when that is longer), so
// AddressSanitizer reports any read outside the patch.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "microcode/microcode_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 8 + kMicrocodeHeaderSize) return 0;
  uint32_t signature = 0;
  memcpy(&signature, Data, 4);
  const uint32_t platformId = Data[4] & 7;
  const uint32_t currentRevision = Data[5];
  const BOOLEAN preBoot = (Data[6] & 1) != 0 ? TRUE : FALSE;
  const uint8_t* patchBytes = Data + 8;
  const size_t patchSize = Size - 8;

  // The policy's contract: the buffer holds the patch its header describes.
  const MICROCODE_HEADER header = ReadMicrocodeHeader(patchBytes);
  uint64_t declared = MicrocodePatchSize(patchBytes);
  if (header.DataSize != 0 && declared < kMicrocodeHeaderSize) declared = kMicrocodeHeaderSize;
  if (declared > (1U << 20)) return 0;
  std::vector<uint8_t> patch(static_cast<size_t>(declared), 0);
  memcpy(patch.data(), patchBytes, patchSize < patch.size() ? patchSize : patch.size());

  UINT32 entry = 0;
  const MICROCODE_VERDICT verdict =
      ClassifyMicrocodePatch(signature, platformId, patch.data(), currentRevision, preBoot, &entry);
  (void)CheckMicrocodePatchStructure(patch.data());
  const UINT32 entries = MicrocodeExtendedEntryCount(patch.data());
  for (UINT32 i = 0; i < entries; ++i) (void)MicrocodeExtendedEntry(patch.data(), i);
  // A match through an entry names one the walk reaches.
  if (verdict == MicrocodeMatchExtended && entry >= entries) __builtin_trap();
  return 0;
}
