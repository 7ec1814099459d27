// Validation of a microcode patch against a processor signature and platform.
#include "microcode/microcode_match.h"

namespace {

const UINT8* Bytes(const void* Patch) { return static_cast<const UINT8*>(Patch); }

UINT32 ReadDword(const UINT8* At) {
  return static_cast<UINT32>(At[0]) | (static_cast<UINT32>(At[1]) << 8) | (static_cast<UINT32>(At[2]) << 16) |
         (static_cast<UINT32>(At[3]) << 24);
}

// Wrap-around sum of Count dwords.
UINT32 SumDwords(const UINT8* Start, UINT64 Count) {
  UINT32 sum = 0;
  for (UINT64 i = 0; i < Count; ++i) sum += ReadDword(Start + 4 * i);
  return sum;
}

// Bytes between the update data and TotalSize; meaningful only once the
// sizes passed CheckMicrocodePatchSizes and DataSize is not 0.
UINT64 ExtendedAreaLength(const MICROCODE_HEADER& Header) {
  return static_cast<UINT64>(Header.TotalSize) - Header.DataSize - kMicrocodeHeaderSize;
}

const UINT8* ExtendedArea(const void* Patch, const MICROCODE_HEADER& Header) {
  return Bytes(Patch) + kMicrocodeHeaderSize + Header.DataSize;
}

UINT32 ExtendedCount(const void* Patch, const MICROCODE_HEADER& Header) {
  return ReadDword(ExtendedArea(Patch, Header) + offsetof(MICROCODE_EXTENDED_TABLE_HEADER, ExtendedSignatureCount));
}

BOOLEAN ServesPlatform(UINT32 Flags, UINT32 PlatformId) {
  return PlatformId < 32 && (Flags & (1U << PlatformId)) != 0 ? TRUE : FALSE;
}

// Header and data: 512 dwords for a 2048-byte patch, else (DataSize + 48) / 4.
BOOLEAN HeaderChecksumIsZero(const void* Patch, const MICROCODE_HEADER& Header) {
  const UINT64 bytes =
      Header.DataSize == 0 ? kMicrocodeDefaultTotalSize : static_cast<UINT64>(Header.DataSize) + kMicrocodeHeaderSize;
  return SumDwords(Bytes(Patch), bytes / 4) == 0 ? TRUE : FALSE;
}

BOOLEAN ExtendedChecksumIsZero(const void* Patch, const MICROCODE_HEADER& Header) {
  return SumDwords(ExtendedArea(Patch, Header), ExtendedAreaLength(Header) / 4) == 0 ? TRUE : FALSE;
}

MICROCODE_VERDICT CheckSizes(const void* Patch, const MICROCODE_HEADER& Header) {
  if (Header.HeaderVersion != kMicrocodeHeaderVersion) return MicrocodeBadHeaderVersion;
  // A 2048-byte patch has no extended table; TotalSize plays no part.
  if (Header.DataSize == 0) return MicrocodeMatchHeader;
  if (Header.DataSize % 4 != 0 || Header.TotalSize % 4 != 0) return MicrocodeBadSizeAlignment;
  // In 64 bits: a DataSize near 4 GiB must not wrap the sum below TotalSize.
  if (static_cast<UINT64>(Header.DataSize) + kMicrocodeHeaderSize > Header.TotalSize) {
    return MicrocodeTotalSizeTooSmall;
  }
  const UINT64 area = ExtendedAreaLength(Header);
  if (area == 0) return MicrocodeMatchHeader;
  // The count is read only once the area holds the table header.
  if (area < sizeof(MICROCODE_EXTENDED_TABLE_HEADER)) return MicrocodeExtendedAreaTooSmall;
  const UINT64 needed = sizeof(MICROCODE_EXTENDED_TABLE_HEADER) +
                        static_cast<UINT64>(ExtendedCount(Patch, Header)) * sizeof(MICROCODE_EXTENDED_SIGNATURE);
  return area < needed ? MicrocodeExtendedAreaTooSmall : MicrocodeMatchHeader;
}

UINT32 EntryCount(const void* Patch, const MICROCODE_HEADER& Header) {
  const UINT64 area = ExtendedAreaLength(Header);
  UINT64 count = ExtendedCount(Patch, Header);
  const UINT64 fitting = (area - sizeof(MICROCODE_EXTENDED_TABLE_HEADER)) / sizeof(MICROCODE_EXTENDED_SIGNATURE);
  if (count > fitting) count = fitting;
  if (count > kMicrocodeMaxExtendedSignatures) count = kMicrocodeMaxExtendedSignatures;
  return static_cast<UINT32>(count);
}

MICROCODE_EXTENDED_SIGNATURE ReadEntry(const void* Patch, const MICROCODE_HEADER& Header, UINT32 Index) {
  const UINT8* at = ExtendedArea(Patch, Header) + sizeof(MICROCODE_EXTENDED_TABLE_HEADER) +
                    static_cast<UINT64>(Index) * sizeof(MICROCODE_EXTENDED_SIGNATURE);
  return {ReadDword(at), ReadDword(at + 4), ReadDword(at + 8)};
}

}  // namespace

MICROCODE_HEADER ReadMicrocodeHeader(const void* Patch) {
  MICROCODE_HEADER header{};
  auto* to = reinterpret_cast<UINT8*>(&header);
  for (UINTN i = 0; i < sizeof(header); ++i) to[i] = Bytes(Patch)[i];
  return header;
}

UINT32 MicrocodePatchSize(const void* Patch) {
  const MICROCODE_HEADER header = ReadMicrocodeHeader(Patch);
  return header.DataSize == 0 ? kMicrocodeDefaultTotalSize : header.TotalSize;
}

MICROCODE_VERDICT CheckMicrocodePatchSizes(const void* Patch) { return CheckSizes(Patch, ReadMicrocodeHeader(Patch)); }

EFI_STATUS CheckMicrocodeRevisionRule(const MICROCODE_HEADER* Patch, UINT32 CurrentRevision, BOOLEAN PreBootRule) {
  if (!PreBootRule) return CurrentRevision == 0 ? EFI_SUCCESS : EFI_ABORTED;
  if ((Patch->UpdateRevision & kMicrocodeDebugRevision) != 0) return EFI_SUCCESS;
  if (Patch->UpdateRevision == 0 || Patch->UpdateRevision <= CurrentRevision) return EFI_ABORTED;
  return EFI_SUCCESS;
}

UINT32 MicrocodeExtendedEntryCount(const void* Patch) {
  const MICROCODE_HEADER header = ReadMicrocodeHeader(Patch);
  if (CheckSizes(Patch, header) != MicrocodeMatchHeader || header.DataSize == 0 || ExtendedAreaLength(header) == 0) {
    return 0;
  }
  return EntryCount(Patch, header);
}

BOOLEAN MicrocodeEntryChecksumMatches(const MICROCODE_HEADER* Header, const MICROCODE_EXTENDED_SIGNATURE* Entry) {
  const UINT32 headerTriple = Header->ProcessorSignature + Header->ProcessorFlags + Header->Checksum;
  const UINT32 entryTriple = Entry->ProcessorSignature + Entry->ProcessorFlags + Entry->Checksum;
  return headerTriple == entryTriple ? TRUE : FALSE;
}

MICROCODE_EXTENDED_SIGNATURE MicrocodeExtendedEntry(const void* Patch, UINT32 Index) {
  return ReadEntry(Patch, ReadMicrocodeHeader(Patch), Index);
}

MICROCODE_VERDICT ClassifyMicrocodePatch(UINT32 Signature, UINT32 PlatformId, const void* Patch, UINT32 CurrentRevision,
                                         BOOLEAN PreBootRule, UINT32* Entry) {
  const MICROCODE_HEADER header = ReadMicrocodeHeader(Patch);
  const MICROCODE_VERDICT sizes = CheckSizes(Patch, header);
  if (sizes != MicrocodeMatchHeader) return sizes;
  if (EFI_ERROR(CheckMicrocodeRevisionRule(&header, CurrentRevision, PreBootRule))) return MicrocodeRevisionRejected;

  // The header names the processor: its checksum decides alone and the
  // extended table is not consulted.
  if (header.ProcessorSignature == Signature && ServesPlatform(header.ProcessorFlags, PlatformId)) {
    return HeaderChecksumIsZero(Patch, header) ? MicrocodeMatchHeader : MicrocodeBadChecksum;
  }

  if (header.DataSize == 0 || ExtendedAreaLength(header) == 0) return MicrocodeNoExtendedTable;
  if (!ExtendedChecksumIsZero(Patch, header)) return MicrocodeBadExtendedChecksum;
  if (ExtendedCount(Patch, header) == 0) return MicrocodeNoExtendedEntries;
  // The processor checks the update as if the entry's signature, flags and
  // checksum stood in the header: the update data must be intact, and the
  // entry's three dwords must add up to what the header's three add up to
  // (a vendor's entry checksum is the header checksum for that processor).
  if (!HeaderChecksumIsZero(Patch, header)) return MicrocodeBadChecksum;
  const UINT32 entries = EntryCount(Patch, header);
  for (UINT32 i = 0; i < entries; ++i) {
    const MICROCODE_EXTENDED_SIGNATURE entry = ReadEntry(Patch, header, i);
    if (entry.ProcessorSignature == Signature && ServesPlatform(entry.ProcessorFlags, PlatformId) &&
        MicrocodeEntryChecksumMatches(&header, &entry)) {
      if (Entry != nullptr) *Entry = i;
      return MicrocodeMatchExtended;
    }
  }
  return MicrocodeNoMatchingEntry;
}

MICROCODE_VERDICT CheckMicrocodePatchStructure(const void* Patch) {
  const MICROCODE_HEADER header = ReadMicrocodeHeader(Patch);
  const MICROCODE_VERDICT sizes = CheckSizes(Patch, header);
  if (sizes != MicrocodeMatchHeader) return sizes;
  if (!HeaderChecksumIsZero(Patch, header)) return MicrocodeBadChecksum;
  if (header.DataSize != 0 && ExtendedAreaLength(header) != 0 && !ExtendedChecksumIsZero(Patch, header)) {
    return MicrocodeBadExtendedChecksum;
  }
  return MicrocodeMatchHeader;
}
