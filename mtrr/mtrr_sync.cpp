// MTRR_SYNC_PROTOCOL.
#include "mtrr/mtrr_sync.h"

namespace {

EFI_STATUS EFIAPI SetMemoryType(UINT64 Base, UINT64 Length, UINT32 Type) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ResetAll() { return EFI_UNSUPPORTED; }
void EFIAPI Save() {}
void EFIAPI Restore(void* ProcedureArgument) {}
void EFIAPI CopyToS3Table() {}
void EFIAPI ProgramFixed() {}

}  // namespace

const MTRR_SYNC_PROTOCOL MtrrSyncProtocol = {SetMemoryType, ResetAll, Save, Restore, CopyToS3Table, ProgramFixed};
