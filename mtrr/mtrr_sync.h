// MTRR_SYNC_PROTOCOL: the driver's private MTRR protocol. None of its members
// receives the protocol pointer; each acts on the processor that runs it.
#pragma once

#include "uefi/base.h"

struct MTRR_SYNC_PROTOCOL {
  // Sets [Base, Base + Length) to Type: fixed-range bytes when the range ends
  // at or below 1 MiB, otherwise variable pairs (one per power-of-two piece).
  EFI_STATUS(EFIAPI* MtrrSyncSetMemoryType)(UINT64 Base, UINT64 Length, UINT32 Type);
  // Zeroes every fixed and variable MTRR: each address gets the default type.
  EFI_STATUS(EFIAPI* MtrrSyncResetAll)();
  // Saves this processor's MTRRs into MtrrSettingsTable.
  void(EFIAPI* MtrrSyncSave)();
  // Loads MtrrSettingsTable into this processor; a processor procedure, the
  // argument is not used.
  void(EFIAPI* MtrrSyncRestore)(void* ProcedureArgument);
  // Copies the saved image into the S3 table of the MP data.
  void(EFIAPI* MtrrSyncCopyToS3Table)();
  // Writes the saved fixed MTRRs and IA32_MTRR_DEF_TYPE back, caches left on.
  void(EFIAPI* MtrrSyncProgramFixed)();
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
