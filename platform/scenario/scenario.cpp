// Builds a platform from scenario options and starts the driver on it.
#include "platform/scenario/scenario.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/driver_entry.h"
#include "features/feature_programming.h"
#include "hw/hw.h"
#include "microcode/microcode_load.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "mp_header.h"
#include "msr/apic.h"
#include "msr/feature_control.h"
#include "msr/machine_check.h"
#include "msr/misc.h"
#include "pi_mp_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/boot_recorder.h"
#include "platform/scenario/s3_platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/microcode_model.h"
#include "platform/sim/microcode_patch.h"
#include "platform/sim/processor.h"
#include "uefi/guids.h"
#include "uefi/status_code.h"
#include "x86/bios_data_area.h"

namespace scenario {

namespace {

// One row of the name table that PlatformProtocolFromName searches and PlatformProtocolNames
// lists.
struct NamedProtocol {
  PlatformProtocol protocol;
  const char* name;
};
// Both directions of the name lookup read this one table, so a protocol without a row here can be
// neither selected by name nor listed. The row order is the order PlatformProtocolNames returns.
constexpr NamedProtocol kPlatformProtocolNames[] = {
    {PlatformProtocol::StatusCode, "status-code"}, {PlatformProtocol::Metronome, "metronome"},
    {PlatformProtocol::DataHub, "data-hub"},       {PlatformProtocol::HiiDatabase, "hii-database"},
    {PlatformProtocol::HiiString, "hii-string"},   {PlatformProtocol::MemoryTest, "memory-test"},
    {PlatformProtocol::Policy, "policy"},          {PlatformProtocol::Tcg, "tcg"},
    {PlatformProtocol::SmmBase, "smm-base"},       {PlatformProtocol::SmmControl, "smm-control"},
};

// Holds the GUID by address, so the object it points to must outlive the table. Lookups compare
// the GUID's value, not its address.
struct NamedGuid {
  const EFI_GUID* guid;
  const char* name;
};
// Readable names for the GUIDs that ProtocolName meets. A protocol missing here still shows up in
// a report, but as a formatted GUID, so a new row changes the wording and never the set of
// protocols reported.
const NamedGuid kProtocolNames[] = {
    {&EFI_CPU_ARCH_PROTOCOL_GUID, "EFI_CPU_ARCH_PROTOCOL"},
    {&MTRR_SYNC_PROTOCOL_GUID, "MTRR_SYNC_PROTOCOL"},
    {&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, "FRAMEWORK_EFI_MP_SERVICES_PROTOCOL"},
    {&EFI_MP_SERVICES_PROTOCOL_GUID, "EFI_MP_SERVICES_PROTOCOL"},
    {&CPU_INFO_PROTOCOL_GUID, "CPU_INFO_PROTOCOL"},
    {&EFI_DEVICE_PATH_PROTOCOL_GUID, "EFI_DEVICE_PATH_PROTOCOL"},
    {&EFI_LOADED_IMAGE_PROTOCOL_GUID, "EFI_LOADED_IMAGE_PROTOCOL"},
    {&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, "EFI_STATUS_CODE_RUNTIME_PROTOCOL"},
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, "EFI_METRONOME_ARCH_PROTOCOL"},
    {&EFI_DATA_HUB_PROTOCOL_GUID, "EFI_DATA_HUB_PROTOCOL"},
    {&EFI_HII_DATABASE_PROTOCOL_GUID, "EFI_HII_DATABASE_PROTOCOL"},
    {&EFI_HII_STRING_PROTOCOL_GUID, "EFI_HII_STRING_PROTOCOL"},
    {&EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, "EFI_GENERIC_MEMORY_TEST_PROTOCOL"},
    {&PLATFORM_CPU_POLICY_PROTOCOL_GUID, "PLATFORM_CPU_POLICY_PROTOCOL"},
    {&EFI_SMM_BASE_PROTOCOL_GUID, "EFI_SMM_BASE_PROTOCOL"},
    {&EFI_SMM_CONTROL_PROTOCOL_GUID, "EFI_SMM_CONTROL_PROTOCOL"},
    {&SMM_READY_NOTIFY_PROTOCOL_GUID, "SMM_READY_NOTIFY_PROTOCOL"},
    {&EFI_LEGACY_BIOS_PROTOCOL_GUID, "EFI_LEGACY_BIOS_PROTOCOL"},
    {&EFI_TCG_PROTOCOL_GUID, "EFI_TCG_PROTOCOL"},
};

// Gives the registry form: three little groups from Data1 to Data3, then Data4 split after its
// second byte. The text is 36 characters plus the terminator, so it fits the 48-byte buffer.
std::string FormatGuid(const EFI_GUID& g) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buffer;
}

// Every (handle, protocol) pair of the protocol database.
std::vector<std::pair<EFI_HANDLE, EFI_GUID>> ProtocolDatabase(EFI_BOOT_SERVICES* bs) {
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> pairs;
  UINTN size = 0;
  // The first call passes no buffer and learns the needed byte count. The buffer-too-small status
  // is the success case here; any other answer means there is nothing to list, and the result is
  // empty.
  if (bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return pairs;
  std::vector<EFI_HANDLE> handles(size / sizeof(EFI_HANDLE));
  if (EFI_ERROR(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, handles.data()))) return pairs;
  for (EFI_HANDLE handle : handles) {
    EFI_GUID guids[kDxeMaxProtocolsPerHandle];
    UINTN count = DxeCoreHandleProtocols(handle, guids, kDxeMaxProtocolsPerHandle);
    // Two bounds hold the loop: the count the core returned and the capacity of the local array,
    // so a count above the capacity cannot read past the array.
    for (UINTN i = 0; i < count && i < kDxeMaxProtocolsPerHandle; ++i) pairs.emplace_back(handle, guids[i]);
  }
  return pairs;
}

// Words a memory kind for the report. The switch has no default, which lets a compiler warn when a
// new kind is not handled; a value outside the enumeration falls through to the bare description.
std::string MemoryKindName(sim::MemoryKind kind, const std::string& what) {
  switch (kind) {
    case sim::MemoryKind::kRam:
      return "ram";
    case sim::MemoryKind::kModelServed:
      return "reserved (" + what + ")";
    case sim::MemoryKind::kMmio:
      return "mmio (" + what + ")";
    case sim::MemoryKind::kHole:
      return "hole";
  }
  return what;
}

}  // namespace

// Matches the whole name with exact case, so "tcg" finds the protocol while "TCG" gives nullopt.
// The caller decides how to treat an unknown name.
std::optional<PlatformProtocol> PlatformProtocolFromName(const std::string& name) {
  for (const auto& entry : kPlatformProtocolNames) {
    if (name == entry.name) return entry.protocol;
  }
  return std::nullopt;
}

std::vector<std::string> PlatformProtocolNames() {
  std::vector<std::string> names;
  for (const auto& entry : kPlatformProtocolNames) names.emplace_back(entry.name);
  return names;
}

// Falls back to the formatted GUID, so the result is a usable label for unlisted protocols too.
std::string ProtocolName(const EFI_GUID& guid) {
  for (const auto& entry : kProtocolNames) {
    if (GuidEquals(*entry.guid, guid)) return entry.name;
  }
  return FormatGuid(guid);
}

std::string DescribeStatusCode(uint32_t type, uint32_t value) {
  // Exception reports carry the vector in the low byte of the value: 0x0305100E gives vector 14.
  // The type is masked first, so the severity bits do not matter here. This test precedes the
  // switch because the switch lists single values and has no case for this range.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE && value >= 0x03051000 && value <= 0x030510FF) {
    return "processor exception, vector " + std::to_string(value - 0x03051000);
  }
  switch (value) {
    case 0x00011007:
      return "host processor: application processors initialisation";
    case 0x00011004:
      return "host processor: self-test failed";
    case 0x00010001:
      return "computing unit: processor disabled";
    case 0x00010004:
      return "host processor: answered the wake-up but has no number";
    case 0x0001100A:
      return "host processor: microcode update failed";
    case 0x0001100D:
      return "host processor: no microcode update";
    case 0x00011005:
      return "host processor: boot processor selection";
    case 0x03050005:
      return "DXE driver: out of resources (MSR restore log full)";
    default:
      return "unknown";
  }
}

// The digest hook that StartDriver places in the protocol configuration. Digest must have room for
// the 20 bytes that SHA-1 produces.
void Sha1(const void* Data, uint64_t Size, uint8_t* Digest) {
  unsigned int length = 0;
  (void)EVP_Digest(Data, static_cast<size_t>(Size), Digest, &length, EVP_sha1(), nullptr);
}

namespace {

// An exception a processor is to raise on itself.
struct RaiseRequest {
  sim::Machine* machine;
  unsigned index;
  uint8_t vector;
  std::optional<uint32_t> errorCode;
  bool returned;  // the handler returned into the procedure
};

}  // namespace

struct Platform::State {
  // Destroyed after the machine, whose processors' threads may report to it
  // until they end.
  std::unique_ptr<BootRecorder> recorder;
  // The microcode model is built on a reference to this machine. Members are destroyed in reverse
  // order of declaration, so keeping the model below the machine makes it go first.
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::MicrocodeModel> microcode;
  // What the policy hands out: each patch of each file, kept for the
  // platform's life (the policy returns pointers into them).
  std::vector<PlatformMicrocodePatch> patches;
  bool tcgInstalled = false;
  // The core's configuration takes raw pointers to these regions and to guidHobs, which is why
  // both live here and not on StartDriver's stack.
  std::vector<DxeMemoryRegion> regions;
  // Flat bytes of the self-test entries. The entry in guidHobs points into this buffer, so growing
  // the vector after that entry is made would leave the pointer dangling.
  std::vector<uint8_t> bistHob;
  std::vector<DxeGuidHob> guidHobs;
  EFI_SYSTEM_TABLE* systemTable = nullptr;
  PlatformProtocolsConfig protocols{};
  bool booted = false;
  // What the entry point did, kept for every later Collect.
  EFI_STATUS entryStatus = EFI_SUCCESS;
  bool entryReturned = false;
  // Names of the protocols that appeared while the entry point ran, one per new (handle, GUID)
  // pair. A protocol installed on two handles is therefore listed twice.
  std::vector<std::string> installed;
  // Requests that named a processor the driver did not number, or whose start through the MP
  // services returned an error.
  std::vector<ExceptionRequest> unraised;
  std::vector<MsrChange> unapplied;
  // Handed to the processors that raise them; kept while the machine lives,
  // since a processor may still read its request after the wait ended.
  std::vector<std::unique_ptr<RaiseRequest>> raises;
};

// Defaulted here, after State is defined, because destroying the owned State needs the complete
// type.
Platform::~Platform() = default;

// Turns the options into a machine configuration, creates the machine, and then attaches what
// depends on it: the microcode model, the SMM code and, if asked for, the recorder. Returns null
// with a text in error when the profile, the requested boot processor or the machine cannot be
// had. The driver is not started until StartDriver.
std::unique_ptr<Platform> Platform::Create(const Options& options, std::string* error) {
  std::string profileError;
  std::string profileName = options.profile.empty() ? sim::DefaultProfileName() : options.profile;
  // A profile passed as data wins over a named one, and an empty name selects the default profile.
  auto profile = options.profileData ? options.profileData : sim::LoadProfile(profileName, &profileError);
  if (!profile) {
    *error = profileError;
    return nullptr;
  }
  std::unique_ptr<Platform> platform(new Platform());
  platform->options_ = options;
  platform->state_ = std::make_unique<State>();
  State& s = *platform->state_;

  if (options.bspApicId) {
    // The requested boot processor is looked up by APIC ID, not by its position in the profile.
    auto bsp = std::find_if(profile->cpus.begin(), profile->cpus.end(),
                            [&](const sim::ProfileCpu& cpu) { return cpu.apicId == *options.bspApicId; });
    if (bsp == profile->cpus.end()) {
      *error = "the profile has no processor with APIC ID " + std::to_string(*options.bspApicId);
      return nullptr;
    }
    // Moves the chosen processor to the front and keeps the others in order: APIC IDs 0, 2, 4, 6
    // with 4 requested become 4, 0, 2, 6. Collect counts on the boot processor starting at index 0
    // when it waits for the others from index 1. This must happen before the profile is copied
    // into the configuration.
    std::rotate(profile->cpus.begin(), bsp, bsp + 1);
  }
  sim::MachineConfig config;
  config.profile = *profile;
  config.cpuCount = options.cpus;
  config.mtrrVariableCount = options.mtrrVariableCount;
  config.microcodeRevision = options.microcodeRevision;
  config.platformId = options.platformId;
  config.firmwareCodeSelector = options.firmwareCodeSelector;
  config.firmwareDataSelector = options.firmwareDataSelector;
  // Another stepping: the processor's CPUID leaf 1 EAX, which is also the
  // signature its microcode must name.
  for (sim::ProfileCpu& cpu : config.profile.cpus) {
    // Signatures are keyed by APIC ID, so the reordering above does not disturb them; a processor
    // without an entry keeps the profile's own value.
    auto signature = options.signatures.find(cpu.apicId);
    if (signature == options.signatures.end()) continue;
    for (sim::CpuidLeaf& leaf : cpu.leaves) {
      if (leaf.leaf == 1) leaf.eax = signature->second;
    }
  }
  // The voltage field counts 1/8192 V; rounded up so that the driver's
  // millivolts come out as given.
  if (options.coreVoltageMv)
    config.coreVoltage = static_cast<unsigned>((*options.coreVoltageMv * 8192ULL + 999) / 1000);
  config.apStartup.resetBist = options.resetBist;
  config.apStartup.absent = options.absentAps;
  config.apStartup.lateUs = options.lateAps;
  config.apStartup.hangInInit = options.hangAps;
  config.apStartup.heldAfterFirstCallUs = options.heldAps;
  config.msrOverrides = options.msrOverrides;
  // The layout the earlier boot phase programmed, on processors that have
  // MTRRs (CPUID leaf 1 EDX bit 12); explicit overrides win.
  const sim::CpuidLeaf* leaf1 = profile->cpus.empty() ? nullptr : profile->cpus[0].Find(1);
  // Three conditions must hold: a layout was given, the first processor describes CPUID leaf 1,
  // and that leaf reports MTRRs. The pointer is null for an empty profile, so the null test has to
  // come before the EDX test.
  if (options.initialMtrrs && leaf1 != nullptr && (leaf1->edx & (1U << 12)) != 0) {
    for (const auto& [index, value] : sim::MtrrLayoutMsrs(*options.initialMtrrs, options.mtrrVariableCount,
                                                          profile->MaxPhysicalAddressBits(), config.memory)) {
      // emplace leaves an existing key alone. That is what lets an explicit override win, and it
      // works because msrOverrides was filled from the options before this loop.
      config.msrOverrides.emplace(index, value);
    }
  }
  config.removedMsrs = options.removedMsrs;
  // Zero or a negative value means the option is not set and leaves the configuration's default in
  // force.
  if (options.timeDilation > 0) config.timeDilation = options.timeDilation;
  // An exception reporter spins for ever after its report; this long of it
  // is enough to know, and keeps a boot that raises exceptions short.
  config.exceptionHandlerSpinLimitNs = 50000000;
  s.machine = sim::Machine::Create(config, error);
  if (!s.machine) return nullptr;
  s.microcode = std::make_unique<sim::MicrocodeModel>(*s.machine);
  ConnectSmmCode(*s.machine);
  // The recorder takes references to both the machine and the microcode model, so it can only be
  // built after them. Without it the timeline calls below turn into no-ops or return nullopt.
  if (options.recordTimeline) s.recorder = std::make_unique<BootRecorder>(*s.machine, *s.microcode);
  for (unsigned i = 0; i < s.machine->ProcessorCount(); ++i) {
    auto revision = options.microcodeRevisions.find(s.machine->ApicId(i));
    if (revision != options.microcodeRevisions.end()) {
      // The revision belongs in the upper half of this MSR, so revision 0x1B is stored as
      // 0x0000001B00000000. Processors with no entry of their own are not touched.
      s.machine->PopulateMsr(i, 0x8B, uint64_t{revision->second} << 32);
    }
  }
  // The patches are taken from the platform's own copy of the options. Pointers into the caller's
  // options object would dangle as soon as the caller let it go.
  for (const auto& patch : platform->options_.microcodePatches) s.patches.push_back({patch.data(), patch.size()});
  return platform;
}

sim::MicrocodeModel& Platform::Microcode() { return *state_->microcode; }

// Installs the protocol on the BSP. The status starts as EFI_NOT_READY, so the caller sees an
// error if the work on the BSP ends before the assignment.
EFI_STATUS Platform::InstallTcg() {
  EFI_STATUS status = EFI_NOT_READY;
  state_->machine->RunOnBsp([&] { status = InstallTcgProtocol(); });
  if (!EFI_ERROR(status)) state_->tcgInstalled = true;
  return status;
}

// Returns nullopt when no TCG protocol was set up, which keeps "no TPM" apart from a TPM with an
// empty event log. PCR 1 and the events are copied, so the report does not depend on the log's
// storage.
std::optional<TpmReport> Platform::Tpm() {
  if (!state_->tcgInstalled) return std::nullopt;
  TpmReport tpm;
  tpm.pcr1.assign(TcgPcr(1), TcgPcr(1) + kTcgSha1DigestSize);
  for (UINTN i = 0; i < TcgEventCount(); ++i) {
    const TcgEventRecord* record = TcgEvent(i);
    TpmEvent event;
    event.pcr = record->PcrIndex;
    event.type = record->EventType;
    event.digest.assign(record->Digest, record->Digest + kTcgSha1DigestSize);
    event.data.assign(record->EventData, record->EventData + record->EventSize);
    event.hashedLength = record->HashedLength;
    tpm.events.push_back(std::move(event));
  }
  return tpm;
}

// Joins two views of each processor: the machine's, by index, and the driver's start-up results,
// by number. The APIC ID is the key that links them, since index and number may differ.
std::vector<MicrocodeEntry> Platform::MicrocodeReport() {
  sim::Machine& machine = *state_->machine;
  std::vector<MicrocodeEntry> entries;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    MicrocodeEntry entry;
    entry.index = i;
    entry.apicId = machine.ApicId(i);
    const sim::CpuidLeaf* leaf1 = machine.Config().profile.cpus.at(i).Find(1);
    entry.signature = leaf1 != nullptr ? leaf1->eax : 0;
    entry.revision = state_->microcode->Revision(i);
    UINT32 apicId = 0;
    EFI_STATUS status = EFI_SUCCESS;
    // Results are read until the driver has no more, and the position n is itself the processor
    // number. A processor without a result keeps the entry's defaults for number and status.
    for (UINTN n = 0; GetMicrocodeStartupResult(n, &apicId, &status); ++n) {
      if (apicId != entry.apicId) continue;
      entry.number = static_cast<unsigned>(n);
      entry.status = status;
    }
    entries.push_back(entry);
  }
  return entries;
}

sim::Machine& Platform::Machine() { return *state_->machine; }

std::optional<Timeline> Platform::RecordedTimeline(const BootReport& report) const {
  if (!state_->recorder) return std::nullopt;
  return state_->recorder->Build(report);
}

// Opens a timeline entry and returns its handle, or nullopt when nothing is being recorded. Pass
// the result to EndMpServicesCall either way; that method accepts nullopt, so callers need no
// check for the recorder.
std::optional<size_t> Platform::BeginMpServicesCall(const std::string& caller, const std::string& call,
                                                    const void* procedure, std::optional<unsigned> processor,
                                                    uint64_t timeoutUs) {
  if (!state_->recorder) return std::nullopt;
  return state_->recorder->BeginPlatformCall(caller, call, procedure, processor, timeoutUs);
}

void Platform::EndMpServicesCall(std::optional<size_t> call, EFI_STATUS status) {
  if (state_->recorder && call) state_->recorder->EndPlatformCall(*call, status);
}

void Platform::NameProcedure(const void* procedure, const std::string& name) {
  if (state_->recorder) state_->recorder->NameProcedure(procedure, name);
}
EFI_SYSTEM_TABLE* Platform::SystemTable() { return state_->systemTable; }
bool Platform::RunOnBsp(const std::function<void()>& fn) { return state_->machine->RunOnBsp(fn); }

}  // namespace scenario

namespace scenario {

namespace {

constexpr UINT64 kRamCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP;
// Device registers are offered uncached and for run-time use, with none of the cacheable
// attributes RAM gets.
constexpr UINT64 kMmioCapabilities = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

// Collect compares the whole type with this, severity bits included, which is stricter than the
// masked test in DescribeStatusCode.
constexpr uint32_t kExceptionReportType = 0x90000002;
// The vector is added to this base, so the 256 values up to 0x030510FF are exception reports.
constexpr uint32_t kExceptionReportValueBase = 0x03051000;
constexpr uint32_t kApicBaseMsr = 0x1B;                 // IA32_APIC_BASE
constexpr uint64_t kApicBaseBsp = 1ULL << 8;            // IA32_APIC_BASE[8]: this processor is the BSP
constexpr uint32_t kVectorsWithErrorCode = 0x00027D00;  // #DF, #TS, #NP, #SS, #GP, #PF, #AC

// The machine index of the processor making a status-code report.
UINT32 ReportingProcessor() {
  // The status-code protocol calls this hook for the reporter's index, and the call also serves to
  // tell an active recorder about the report. The notice comes first, so it happens even when no
  // processor can be named.
  if (BootRecorder* recorder = BootRecorder::Active()) recorder->StatusCodeStored();
  const sim::Processor* processor = sim::Processor::Current();
  // With no current processor the report is marked as unknown, and Collect then leaves the
  // reporter unset instead of blaming index 0.
  return processor != nullptr ? processor->Index() : kStatusCodeReporterUnknown;
}

// Runs on the processor that is to take the exception: its next instruction
// after the raise takes it.
void EFIAPI RaiseOnThisProcessor(void* argument) {
  auto* request = static_cast<RaiseRequest*>(argument);
  request->machine->RaiseException(request->index, request->vector, request->errorCode);
  // This is the instruction that takes the exception. The store after it is reached only if the
  // handler returns, so the flag stays false while a handler spins.
  CpuPause();
  // The release store pairs with the acquire load in the waiting loop of RaiseRequestedExceptions,
  // which runs on another host thread.
  __atomic_store_n(&request->returned, true, __ATOMIC_RELEASE);
}

// An event of type EVT_NOTIFY_SIGNAL needs a notification function, but nothing has to happen on
// completion because the waiter polls the request itself.
void EFIAPI IgnoreSignal(EFI_EVENT, void*) {}

// Removes a configuration-table entry, as a platform without that table has.
void RemoveConfigurationTable(EFI_SYSTEM_TABLE* st, const EFI_GUID& guid) {
  // Compacts the table in place. With entries A, HOB, B and the HOB list to remove, A stays, B
  // moves to slot 1 and the count becomes 2. The order of the others is kept, and every entry with
  // that GUID goes.
  UINTN kept = 0;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (!GuidEquals(st->ConfigurationTable[i].VendorGuid, guid)) {
      st->ConfigurationTable[kept++] = st->ConfigurationTable[i];
    }
  }
  st->NumberOfTableEntries = kept;
}

}  // namespace

// Translates the simulated memory map into the regions the DXE core is started with. Kind decides
// both the GCD type and the cache attributes a region can take.
std::vector<DxeMemoryRegion> GcdRegionsOf(const sim::Machine& machine) {
  std::vector<DxeMemoryRegion> regions;
  for (const sim::MemoryRegion& region : machine.MemoryMap()) {
    DxeMemoryRegion r{};
    r.Base = region.base;
    r.Length = region.length;
    switch (region.kind) {
      case sim::MemoryKind::kRam:
        r.GcdType = EfiGcdMemoryTypeSystemMemory;
        r.Capabilities = kRamCapabilities;
        break;
      case sim::MemoryKind::kModelServed:
        // Reserved memory gets the same capabilities as RAM, but its type keeps it apart from the
        // system memory regions.
        r.GcdType = EfiGcdMemoryTypeReserved;
        r.Capabilities = kRamCapabilities;
        break;
      case sim::MemoryKind::kMmio:
        r.GcdType = EfiGcdMemoryTypeMemoryMappedIo;
        r.Capabilities = kMmioCapabilities;
        break;
      case sim::MemoryKind::kHole:
        // This continues the enclosing loop, so a hole skips the push_back below and leaves a gap
        // in the region list.
        continue;
    }
    regions.push_back(r);
  }
  return regions;
}

namespace {

// Encodes each 16-bit unit as one code point, as UCS-2 text needs, in one to three bytes. For
// example, 0x00E9 becomes C3 A9 and 0x20AC becomes E2 82 AC. The length counts units and leaves
// out the terminator.
std::string Utf8Of(const CHAR16* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A string of the package list that Producer names (the list's GUID), in
// "en-US", through the platform's HII string protocol.
std::optional<std::string> EnglishString(EFI_HII_STRING_PROTOCOL* strings, const EFI_GUID& producer, uint16_t id) {
  if (strings == nullptr) return std::nullopt;
  for (UINTN i = 0; i < HiiPackageListCount(); ++i) {
    const HiiPackageListRecord* list = HiiPackageList(i);
    if (list == nullptr || !GuidEquals(list->List->PackageListGuid, producer)) continue;
    CHAR16 text[256];
    UINTN size = sizeof(text);
    // GetString takes the buffer size in bytes and updates it to the string's size. If this list
    // lacks the string, or the text does not fit the 256 units, the search goes on with the next
    // list of the same producer.
    if (EFI_ERROR(strings->GetString(strings, "en-US", list->HiiHandle, id, text, &size, nullptr))) continue;
    // The returned size includes the terminator: 8 bytes are 4 units, of which 3 are text.
    return Utf8Of(text, size / sizeof(CHAR16) - 1);
  }
  return std::nullopt;
}

// What the driver reports once it started: each numbered processor's
// location through the PI MP services, the signature its information block
// holds, and every Data Hub record with its strings.
void CollectDriverReports(sim::Machine& machine, EFI_SYSTEM_TABLE* system, BootReport* report) {
  // The driver's protocols are called on the simulated BSP, and the report is filled by reference
  // from there. The processors must already carry their numbers, since both lookups below go by
  // number.
  machine.RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = system->BootServices;
    void* interface = nullptr;
    // A missing MP services protocol is not an error: the locations stay unset, while signatures
    // and Data Hub records are still gathered.
    auto* mp = !EFI_ERROR(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface))
                   ? static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface)
                   : nullptr;
    for (ProcessorEntry& processor : report->processors) {
      if (!processor.number) continue;
      EFI_PROCESSOR_INFORMATION info{};
      if (mp != nullptr && !EFI_ERROR(mp->GetProcessorInfo(mp, *processor.number, &info))) {
        processor.location = ProcessorEntry::Location{info.Location.Package, info.Location.Core, info.Location.Thread};
      }
      // Read directly from the driver's data, so it does not depend on the protocol having been
      // found.
      if (MpData != nullptr) processor.signature = MpData->CpuRecord[*processor.number].Info.ProcessorId[0];
    }
    interface = nullptr;
    auto* strings = !EFI_ERROR(bs->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface))
                        ? static_cast<EFI_HII_STRING_PROTOCOL*>(interface)
                        : nullptr;
    report->dataHub = DecodeDataHubRecords(PlatformDataHubRecords(), [strings](const EFI_GUID& producer, uint16_t id) {
      return EnglishString(strings, producer, id);
    });
  });
}

}  // namespace

// The steps depend on their order. The driver must have numbered the processors before MSR changes
// and exceptions can be aimed at them, the changes land before any exception is raised, and
// collecting comes last so that the report shows the effects of all of them.
BootReport Platform::Boot() {
  StartDriver();
  if (options_.readyToBoot && state_->entryReturned) ReadyToBoot();
  ApplyMsrChanges();
  RaiseRequestedExceptions();
  return Collect();
}

// Prepares the configuration on the host side, then runs core set-up, protocol installation and
// the driver's entry point in one piece on the BSP. Afterwards it works out whether the entry
// point returned and which protocols appeared meanwhile. It leaves its results in State for the
// steps that Boot runs next.
void Platform::StartDriver() {
  State& s = *state_;
  sim::Machine& machine = *s.machine;
  s.regions = GcdRegionsOf(machine);

  // Self-test results the earlier boot phase handed over: {APIC ID, BIST}
  // entries, only when the scenario gives some (an entry overrides what the
  // processor itself reports at reset).
  for (const auto& [apicId, bist] : options_.bistHob) {
    // Each entry is two 32-bit words stored back to back, so APIC ID 2 with BIST 1 adds the eight
    // bytes 02 00 00 00 01 00 00 00.
    uint32_t entry[2] = {apicId, bist};
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry);
    s.bistHob.insert(s.bistHob.end(), bytes, bytes + sizeof(entry));
  }
  // The pointer is taken only after the last insert, because each insert may move the buffer. With
  // no entries the HOB is left out altogether.
  if (!s.bistHob.empty()) s.guidHobs.push_back({CPU_BIST_HOB_GUID, s.bistHob.data(), s.bistHob.size()});

  const Options& o = options_;
  PlatformProtocolsConfig& p = s.protocols;
  // Starts from a clean configuration. The fields below and ConfigureSmmPlatform then fill it, so
  // nothing may be set before this line.
  p = PlatformProtocolsConfig{};
  p.StatusCode = !o.absentProtocols.count(PlatformProtocol::StatusCode);
  p.Metronome = !o.absentProtocols.count(PlatformProtocol::Metronome);
  p.DataHub = !o.absentProtocols.count(PlatformProtocol::DataHub);
  p.HiiDatabase = !o.absentProtocols.count(PlatformProtocol::HiiDatabase);
  p.HiiString = !o.absentProtocols.count(PlatformProtocol::HiiString);
  p.MemoryTest = !o.absentProtocols.count(PlatformProtocol::MemoryTest);
  p.CpuPolicy = !o.absentProtocols.count(PlatformProtocol::Policy);
  p.StatusCodeReporter = ReportingProcessor;
  p.MetronomeTickPeriod = o.metronomeTickPeriod;
  p.PolicyRevision = o.policyRevision;
  p.FeatureFlags[0] = o.featureFlags[0];
  p.FeatureFlags[1] = o.featureFlags[1];
  p.Settings.BspSelectionMode = o.bspSelectionMode;
  p.Settings.S3PlatformValue = o.s3PlatformValue;
  p.Settings.SmiCommand = o.smiCommand;
  // A TCG protocol that is to arrive late is held back here as well, and is installed by
  // InstallTcg after the entry point has returned.
  p.Tcg = !o.absentProtocols.count(PlatformProtocol::Tcg) && !o.tcgAfterEntry;
  p.TcgSha1 = Sha1;
  // Reads the MSR on whichever processor makes the call, so the answer follows the BSP role if it
  // moves to another processor.
  p.CallerIsBsp = [] { return (ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_BSP) != 0; };
  s.tcgInstalled = p.Tcg;
  // A platform states the processors its board can hold; by default this
  // one states the simulated machine's (absent ones included), as a board
  // built for that machine would.
  p.MaxProcessorFactors[0] = 1;
  p.MaxProcessorFactors[1] = 1;
  p.MaxProcessorFactors[2] = 1;
  // Zero means no limit was given, and the machine's processor count is used.
  p.MaxProcessorFactors[3] = o.maxCpus != 0 ? o.maxCpus : machine.ProcessorCount();
  p.Patches = s.patches.data();
  p.PatchCount = s.patches.size();
  p.ProcessorInfo = o.processorInfo;
  // Points into options_, which lives as long as the platform, so the text stays valid after this
  // method returns.
  p.HiiLanguages = o.hiiLanguages.empty() ? nullptr : o.hiiLanguages.c_str();
  p.HiiNewStringFailAt = o.hiiNewStringFailAt;
  // Receives the configuration by pointer, so it must run after the reset above and before
  // InstallPlatformProtocols uses the result.
  ConfigureSmmPlatform(machine, &p);

  EFI_STATUS entryStatus = EFI_SUCCESS;
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> before;
  std::vector<std::pair<EFI_HANDLE, EFI_GUID>> after;
  // Separates "set-up failed" from "the driver ran". A failed set-up leaves the lambda by an
  // ordinary return, which RunOnBsp's result alone would not tell from a driver that finished.
  bool setUp = false;
  bool returned = machine.RunOnBsp([&] {
    DxeCoreConfig config{};
    config.Regions = s.regions.data();
    config.RegionCount = s.regions.size();
    config.PhysicalAddressBits = static_cast<UINT8>(machine.Config().profile.MaxPhysicalAddressBits());
    config.TscFrequencyHz = machine.TscFrequencyHz();
    config.TimerVector = machine.Config().timerVector;
    // The core counts in units of 100 ns, so a period of 10000000 ns is passed as 100000.
    config.TimerPeriod100ns = machine.Config().timerPeriodNs / 100;
    config.GuidHobs = s.guidHobs.data();
    config.GuidHobCount = s.guidHobs.size();
    // Counted from the end of the core's set-up; the platform protocols
    // allocate nothing from the core, so the count is the driver's own.
    config.FailPageAllocation = o.failPageAllocation;
    config.FailPoolAllocation = o.failPoolAllocation;
    s.systemTable = DxeCoreInitialize(config);
    if (s.systemTable == nullptr) return;
    // The tables are created by DxeCoreInitialize, so they can only be removed after it, and must
    // be gone before the driver looks for them.
    if (o.noDxeServicesTable) RemoveConfigurationTable(s.systemTable, EFI_DXE_SERVICES_TABLE_GUID);
    if (o.noHobList) RemoveConfigurationTable(s.systemTable, EFI_HOB_LIST_GUID);
    if (EFI_ERROR(InstallPlatformProtocols(p))) return;
    EFI_HANDLE image = DxeCoreCreateImageHandle(reinterpret_cast<void*>(&CpuDriverEntry), 0x10000);
    if (o.legacyBios == LegacyBios::kBeforeEntry) (void)InstallLegacyBiosProtocol();
    if (o.beforeEntry) o.beforeEntry(s.systemTable);
    // Both BIOS data area values are read after the beforeEntry hook and before the driver, so
    // whatever the hook wrote there counts as the starting state.
    ebdaSegmentAtStart_ = MmioRead16(BDA_EBDA_SEGMENT);
    conventionalKbAtStart_ = MmioRead16(BDA_CONVENTIONAL_MEMORY_KB);
    // Taken after the platform's protocols, the early legacy BIOS protocol and the hook, so that
    // none of them is credited to the driver in the comparison below.
    before = ProtocolDatabase(s.systemTable->BootServices);
    setUp = true;
    // The driver is linked into this program and called directly, so its global state would
    // otherwise carry over from an earlier boot in the same process.
    ResetDriverStateForLoad();
    if (s.recorder) {
      // The services are tapped only now, which keeps the platform's own set-up calls and the
      // snapshot above off the timeline.
      s.recorder->TapServices(s.systemTable);
      s.recorder->EntryBegins();
    }
    entryStatus = CpuDriverEntry(image, s.systemTable);
    if (s.recorder) s.recorder->EntryEnds(true, entryStatus);
    after = ProtocolDatabase(s.systemTable->BootServices);
  });
  // When the driver does not return, the EntryEnds call inside the lambda is never reached, so the
  // timeline's entry is closed here. The setUp test ensures EntryBegins was called first.
  if (s.recorder && setUp && !returned) s.recorder->EntryEnds(false, EFI_ABORTED);
  s.entryReturned = returned && setUp;
  // Still EFI_SUCCESS if the entry point never returned, so the status means something only
  // together with entryReturned.
  s.entryStatus = entryStatus;
  s.booted = true;
  // Late installations come after the second snapshot, so they do not appear in the list of
  // protocols the driver installed.
  if (s.entryReturned && o.tcgAfterEntry && !o.absentProtocols.count(PlatformProtocol::Tcg)) {
    (void)InstallTcg();
  }
  if (s.entryReturned && o.legacyBios == LegacyBios::kAfterEntry) (void)InstallLegacyBios();

  // A pair is new unless both handle and GUID were there before, so a known protocol on a new
  // handle still counts. If the driver did not return, the second snapshot is empty and nothing is
  // listed.
  for (const auto& pair : after) {
    bool existed = false;
    for (const auto& old : before) {
      if (old.first == pair.first && GuidEquals(old.second, pair.second)) existed = true;
    }
    if (!existed) s.installed.push_back(ProtocolName(pair.second));
  }
}

// Options name processors by the driver's number, while the machine wants an index. The APIC ID
// leads from one to the other: number 1 with APIC ID 2 resolves to whichever index has APIC ID 2.
// Changes without a match are kept for the report.
void Platform::ApplyMsrChanges() {
  State& s = *state_;
  if (!s.entryReturned) return;
  MP_PROCESSOR_REPORT byNumber[kMaxCpus];
  // Clamped to the array's size, so the loops below stay inside it whatever count comes back.
  const UINTN numbered = std::min<UINTN>(GetMpProcessorReport(byNumber, kMaxCpus), kMaxCpus);
  for (const MsrChange& change : options_.msrChanges) {
    std::optional<unsigned> index;
    for (UINTN n = 0; n < numbered; ++n) {
      if (byNumber[n].Number != change.processor) continue;
      for (unsigned i = 0; i < s.machine->ProcessorCount(); ++i) {
        if (s.machine->ApicId(i) == byNumber[n].ApicId) index = i;
      }
    }
    if (!index) {
      s.unapplied.push_back(change);
      continue;
    }
    s.machine->PopulateMsr(*index, change.msr, change.value);
  }
}

// Exceptions asked for once the start-up is over. The BSP takes its own at
// its next instruction; an AP is handed a procedure through the PI MP
// services that raises it where it runs, the way a procedure that faults
// would, and the tool waits until that processor's handler has either
// returned or been stopped spinning after its report.
void Platform::RaiseRequestedExceptions() {
  State& s = *state_;
  sim::Machine& machine = *s.machine;
  if (!s.entryReturned) return;
  MP_PROCESSOR_REPORT byNumber[kMaxCpus];
  const UINTN numbered = std::min<UINTN>(GetMpProcessorReport(byNumber, kMaxCpus), kMaxCpus);
  for (const ExceptionRequest& request : options_.raiseExceptions) {
    // The processor count is one past the last index and stands for "not found" until a match
    // replaces it.
    unsigned index = machine.ProcessorCount();
    for (UINTN n = 0; n < numbered; ++n) {
      if (byNumber[n].Number != request.processor) continue;
      for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
        if (machine.ApicId(i) == byNumber[n].ApicId) index = i;
      }
    }
    if (index >= machine.ProcessorCount()) {
      s.unraised.push_back(request);
      continue;
    }
    // Each request is allocated on its own, so its address holds when the vector grows for a later
    // request. The processor keeps using that address.
    s.raises.push_back(
        std::make_unique<RaiseRequest>(RaiseRequest{&machine, index, request.vector, std::nullopt, false}));
    RaiseRequest& raise = *s.raises.back();
    // The bound on the vector keeps the shift within the 32-bit mask. Vector 13 finds its bit set
    // and gets an error code of 0, while vector 9 finds it clear and gets none.
    if (request.vector < 32 && ((kVectorsWithErrorCode >> request.vector) & 1U) != 0) raise.errorCode = 0;
    // Asks the MSR instead of assuming index 0, because the BSP role may have moved during
    // start-up.
    const bool isBsp = (machine.PeekMsr(index, kApicBaseMsr).value_or(0) & kApicBaseBsp) != 0;
    if (isBsp) {
      machine.RunOnBsp([&] { RaiseOnThisProcessor(&raise); });
      continue;
    }
    // Stays an error if the lambda leaves early because the protocol or the event could not be
    // had, so the request ends up among the unraised ones.
    EFI_STATUS status = EFI_NOT_STARTED;
    machine.RunOnBsp([&] {
      EFI_BOOT_SERVICES* bs = s.systemTable->BootServices;
      void* interface = nullptr;
      EFI_EVENT done = nullptr;
      if (EFI_ERROR(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface)) ||
          EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr, &done))) {
        return;
      }
      auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
      const auto* procedure = reinterpret_cast<const void*>(&RaiseOnThisProcessor);
      NameProcedure(procedure, "RaiseOnThisProcessor");
      const std::optional<size_t> call = BeginMpServicesCall(
          "--raise-exception", "PI StartupThisAP(RaiseOnThisProcessor, " + std::to_string(request.processor) + ")",
          procedure, request.processor, 0);
      // Passing an event makes the call return without waiting for the procedure. That matters
      // because an exception handler that spins would never let a blocking call finish. The
      // timeout of 0 sets no limit.
      status = mp->StartupThisAP(mp, RaiseOnThisProcessor, request.processor, done, 0, &raise, nullptr);
      // Records the outcome of the start request, not the end of the procedure.
      EndMpServicesCall(call, status);
    });
    if (EFI_ERROR(status)) {
      s.unraised.push_back(request);
      continue;
    }
    // The reporter spins for the machine's limit after its report; give it
    // that, dilated, and plenty of host time besides.
    const double dilation = machine.Config().timeDilation;
    // With a dilation of 1 and the 50 ms limit set in Create, this is 20 s plus 4 times 50 ms, or
    // 20.2 s of host time.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20) +
        std::chrono::nanoseconds(static_cast<int64_t>(4.0 * dilation * machine.Config().exceptionHandlerSpinLimitNs));
    // Ends when the processor was stopped, when the handler returned, or at the deadline. A
    // timeout is not recorded as a failure; the loop simply moves on to the next request.
    while (!machine.IsStopped(index) && !__atomic_load_n(&raise.returned, __ATOMIC_ACQUIRE) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Builds a fresh report from the saved results of the start and the current state of the machine
// and the driver, so it can be called again later. Order matters inside: processors are numbered
// first, then stops are tied to them, and exceptions are tied to the stops.
BootReport Platform::Collect() {
  State& s = *state_;
  BootReport report;
  sim::Machine& machine = *s.machine;
  const sim::Profile& profile = machine.Config().profile;
  report.profile = profile.name;
  report.brand = profile.brand;
  for (const sim::MemoryRegion& region : machine.MemoryMap()) {
    report.memoryMap.push_back({region.base, region.length, MemoryKindName(region.kind, region.what)});
  }
  report.entryReturned = s.entryReturned;
  report.entryStatus = s.entryStatus;
  report.protocols = s.installed;
  report.unraisedExceptions = s.unraised;
  report.unappliedMsrChanges = s.unapplied;

  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  for (UINTN i = 0; i < count; ++i) {
    StatusCode code;
    code.type = records[i].Type;
    code.value = records[i].Value;
    code.instance = records[i].Instance;
    if (records[i].HasData) {
      // DataSize may exceed what the record stores, so only the bytes within its capacity are
      // copied.
      UINTN kept = std::min<UINTN>(records[i].DataSize, kStatusCodeDataCapacity);
      code.data.assign(records[i].Data, records[i].Data + kept);
      EFI_STATUS_CODE_DATA header{};
      if (kept >= sizeof(header)) {
        // Copied out instead of cast, as the byte buffer need not be aligned for the header. The
        // size reported is the one the header states, which can differ from the number of bytes
        // kept.
        std::memcpy(&header, records[i].Data, sizeof(header));
        code.dataSize = header.Size;
      }
    }
    if (records[i].Reporter != kStatusCodeReporterUnknown) code.reporter = records[i].Reporter;
    report.statusCodes.push_back(std::move(code));
  }

  // The start-up does not wait for processors it does not number: one that
  // answered may still be on its way to its park (a slow host thread). Give
  // those a moment, so that the report shows where each one ended up.
  if (report.entryReturned) {
    // One second in total, shared by all processors, so many slow ones cannot add up to a long
    // wait.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (unsigned i = 1; i < machine.ProcessorCount(); ++i) {
      // These are late because the scenario asked for it, so waiting would only use up the time
      // meant for the others.
      if (options_.lateAps.count(machine.ApicId(i)) != 0) continue;
      while (machine.ApStartup(i).phase == sim::ApStartupPhase::kStarting && !machine.IsStopped(i) &&
             std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // The driver's own records say which processor got which number; a
  // processor of the machine they do not list was left unnumbered.
  MP_PROCESSOR_REPORT numbered[kMaxCpus];
  const UINTN numberedCount = GetMpProcessorReport(numbered, kMaxCpus);
  MP_STARTUP_SUMMARY summary{};
  // False means the driver has no start-up summary to give. The report then has no MP section, and
  // no processor is marked as parked below.
  const bool mpBuilt = GetMpStartupSummary(&summary) != FALSE;
  if (mpBuilt) {
    report.mp = MpSummary{summary.NumberOfCpus,          summary.MaxCpus,
                          summary.WakeupBuffer,          summary.IdleMode,
                          summary.StartupMicroseconds,   summary.ReportWaitEndedByCount != FALSE,
                          summary.ReportWaitMicroseconds};
  }
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    ProcessorEntry processor;
    processor.index = i;
    processor.apicId = machine.ApicId(i);
    processor.bsp = (machine.PeekMsr(i, kApicBaseMsr).value_or(0) & kApicBaseBsp) != 0;
    if (i < profile.cpus.size()) {
      processor.package = profile.cpus[i].package;
      processor.core = profile.cpus[i].core;
      processor.thread = profile.cpus[i].thread;
    }
    // The count is used unclamped, so the loop checks the array's bound itself.
    for (UINTN n = 0; n < numberedCount && n < kMaxCpus; ++n) {
      if (numbered[n].ApicId == processor.apicId) {
        processor.number = numbered[n].Number;
        processor.state = numbered[n].State;
        processor.bist = numbered[n].Bist;
        processor.disableCause = numbered[n].DisableCause;
      }
    }
    {
      const sim::ApStartupState startup = machine.ApStartup(i);
      // Zero means not set. The stack a processor parked on is preferred, and the mailbox address
      // stands in when there is none.
      if (startup.parkStack != 0) {
        processor.stackPointer = startup.parkStack;
      } else if (startup.mailbox != 0) {
        processor.stackPointer = startup.mailbox;
      }
    }
    // Requires the summary as well, since without it every processor would lack a number and be
    // shown as parked.
    if (mpBuilt && !processor.number) {
      processor.parked = true;
      const sim::ApStartupState startup = machine.ApStartup(i);
      processor.startup = startup.message;
      processor.startupPhase = startup.phase;
      // The machine's own message is more specific and wins; the phase supplies a phrase only when
      // there is no message.
      if (processor.startup.empty()) {
        switch (startup.phase) {
          case sim::ApStartupPhase::kIdle:
            processor.startup = "never woken";
            break;
          case sim::ApStartupPhase::kWaitingForSipi:
            processor.startup = "did not answer the start-up IPI";
            break;
          case sim::ApStartupPhase::kStarting:
            processor.startup = "still starting";
            break;
          case sim::ApStartupPhase::kInStartupCode:
            processor.startup = "in the start-up code, not numbered";
            break;
          case sim::ApStartupPhase::kParked:
            processor.startup = "parked by the start-up code";
            break;
          case sim::ApStartupPhase::kFaulted:
            processor.startup = "faulted in the start-up code";
            break;
        }
      }
    }
    report.processors.push_back(processor);
  }
  // Needs the numbers assigned in the loop above, and needs the driver to have come back from its
  // entry point, because it calls the driver's protocols.
  if (report.entryReturned) CollectDriverReports(machine, s.systemTable, &report);
  for (const sim::StopRecord& stop : machine.Stops()) {
    ProcessorStop entry{stop.processor, std::nullopt, stop.vector, stop.errorCode.value_or(0), stop.message};
    // A stop names the machine index, which is also the position in the processor list.
    if (stop.processor < report.processors.size()) entry.number = report.processors[stop.processor].number;
    report.stops.push_back(entry);
  }

  // Exception reports: the record carries the context (ExceptionData at data
  // offset 24, Rip at 696). The processor is the one that made the report,
  // else the one that stopped on that vector, taken in order.
  std::vector<bool> stopUsed(report.stops.size(), false);
  for (const StatusCode& code : report.statusCodes) {
    if (code.type != kExceptionReportType || code.value < kExceptionReportValueBase ||
        code.value > kExceptionReportValueBase + 0xFF) {
      continue;
    }
    ExceptionReport exception;
    exception.vector = code.value - kExceptionReportValueBase;
    exception.statusValue = code.value;
    // Each field is read only if the data reaches its end: 24 + 8 = 32 bytes for the error code
    // and 696 + 8 = 704 for Rip. Shorter data leaves the defaults.
    if (code.data.size() >= 32) std::memcpy(&exception.errorCode, &code.data[24], 8);
    if (code.data.size() >= 704) std::memcpy(&exception.rip, &code.data[696], 8);
    std::optional<unsigned> index = code.reporter;
    for (size_t i = 0; i < report.stops.size(); ++i) {
      // Each stop is used once. Two reports of vector 13 without a reporter thus pair with the
      // first and the second stop on that vector, while a known reporter matches only its own
      // stop.
      if (!stopUsed[i] && report.stops[i].vector == static_cast<int>(exception.vector) &&
          (!index || *index == report.stops[i].processor)) {
        stopUsed[i] = true;
        index = report.stops[i].processor;
        break;
      }
    }
    // Reported by processor number where the driver numbered it.
    if (index) {
      // The machine index is the fallback for a processor the driver did not number.
      exception.processor = *index;
      if (*index < report.processors.size() && report.processors[*index].number) {
        exception.processor = *report.processors[*index].number;
      }
    }
    report.exceptions.push_back(exception);
  }
  report.microcode = MicrocodeReport();
  report.tpm = Tpm();
  FillFeatureReport(&report);
  CollectS3Reports(&report);
  UINTN callCount = 0;
  const DxeMemoryCallRecord* calls = DxeCoreMemoryCalls(&callCount);
  // The call count may be larger than the number of records kept, so the copy stops at the record
  // capacity.
  report.memoryCalls.assign(calls, calls + std::min<UINTN>(callCount, kDxeMaxMemoryCallRecords));
  return report;
}

// Lists the MSRs to show for one processor in ascending order: 12 fixed ones plus a control and a
// status register for each machine-check bank. A processor reporting 6 banks gives 12 + 2 * 6 = 24
// indexes. Without IA32_MCG_CAP the bank count is 0.
std::vector<uint32_t> FeatureMsrIndexes(const sim::Machine& machine, unsigned processor) {
  std::vector<uint32_t> indexes = {MSR_PIC_MSG_CONTROL,  IA32_APIC_BASE,        IA32_FEATURE_CONTROL,
                                   MSR_BASELINE_CONTROL, IA32_AES_CONFIG,       IA32_PERF_CTL,
                                   IA32_THERM_INTERRUPT, IA32_MISC_ENABLE,      MSR_MISC_FEATURE_CONTROL,
                                   MSR_MISC_PWR_MGMT,    IA32_PLATFORM_DCA_CAP, IA32_DCA_0_CAP};
  const auto banks =
      static_cast<uint32_t>(machine.PeekMsr(processor, IA32_MCG_CAP).value_or(0) & IA32_MCG_CAP_COUNT_MASK);
  for (uint32_t bank = 0; bank < banks; ++bank) {
    indexes.push_back(McBankCtl(bank));
    indexes.push_back(McBankStatus(bank));
  }
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

// Clears each part before filling it, so it can also refresh a report that was filled earlier.
void Platform::FillFeatureReport(BootReport* report) {
  sim::Machine& machine = *state_->machine;
  for (ProcessorEntry& processor : report->processors) {
    processor.msrs.clear();
    for (uint32_t index : FeatureMsrIndexes(machine, processor.index)) {
      std::optional<uint64_t> value = machine.PeekMsr(processor.index, index);
      // An MSR the processor does not have is left out of the map, so it cannot be mistaken for
      // one that reads as zero.
      if (value) processor.msrs[index] = *value;
    }
  }
  UINT64 capability = 0;
  UINT64 enabled = 0;
  report->features.reset();
  // Left unset when the driver has no feature data, which differs from a report with all bits
  // clear.
  if (GetFeatureReport(&capability, &enabled)) report->features = FeatureReport{capability, enabled};
  report->msrLog.clear();
  if (MpData != nullptr) {
    // Bounded by the log's capacity, so the loop stays inside the array even if the stored count
    // is larger.
    const UINTN count = std::min<UINTN>(MpData->MsrRestoreLogCount, kMsrRestoreLogCapacity);
    for (UINTN i = 0; i < count; ++i) {
      const MSR_RESTORE_RECORD& record = MpData->MsrRestoreLog[i];
      report->msrLog.push_back({record.ApicId, record.MsrIndex, record.Value});
    }
  }
}

}  // namespace scenario
