// MTRR_SYNC_PROTOCOL: the driver's private MTRR protocol. None of its members
// receives the protocol pointer; each acts on the processor that runs it.
#pragma once

#include "uefi/base.h"

// Sets [Base, Base + Length) to Type: fixed-range bytes when the range ends
// at or below 1 MiB, otherwise variable pairs (one per power-of-two piece).
using MTRR_SYNC_SET_MEMORY_TYPE = EFI_STATUS(EFIAPI*)(UINT64 Base, UINT64 Length, UINT32 Type);
// Zeroes every fixed and variable MTRR: each address gets the default type.
using MTRR_SYNC_RESET_ALL = EFI_STATUS(EFIAPI*)();
// Saves this processor's MTRRs into MtrrSettingsTable.
using MTRR_SYNC_SAVE = void(EFIAPI*)();
// Loads MtrrSettingsTable into this processor; a processor procedure, the
// argument is not used.
using MTRR_SYNC_RESTORE = void(EFIAPI*)(void* ProcedureArgument);
// Copies the saved image into the S3 table of the MP data.
using MTRR_SYNC_COPY_TO_S3_TABLE = void(EFIAPI*)();
// Writes the saved fixed MTRRs and IA32_MTRR_DEF_TYPE back, caches left on.
using MTRR_SYNC_PROGRAM_FIXED = void(EFIAPI*)();

struct MTRR_SYNC_PROTOCOL {
  MTRR_SYNC_SET_MEMORY_TYPE MtrrSyncSetMemoryType;
  MTRR_SYNC_RESET_ALL MtrrSyncResetAll;
  MTRR_SYNC_SAVE MtrrSyncSave;
  MTRR_SYNC_RESTORE MtrrSyncRestore;
  MTRR_SYNC_COPY_TO_S3_TABLE MtrrSyncCopyToS3Table;
  MTRR_SYNC_PROGRAM_FIXED MtrrSyncProgramFixed;
};
static_assert(sizeof(MTRR_SYNC_PROTOCOL) == 48);

// Every member is set; none is NULL.
extern const MTRR_SYNC_PROTOCOL MtrrSyncProtocol;

EFI_STATUS EFIAPI MtrrSyncSetMemoryType(UINT64 Base, UINT64 Length, UINT32 Type);
EFI_STATUS EFIAPI MtrrSyncResetAll();
void EFIAPI MtrrSyncSave();
void EFIAPI MtrrSyncRestore(void* ProcedureArgument);
void EFIAPI MtrrSyncCopyToS3Table();
void EFIAPI MtrrSyncProgramFixed();
