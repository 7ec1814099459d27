// Loader of PE32+ EFI boot-service driver images: checks the headers, copies
// the sections to their virtual addresses in a caller's buffer and applies
// the base relocations for where the buffer is. The images it takes need no
// imports (a boot-service driver reaches the firmware through its system
// table), so an image with an import table is refused.
#pragma once

#include "uefi/base.h"

enum class PeLoadStatus : UINT8 {
  Loaded,
  Truncated,             // a header, section or table lies outside the file
  NotMz,                 // no "MZ" DOS header
  NotPe,                 // no "PE\0\0" signature where the DOS header points
  NotAmd64,              // COFF machine is not 0x8664
  NotPe32Plus,           // optional header magic is not 0x20B
  NotBootServiceDriver,  // subsystem is not 11
  HasImports,
  BadLayout,              // sections or tables outside SizeOfImage, or misaligned
  BufferTooSmall,         // the destination is smaller than SizeOfImage
  BufferMisaligned,       // the destination is not on a section-alignment boundary
  UnsupportedRelocation,  // a relocation type other than ABSOLUTE (padding) and DIR64
};

const char* PeLoadStatusName(PeLoadStatus Status);

struct PeImageInfo {
  UINT64 LinkedBase;  // ImageBase of the optional header
  UINT32 SizeOfImage;
  UINT32 SectionAlignment;
  UINT32 EntryPointRva;
  UINT16 Subsystem;
};

struct LoadedPeImage {
  UINT8* Base;
  UINT64 Size;  // SizeOfImage
  void* EntryPoint;
  UINT32 RelocationsApplied;  // DIR64 entries
};

// Checks the headers and reports the numbers a caller needs to place the image.
PeLoadStatus InspectPeImage(const void* File, UINTN FileSize, PeImageInfo* Info);

// Inspects, then copies headers and sections into Destination (zero fill up
// to SizeOfImage) and relocates them for Destination. On any failure the
// destination's contents are undefined.
PeLoadStatus LoadPeImage(const void* File, UINTN FileSize, void* Destination, UINTN DestinationSize,
                         LoadedPeImage* Image);
