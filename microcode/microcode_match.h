// Validation of a microcode patch against a processor, without touching the
// hardware: the driver's matcher decides with it, and the tools that check a
// patch before it goes into the policy report its verdict.
//
// Patches are read byte by byte and need no alignment. Every read stays inside the patch as its own header sizes it
// (2048 bytes when DataSize is 0, else TotalSize); a header whose sizes contradict each other is rejected after reading
// the 48-byte header only.
#pragma once

#include "microcode_format.h"
#include "uefi/base.h"

// Why a patch does or does not serve a processor, in the order of the checks.
enum MICROCODE_VERDICT : UINT32 {
  MicrocodeMatchHeader = 0,       // header signature and platform bit, header checksum 0
  MicrocodeMatchExtended,         // an extended entry serves the processor
  MicrocodeBadHeaderVersion,      // HeaderVersion is not 1
  MicrocodeBadSizeAlignment,      // DataSize or TotalSize not a multiple of 4
  MicrocodeTotalSizeTooSmall,     // TotalSize below DataSize + 48
  MicrocodeExtendedAreaTooSmall,  // extended area shorter than its header and entries
  MicrocodeRevisionRejected,      // the revision rule refuses it
  MicrocodeBadChecksum,           // the update would be tried, but header and data do not sum to 0
  MicrocodeNoExtendedTable,       // other signature or platform, and no extended table to try
  MicrocodeBadExtendedChecksum,   // the extended table does not sum to 0
  MicrocodeNoExtendedEntries,     // ExtendedSignatureCount is 0
  MicrocodeNoMatchingEntry,       // no entry with signature, platform bit and a checksum matching the header's
};

// The bytes of the patch: 2048 when DataSize is 0, else TotalSize.
UINT32 MicrocodePatchSize(const void* Patch);

// Header version and sizes: the checks that make every later read safe.
// MicrocodeMatchHeader when the structure holds.
MICROCODE_VERDICT CheckMicrocodePatchSizes(const void* Patch);

// The revision rule. PreBootRule FALSE: only a processor without microcode
// (revision 0) takes a patch. TRUE: a patch with bit 31 of UpdateRevision
// set, or one newer than the running revision.
EFI_STATUS CheckMicrocodeRevisionRule(const MICROCODE_HEADER* Patch, UINT32 CurrentRevision, BOOLEAN PreBootRule);

// The whole decision for a processor with this signature (CPUID leaf 1 EAX)
// and platform ID (0 to 7). Entry receives the index of the matching
// extended entry (may be NULL).
MICROCODE_VERDICT ClassifyMicrocodePatch(UINT32 Signature, UINT32 PlatformId, const void* Patch, UINT32 CurrentRevision,
                                         BOOLEAN PreBootRule, UINT32* Entry);

// The structural verdict, whatever the processor: header version, sizes, the
// checksum of header and data and, with an extended table, its checksum.
// MicrocodeMatchHeader when all hold, else the first check that failed.
MICROCODE_VERDICT CheckMicrocodePatchStructure(const void* Patch);

// Extended entries the matcher walks: min(count, 255), all inside the area.
UINT32 MicrocodeExtendedEntryCount(const void* Patch);
// Entry Index (below MicrocodeExtendedEntryCount) of a patch whose sizes hold.
MICROCODE_EXTENDED_SIGNATURE MicrocodeExtendedEntry(const void* Patch, UINT32 Index);
// An entry's checksum is the header checksum the update would carry with the
// entry's signature and flags in the header: the entry's three dwords add up
// to the header's three.
BOOLEAN MicrocodeEntryChecksumMatches(const MICROCODE_HEADER* Header, const MICROCODE_EXTENDED_SIGNATURE* Entry);

// The header, read byte by byte: a patch need not be aligned.
MICROCODE_HEADER ReadMicrocodeHeader(const void* Patch);
