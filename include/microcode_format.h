// The processor vendor's microcode update format (little-endian): a 48-byte
// header, the update data, and an optional extended signature table that
// names further processor signatures the same data serves.
#pragma once

#include "uefi/base.h"

struct MICROCODE_HEADER {
  UINT32 HeaderVersion;       // 1
  UINT32 UpdateRevision;      // bit 31 set: loaded whatever the running revision
  UINT32 Date;                // mmddyyyy in BCD; not used
  UINT32 ProcessorSignature;  // CPUID leaf 1 EAX of the processor it serves
  UINT32 Checksum;            // makes the dwords of header and data sum to 0
  UINT32 LoaderRevision;      // not used
  UINT32 ProcessorFlags;      // bit n: serves platform ID n
  UINT32 DataSize;            // bytes of update data; 0: 2000 bytes, a 2048-byte update
  UINT32 TotalSize;           // header + data + extended table, in bytes
  UINT32 Reserved[3];
};
static_assert(sizeof(MICROCODE_HEADER) == 48);
static_assert(offsetof(MICROCODE_HEADER, ProcessorSignature) == 12);
static_assert(offsetof(MICROCODE_HEADER, ProcessorFlags) == 24);
static_assert(offsetof(MICROCODE_HEADER, DataSize) == 28);
static_assert(offsetof(MICROCODE_HEADER, TotalSize) == 32);

// Starts right behind the update data.
struct MICROCODE_EXTENDED_TABLE_HEADER {
  UINT32 ExtendedSignatureCount;
  UINT32 ExtendedChecksum;  // makes the dwords of the whole extended table sum to 0
  UINT32 Reserved[3];
};
static_assert(sizeof(MICROCODE_EXTENDED_TABLE_HEADER) == 20);

struct MICROCODE_EXTENDED_SIGNATURE {
  UINT32 ProcessorSignature;
  UINT32 ProcessorFlags;
  UINT32 Checksum;
};
static_assert(sizeof(MICROCODE_EXTENDED_SIGNATURE) == 12);

constexpr UINT32 kMicrocodeHeaderVersion = 1;
constexpr UINT32 kMicrocodeHeaderSize = sizeof(MICROCODE_HEADER);
// A header whose DataSize is 0 describes an update of this many bytes.
constexpr UINT32 kMicrocodeDefaultTotalSize = 2048;
// Entries of the extended table beyond this many are never looked at.
constexpr UINT32 kMicrocodeMaxExtendedSignatures = 255;
constexpr UINT32 kMicrocodeDebugRevision = 1U << 31;
