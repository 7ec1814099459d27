// The records a Data Hub holds, decoded: the processor and cache subclass
// records by type, with the HII strings they name looked up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace scenario {

// One value of a decoded record: a number (signed where the field is), a
// text, or nothing (a string id no string answers).
struct DataHubValue {
  enum class Kind { kUnsigned, kSigned, kText, kNone };
  Kind kind = Kind::kNone;
  uint64_t unsignedValue = 0;
  int64_t signedValue = 0;
  std::string text;

  static DataHubValue Unsigned(uint64_t value);
  static DataHubValue Signed(int64_t value);
  static DataHubValue Text(std::string value);
  static DataHubValue None();
};

struct DataHubField {
  std::string key;  // empty: the record's value is this one scalar
  DataHubValue value;
};

struct DataHubEntry {
  std::string subclass;  // "processor", "cache", or the record GUID
  uint32_t instance = 0;
  uint32_t subInstance = 0;
  uint32_t type = 0;
  std::string name;  // the record type's name, "unknown" for others
  std::vector<DataHubField> value;
  uint32_t size = 0;  // bytes of the record data
};

// A record as the hub keeps it.
struct DataHubRawRecord {
  EFI_GUID recordGuid{};
  EFI_GUID producer{};
  std::vector<uint8_t> data;
};

// Every record the platform's Data Hub holds now, in logging order.
std::vector<DataHubRawRecord> PlatformDataHubRecords();

// Text of string Id of the package list of Producer, nullopt when it has none.
using DataHubStringLookup = std::function<std::optional<std::string>(const EFI_GUID& producer, uint16_t id)>;

std::vector<DataHubEntry> DecodeDataHubRecords(const std::vector<DataHubRawRecord>& records,
                                               const DataHubStringLookup& lookup);

}  // namespace scenario
