// Appends to the MSR restore log in the MP data.
#include "features/msr_log.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "msr/misc.h"
#include "uefi/status_code.h"

namespace {

// The S3 resume path would miss the dropped writes: an error worth a report,
// made once.
constexpr EFI_STATUS_CODE_TYPE kLogFullType = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_VALUE kLogFullValue = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_OUT_OF_RESOURCES;
static_assert(kLogFullType == 0x80000002 && kLogFullValue == 0x03050005);

// Guarded by the log's lock.
BOOLEAN LogOverflowed = FALSE;
// BSP only.
BOOLEAN OverflowReported = FALSE;

}  // namespace

void LogMsrWrite(UINT32 MsrIndex, UINT64 Value) {
  // Only the slot is reserved under the lock; its owner fills it alone.
  AcquireSpinLock(&MpData->MsrRestoreLogLock);
  const UINT32 index = MpData->MsrRestoreLogCount;
  const BOOLEAN room = index < kMsrRestoreLogCapacity ? TRUE : FALSE;
  if (room) {
    MpData->MsrRestoreLogCount = index + 1;
  } else {
    LogOverflowed = TRUE;
  }
  ReleaseSpinLock(&MpData->MsrRestoreLogLock);
  if (!room) return;

  MSR_RESTORE_RECORD& record = MpData->MsrRestoreLog[index];
  record.ApicId = GetApicId(nullptr, nullptr);
  record.MsrIndex = MsrIndex;
  record.Value = Value;
}

void WriteMsrAndLog(UINT32 MsrIndex, UINT64 Value) {
  WriteMsr64(MsrIndex, Value);
  LogMsrWrite(MsrIndex, Value);
}

void SetMiscEnableBits(BOOLEAN Set, UINT64 Bits) {
  const UINT64 value = ReadMsr64(IA32_MISC_ENABLE);
  WriteMsr64(IA32_MISC_ENABLE, Set ? (value | Bits) : (value & ~Bits));
}

BOOLEAN MsrRestoreLogOverflowed() {
  AcquireSpinLock(&MpData->MsrRestoreLogLock);
  const BOOLEAN overflowed = LogOverflowed;
  ReleaseSpinLock(&MpData->MsrRestoreLogLock);
  return overflowed;
}

void ReportMsrRestoreLogOverflow() {
  if (OverflowReported || MpData == nullptr || !MsrRestoreLogOverflowed()) return;
  OverflowReported = TRUE;
  (void)ReportCpuStatusCode(kLogFullType, kLogFullValue, nullptr);
}

void ResetMsrRestoreLogState() {
  LogOverflowed = FALSE;
  OverflowReported = FALSE;
}
