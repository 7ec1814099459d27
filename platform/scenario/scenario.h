// A scenario: the simulated machine, the DXE core with its HOB list and
// platform protocols, and the driver started on the boot processor, built
// from one set of options. procsim and the end-to-end tests drive the driver
// through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dxe/dxe_core.h"
#include "platform/scenario/data_hub_report.h"
#include "platform/scenario/timeline.h"
#include "platform/sim/ap_startup.h"
#include "platform/sim/mtrr_model.h"
#include "platform/sim/profile.h"
#include "platform_cpu_policy.h"
#include "uefi/base.h"
#include "uefi/system_table.h"

namespace sim {
class Machine;
class MicrocodeModel;
}  // namespace sim

namespace scenario {

class BootRecorder;

// Platform protocols a scenario can leave out, by their option names.
enum class PlatformProtocol {
  StatusCode,
  Metronome,
  DataHub,
  HiiDatabase,
  HiiString,
  MemoryTest,
  Policy,
  Tcg,
  SmmBase,  // installed with SmmControl at the ready-to-boot step
  SmmControl,
};
std::optional<PlatformProtocol> PlatformProtocolFromName(const std::string& name);
std::vector<std::string> PlatformProtocolNames();

// When the platform's compatibility support module installs
// EFI_LEGACY_BIOS_PROTOCOL.
enum class LegacyBios {
  kNone,
  kBeforeEntry,  // before the driver's entry point
  kAfterEntry,   // once the entry point returned
};

struct ExceptionRequest {
  unsigned processor = 0;
  uint8_t vector = 0;
};

// A register changed behind the driver's back once the entry point has
// returned: MSR msr of the processor with this number takes value as it is,
// past the processor's rules (a locked register included), the way a
// misbehaving component or a fault would leave it.
struct MsrChange {
  unsigned processor = 0;  // the driver's number
  uint32_t msr = 0;
  uint64_t value = 0;
};

struct Options {
  std::string profile;                      // name or file path; empty: the default profile
  std::optional<sim::Profile> profileData;  // a profile built in code; wins over profile
  unsigned cpus = 0;                        // 0: every processor of the profile
  // The processor of the profile with this APIC ID is the BSP (by default
  // the profile's first one).
  std::optional<uint32_t> bspApicId;
  // The code and data selectors the earlier boot phase leaves the
  // processors on (its GDT has 64-bit code and flat data there).
  uint16_t firmwareCodeSelector = 0x38;
  uint16_t firmwareDataSelector = 0x30;
  unsigned mtrrVariableCount = 10;
  uint64_t microcodeRevision = 0;
  // Microcode: the revision a processor starts with (APIC ID -> revision;
  // the others start with microcodeRevision), a processor of another
  // stepping (APIC ID -> CPUID leaf 1 EAX), and IA32_PLATFORM_ID[52:50].
  std::map<uint32_t, uint32_t> microcodeRevisions;
  std::map<uint32_t, uint32_t> signatures;
  unsigned platformId = 0;
  // EFI_TCG_PROTOCOL is installed before the driver unless it is absent or
  // comes only after the entry point returned.
  bool tcgAfterEntry = false;
  std::optional<uint32_t> coreVoltageMv;      // IA32_PERF_STATUS voltage; none: the machine's default (1 V)
  std::map<uint32_t, uint32_t> resetBist;     // APIC ID -> self-test result in EAX at reset
  std::map<uint32_t, uint32_t> bistHob;       // APIC ID -> entry of the earlier phase's BIST HOB
  std::set<uint32_t> absentAps;               // APIC IDs that never answer a start-up IPI
  std::map<uint32_t, uint64_t> lateAps;       // APIC ID -> microseconds before it answers
  std::set<uint32_t> hangAps;                 // APIC IDs that hang in their initialisation
  std::map<uint32_t, uint64_t> heldAps;       // APIC ID -> microseconds held after its initialisation
  uint32_t maxCpus = 0;                       // the policy's processor factors multiply to this (0: machine's count)
  std::map<uint32_t, uint64_t> msrOverrides;  // initial MSR values (win over the MTRR layout)
  // The MTRRs the earlier boot phase left; nullopt leaves them all zero.
  std::optional<sim::MtrrLayout> initialMtrrs = sim::MtrrLayout::kTypical;
  std::set<uint32_t> removedMsrs;  // MSRs the processors do not have
  double timeDilation = 0.0;       // host ns per simulated ns; 0: the machine's default
  std::set<PlatformProtocol> absentProtocols;
  bool noDxeServicesTable = false;  // configuration table without the DXE services table
  bool noHobList = false;           // configuration table without the HOB list
  uint64_t failPageAllocation = 0;  // the k-th page allocation after start-up fails (0: none)
  uint64_t failPoolAllocation = 0;  // the k-th pool allocation after start-up fails (0: none)
  // Policy contents.
  uint8_t policyRevision = 2;
  uint8_t featureFlags[2] = {0x01, 0x00};
  uint32_t bspSelectionMode = 0;
  uint32_t s3PlatformValue = 0;
  uint8_t smiCommand = 0xB2;
  std::vector<std::vector<uint8_t>> microcodePatches;
  PLATFORM_PROCESSOR_INFO processorInfo = {};  // out fields of the policy's per-processor query
  // HII string protocol: the language list GetLanguages reports (empty: the
  // languages of the string packages) and the k-th NewString that fails.
  std::string hiiLanguages;
  uint64_t hiiNewStringFailAt = 0;
  uint32_t metronomeTickPeriod = 10;  // 100 ns units: 1 us ticks
  // Raised once the entry point has returned: on the BSP directly, on an AP
  // inside a procedure handed to it through the PI MP services.
  std::vector<ExceptionRequest> raiseExceptions;
  // Made once the entry point has returned, before the exceptions above.
  std::vector<MsrChange> msrChanges;
  // Runs on the BSP after the platform protocols are installed, right before
  // the entry point (tests register notifications here).
  std::function<void(EFI_SYSTEM_TABLE*)> beforeEntry;
  LegacyBios legacyBios = LegacyBios::kNone;
  // Once the entry point returned (before raising exceptions): the
  // ready-to-boot step (Platform::ReadyToBoot).
  bool readyToBoot = false;
  // Record the boot for Platform::RecordedTimeline (costs nothing when off).
  bool recordTimeline = false;
};

struct StatusCode {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  uint16_t dataSize = 0;  // DataSize of the data header; 0 without data
  std::vector<uint8_t> data;
  std::optional<unsigned> reporter;  // machine index of the processor that reported it
};

struct ProcessorEntry {
  unsigned index = 0;  // position in the machine
  uint32_t apicId = 0;
  bool bsp = false;
  uint32_t package = 0, core = 0, thread = 0;  // topology the profile gives it
  std::optional<unsigned> number;              // the driver's processor number, once it numbered them
  // From the driver's MP data, for numbered processors.
  std::optional<uint32_t> state;  // CPU_STATE
  std::optional<uint32_t> bist;
  std::optional<uint32_t> disableCause;
  bool parked = false;                              // woken but never numbered (or never answered)
  std::string startup;                              // what the start-up IPIs did to it, for a processor left out
  std::optional<sim::ApStartupPhase> startupPhase;  // for a processor left out
  // What the PI MP services report for it (GetProcessorInfo).
  struct Location {
    uint32_t package = 0;
    uint32_t core = 0;
    uint32_t thread = 0;
  };
  std::optional<Location> location;
  std::optional<uint32_t> signature;  // CPUID leaf 1 EAX of its information block
  // The RSP the start-up code loaded for it: its stack slot's mailbox, or the
  // top of its park slot; none for the BSP and a processor that never got
  // that far.
  std::optional<uint64_t> stackPointer;
  // Every MSR the feature and baseline set-up writes that the processor has,
  // as it holds them after the start-up (index -> value).
  std::map<uint32_t, uint64_t> msrs;
};

// The features every processor has (CPU_INFO_PROTOCOL's Features) and the
// part of them the policy allowed, once the driver has published them.
struct FeatureReport {
  uint64_t capability = 0;
  uint64_t enabled = 0;
};

// One record of the driver's MSR restore log.
struct MsrLogRecord {
  uint32_t apicId = 0;
  uint32_t msr = 0;
  uint64_t value = 0;
};

// The MP start-up as the driver's data records it.
struct MpSummary {
  uint64_t numberOfCpus = 0;
  uint64_t maxCpus = 0;
  uint64_t wakeupBuffer = 0;
  uint32_t idleMode = 0;
  uint64_t startupUs = 0;
  bool waitEndedByCount = false;  // the wait for the APs' reports ended at the expected count
  uint64_t waitUs = 0;            // and lasted this long
};

struct ProcessorStop {
  unsigned processor = 0;          // machine index
  std::optional<unsigned> number;  // the driver's number for it, when it has one
  int vector = -1;                 // -1: not an exception
  uint64_t errorCode = 0;
  std::string message;
};

// An exception the driver reported, with the processor that took it.
struct ExceptionReport {
  unsigned processor = 0;
  unsigned vector = 0;
  uint64_t errorCode = 0;    // ExceptionData of the reported context
  uint32_t statusValue = 0;  // the status-code value
  uint64_t rip = 0;          // Rip of the reported context
};

struct MemoryRange {
  uint64_t base = 0;
  uint64_t length = 0;
  std::string kind;  // "conventional", "reserved", ...
};

// A processor's microcode after the start-up.
struct MicrocodeEntry {
  std::optional<unsigned> number;  // the driver's number; none when it numbered no processor
  unsigned index = 0;              // machine index
  uint32_t apicId = 0;
  uint32_t signature = 0;  // CPUID leaf 1 EAX
  uint32_t revision = 0;   // the revision the processor runs
  // The driver's result of the processor's start-up attempt, when it made one.
  std::optional<EFI_STATUS> status;
};

struct TpmEvent {
  uint32_t pcr = 0;
  uint32_t type = 0;
  std::vector<uint8_t> digest;
  std::vector<uint8_t> data;  // the event data
  uint64_t hashedLength = 0;
};

// The TPM behind EFI_TCG_PROTOCOL: PCR 1 and the event log.
struct TpmReport {
  std::vector<uint8_t> pcr1;
  std::vector<TpmEvent> events;
};

// The S3 CPU data block the platform's SMM code copied into SMRAM.
struct SmramCpuDataReport {
  uint64_t smramBase = 0;
  uint64_t staging = 0;  // the block as the driver built it
  uint64_t size = 0;
  struct Region {
    std::string name;
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  std::vector<Region> regions;  // from the copy's header, in region order
};

// The EBDA as the BIOS data area places it.
struct EbdaReport {
  uint64_t before = 0;  // base address before the driver's entry point
  uint64_t after = 0;   // base address now
  uint32_t conventionalKb = 0;
  std::optional<uint64_t> reservedPage;  // the page the driver kept above the moved EBDA
};

// How idle APs wait once the pre-boot preparation ran.
struct IdleModeReport {
  uint32_t mode = 0;             // AP_IDLE_MODE of the wake-up page in use
  std::optional<uint32_t> hint;  // the MWAIT hint in the mailboxes, in mode 2
};

struct BootReport {
  std::string profile;
  std::string brand;
  EFI_STATUS entryStatus = EFI_SUCCESS;
  bool entryReturned = false;          // false when the BSP stopped inside the entry point
  std::vector<std::string> protocols;  // names of the protocols the driver installed
  std::vector<StatusCode> statusCodes;
  std::vector<ProcessorEntry> processors;
  std::optional<MpSummary> mp;
  std::vector<ProcessorStop> stops;
  std::vector<ExceptionReport> exceptions;
  std::vector<MemoryRange> memoryMap;
  std::vector<MicrocodeEntry> microcode;
  std::optional<TpmReport> tpm;  // none without EFI_TCG_PROTOCOL
  // Requests of Options::raiseExceptions that name no processor the driver
  // numbered (nothing was raised for them).
  std::vector<ExceptionRequest> unraisedExceptions;
  std::vector<DataHubEntry> dataHub;  // every record the Data Hub holds, strings in "en-US"
  // Changes of Options::msrChanges that name no processor the driver
  // numbered (nothing was changed for them).
  std::vector<MsrChange> unappliedMsrChanges;
  std::optional<FeatureReport> features;
  std::vector<MsrLogRecord> msrLog;
  std::optional<SmramCpuDataReport> s3;  // none before the SMM code copied a block
  EbdaReport ebda;
  std::optional<IdleModeReport> idleMode;  // none before the pre-boot preparation
  // Every page and pool call made of the DXE core since it was set up, in
  // order (what --fail-page-allocation and --fail-pool-allocation count).
  std::vector<DxeMemoryCallRecord> memoryCalls;
};

// One logged MSR or MTRR whose value after the S3 resume is not the one the
// processor had before the suspend.
struct S3Difference {
  unsigned index = 0;  // machine index
  std::optional<unsigned> number;
  uint32_t apicId = 0;
  uint32_t msr = 0;
  std::string what;                // "MTRR", "logged MSR", "microcode revision"
  std::optional<uint64_t> before;  // none: the processor has no such MSR
  std::optional<uint64_t> after;
};

// The S3 resume replayed from the SMRAM copy (Platform::SuspendAndResume).
struct S3ResumeReport {
  bool resumed = false;  // the resume path ran to its end on every processor
  std::string failure;   // why not
  // Processors that at the suspend still ran code outside the final wake-up
  // page, which the operating system may by then have overwritten.
  std::vector<std::string> suspendProblems;
  uint64_t smramBase = 0;
  uint64_t blockSize = 0;
  unsigned processorsRestored = 0;  // the BSP and every AP that ran the restore
  unsigned processorsCompared = 0;
  uint64_t msrsCompared = 0;
  uint64_t mtrrsCompared = 0;
  std::vector<S3Difference> differences;
  std::vector<std::string> stops;  // processors that stopped in the resume path
  bool Clean() const { return resumed && suspendProblems.empty() && differences.empty(); }
};

// One platform, built once and booted once.
class Platform {
 public:
  static std::unique_ptr<Platform> Create(const Options& options, std::string* error);
  ~Platform();

  // Starts the driver's entry point on the BSP, raises the exceptions the
  // options ask for, and collects the report.
  BootReport Boot();
  // The report as the machine and the driver's data hold it now: after
  // Boot, later work on the platform (requests, calls) shows up in it.
  BootReport Collect();

  // Runs code on the BSP (after Boot, the driver's protocols are live).
  bool RunOnBsp(const std::function<void()>& fn);

  // The ready-to-boot step: the platform's SMM protocols installed (those
  // not absent) and SMM_READY_NOTIFY_PROTOCOL on a new handle, which starts
  // the driver's pre-boot preparation. A second call installs another
  // SMM_READY_NOTIFY_PROTOCOL only.
  void ReadyToBoot();
  // EFI_LEGACY_BIOS_PROTOCOL installed now.
  EFI_STATUS InstallLegacyBios();
  // S3 after the ready-to-boot step: the state of every numbered processor
  // (its logged MSRs, its MTRRs, its microcode revision) is noted; the
  // operating system's memory (everything boot services handed out or left
  // free) is overwritten; every processor is power cycled; the resume path
  // replays from the SMRAM copy alone (microcode, the MSR log, the MTRR S3
  // table on every processor, the APs started again from the saved MP
  // header, GDT and IDT) and the state is compared. The driver's services
  // cannot be used afterwards.
  S3ResumeReport SuspendAndResume();

  sim::Machine& Machine();
  // The processors' microcode (revisions per core, every update attempt).
  sim::MicrocodeModel& Microcode();
  // Installs EFI_TCG_PROTOCOL now (a platform that brings it up late).
  EFI_STATUS InstallTcg();
  // The microcode and TPM parts of the report as they are now (after a
  // later pass or installation).
  std::vector<MicrocodeEntry> MicrocodeReport();
  std::optional<TpmReport> Tpm();
  EFI_SYSTEM_TABLE* SystemTable();
  const Options& ScenarioOptions() const { return options_; }
  // The boot as a timeline (platform/scenario/timeline.h), as recorded up to
  // now; none unless Options::recordTimeline was set.
  std::optional<scenario::Timeline> RecordedTimeline(const BootReport& report) const;
  // For the timeline, when it is recorded (nothing otherwise): an MP
  // services call the platform makes on the BSP, with its caller, the call
  // in words, the procedure it hands out, the processor number it names
  // (none: all APs) and its time-out; and the name of such a procedure.
  std::optional<size_t> BeginMpServicesCall(const std::string& caller, const std::string& call, const void* procedure,
                                            std::optional<unsigned> processor, uint64_t timeoutUs);
  void EndMpServicesCall(std::optional<size_t> call, EFI_STATUS status);
  void NameProcedure(const void* procedure, const std::string& name);

 private:
  Platform() = default;
  void StartDriver();
  void ApplyMsrChanges();
  void RaiseRequestedExceptions();
  // The feature and restore-log parts of the report.
  void FillFeatureReport(BootReport* report);
  // The s3, ebda and idle-mode parts of the report.
  void CollectS3Reports(BootReport* report);
  struct State;
  std::unique_ptr<State> state_;
  Options options_;
  // The BIOS data area before the entry point: EBDA segment and
  // conventional memory in KiB.
  uint16_t ebdaSegmentAtStart_ = 0;
  uint16_t conventionalKbAtStart_ = 0;
  bool smmInstalled_ = false;
};

// The GCD memory-space map of a machine, as the DXE core takes it: RAM as
// system memory (also what the core allocates from), page 0 as reserved, the
// APIC pages as MMIO; holes are left out and become non-existent.
std::vector<DxeMemoryRegion> GcdRegionsOf(const sim::Machine& machine);

// SHA-1 (libcrypto) of Size bytes into the 20 bytes at Digest.
void Sha1(const void* Data, uint64_t Size, uint8_t* Digest);

// The MSRs the feature and baseline set-up writes on a processor of this
// machine: the fixed ones and the control and status of every bank its
// IA32_MCG_CAP counts (whether the processor has each or not).
std::vector<uint32_t> FeatureMsrIndexes(const sim::Machine& machine, unsigned processor);

// Printable meaning of a status code the driver reports.
std::string DescribeStatusCode(uint32_t type, uint32_t value);
// Printable name of a protocol GUID the tool knows, or the GUID.
std::string ProtocolName(const EFI_GUID& guid);

}  // namespace scenario
