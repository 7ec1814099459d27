// Data Hub records of the processor and cache subclasses. Every record is
// built in one buffer per logging call: the subclass header, then the
// payload of the record; the logged size is the header plus the payload.
#include "info/data_hub_records.h"

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/cpu_info.h"
#include "info/hii_registration.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "msr/misc.h"
#include "uefi/data_hub_subclass.h"
#include "uefi/guids.h"
#include "x86/cpuid.h"

// Turns the processors' information blocks, platform policy data and CPUID leaf 4 into Data Hub
// records. LogCpuDataToDataHub finds the hub, stores it in the shared DataHub pointer, then runs
// LogProcessorRecords and LogCacheRecords for each processor number. Both allocate a zeroed
// buffer, write the header with PutHeader and pass it through the log helpers, which swap in
// record type and payload and hand the result to the hub. PutHeader therefore has to come before
// the first record and again whenever the instance changes. CacheLevelCounters outlives a
// notification, so cache numbering continues until ResetProcessorRecordsState clears it.
UINT8 CacheLevelCounters[kCacheLevelCount] = {};

namespace {

// A fixed figure that is logged as it stands; nothing here measures the bus clock.
constexpr UINT16 kFsbFrequencyMhz = 100;
constexpr UINT32 kKbPerMb = 1024;

// Compile-time bound for the association record, since the log helpers copy a payload without
// comparing its size with the buffer.
static_assert(sizeof(EFI_SUBCLASS_TYPE1_HEADER) + sizeof(EFI_INTER_LINK_DATA) <= kDataHubRecordBufferSize);

EFI_SUBCLASS_TYPE1_HEADER* HeaderOf(UINT8* Buffer) { return reinterpret_cast<EFI_SUBCLASS_TYPE1_HEADER*>(Buffer); }

// Starts a run of records that share instance and subinstance. RecordType stays 0 until a log
// helper sets it, so one header can serve many records.
void PutHeader(UINT8* Buffer, UINT32 Version, UINT16 Instance, UINT16 SubInstance) {
  EFI_SUBCLASS_TYPE1_HEADER* header = HeaderOf(Buffer);
  header->Version = Version;
  header->HeaderSize = sizeof(EFI_SUBCLASS_TYPE1_HEADER);
  header->Instance = Instance;
  header->SubInstance = SubInstance;
  header->RecordType = 0;
}

// Sets the record type, puts the payload behind the header and logs header
// and payload.
template <typename Payload>
void LogProcessorRecord(UINT8* Buffer, UINT32 RecordType, const Payload& Data) {
  HeaderOf(Buffer)->RecordType = RecordType;
  // The size comes from the deduced argument type, so the type at the call site fixes the logged
  // length: a UINT16 string id gives 2 payload bytes, a UINT64 gives 8. Dropping or adding a cast
  // in a caller changes the record's layout. Because the argument is taken by reference, an array
  // keeps its full size instead of decaying to a pointer.
  CopyMemory(Buffer + sizeof(EFI_SUBCLASS_TYPE1_HEADER), &Data, sizeof(Data));
  LogProcessorSubclassRecord(DataHub, Buffer, sizeof(EFI_SUBCLASS_TYPE1_HEADER) + sizeof(Data));
}

// Same buffer handling as LogProcessorRecord, but the record goes out under the cache subclass
// GUID.
template <typename Payload>
void LogCacheRecord(UINT8* Buffer, UINT32 RecordType, const Payload& Data) {
  HeaderOf(Buffer)->RecordType = RecordType;
  CopyMemory(Buffer + sizeof(EFI_SUBCLASS_TYPE1_HEADER), &Data, sizeof(Data));
  LogCacheSubclassRecord(DataHub, Buffer, sizeof(EFI_SUBCLASS_TYPE1_HEADER) + sizeof(Data));
}

// The brand string under a new id in every language of the driver's list,
// or the fixed version string when it cannot be registered.
UINT16 VersionStringIdOf(const CPU_INFO_BLOCK* Info) {
  if (Info->BrandStringValid == 0) return Info->VersionStringId;
  EFI_STRING_ID id = 0;
  EFI_STATUS status = NewStringForAllLanguages(HiiHandle, &id, Info->BrandString);
  // An id of 0 counts as failure even when the status is success, so the record falls back to the
  // fixed string.
  return EFI_ERROR(status) || id == 0 ? Info->VersionStringId : id;
}

// Level 4 passes the level filter in LogCacheRecords but has no string of its own, so it is logged
// with kStringUnknown.
UINT16 CacheSocketStringId(UINT32 Level) {
  switch (Level) {
    case 1:
      return kStringL1Cache;
    case 2:
      return kStringL2Cache;
    case 3:
      return kStringL3Cache;
    default:
      return kStringUnknown;
  }
}

// Translates the leaf 4 type field (1 data, 2 instruction, 3 unified) into the record's own
// enumeration; the two numberings must not be mixed by a plain cast.
UINT32 SystemCacheType(UINT32 LeafType) {
  switch (LeafType) {
    case 1:
      return EfiCacheTypeData;
    case 2:
      return EfiCacheTypeInstruction;
    case 3:
      return EfiCacheTypeUnified;
    default:
      return EfiCacheTypeUnknown;
  }
}

// Matches exact way counts without rounding: a 20-way cache is reported as unknown, not as 16 or
// 24.
UINT32 CacheAssociativity(UINT32 Ways) {
  switch (Ways) {
    case 2:
      return EfiCacheAssociativity2Way;
    case 4:
      return EfiCacheAssociativity4Way;
    case 8:
      return EfiCacheAssociativity8Way;
    case 12:
      return EfiCacheAssociativity12Way;
    case 16:
      return EfiCacheAssociativity16Way;
    case 24:
      return EfiCacheAssociativity24Way;
    case 32:
      return EfiCacheAssociativity32Way;
    case 48:
      return EfiCacheAssociativity48Way;
    case 64:
      return EfiCacheAssociativity64Way;
    default:
      return EfiCacheAssociativityUnknown;
  }
}

// Sizes in KB up to 65535; larger caches (64 MB and up) in MB, so that the
// 16-bit value does not wrap.
EFI_EXP_DATA CacheSizeOf(UINT32 SizeKb) {
  if (SizeKb <= 0xFFFF) return {static_cast<UINT16>(SizeKb), kExponentKilo2};
  // The division drops any part of a megabyte: 65536 KB becomes 64 with the mega exponent, and
  // 66000 KB becomes 64 as well.
  return {static_cast<UINT16>(SizeKb / kKbPerMb), kExponentMega2};
}

}  // namespace

// The hub's status is dropped, so a refused record neither stops the ones after it nor shows in
// the callers' return values.
void LogProcessorSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, void* Record, UINT32 Size) {
  (void)Hub->LogData(Hub, &EFI_PROCESSOR_SUBCLASS_GUID, &PROCESSOR_PRODUCER_GUID, EFI_DATA_RECORD_CLASS_DATA, Record,
                     Size);
}

void LogCacheSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, void* Record, UINT32 Size) {
  (void)Hub->LogData(Hub, &EFI_CACHE_SUBCLASS_GUID, &PROCESSOR_PRODUCER_GUID, EFI_DATA_RECORD_CLASS_DATA, Record, Size);
}

// Logs the full set for processor 0 and a shorter one for the others: APIC data, microcode
// revision, maximum bus frequency and the two frequency lists. If the buffer cannot be allocated,
// it returns before logging anything.
EFI_STATUS LogProcessorRecords(UINTN Number, CPU_INFO_BLOCK* Info) {
  auto* buffer = static_cast<UINT8*>(AllocateZeroBootPool(kDataHubRecordBufferSize));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  PLATFORM_PROCESSOR_INFO platform;
  ZeroMemory(&platform, sizeof(platform));
  // Instances count from 1, so processor 0 is instance 1, the number the cache association records
  // use.
  PutHeader(buffer, EFI_PROCESSOR_SUBCLASS_VERSION, static_cast<UINT16>(Number + 1),
            EFI_SUBCLASS_INSTANCE_NON_APPLICABLE);
  const bool first = Number == 0;

  if (first) {
    LogProcessorRecord(buffer, ProcessorCoreFrequencyRecordType,
                       EFI_EXP_DATA{static_cast<UINT16>(Info->CoreFrequency), kExponentMega});
    LogProcessorRecord(buffer, ProcessorFsbFrequencyRecordType, EFI_EXP_DATA{kFsbFrequencyMhz, kExponentMega});
    LogProcessorRecord(buffer, ProcessorVersionRecordType, VersionStringIdOf(Info));
    LogProcessorRecord(buffer, ProcessorManufacturerRecordType, Info->ManufacturerStringId);
    LogProcessorRecord(buffer, ProcessorIdRecordType, Info->ProcessorId);
    LogProcessorRecord(buffer, ProcessorTypeRecordType, EfiCentralProcessor);
    LogProcessorRecord(buffer, ProcessorFamilyRecordType, Info->ProcessorFamily);
    LogProcessorRecord(buffer, ProcessorVoltageRecordType, EFI_EXP_DATA{Info->Voltage, kExponentMilli});
  }
  LogProcessorRecord(buffer, ProcessorApicBaseAddressRecordType, Info->ApicBase);
  LogProcessorRecord(buffer, ProcessorApicIdRecordType, Info->ApicId);
  LogProcessorRecord(buffer, ProcessorApicVersionNumberRecordType, Info->ApicVersion);
  LogProcessorRecord(buffer, CpuUcodeRevisionDataRecordType,
                     EFI_MICROCODE_REVISION_DATA{EfiProcessorIa32Microcode, Info->MicrocodeRevision});
  if (first) {
    LogProcessorRecord(buffer, ProcessorStatusRecordType, Info->ProcessorStatus);
    LogProcessorRecord(buffer, ProcessorPackageNumberRecordType, UINT64{Info->Location[kLocationPackage]});
    LogProcessorRecord(buffer, ProcessorHealthStatusRecordType, static_cast<UINT32>(Info->BistResult + 1));
  }

  // These two fields are filled in before the policy call. The rest stay zero when there is no
  // policy or no callback, and the platform records below are then logged with those zeros.
  platform.ApicId = Info->ApicId;
  platform.HiiHandle = reinterpret_cast<UINT64>(HiiHandle);
  PLATFORM_PROCESSOR_LOCATION location = {Info->Location[kLocationPackage], 0, Info->Location[kLocationCore],
                                          Info->Location[kLocationThread]};
  if (CpuPolicy != nullptr && CpuPolicy->GetPlatformProcessorInfo != nullptr) {
    (void)CpuPolicy->GetPlatformProcessorInfo(CpuPolicy, &location, &platform);
  }

  if (first) {
    LogProcessorRecord(buffer, ProcessorSerialNumberRecordType, platform.SerialNumberStringId);
    LogProcessorRecord(buffer, ProcessorSocketTypeRecordType, platform.SocketType);
    LogProcessorRecord(buffer, ProcessorSocketNameRecordType, platform.SocketNameStringId);
    LogProcessorRecord(
        buffer, ProcessorMaxCoreFrequencyRecordType,
        EFI_EXP_DATA{platform.MaxCoreFrequencyValue, static_cast<INT16>(platform.MaxCoreFrequencyExponent)});
    LogProcessorRecord(buffer, ProcessorAssetTagRecordType, platform.AssetTagStringId);
  }
  LogProcessorRecord(buffer, ProcessorMaxFsbFrequencyRecordType,
                     EFI_EXP_DATA{platform.MaxFsbFrequencyValue, static_cast<INT16>(platform.MaxFsbFrequencyExponent)});
  LogProcessorRecord(buffer, ProcessorCoreFrequencyListRecordType, platform.CoreFrequencyList);
  LogProcessorRecord(buffer, ProcessorFsbFrequencyListRecordType, platform.FsbFrequencyList);

  if (first) {
    LogProcessorRecord(buffer, ProcessorPartNumberRecordType, platform.PartNumberStringId);
    LogProcessorRecord(buffer, ProcessorCharacteristicsRecordType, kProcessor64BitCapable);
    // MSR_CORE_THREAD_COUNT is an Intel register of the Nehalem generation
    // on; elsewhere the counts are reported as 0 (unknown).
    const UINT64 counts = HasNehalemGenerationMsrs() ? ReadMsr64(MSR_CORE_THREAD_COUNT) : 0;
    // The cast keeps the low 8 bits of the core field. A register value of 0x00080010 gives 8
    // cores here and, from its low byte, 16 threads below.
    const auto cores = static_cast<UINT8>(counts >> MSR_CORE_THREAD_COUNT_CORES_SHIFT);
    LogProcessorRecord(buffer, ProcessorCoreCountRecordType, cores);
    LogProcessorRecord(buffer, ProcessorEnabledCoreCountRecordType, cores);
    LogProcessorRecord(buffer, ProcessorThreadCountRecordType, static_cast<UINT8>(counts));
  }

  FreeBootPool(buffer);
  return EFI_SUCCESS;
}

// CPUID describes the processor executing this code, not the one named by Number. Number serves
// only to log the caches once while the caller loops over all processors.
EFI_STATUS LogCacheRecords(UINTN Number) {
  if (Number != 0) return EFI_SUCCESS;
  // Above the highest basic leaf an Intel processor answers leaf 4 with that
  // leaf's data, whose cache-type field need never read 0.
  UINT32 eax = 0;
  UINT32 ebx = 0;
  UINT32 ecx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &eax, &ebx, &ecx, &edx);
  if (eax < CPUID_LEAF_CACHE_PARAMETERS) return EFI_SUCCESS;

  auto* buffer = static_cast<UINT8*>(AllocateZeroBootPool(kDataHubRecordBufferSize));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINT32 subLeaf = 0; subLeaf < kCacheSubLeafLimit; ++subLeaf) {
    ReadCpuidEx(CPUID_LEAF_CACHE_PARAMETERS, subLeaf, &eax, &ebx, &ecx, &edx);
    const UINT32 type = eax & CPUID_04_EAX_CACHE_TYPE;
    // Type 0 marks the end of the list, so enumeration stops here; the sub-leaf limit covers a
    // processor that never reports it.
    if (type == 0) break;
    const UINT32 level = (eax & CPUID_04_EAX_CACHE_LEVEL) >> CPUID_04_EAX_CACHE_LEVEL_SHIFT;
    // Keeps level - 1 inside CacheLevelCounters. A skipped cache uses up no instance number, and
    // later sub-leaves are still read.
    if (level == 0 || level > kCacheLevelCount) continue;
    // Leaf 4 stores ways, partitions, line size and sets as one less than the real value, hence
    // each + 1.
    const UINT32 ways = ((ebx & CPUID_04_EBX_WAYS) >> CPUID_04_EBX_WAYS_SHIFT) + 1;
    const UINT32 partitions = ((ebx & CPUID_04_EBX_PARTITIONS) >> CPUID_04_EBX_PARTITIONS_SHIFT) + 1;
    const UINT32 lineSize = (ebx & CPUID_04_EBX_LINE_SIZE) + 1;
    const UINT32 sets = ecx + 1;
    // Bytes to KB: 1 partition * 64-byte lines * 64 sets * 8 ways = 32768, and shifting right by
    // 10 gives 32.
    const UINT32 sizeKb = (((partitions * lineSize) * sets) * ways) >> 10;

    // Numbering runs per level: on a first pass, separate level 1 data and instruction caches get
    // 1 and 2, while a single level 2 cache gets 1.
    const UINT8 instance = ++CacheLevelCounters[level - 1];
    PutHeader(buffer, EFI_CACHE_SUBCLASS_VERSION, instance, static_cast<UINT16>(level));
    const EFI_EXP_DATA size = CacheSizeOf(sizeKb);
    LogCacheRecord(buffer, CacheSizeRecordType, size);
    LogCacheRecord(buffer, MaximumSizeCacheRecordType, size);
    LogCacheRecord(buffer, CacheSpeedRecordType, EFI_EXP_DATA{0, 0});
    LogCacheRecord(buffer, CacheSocketRecordType, CacheSocketStringId(level));
    LogCacheRecord(buffer, CacheSramTypeRecordType, EfiCacheSramTypeUnknown);
    LogCacheRecord(buffer, CacheInstalledSramTypeRecordType, EfiCacheSramTypeUnknown);
    // Chosen from the level alone, not read from the processor.
    LogCacheRecord(buffer, CacheErrorTypeRecordType, level == 1 ? EfiCacheErrorParity : EfiCacheErrorMultiBit);
    LogCacheRecord(buffer, CacheTypeRecordType, SystemCacheType(type));
    LogCacheRecord(buffer, CacheAssociativityRecordType, CacheAssociativity(ways));
    LogCacheRecord(buffer, CacheConfigRecordType,
                   (level & kCacheConfigLevelMask) | kCacheConfigEnabled | (level == 3 ? kCacheConfigWriteBack : 0));

    // The association names this cache from the first processor's records.
    PutHeader(buffer, EFI_PROCESSOR_SUBCLASS_VERSION, 1, EFI_SUBCLASS_INSTANCE_NON_APPLICABLE);
    // Instance and level repeat the Instance and SubInstance of the cache header above; that pair
    // links the two records. The processor header now in the buffer is replaced by the next
    // cache's PutHeader.
    LogProcessorRecord(buffer, CacheAssociationRecordType,
                       EFI_INTER_LINK_DATA{PROCESSOR_PRODUCER_GUID, instance, static_cast<UINT16>(level)});
  }
  FreeBootPool(buffer);
  return EFI_SUCCESS;
}

void EFIAPI LogCpuDataToDataHub(EFI_EVENT Event, void* Context) {
  void* interface = nullptr;
  if (EFI_ERROR(FirmwareBootServices->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr || MpData == nullptr) {
    return;
  }
  // Must be set before the loop, because the log helpers send through this global.
  DataHub = static_cast<EFI_DATA_HUB_PROTOCOL*>(interface);
  // Results are ignored, so an allocation failure for one processor does not keep the others from
  // being logged.
  for (UINTN number = 0; number < MpData->NumberOfCpus; ++number) {
    CPU_INFO_BLOCK* info = &MpData->CpuRecord[number].Info;
    // Recomputed from the MP data, replacing the status stored at collection time, so a processor
    // disabled since then is reported as such.
    info->ProcessorStatus = GetProcessorStatus(number);
    (void)LogProcessorRecords(number, info);
    (void)LogCacheRecords(number);
  }
}

// After this the next cache logged at any level is instance 1 again.
void ResetProcessorRecordsState() { ZeroMemory(CacheLevelCounters, sizeof(CacheLevelCounters)); }
