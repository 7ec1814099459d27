// Framework Data Hub records of the processor and cache subclasses: the
// subclass header every record starts with, the record numbers, and the
// payloads of the records this driver logs. Little-endian and packed; the
// logged size of a record is the header plus its payload.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
// EFI_SUBCLASS_TYPE1_HEADER.
struct EFI_SUBCLASS_TYPE1_HEADER {
  UINT32 Version;
  UINT32 HeaderSize;
  UINT16 Instance;
  UINT16 SubInstance;
  UINT32 RecordType;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SUBCLASS_TYPE1_HEADER) == 16);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, Instance) == 8);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, SubInstance) == 10);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType) == 12);

constexpr UINT32 EFI_PROCESSOR_SUBCLASS_VERSION = 0x00010000;
constexpr UINT32 EFI_CACHE_SUBCLASS_VERSION = 0x00010000;
constexpr UINT16 EFI_SUBCLASS_INSTANCE_NON_APPLICABLE = 0xFFFF;

// ---- Processor subclass record numbers ----
constexpr UINT32 ProcessorCoreFrequencyRecordType = 1;
constexpr UINT32 ProcessorFsbFrequencyRecordType = 2;
constexpr UINT32 ProcessorVersionRecordType = 3;
constexpr UINT32 ProcessorManufacturerRecordType = 4;
constexpr UINT32 ProcessorSerialNumberRecordType = 5;
constexpr UINT32 ProcessorIdRecordType = 6;
constexpr UINT32 ProcessorTypeRecordType = 7;
constexpr UINT32 ProcessorFamilyRecordType = 8;
constexpr UINT32 ProcessorVoltageRecordType = 9;
constexpr UINT32 ProcessorApicBaseAddressRecordType = 10;
constexpr UINT32 ProcessorApicIdRecordType = 11;
constexpr UINT32 ProcessorApicVersionNumberRecordType = 12;
constexpr UINT32 CpuUcodeRevisionDataRecordType = 13;
constexpr UINT32 ProcessorStatusRecordType = 14;
constexpr UINT32 ProcessorSocketTypeRecordType = 15;
constexpr UINT32 ProcessorSocketNameRecordType = 16;
constexpr UINT32 CacheAssociationRecordType = 17;
constexpr UINT32 ProcessorMaxCoreFrequencyRecordType = 18;
constexpr UINT32 ProcessorAssetTagRecordType = 19;
constexpr UINT32 ProcessorMaxFsbFrequencyRecordType = 20;
constexpr UINT32 ProcessorPackageNumberRecordType = 21;
constexpr UINT32 ProcessorCoreFrequencyListRecordType = 22;
constexpr UINT32 ProcessorFsbFrequencyListRecordType = 23;
constexpr UINT32 ProcessorHealthStatusRecordType = 24;
constexpr UINT32 ProcessorCoreCountRecordType = 25;
constexpr UINT32 ProcessorEnabledCoreCountRecordType = 26;
constexpr UINT32 ProcessorThreadCountRecordType = 27;
constexpr UINT32 ProcessorCharacteristicsRecordType = 28;
constexpr UINT32 ProcessorPartNumberRecordType = 30;

// ---- Cache subclass record numbers ----
constexpr UINT32 CacheSizeRecordType = 1;
constexpr UINT32 MaximumSizeCacheRecordType = 2;
constexpr UINT32 CacheSpeedRecordType = 3;
constexpr UINT32 CacheSocketRecordType = 4;
constexpr UINT32 CacheSramTypeRecordType = 5;
constexpr UINT32 CacheInstalledSramTypeRecordType = 6;
constexpr UINT32 CacheErrorTypeRecordType = 7;
constexpr UINT32 CacheTypeRecordType = 8;
constexpr UINT32 CacheAssociativityRecordType = 9;
constexpr UINT32 CacheConfigRecordType = 10;

// ---- Payloads ----
#pragma pack(push, 1)
// A value and a signed power of ten (frequencies, voltage) or of two (cache
// sizes).
struct EFI_EXP_DATA {
  UINT16 Value;
  INT16 Exponent;
};

struct EFI_MICROCODE_REVISION_DATA {
  UINT32 ProcessorMicrocodeType;  // 1: IA-32 microcode
  UINT32 ProcessorMicrocodeRevisionNumber;
};

// Links a cache record (its producer, Instance and SubInstance) to the
// processor whose header the association record carries.
struct EFI_INTER_LINK_DATA {
  EFI_GUID ProducerName;
  UINT16 Instance;
  UINT16 SubInstance;
};
#pragma pack(pop)
static_assert(sizeof(EFI_EXP_DATA) == 4);
static_assert(sizeof(EFI_MICROCODE_REVISION_DATA) == 8);
static_assert(sizeof(EFI_INTER_LINK_DATA) == 20);

constexpr INT16 kExponentMega = 6;    // power of ten: MHz
constexpr INT16 kExponentMilli = -3;  // power of ten: mV
constexpr INT16 kExponentKilo2 = 10;  // power of two: KB
constexpr INT16 kExponentMega2 = 20;  // power of two: MB

constexpr UINT32 EfiProcessorIa32Microcode = 1;
constexpr UINT32 EfiCentralProcessor = 3;
constexpr UINT16 kProcessor64BitCapable = 1U << 2;  // processor characteristics bit 2

// Cache codes (SMBIOS values).
constexpr UINT32 EfiCacheSramTypeUnknown = 2;  // bit 1
constexpr UINT32 EfiCacheErrorParity = 4;
constexpr UINT32 EfiCacheErrorMultiBit = 6;
constexpr UINT32 EfiCacheTypeUnknown = 2;
constexpr UINT32 EfiCacheTypeInstruction = 3;
constexpr UINT32 EfiCacheTypeData = 4;
constexpr UINT32 EfiCacheTypeUnified = 5;
constexpr UINT32 EfiCacheAssociativityUnknown = 2;
constexpr UINT32 EfiCacheAssociativity2Way = 4;
constexpr UINT32 EfiCacheAssociativity4Way = 5;
constexpr UINT32 EfiCacheAssociativity8Way = 7;
constexpr UINT32 EfiCacheAssociativity16Way = 8;
constexpr UINT32 EfiCacheAssociativity12Way = 9;
constexpr UINT32 EfiCacheAssociativity24Way = 10;
constexpr UINT32 EfiCacheAssociativity32Way = 11;
constexpr UINT32 EfiCacheAssociativity48Way = 12;
constexpr UINT32 EfiCacheAssociativity64Way = 13;
// Cache configuration word.
constexpr UINT32 kCacheConfigLevelMask = 0x7;      // bits 2:0
constexpr UINT32 kCacheConfigEnabled = 1U << 7;    // bit 7
constexpr UINT32 kCacheConfigWriteBack = 1U << 8;  // bits 9:8 = 01
