// The Framework EFI_DATA_HUB_PROTOCOL: LogData keeps each record (header and
// a copy of the data) in arrival order; GetNextRecord walks them by
// monotonic count. Filter drivers are not supported.
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

// Stores logged records back to back in one fixed buffer and hands out pointers into it. LogData
// appends a header and its data at Used and notes the start in Offsets, which RecordAt turns back
// into a pointer for GetNextRecord and DataHubRecord. Records are not removed one by one;
// ResetDataHub drops them all at once.
constexpr UINT16 kDataRecordHeaderVersion = 0x0100;

struct DataHubState {
  UINTN Count;
  UINTN Used;
  // The number last given out, despite its name: LogData increments it before use, so the first
  // record gets 1 and 0 stays free as the start and end mark.
  UINT64 NextMonotonicCount;
  UINT32 Offsets[kDataHubRecordCapacity];
  // The alignment here and the rounding of sizes in LogData together keep each record header on an
  // 8-byte boundary.
  alignas(8) UINT8 Storage[kDataHubStorageBytes];
};

constinit DataHubState gDataHub{};

// The index must be below Count; callers check this first.
EFI_DATA_RECORD_HEADER* RecordAt(UINTN index) {
  return reinterpret_cast<EFI_DATA_RECORD_HEADER*>(gDataHub.Storage + gDataHub.Offsets[index]);
}

EFI_STATUS EFIAPI LogData(EFI_DATA_HUB_PROTOCOL*, const EFI_GUID* DataRecordGuid, const EFI_GUID* ProducerName,
                          UINT64 DataRecordClass, void* RawData, UINT32 RawDataSize) {
  if (DataRecordGuid == nullptr || ProducerName == nullptr || (RawDataSize != 0 && RawData == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Rounds up to a multiple of 8, so a total of 85 bytes takes 88. RecordSize below keeps the
  // unrounded 85.
  const UINTN size = (sizeof(EFI_DATA_RECORD_HEADER) + RawDataSize + 7) & ~static_cast<UINTN>(7);
  // Checked before anything is written, so a refused record leaves the hub unchanged and uses up
  // no monotonic count.
  if (gDataHub.Count == kDataHubRecordCapacity || gDataHub.Used + size > kDataHubStorageBytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* record = reinterpret_cast<EFI_DATA_RECORD_HEADER*>(gDataHub.Storage + gDataHub.Used);
  ZeroBytes(record, sizeof(*record));
  record->Version = kDataRecordHeaderVersion;
  record->HeaderSize = sizeof(EFI_DATA_RECORD_HEADER);
  record->RecordSize = static_cast<UINT32>(sizeof(EFI_DATA_RECORD_HEADER) + RawDataSize);
  record->DataRecordGuid = *DataRecordGuid;
  record->ProducerName = *ProducerName;
  record->DataRecordClass = DataRecordClass;
  record->LogMonotonicCount = ++gDataHub.NextMonotonicCount;
  // The data follows directly after the header, which is where record + 1 points.
  CopyBytes(record + 1, RawData, RawDataSize);
  gDataHub.Offsets[gDataHub.Count++] = static_cast<UINT32>(gDataHub.Used);
  gDataHub.Used += size;
  return EFI_SUCCESS;
}

// *MonotonicCount 0 asks for the first record; on return it names the next
// record, or is 0 after the last.
EFI_STATUS EFIAPI GetNextRecord(EFI_DATA_HUB_PROTOCOL*, UINT64* MonotonicCount, EFI_EVENT*,
                                EFI_DATA_RECORD_HEADER** Record) {
  if (MonotonicCount == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // With records 1, 2 and 3, passing 0 returns record 1 and sets 2, passing 2 returns record 2 and
  // sets 3, and passing 3 returns record 3 and sets 0. An unknown count, or an empty hub, gives
  // EFI_NOT_FOUND.
  UINTN index = 0;
  if (*MonotonicCount != 0) {
    while (index < gDataHub.Count && RecordAt(index)->LogMonotonicCount != *MonotonicCount) {
      ++index;
    }
  }
  if (index >= gDataHub.Count) {
    return EFI_NOT_FOUND;
  }
  *Record = RecordAt(index);
  *MonotonicCount = index + 1 < gDataHub.Count ? RecordAt(index + 1)->LogMonotonicCount : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterFilterDriver(EFI_DATA_HUB_PROTOCOL*, EFI_EVENT, EFI_TPL, UINT64, const EFI_GUID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnregisterFilterDriver(EFI_DATA_HUB_PROTOCOL*, EFI_EVENT) { return EFI_UNSUPPORTED; }

// All members set; the filter ones answer EFI_UNSUPPORTED.
constinit EFI_DATA_HUB_PROTOCOL gDataHubProtocol = {LogData, GetNextRecord, RegisterFilterDriver,
                                                    UnregisterFilterDriver};

}  // namespace

// Storage and Offsets keep their old bytes, which cannot be reached while Count is 0. Record
// pointers taken earlier must not be used after this, as new records overwrite them.
void ResetDataHub() {
  gDataHub.Count = 0;
  gDataHub.Used = 0;
  gDataHub.NextMonotonicCount = 0;
}

EFI_STATUS InstallDataHub() { return InstallOnNewHandle(EFI_DATA_HUB_PROTOCOL_GUID, &gDataHubProtocol); }

}  // namespace platform

using namespace platform;

UINTN DataHubRecordCount() { return gDataHub.Count; }

const EFI_DATA_RECORD_HEADER* DataHubRecord(UINTN index) { return index < gDataHub.Count ? RecordAt(index) : nullptr; }
