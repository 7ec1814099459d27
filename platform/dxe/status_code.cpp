// EFI_STATUS_CODE_RUNTIME_PROTOCOL that records every report.
//
// Reports can come from any processor (exception reporters run where the
// exception happened), so the record table is taken with a byte lock.
#include "hw/hw.h"
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

struct StatusCodeState {
  UINT8 Lock;
  UINTN Count;
  UINTN Dropped;
  StatusCodeRecord Records[kStatusCodeCapacity];
};

constinit StatusCodeState gStatusCodes{};

void Lock() {
  while (__atomic_exchange_n(&gStatusCodes.Lock, static_cast<UINT8>(1), __ATOMIC_ACQUIRE) != 0) {
    CpuPause();
  }
}

void Unlock() { __atomic_store_n(&gStatusCodes.Lock, static_cast<UINT8>(0), __ATOMIC_RELEASE); }

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
  Lock();
  if (gStatusCodes.Count == kStatusCodeCapacity) {
    ++gStatusCodes.Dropped;
    Unlock();
    return EFI_SUCCESS;
  }
  StatusCodeRecord& record = gStatusCodes.Records[gStatusCodes.Count++];
  record.Type = Type;
  record.Value = Value;
  record.Instance = Instance;
  // Which processor called: only the BSP may run firmware services.
  record.ReportedByBsp = gConfig.CallerIsBsp == nullptr || gConfig.CallerIsBsp();
  record.HasCallerId = CallerId != nullptr;
  record.CallerId = CallerId != nullptr ? *CallerId : EFI_GUID{};
  record.HasData = Data != nullptr;
  record.Reporter = gConfig.StatusCodeReporter != nullptr ? gConfig.StatusCodeReporter() : kStatusCodeReporterUnknown;
  record.DataSize = 0;
  if (Data != nullptr) {
    // The header says how much follows it; the copy is bounded by the record.
    record.DataSize = static_cast<UINTN>(Data->HeaderSize) + Data->Size;
    const UINTN copied = record.DataSize < kStatusCodeDataCapacity ? record.DataSize : kStatusCodeDataCapacity;
    CopyBytes(record.Data, Data, copied);
  }
  Unlock();
  return EFI_SUCCESS;
}

// Only member; never NULL.
constinit EFI_STATUS_CODE_RUNTIME_PROTOCOL gStatusCodeProtocol = {.ReportStatusCode = ReportStatusCode};

}  // namespace

void ResetStatusCode() { ZeroBytes(&gStatusCodes, sizeof(gStatusCodes)); }

EFI_STATUS InstallStatusCode() {
  return InstallOnNewHandle(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &gStatusCodeProtocol);
}

}  // namespace platform

using namespace platform;

const StatusCodeRecord* StatusCodeRecords(UINTN* count) {
  if (count != nullptr) {
    *count = gStatusCodes.Count;
  }
  return gStatusCodes.Records;
}

UINTN StatusCodeDroppedCount() { return gStatusCodes.Dropped; }
