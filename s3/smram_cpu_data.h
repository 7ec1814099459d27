// The SMRAM CPU data block of the S3 resume path: its layout for the MP data
// as it stands, the block built in boot-services memory, and the hand-over
// to the platform's SMM code (the destination reserved in SMRAM, the
// variable that names it, and the software SMI that asks for the copy).
#pragma once

#include "mp_header.h"
#include "smram_cpu_data_format.h"
#include "uefi/base.h"

struct SMRAM_CPU_DATA_LAYOUT {
  UINT64 RegionOffset[kSmramCpuDataRegionCount];
  UINT32 RegionSize[kSmramCpuDataRegionCount];
  UINT64 TotalSize;
};

// The bytes one patch takes in the block: its TotalSize, or 2048 when its
// DataSize is 0, as the vendor's update format defines.
UINT32 MicrocodePatchBlockSize(const void* Patch);
// Region sizes and offsets for the structures Header names: the two
// descriptor tables, NumberOfCpus and the patches of the list (walked from
// its first slot to the first empty one).
void ComputeSmramCpuDataLayout(const MP_HEADER* Header, SMRAM_CPU_DATA_LAYOUT* Layout);
// The header and every region into Block (Layout.TotalSize bytes).
void BuildSmramCpuData(const MP_HEADER* Header, UINT64 HeaderAddress, const SMRAM_CPU_DATA_LAYOUT& Layout,
                       UINT8* Block);
// Builds the block for MpHeaderBlock, reserves its SMRAM destination,
// publishes "SmramCpuDataVar" and raises the software SMI that has the
// platform copy it. Nothing is copied, written or raised when an SMM protocol
// is missing or an allocation fails; the status of Clear is the result.
EFI_STATUS SaveSmramCpuData();
