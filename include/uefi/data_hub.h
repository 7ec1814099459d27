// The Framework EFI_DATA_HUB_PROTOCOL.
#pragma once

#include "uefi/system_table.h"

// Gives the binary interface for logging, reading and filtering Data Hub records, whose class
// values are single bits so that one filter mask can combine several.
constexpr UINT64 EFI_DATA_RECORD_CLASS_DEBUG = 0x0000000000000001ULL;
constexpr UINT64 EFI_DATA_RECORD_CLASS_ERROR = 0x0000000000000002ULL;
constexpr UINT64 EFI_DATA_RECORD_CLASS_DATA = 0x0000000000000004ULL;
constexpr UINT64 EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x0000000000000008ULL;

// The logged payload starts HeaderSize bytes into the record, and RecordSize covers both parts.
struct EFI_DATA_RECORD_HEADER {
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  UINT64 DataRecordClass;
  EFI_TIME LogTime;
  UINT64 LogMonotonicCount;
};

struct EFI_DATA_HUB_PROTOCOL {
  EFI_STATUS(EFIAPI* LogData)
  (EFI_DATA_HUB_PROTOCOL* This, const EFI_GUID* DataRecordGuid, const EFI_GUID* ProducerName, UINT64 DataRecordClass,
   void* RawData, UINT32 RawDataSize);
  // MonotonicCount goes in and out: zero asks for the first record, and a returned zero means none
  // is left.
  EFI_STATUS(EFIAPI* GetNextRecord)
  (EFI_DATA_HUB_PROTOCOL* This, UINT64* MonotonicCount, EFI_EVENT* FilterDriver, EFI_DATA_RECORD_HEADER** Record);
  EFI_STATUS(EFIAPI* RegisterFilterDriver)
  (EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent, EFI_TPL FilterTpl, UINT64 FilterClass,
   const EFI_GUID* FilterDataRecordGuid);
  EFI_STATUS(EFIAPI* UnregisterFilterDriver)(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent);
};
