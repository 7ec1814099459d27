// PE32+ header checks, section copy and base relocation.
#include "platform/qemu/pe_loader.h"

#include "hw/hw.h"

namespace {

// Parses a PE32+ image held in memory, refuses what it cannot place, and builds a copy that can
// run at the address of the caller's buffer. ParseHeaders does the checking for both entry points:
// InspectPeImage stops there and hands back the numbers, while LoadPeImage goes on to copy headers
// and sections and then calls Relocate. The copying and relocating lean on bounds ParseHeaders has
// established, so a Headers left by a failed parse must not reach them.
constexpr UINT16 kMachineAmd64 = 0x8664;
constexpr UINT16 kMagicPe32Plus = 0x20B;
constexpr UINT16 kSubsystemEfiBootServiceDriver = 11;
constexpr UINT32 kDosLfanewOffset = 0x3C;
constexpr UINTN kCoffHeaderSize = 20;
constexpr UINTN kSectionHeaderSize = 40;
constexpr UINT32 kDirectoryImport = 1;
constexpr UINT32 kDirectoryBaseRelocation = 5;
constexpr UINT16 kRelocationAbsolute = 0;
constexpr UINT16 kRelocationDir64 = 10;

// Unaligned little-endian reads from the file.
UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift: a UINT16 promotes to signed int, where shifting
// 0x8000 or more by 16 would run into the sign bit. The bytes 50 45 00 00 read as 0x00004550.
UINT32 Read32(const UINT8* p) { return Read16(p) | (static_cast<UINT32>(Read16(p + 2)) << 16); }
UINT64 Read64(const UINT8* p) { return Read32(p) | (static_cast<UINT64>(Read32(p + 4)) << 32); }

// True when [offset, offset + length) lies inside [0, limit).
bool Inside(UINT64 offset, UINT64 length, UINT64 limit) { return offset <= limit && length <= limit - offset; }

// The parsed headers, every field bounds-checked against the file.
struct Headers {
  PeImageInfo info;
  UINT64 imageBaseOffset;  // file offset of the optional header's ImageBase
  // Points into the caller's file buffer, which must stay in place while the Headers are in use.
  const UINT8* sections;   // the section table
  UINT16 sectionCount;
  UINT32 sizeOfHeaders;
  // Zero, like the size below, when the file declares no relocation directory; Relocate then finds
  // no block and applies nothing.
  UINT32 relocationRva;
  UINT32 relocationSize;
};

PeLoadStatus ParseHeaders(const UINT8* file, UINTN fileSize, Headers* h) {
  // The four bytes at 0x3C end at 0x40, so a shorter file cannot even say where its PE header is.
  if (fileSize < 0x40) return PeLoadStatus::Truncated;
  if (file[0] != 'M' || file[1] != 'Z') return PeLoadStatus::NotMz;
  UINT32 pe = Read32(file + kDosLfanewOffset);
  if (!Inside(pe, 4 + kCoffHeaderSize, fileSize)) return PeLoadStatus::Truncated;
  if (Read32(file + pe) != 0x00004550) return PeLoadStatus::NotPe;
  const UINT8* coff = file + pe + 4;
  if (Read16(coff) != kMachineAmd64) return PeLoadStatus::NotAmd64;
  h->sectionCount = Read16(coff + 2);
  UINT16 optionalSize = Read16(coff + 16);
  UINT64 optionalOffset = pe + 4 + kCoffHeaderSize;
  // 112 bytes are the fixed part of a PE32+ optional header; the directory count sits in its last
  // four, at offset 108, and the directories follow.
  if (optionalSize < 112 || !Inside(optionalOffset, optionalSize, fileSize)) return PeLoadStatus::Truncated;
  const UINT8* optional = file + optionalOffset;
  if (Read16(optional) != kMagicPe32Plus) return PeLoadStatus::NotPe32Plus;
  h->info.EntryPointRva = Read32(optional + 16);
  h->info.LinkedBase = Read64(optional + 24);
  h->imageBaseOffset = optionalOffset + 24;
  h->info.SectionAlignment = Read32(optional + 32);
  h->info.SizeOfImage = Read32(optional + 56);
  h->sizeOfHeaders = Read32(optional + 60);
  h->info.Subsystem = Read16(optional + 68);
  if (h->info.Subsystem != kSubsystemEfiBootServiceDriver) return PeLoadStatus::NotBootServiceDriver;

  UINT32 directoryCount = Read32(optional + 108);
  // The count comes from the file, so the product is formed in 64 bits. An optional header of 240
  // bytes has room for (240 - 112) / 8 = 16 directories; a count of 17 is refused.
  if (!Inside(112, static_cast<UINT64>(directoryCount) * 8, optionalSize)) return PeLoadStatus::Truncated;
  // A directory beyond the declared count reads as RVA 0 and size 0, the same as one present but
  // empty, so callers need no separate case for short tables.
  auto directory = [&](UINT32 index, UINT32* rva, UINT32* size) {
    *rva = index < directoryCount ? Read32(optional + 112 + 8 * index) : 0;
    *size = index < directoryCount ? Read32(optional + 112 + 8 * index + 4) : 0;
  };
  UINT32 importRva = 0;
  UINT32 importSize = 0;
  directory(kDirectoryImport, &importRva, &importSize);
  if (importRva != 0 || importSize != 0) return PeLoadStatus::HasImports;
  directory(kDirectoryBaseRelocation, &h->relocationRva, &h->relocationSize);

  // The section table starts after the declared size of the optional header, not after the last
  // directory.
  UINT64 sectionTable = optionalOffset + optionalSize;
  if (!Inside(sectionTable, static_cast<UINT64>(h->sectionCount) * kSectionHeaderSize, fileSize)) {
    return PeLoadStatus::Truncated;
  }
  h->sections = file + sectionTable;

  UINT32 alignment = h->info.SectionAlignment;
  // A power of two shares no bit with itself minus one: 0x1000 & 0xFFF is 0, but 0x1800 & 0x17FF
  // is 0x1000. LoadPeImage uses the alignment minus one as an address mask, which works for powers
  // of two alone.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return PeLoadStatus::BadLayout;
  // The header size is both read from the file and written to the image, so it must fit in each.
  if (h->sizeOfHeaders > h->info.SizeOfImage || h->sizeOfHeaders > fileSize) return PeLoadStatus::BadLayout;
  if (h->info.EntryPointRva >= h->info.SizeOfImage) return PeLoadStatus::BadLayout;
  // Checked against the image size rather than the file, because Relocate reads the directory from
  // the loaded copy.
  if (!Inside(h->relocationRva, h->relocationSize, h->info.SizeOfImage)) return PeLoadStatus::BadLayout;
  for (UINT16 i = 0; i < h->sectionCount; ++i) {
    const UINT8* s = h->sections + i * kSectionHeaderSize;
    UINT32 virtualSize = Read32(s + 8);
    UINT32 virtualAddress = Read32(s + 12);
    UINT32 rawSize = Read32(s + 16);
    UINT32 rawOffset = Read32(s + 20);
    if (!Inside(virtualAddress, virtualSize, h->info.SizeOfImage)) return PeLoadStatus::BadLayout;
    if (!Inside(virtualAddress, rawSize < virtualSize ? rawSize : virtualSize, h->info.SizeOfImage)) {
      return PeLoadStatus::BadLayout;
    }
    // A section without raw data may carry an arbitrary file offset; its copy length is 0.
    if (rawSize != 0 && !Inside(rawOffset, rawSize, fileSize)) return PeLoadStatus::Truncated;
  }
  return PeLoadStatus::Loaded;
}

// Applies the DIR64 entries of the relocation directory (already copied into
// the image) for a load at Base instead of the linked base.
PeLoadStatus Relocate(UINT8* base, const Headers& h, UINT32* applied) {
  // The difference wraps modulo 2^64, so loading below the linked base works too: linked at
  // 0x10000000 and loaded at 0x8000000, a stored 0x10001000 becomes 0x8001000.
  UINT64 delta = reinterpret_cast<UINT64>(base) - h.info.LinkedBase;
  *applied = 0;
  UINT32 offset = 0;
  while (offset + 8 <= h.relocationSize) {
    const UINT8* block = base + h.relocationRva + offset;
    UINT32 pageRva = Read32(block);
    UINT32 blockSize = Read32(block + 4);
    // The lower bound also keeps the loop moving: a block size of 0 would leave the offset where
    // it is for good. The upper bound keeps the entries inside the directory.
    if (blockSize < 8 || blockSize > h.relocationSize - offset) return PeLoadStatus::BadLayout;
    for (UINT32 entry = 8; entry + 2 <= blockSize; entry += 2) {
      UINT16 value = Read16(block + entry);
      // The top four bits are the type and the low twelve the offset in the page: 0xA123 in a
      // block for page 0x2000 is a DIR64 fix-up at RVA 0x2123.
      UINT16 type = value >> 12;
      UINT64 target = static_cast<UINT64>(pageRva) + (value & 0xFFF);
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) return PeLoadStatus::UnsupportedRelocation;
      // Entries before a refused one have already been applied, which is one reason a failed load
      // leaves the buffer unusable.
      if (!Inside(target, 8, h.info.SizeOfImage)) return PeLoadStatus::BadLayout;
      UINT64 word = 0;
      // The address to patch need not be 8-byte aligned, so the word goes through a local copy.
      CopyMemory(&word, base + target, 8);
      word += delta;
      CopyMemory(base + target, &word, 8);
      ++*applied;
    }
    offset += blockSize;
  }
  return PeLoadStatus::Loaded;
}

}  // namespace

const char* PeLoadStatusName(PeLoadStatus Status) {
  switch (Status) {
    case PeLoadStatus::Loaded:
      return "loaded";
    case PeLoadStatus::Truncated:
      return "truncated";
    case PeLoadStatus::NotMz:
      return "no MZ header";
    case PeLoadStatus::NotPe:
      return "no PE signature";
    case PeLoadStatus::NotAmd64:
      return "machine is not AMD64";
    case PeLoadStatus::NotPe32Plus:
      return "not PE32+";
    case PeLoadStatus::NotBootServiceDriver:
      return "subsystem is not EFI boot-service driver";
    case PeLoadStatus::HasImports:
      return "image has imports";
    case PeLoadStatus::BadLayout:
      return "bad image layout";
    case PeLoadStatus::BufferTooSmall:
      return "buffer too small";
    case PeLoadStatus::BufferMisaligned:
      return "buffer misaligned";
    case PeLoadStatus::UnsupportedRelocation:
      return "unsupported relocation type";
  }
  // Reached only by a value that is no enumerator. Without a default label the compiler can warn
  // when a new status lacks its text.
  return "?";
}

PeLoadStatus InspectPeImage(const void* File, UINTN FileSize, PeImageInfo* Info) {
  Headers h = {};
  PeLoadStatus status = ParseHeaders(static_cast<const UINT8*>(File), FileSize, &h);
  // On failure the caller's Info keeps its old contents.
  if (status == PeLoadStatus::Loaded) *Info = h.info;
  return status;
}

// Size and alignment are settled before the first write, so those refusals leave Destination
// untouched. Image is filled in on success only.
PeLoadStatus LoadPeImage(const void* File, UINTN FileSize, void* Destination, UINTN DestinationSize,
                         LoadedPeImage* Image) {
  const auto* file = static_cast<const UINT8*>(File);
  Headers h = {};
  PeLoadStatus status = ParseHeaders(file, FileSize, &h);
  if (status != PeLoadStatus::Loaded) return status;
  if (DestinationSize < h.info.SizeOfImage) return PeLoadStatus::BufferTooSmall;
  // With an alignment of 0x1000, a buffer at 0x201800 leaves 0x800 under the mask and is refused.
  if ((reinterpret_cast<UINT64>(Destination) & (h.info.SectionAlignment - 1)) != 0) {
    return PeLoadStatus::BufferMisaligned;
  }

  auto* base = static_cast<UINT8*>(Destination);
  // Clears the space before anything is read from the file for copying, so File must not overlap
  // Destination. Bytes of a larger buffer past SizeOfImage are not touched.
  ZeroMemory(base, h.info.SizeOfImage);
  CopyMemory(base, file, h.sizeOfHeaders);
  for (UINT16 i = 0; i < h.sectionCount; ++i) {
    const UINT8* s = h.sections + i * kSectionHeaderSize;
    UINT32 virtualSize = Read32(s + 8);
    UINT32 rawSize = Read32(s + 16);
    // Raw data past the virtual size is file padding; a shorter raw size
    // leaves the rest zero (uninitialised data).
    CopyMemory(base + Read32(s + 12), file + Read32(s + 20), rawSize < virtualSize ? rawSize : virtualSize);
  }

  UINT32 applied = 0;
  // Must follow the section copies: both the relocation blocks and the words they patch are read
  // from the image.
  status = Relocate(base, h, &applied);
  if (status != PeLoadStatus::Loaded) return status;
  // The headers in memory describe the image where it now is.
  UINT64 loadedBase = reinterpret_cast<UINT64>(base);
  CopyMemory(base + h.imageBaseOffset, &loadedBase, sizeof(loadedBase));
  Image->Base = base;
  Image->Size = h.info.SizeOfImage;
  Image->EntryPoint = base + h.info.EntryPointRva;
  Image->RelocationsApplied = applied;
  return PeLoadStatus::Loaded;
}
