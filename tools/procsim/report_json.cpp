// The JSON report, one function per section. Scripts read it: a key once
// published keeps its name, place and meaning; new keys are added.
#include <functional>
#include <iterator>

#include "info/cpu_info.h"
#include "tools/procsim/audit_report.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/report.h"
#include "uefi/status_name.h"

namespace procsim {

namespace {

using Json = nlohmann::ordered_json;

std::string Hex32(uint32_t value) { return Hex(value, 8); }

// Falls back to the number when EfiStatusName has no name for it, so an unusual status is still
// shown in full.
std::string StatusName(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? name : Hex(status, 16);
}

// Writes an absent value as null, so the key stays in the object and scripts need not test whether
// it is there.
template <class T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void Requests(const Report& r, Json& out) {
  // Leaves the key out altogether for commands that make no requests. Most optional data below is
  // written as null instead, so a script must treat a missing "requests" differently from an empty
  // list.
  if (r.requests == nullptr) return;
  Json requests = Json::array();
  for (const MtrrRequest& request : *r.requests) {
    // The JSON library turns a braced list of pairs into an object when the first item of each
    // pair is a string. The sections below build their records the same way.
    requests.push_back({{"base", Hex(request.base)},
                        {"length", Hex(request.length)},
                        {"attributes", Hex(request.attributes)},
                        {"status", request.ran ? StatusName(request.status) : "not run"},
                        {"stopped", request.stopped}});
  }
  out["requests"] = requests;
}

void Platform(const Report& r, Json& out) {
  out["profile"] = r.boot.profile;
  out["brand"] = r.boot.brand;
  // entryStatus has a meaning only after the entry point returned, so "stopped" takes its place
  // otherwise.
  out["entry_status"] = r.boot.entryReturned ? StatusName(r.boot.entryStatus) : "stopped";
  out["protocols"] = r.boot.protocols;
}

void StatusCodes(const Report& r, Json& out) {
  Json codes = Json::array();
  for (const scenario::StatusCode& s : r.boot.statusCodes) {
    // Raw type and value stand beside the decoded meaning, kind and severity, so a script can do
    // its own decoding. The severity is null for anything but an error, and the processor is null
    // when ReporterNumber finds no driver number.
    codes.push_back({{"type", Hex32(s.type)},
                     {"value", Hex32(s.value)},
                     {"data_size", s.dataSize},
                     {"meaning", scenario::DescribeStatusCode(s.type, s.value)},
                     {"kind", StatusCodeKind(s.type)},
                     {"severity", OrNull(StatusCodeSeverity(s.type))},
                     {"processor", OrNull(ReporterNumber(r, s))}});
  }
  out["status_codes"] = codes;
}

// Gives the register values as they are, with no decoding into ranges: disabled fixed ranges and
// invalid pairs appear too.
Json Mtrrs(const sim::MtrrRegisters& registers) {
  Json fixed = Json::array();
  for (uint64_t value : registers.fixed) fixed.push_back(Hex(value));
  Json variable = Json::array();
  for (const auto& pair : registers.variable) variable.push_back({{"base", Hex(pair.base)}, {"mask", Hex(pair.mask)}});
  return {{"vcnt", registers.variableCount},
          {"maxphyaddr", registers.maxPhysicalAddressBits},
          {"def_type", Hex(registers.defType)},
          {"fixed", fixed},
          {"variable", variable}};
}

// Writes one object per machine processor, in the order of boot.processors, including parked ones
// and ones the driver gave no number. Values the driver never supplied become null.
void Processors(const Report& r, Json& out) {
  Json processors = Json::array();
  for (const scenario::ProcessorEntry& p : r.boot.processors) {
    Json entry;
    entry["number"] = OrNull(p.number);
    entry["apic_id"] = p.apicId;
    entry["bsp"] = p.bsp;
    // mtrrs is indexed by machine index, not by driver number. When no registers were collected
    // for this index, the key is left out, not set to null.
    if (p.index < r.mtrrs.size()) entry["mtrrs"] = Mtrrs(r.mtrrs[p.index]);
    entry["state"] = OrNull(p.state);
    entry["bist"] = OrNull(p.bist);
    entry["disable_cause"] = OrNull(p.disableCause);
    entry["parked"] = p.parked;
    // The start-up text explains parking, so the key exists only when "parked" is true.
    if (p.parked) entry["startup"] = p.startup;
    // Both branches must be Json, because the conditional operator needs one common type for a
    // string and null.
    entry["stack_pointer"] = p.stackPointer ? Json(Hex(*p.stackPointer)) : Json(nullptr);
    entry["package"] = p.package;
    entry["core"] = p.core;
    entry["thread"] = p.thread;
    entry["condition"] = ProcessorCondition(r, p);
    // What the driver reports of it: the PI MP services' location and its
    // information block's CPUID signature.
    entry["location"] =
        p.location ? Json{{"package", p.location->package}, {"core", p.location->core}, {"thread", p.location->thread}}
                   : Json(nullptr);
    entry["signature"] = p.signature ? Json(Hex32(*p.signature)) : Json(nullptr);
    UINT16 family = 0;
    UINT8 model = 0;
    UINT8 stepping = 0;
    // The three values stay 0 without a signature, and the lines below then write null, so a
    // script never takes that 0 for a real family, model or stepping.
    if (p.signature) DecodeFamilyModelStepping(*p.signature, &family, &model, &stepping, nullptr);
    entry["family"] = p.signature ? Json(family) : Json(nullptr);
    entry["model"] = p.signature ? Json(model) : Json(nullptr);
    entry["stepping"] = p.signature ? Json(stepping) : Json(nullptr);
    Json msrs = Json::array();
    // An array of objects, not an object keyed by MSR, which keeps the order in which the values
    // were collected.
    for (const auto& [index, value] : p.msrs) msrs.push_back({{"msr", Hex(index)}, {"value", Hex(value)}});
    entry["msrs"] = msrs;
    processors.push_back(entry);
  }
  out["processors"] = processors;
}

void Mp(const Report& r, Json& out) {
  // Without MP data the key is still written, as null, which tells a script that the driver did
  // not get far enough to have any.
  if (!r.boot.mp) {
    out["mp"] = nullptr;
    return;
  }
  const scenario::MpSummary& mp = *r.boot.mp;
  // "wait_ended" tells why the wait for the other processors ended: "count" when waitEndedByCount
  // is set, else "time-out". The two times carry their unit, microseconds, in the key.
  out["mp"] = {{"number_of_cpus", mp.numberOfCpus},
               {"max_cpus", mp.maxCpus},
               {"wakeup_buffer", Hex(mp.wakeupBuffer)},
               {"idle_mode", mp.idleMode},
               {"startup_us", mp.startupUs},
               {"wait_ended", mp.waitEndedByCount ? "count" : "time-out"},
               {"wait_us", mp.waitUs}};
}

void Stops(const Report& r, Json& out) {
  Json stops = Json::array();
  for (const scenario::ProcessorStop& s : r.boot.stops) {
    // "index" is the machine index and is always there; "processor" is the driver's number and can
    // be null.
    stops.push_back({{"index", s.processor},
                     {"processor", OrNull(s.number)},
                     {"vector", s.vector >= 0 ? Json(s.vector) : Json(nullptr)},
                     {"error_code", Hex(s.errorCode)},
                     {"message", s.message}});
  }
  out["stops"] = stops;
}

void Exceptions(const Report& r, Json& out) {
  Json exceptions = Json::array();
  for (const scenario::ExceptionReport& e : r.boot.exceptions) {
    // Unlike a stop, an exception report has a plain processor number and vector, so neither is
    // ever null here.
    exceptions.push_back({{"processor", e.processor},
                          {"vector", e.vector},
                          {"error_code", Hex(e.errorCode)},
                          {"status_value", Hex32(e.statusValue)},
                          {"rip", Hex(e.rip)}});
  }
  out["exceptions"] = exceptions;
}

void MemoryMap(const Report& r, Json& out) {
  Json map = Json::array();
  for (const scenario::MemoryRange& m : r.boot.memoryMap) {
    map.push_back({{"base", Hex(m.base)}, {"length", Hex(m.length)}, {"kind", m.kind}});
  }
  out["memory_map"] = map;
}

// An empty array stands for a map that could not be read as well as for one with no entries; this
// section has no null form.
void Gcd(const Report& r, Json& out) {
  Json gcd = Json::array();
  for (const GcdRange& range : r.gcd) {
    gcd.push_back({{"base", Hex(range.base)}, {"length", Hex(range.length)}, {"attributes", Hex(range.attributes)}});
  }
  out["gcd"] = gcd;
}

// Bytes as lower-case hexadecimal, in memory order.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    // High half first, so the byte 0x3F becomes "3f" and each byte gives exactly two characters. A
    // vector without bytes gives an empty string.
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

void Microcode(const Report& r, Json& out) {
  Json entries = Json::array();
  for (const scenario::MicrocodeEntry& e : r.boot.microcode) {
    // Each entry carries the machine index, the APIC ID and, if there is one, the driver number,
    // so it can be matched with "processors" even when the processor has no number.
    entries.push_back({{"number", OrNull(e.number)},
                       {"index", e.index},
                       {"apic_id", e.apicId},
                       {"signature", Hex32(e.signature)},
                       {"revision", Hex32(e.revision)},
                       {"status", e.status ? Json(StatusName(*e.status)) : Json(nullptr)}});
  }
  out["microcode"] = entries;
}

void Tpm(const Report& r, Json& out) {
  // Null means there is no TPM data at all; a TPM with no events gives an object with an empty
  // "events" array.
  if (!r.boot.tpm) {
    out["tpm"] = nullptr;
    return;
  }
  Json events = Json::array();
  for (const scenario::TpmEvent& e : r.boot.tpm->events) {
    // Digest and data are written as hexadecimal text because they are raw bytes, which a JSON
    // string could not carry unchanged.
    events.push_back({{"pcr", e.pcr},
                      {"type", e.type},
                      {"digest", HexBytes(e.digest)},
                      {"data", HexBytes(e.data)},
                      {"hashed_length", e.hashedLength}});
  }
  out["tpm"] = {{"pcr1", HexBytes(r.boot.tpm->pcr1)}, {"events", events}};
}

// Keeps the kind of the value, so numbers stay JSON numbers and text stays a string. kNone leaves
// the switch and gives null, as does a kind outside the cases.
Json DataHubValue(const scenario::DataHubValue& v) {
  switch (v.kind) {
    case scenario::DataHubValue::Kind::kUnsigned:
      return v.unsignedValue;
    case scenario::DataHubValue::Kind::kSigned:
      return v.signedValue;
    case scenario::DataHubValue::Kind::kText:
      return v.text;
    case scenario::DataHubValue::Kind::kNone:
      break;
  }
  return nullptr;
}

// Every Data Hub record, decoded: value is a number, or an object of the
// record's fields.
void DataHub(const Report& r, Json& out) {
  Json records = Json::array();
  for (const scenario::DataHubEntry& e : r.boot.dataHub) {
    Json value;
    // One field with an empty key means the record is a single value, written without an object
    // around it. One field with a key still becomes an object, and a record with no fields becomes
    // an empty one.
    if (e.value.size() == 1 && e.value[0].key.empty()) {
      value = DataHubValue(e.value[0].value);
    } else {
      value = Json::object();
      // Fields keep their order. If two share a key, the later value replaces the earlier one.
      for (const scenario::DataHubField& field : e.value) value[field.key] = DataHubValue(field.value);
    }
    records.push_back({{"subclass", e.subclass},
                       {"instance", e.instance},
                       {"sub_instance", e.subInstance},
                       {"type", e.type},
                       {"name", e.name},
                       {"size", e.size},
                       {"value", value}});
  }
  out["datahub"] = records;
}

void Features(const Report& r, Json& out) {
  // Null when no feature data was collected, which differs from an object whose masks are zero.
  if (!r.boot.features) {
    out["features"] = nullptr;
    return;
  }
  out["features"] = {{"capability", Hex(r.boot.features->capability)}, {"enabled", Hex(r.boot.features->enabled)}};
}

void MsrLog(const Report& r, Json& out) {
  Json records = Json::array();
  for (const scenario::MsrLogRecord& record : r.boot.msrLog) {
    // Records are written in log order and repeats are kept, so several writes to one MSR show up
    // as several entries. They are tied to a processor by APIC ID alone.
    records.push_back({{"apic_id", record.apicId}, {"msr", Hex(record.msr)}, {"value", Hex(record.value)}});
  }
  out["msr_log"] = records;
}

// The S3 data block the platform's SMM code copied into SMRAM; null before.
void S3(const Report& r, Json& out) {
  if (!r.boot.s3) {
    out["s3"] = nullptr;
    return;
  }
  const scenario::SmramCpuDataReport& s3 = *r.boot.s3;
  // Offsets and sizes are plain numbers, while the two addresses below are hexadecimal strings.
  Json regions = Json::array();
  for (const scenario::SmramCpuDataReport::Region& region : s3.regions) {
    regions.push_back({{"name", region.name}, {"offset", region.offset}, {"size", region.size}});
  }
  out["s3"] = {
      {"smram_base", Hex(s3.smramBase)}, {"staging", Hex(s3.staging)}, {"size", s3.size}, {"regions", regions}};
}

void Ebda(const Report& r, Json& out) {
  const scenario::EbdaReport& ebda = r.boot.ebda;
  // This object is always written, since the EBDA data is not optional in the boot report; only
  // the reserved page can be null.
  out["ebda"] = {{"before", Hex(ebda.before)},
                 {"after", Hex(ebda.after)},
                 {"conventional_kb", ebda.conventionalKb},
                 {"reserved_page", ebda.reservedPage ? Json(Hex(*ebda.reservedPage)) : Json(nullptr)}};
}

// How idle APs wait after the pre-boot preparation; null before it ran.
void IdleMode(const Report& r, Json& out) {
  if (!r.boot.idleMode) {
    out["idle_mode"] = nullptr;
    return;
  }
  const scenario::IdleModeReport& idle = *r.boot.idleMode;
  // A mode without a hint has null for it, so a hint of 0 can be told from none.
  out["idle_mode"] = {{"mode", idle.mode}, {"hint", idle.hint ? Json(Hex(*idle.hint)) : Json(nullptr)}};
}

// 'procsim boot --audit' only.
void Audit(const Report& r, Json& out) {
  // Like "requests", the key is missing unless the command asked for it. An audit that found
  // nothing still has the key.
  if (r.audit) out["audit"] = AuditJson(*r.audit);
}

// Calls the same Warnings function that any other user of the report can call, so the wording is
// decided in one place.
void WarningList(const Report& r, Json& out) { out["warnings"] = Warnings(r); }

std::string EfiMemoryTypeName(uint32_t type) {
  // Indexed by the UEFI memory type value, so the order must follow that enumeration: 7 gives
  // EfiConventionalMemory. Values from 15 up, such as types reserved for vendors, are written as
  // numbers.
  static const char* const kNames[] = {"EfiReservedMemoryType",
                                       "EfiLoaderCode",
                                       "EfiLoaderData",
                                       "EfiBootServicesCode",
                                       "EfiBootServicesData",
                                       "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData",
                                       "EfiConventionalMemory",
                                       "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",
                                       "EfiACPIMemoryNVS",
                                       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace",
                                       "EfiPalCode",
                                       "EfiPersistentMemory"};
  return type < std::size(kNames) ? kNames[type] : Hex32(type);
}

// Every page and pool call of the boot, in order; k is what
// --fail-page-allocation / --fail-pool-allocation count.
void MemoryCalls(const Report& r, Json& out) {
  // Indexed by the EFI_ALLOCATE_TYPE value, so the order matters here too.
  static const char* const kAllocateTypes[] = {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"};
  Json calls = Json::array();
  for (const DxeMemoryCallRecord& c : r.boot.memoryCalls) {
    // These two flags decide which keys get a value: pages marks calls that count in pages,
    // allocation marks calls that hand out memory. Every record has all the keys, with null where
    // one does not apply.
    const bool pages = c.Call == DxeMemoryCall::AllocatePages || c.Call == DxeMemoryCall::FreePages;
    const bool allocation = c.Call == DxeMemoryCall::AllocatePages || c.Call == DxeMemoryCall::AllocatePool;
    Json call;
    switch (c.Call) {
      case DxeMemoryCall::AllocatePages:
        call["call"] = "AllocatePages";
        break;
      case DxeMemoryCall::FreePages:
        call["call"] = "FreePages";
        break;
      case DxeMemoryCall::AllocatePool:
        call["call"] = "AllocatePool";
        break;
      case DxeMemoryCall::FreePool:
        call["call"] = "FreePool";
        break;
    }
    // Only allocations are given an ordinal here; for the two free calls it is null, since the
    // failure options count allocations.
    call["k"] = allocation ? Json(c.Ordinal) : Json(nullptr);
    // The size test keeps a caller's invalid allocation type from reading past the table; such a
    // call is logged with null.
    call["type"] = c.Call == DxeMemoryCall::AllocatePages && c.Type < std::size(kAllocateTypes)
                       ? Json(kAllocateTypes[c.Type])
                       : Json(nullptr);
    call["memory_type"] = allocation ? Json(EfiMemoryTypeName(c.MemoryType)) : Json(nullptr);
    call["pages"] = pages ? Json(c.Size) : Json(nullptr);
    // Page calls give their size in bytes, so 3 pages are written as 12288. AllocatePool already
    // counts bytes, and FreePool is told no size, hence null.
    call["size"] = pages ? Json(c.Size * 4096) : c.Call == DxeMemoryCall::AllocatePool ? Json(c.Size) : Json(nullptr);
    // AllocateAnyPages ignores the address passed in, so only the other two types have a request
    // worth showing: an upper limit or an exact address.
    call["requested"] =
        c.Call == DxeMemoryCall::AllocatePages && c.Type != AllocateAnyPages ? Json(Hex(c.Requested)) : Json(nullptr);
    // Address 0 is taken to mean that the call has no address to show, as after a failed
    // allocation.
    call["address"] = c.Address != 0 ? Json(Hex(c.Address)) : Json(nullptr);
    call["status"] = StatusName(c.Status);
    // Tells a failure forced by the test options from one the memory services produced themselves.
    call["injected"] = c.Injected;
    calls.push_back(call);
  }
  out["memory_calls"] = calls;
}

// The sections in the order their keys appear.
const std::function<void(const Report&, Json&)> kSections[] = {
    Requests, Platform, StatusCodes, Processors, Mp, Stops, Exceptions, MemoryMap, Gcd,         Microcode,
    Tpm,      DataHub,  Features,    MsrLog,     S3, Ebda,  IdleMode,   Audit,     WarningList, MemoryCalls,
};

}  // namespace

// Runs the sections one after another over the same object. The ordered JSON type keeps keys in
// the order of insertion, so the order of kSections is the order in the output, and moving an
// entry there moves its keys.
nlohmann::ordered_json JsonReport(const Report& report) {
  Json out = Json::object();
  for (const auto& section : kSections) section(report, out);
  return out;
}

}  // namespace procsim
