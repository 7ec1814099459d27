// MTRR_SYNC_PROTOCOL: the driver's private MTRR protocol. None of its members
// receives the protocol pointer; each acts on the processor that runs it.
#pragma once

#include "uefi/base.h"

struct MTRR_SYNC_PROTOCOL {
  EFI_STATUS(EFIAPI* MtrrSyncSetMemoryType)(UINT64 Base, UINT64 Length, UINT32 Type);
  EFI_STATUS(EFIAPI* MtrrSyncResetAll)();
  void(EFIAPI* MtrrSyncSave)();
  void(EFIAPI* MtrrSyncRestore)(void* ProcedureArgument);
  void(EFIAPI* MtrrSyncCopyToS3Table)();
  void(EFIAPI* MtrrSyncProgramFixed)();
};
static_assert(sizeof(MTRR_SYNC_PROTOCOL) == 48);

extern const MTRR_SYNC_PROTOCOL MtrrSyncProtocol;
