// The Data Hub records of every processor and of the boot processor's
// caches, made from the processors' information blocks and CPUID leaf 4.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"
#include "uefi/data_hub.h"

// One buffer per logging call holds the header and the largest payload.
constexpr UINTN kDataHubRecordBufferSize = 272;
// Caches of levels 1 to 4 are numbered; other levels are not logged.
constexpr UINTN kCacheLevelCount = 4;
// Leaf 4 reports a handful of caches; the enumeration stops here whatever
// the processor answers.
constexpr UINT32 kCacheSubLeafLimit = 32;

// Caches seen so far per level (index level - 1); each new cache's count is
// its Instance. Kept across notifications.
extern UINT8 CacheLevelCounters[kCacheLevelCount];

// Notification of a Data Hub's arrival (and the registration's own signal):
// logs every processor's records and the boot processor's caches.
void EFIAPI LogCpuDataToDataHub(EFI_EVENT Event, void* Context);
// The processor records of processor Number.
EFI_STATUS LogProcessorRecords(UINTN Number, CPU_INFO_BLOCK* Info);
// The cache and association records; only processor 0's caches are logged.
EFI_STATUS LogCacheRecords(UINTN Number);
void LogProcessorSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, void* Record, UINT32 Size);
void LogCacheSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, void* Record, UINT32 Size);

// The counters as at load (a new load of the image).
void ResetProcessorRecordsState();
