// The SMRAM CPU data: everything the S3 resume path needs to bring the
// processors back to the state the driver gave them, packed into one
// self-describing block that the platform's SMM code copies into SMRAM, and
// the volatile variable that tells that code where the block is and where it
// goes. Both are stored formats read by other firmware: little-endian, every
// offset from the start of the block.
#pragma once

#include "mp_header.h"
#include "uefi/base.h"
#include "uefi/system_table.h"

// The regions behind the header, in this order, each directly after the one
// before it.
enum SMRAM_CPU_DATA_REGION : UINT32 {
  SmramRegionGdtrImage = 0,             // the 10-byte GDT pseudo-descriptor MpHeader.Gdtr names
  SmramRegionGdt = 1,                   // the GDT bytes at its base, limit + 1 of them
  SmramRegionIdtrImage = 2,             // the IDT pseudo-descriptor MpHeader.Idtr names
  SmramRegionIdt = 3,                   // the IDT bytes at its base
  SmramRegionS3RestoreInfoImage = 4,    // the 12-byte S3_RESTORE_INFO
  SmramRegionMsrLogRecords = 5,         // the whole MSR restore record room (1024 x 16 bytes)
  SmramRegionS3MtrrTable = 6,           // the MTRR S3 table (32 x 16 bytes)
  SmramRegionMicrocodePointerList = 7,  // 4 x (NumberOfCpus + 1) bytes from the patch-list copy
  SmramRegionMicrocodePatches = 8,      // every listed patch, in list order, back to back
};
constexpr UINT32 kSmramCpuDataRegionCount = 9;

struct SMRAM_CPU_DATA_HEADER {
  EFI_GUID Signature;  // SMRAM_CPU_DATA_SIGNATURE_GUID
  UINT64 MpHeaderAddress;
  MP_HEADER MpHeaderCopy;
  UINT64 RegionOffset[kSmramCpuDataRegionCount];
  UINT32 RegionSize[kSmramCpuDataRegionCount];
  UINT32 Reserved;  // zero
};
static_assert(offsetof(SMRAM_CPU_DATA_HEADER, MpHeaderAddress) == 16);
static_assert(offsetof(SMRAM_CPU_DATA_HEADER, MpHeaderCopy) == 24);
static_assert(offsetof(SMRAM_CPU_DATA_HEADER, RegionOffset) == 104);
static_assert(offsetof(SMRAM_CPU_DATA_HEADER, RegionSize) == 176);
static_assert(offsetof(SMRAM_CPU_DATA_HEADER, Reserved) == 212);
static_assert(sizeof(SMRAM_CPU_DATA_HEADER) == 216);

constexpr UINT32 kSmramMsrLogRegionSize = 16384;
constexpr UINT32 kSmramMtrrTableRegionSize = 512;
constexpr UINT32 kSmramS3RestoreInfoRegionSize = 12;
constexpr UINT32 kSmramPseudoDescriptorRegionSize = 10;

// Variable "SmramCpuDataVar" (vendor SMRAM_CPU_DATA_VARIABLE_GUID): where the
// block goes, where it is, and how long it is.
struct SMRAM_CPU_DATA_VARIABLE {
  UINT64 SmramBase;    // destination in SMRAM, 4 KiB aligned
  UINT64 StagingBase;  // the block as built in boot-services memory
  UINT64 BlockSize;
};
static_assert(sizeof(SMRAM_CPU_DATA_VARIABLE) == 24);

inline constexpr CHAR16 kSmramCpuDataVariableName[] = u"SmramCpuDataVar";
// Boot-service access only: neither non-volatile nor run-time.
constexpr UINT32 kSmramCpuDataVariableAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
static_assert(kSmramCpuDataVariableAttributes == 2);
// The data-port byte that asks the platform's SMM code to copy the block.
constexpr UINT8 kSmiDataCopySmramCpuData = 0x81;
