/*
 * Copies the records out of the platform's Data Hub and turns their bytes into named values.
 * PlatformDataHubRecords takes a snapshot; DecodeDataHubRecords works on such a snapshot alone and
 * reaches strings only through the lookup it is given. The subclass GUID picks one of two tables,
 * the record type picks a row in it, and the row's layout tells DecodePayload how to read the
 * bytes. A record that fits no row is kept as hex text instead of being dropped. Nothing is
 * remembered between calls.
 */
#include "platform/scenario/data_hub_report.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "info/cpu_info.h"
#include "platform/dxe/platform_protocols.h"
#include "uefi/data_hub_subclass.h"
#include "uefi/guids.h"

namespace scenario {

// Each of these factories sets the kind and the one member that goes with it; the other members
// keep their defaults, so a reader must look at kind first.
DataHubValue DataHubValue::Unsigned(uint64_t value) {
  DataHubValue v;
  v.kind = Kind::kUnsigned;
  v.unsignedValue = value;
  return v;
}
DataHubValue DataHubValue::Signed(int64_t value) {
  DataHubValue v;
  v.kind = Kind::kSigned;
  v.signedValue = value;
  return v;
}
DataHubValue DataHubValue::Text(std::string value) {
  DataHubValue v;
  v.kind = Kind::kText;
  v.text = std::move(value);
  return v;
}
DataHubValue DataHubValue::None() { return DataHubValue{}; }

namespace {

// How the payload after the subclass header is arranged. A new layout needs both a size in
// PayloadSize and a case in DecodePayload: without the size, the bounds check would count its
// payload as 0 bytes.
enum class Layout {
  kU8,
  kU16,
  kU32,
  kU64,
  kExponent,     // u16 value, i16 exponent
  kStringId,     // u16 HII string id
  kProcessorId,  // CPUID leaf 1 EAX, EBX, ECX, EDX
  kMicrocode,    // u32 type, u32 revision
  kAssociation,  // producer GUID, u16 instance, u16 sub-instance
};

struct RecordKind {
  const char* name;
  uint32_t type;
  Layout layout;
};

// Searched by type, so the order of the rows does not matter as long as no type appears twice;
// with a duplicate, the later row would win.
constexpr RecordKind kProcessorRecords[] = {
    {"core_frequency", ProcessorCoreFrequencyRecordType, Layout::kExponent},
    {"fsb_frequency", ProcessorFsbFrequencyRecordType, Layout::kExponent},
    {"version", ProcessorVersionRecordType, Layout::kStringId},
    {"manufacturer", ProcessorManufacturerRecordType, Layout::kStringId},
    {"serial_number", ProcessorSerialNumberRecordType, Layout::kStringId},
    {"processor_id", ProcessorIdRecordType, Layout::kProcessorId},
    {"processor_type", ProcessorTypeRecordType, Layout::kU32},
    {"processor_family", ProcessorFamilyRecordType, Layout::kU32},
    {"voltage", ProcessorVoltageRecordType, Layout::kExponent},
    {"apic_base", ProcessorApicBaseAddressRecordType, Layout::kU64},
    {"apic_id", ProcessorApicIdRecordType, Layout::kU32},
    {"apic_version", ProcessorApicVersionNumberRecordType, Layout::kU32},
    {"microcode_revision", CpuUcodeRevisionDataRecordType, Layout::kMicrocode},
    {"status", ProcessorStatusRecordType, Layout::kU32},
    {"socket_type", ProcessorSocketTypeRecordType, Layout::kU32},
    {"socket_name", ProcessorSocketNameRecordType, Layout::kStringId},
    {"cache_association", CacheAssociationRecordType, Layout::kAssociation},
    {"max_core_frequency", ProcessorMaxCoreFrequencyRecordType, Layout::kExponent},
    {"asset_tag", ProcessorAssetTagRecordType, Layout::kStringId},
    {"max_fsb_frequency", ProcessorMaxFsbFrequencyRecordType, Layout::kExponent},
    {"package_number", ProcessorPackageNumberRecordType, Layout::kU64},
    {"core_frequency_list", ProcessorCoreFrequencyListRecordType, Layout::kU64},
    {"fsb_frequency_list", ProcessorFsbFrequencyListRecordType, Layout::kU64},
    {"health_status", ProcessorHealthStatusRecordType, Layout::kU32},
    {"core_count", ProcessorCoreCountRecordType, Layout::kU8},
    {"enabled_core_count", ProcessorEnabledCoreCountRecordType, Layout::kU8},
    {"thread_count", ProcessorThreadCountRecordType, Layout::kU8},
    {"characteristics", ProcessorCharacteristicsRecordType, Layout::kU16},
    {"part_number", ProcessorPartNumberRecordType, Layout::kStringId},
};

// Kept apart from the processor table because a type number is looked up only within its record's
// own subclass.
constexpr RecordKind kCacheRecords[] = {
    {"size", CacheSizeRecordType, Layout::kExponent},
    {"maximum_size", MaximumSizeCacheRecordType, Layout::kExponent},
    {"speed", CacheSpeedRecordType, Layout::kExponent},
    {"socket_designation", CacheSocketRecordType, Layout::kStringId},
    {"supported_sram_type", CacheSramTypeRecordType, Layout::kU32},
    {"installed_sram_type", CacheInstalledSramTypeRecordType, Layout::kU32},
    {"error_correction", CacheErrorTypeRecordType, Layout::kU32},
    {"system_cache_type", CacheTypeRecordType, Layout::kU32},
    {"associativity", CacheAssociativityRecordType, Layout::kU32},
    {"configuration", CacheConfigRecordType, Layout::kU32},
};

// Bytes that DecodePayload may read for a layout. DecodeDataHubRecords checks a record against
// this before decoding, so the two must agree.
size_t PayloadSize(Layout layout) {
  switch (layout) {
    case Layout::kU8:
      return 1;
    case Layout::kU16:
    case Layout::kStringId:
      return 2;
    case Layout::kU32:
    case Layout::kExponent:
      return 4;
    case Layout::kU64:
    case Layout::kMicrocode:
      return 8;
    case Layout::kProcessorId:
      return 16;
    case Layout::kAssociation:
      return sizeof(EFI_INTER_LINK_DATA);
  }
  return 0;
}

// Builds the number byte by byte, so the source needs no alignment and the host's byte order plays
// no part: bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234. Width must be at most 8. The cast comes
// before the shift because a promoted byte is only an int, too narrow for the upper half.
uint64_t ReadLittle(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::string GuidText(const EFI_GUID& guid) {
  // The text takes 36 characters and the terminator, which fits.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Two digits a byte in memory order, so a stored 32-bit 0x12345678 reads 78563412. No bytes give
// an empty text.
std::string HexText(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof(pair), "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

void Add(DataHubEntry* entry, std::string key, DataHubValue value) {
  entry->value.push_back({std::move(key), std::move(value)});
}

// Does no bounds check: the caller must have made sure that PayloadSize(kind.layout) bytes lie at
// payload. The producer matters only for string ids, which are looked up in that producer's
// strings.
void DecodePayload(const RecordKind& kind, const uint8_t* payload, const EFI_GUID& producer,
                   const DataHubStringLookup& lookup, DataHubEntry* entry) {
  switch (kind.layout) {
    case Layout::kU8:
    case Layout::kU16:
    case Layout::kU32:
    case Layout::kU64:
      Add(entry, "", DataHubValue::Unsigned(ReadLittle(payload, PayloadSize(kind.layout))));
      return;
    case Layout::kExponent:
      Add(entry, "value", DataHubValue::Unsigned(ReadLittle(payload, 2)));
      // The cast to 16 bits restores the sign: bytes FD FF read as 65533 and become -3.
      Add(entry, "exponent", DataHubValue::Signed(static_cast<int16_t>(ReadLittle(payload + 2, 2))));
      return;
    case Layout::kStringId: {
      const auto id = static_cast<uint16_t>(ReadLittle(payload, 2));
      // Id 0 is taken as no string and is not looked up. The lookup itself may be empty, and
      // calling an empty std::function throws, so it is tested first.
      std::optional<std::string> text = id != 0 && lookup ? lookup(producer, id) : std::nullopt;
      Add(entry, "string_id", DataHubValue::Unsigned(id));
      // The text field is added even when no string was found, so an unanswered id stays visible
      // beside it.
      Add(entry, "text", text ? DataHubValue::Text(*text) : DataHubValue::None());
      return;
    }
    case Layout::kProcessorId: {
      static const char* const kRegisters[] = {"eax", "ebx", "ecx", "edx"};
      for (size_t i = 0; i < 4; ++i) Add(entry, kRegisters[i], DataHubValue::Unsigned(ReadLittle(payload + 4 * i, 4)));
      UINT16 family = 0;
      UINT8 model = 0;
      UINT8 stepping = 0;
      // These three are not stored in the record; they are derived from the EAX value, the first
      // four payload bytes.
      DecodeFamilyModelStepping(static_cast<UINT32>(ReadLittle(payload, 4)), &family, &model, &stepping, nullptr);
      Add(entry, "family", DataHubValue::Unsigned(family));
      Add(entry, "model", DataHubValue::Unsigned(model));
      Add(entry, "stepping", DataHubValue::Unsigned(stepping));
      return;
    }
    case Layout::kMicrocode:
      Add(entry, "microcode_type", DataHubValue::Unsigned(ReadLittle(payload, 4)));
      Add(entry, "revision", DataHubValue::Unsigned(ReadLittle(payload + 4, 4)));
      return;
    case Layout::kAssociation: {
      EFI_GUID linked{};
      // Copied out because the payload may lie at any alignment. The GUID fills bytes 0 to 15,
      // hence the offsets 16 and 18 below.
      std::memcpy(&linked, payload, sizeof(linked));
      Add(entry, "producer", DataHubValue::Text(GuidText(linked)));
      Add(entry, "instance", DataHubValue::Unsigned(ReadLittle(payload + 16, 2)));
      Add(entry, "sub_instance", DataHubValue::Unsigned(ReadLittle(payload + 18, 2)));
      return;
    }
  }
}

}  // namespace

std::vector<DataHubRawRecord> PlatformDataHubRecords() {
  std::vector<DataHubRawRecord> records;
  for (UINTN i = 0; i < DataHubRecordCount(); ++i) {
    const EFI_DATA_RECORD_HEADER* record = DataHubRecord(i);
    const auto* data = static_cast<const uint8_t*>(DataHubRecordData(record));
    // RecordSize counts the header as well, so the data length is the difference. The bytes are
    // copied, which keeps the snapshot independent of the hub's own storage.
    records.push_back({record->DataRecordGuid, record->ProducerName,
                       std::vector<uint8_t>(data, data + (record->RecordSize - record->HeaderSize))});
  }
  return records;
}

// Gives exactly one entry for each record, in the same order, whether or not it could be decoded.
std::vector<DataHubEntry> DecodeDataHubRecords(const std::vector<DataHubRawRecord>& records,
                                               const DataHubStringLookup& lookup) {
  std::vector<DataHubEntry> entries;
  for (const DataHubRawRecord& record : records) {
    DataHubEntry entry;
    entry.size = static_cast<uint32_t>(record.data.size());
    const bool processor = GuidEquals(record.recordGuid, EFI_PROCESSOR_SUBCLASS_GUID);
    const bool cache = GuidEquals(record.recordGuid, EFI_CACHE_SUBCLASS_GUID);
    entry.subclass = processor ? "processor" : cache ? "cache" : GuidText(record.recordGuid);
    entry.name = "unknown";
    const size_t headerSize = sizeof(EFI_SUBCLASS_TYPE1_HEADER);
    // Without a known subclass or a whole header, no field can be located: the entry keeps
    // instance, type and the like at 0 and carries all its bytes as hex.
    if ((!processor && !cache) || record.data.size() < headerSize) {
      Add(&entry, "raw", DataHubValue::Text(HexText(record.data.data(), record.data.size())));
      entries.push_back(std::move(entry));
      continue;
    }
    const uint8_t* bytes = record.data.data();
    entry.instance = static_cast<uint32_t>(ReadLittle(bytes + offsetof(EFI_SUBCLASS_TYPE1_HEADER, Instance), 2));
    entry.subInstance = static_cast<uint32_t>(ReadLittle(bytes + offsetof(EFI_SUBCLASS_TYPE1_HEADER, SubInstance), 2));
    entry.type = static_cast<uint32_t>(ReadLittle(bytes + offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType), 4));
    // The payload starts where the record's own header says, so a header longer than the known
    // structure still decodes.
    const uint32_t payloadOffset = static_cast<uint32_t>(ReadLittle(bytes + 4, 4));  // HeaderSize
    const RecordKind* kind = nullptr;
    const RecordKind* first = processor ? std::begin(kProcessorRecords) : std::begin(kCacheRecords);
    const RecordKind* last = processor ? std::end(kProcessorRecords) : std::end(kCacheRecords);
    for (const RecordKind* k = first; k != last; ++k) {
      if (k->type == entry.type) kind = k;
    }
    if (kind != nullptr) entry.name = kind->name;
    // An offset inside the header would read header fields as payload. At offset 16 in a 20-byte
    // record, a kU32 payload ends at 20 and is decoded, while a kU64 one would end at 24 and goes
    // out raw. Bytes left over after the payload are not reported, but entry.size still counts
    // them.
    if (kind == nullptr || payloadOffset < headerSize ||
        payloadOffset + PayloadSize(kind->layout) > record.data.size()) {
      // An offset past the end is pulled back to the end, which gives an empty text instead of a
      // read outside the record.
      const size_t from = payloadOffset <= record.data.size() ? payloadOffset : record.data.size();
      Add(&entry, "raw", DataHubValue::Text(HexText(bytes + from, record.data.size() - from)));
    } else {
      DecodePayload(*kind, bytes + payloadOffset, record.producer, lookup, &entry);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace scenario
