// The platform's protocols for the processor driver, each installed on a
// handle of its own through the DXE core's boot services, or left out:
//
//   EFI_STATUS_CODE_RUNTIME_PROTOCOL   records every report (StatusCodeRecords)
//   EFI_METRONOME_ARCH_PROTOCOL        waits on ReadTsc at the core's TSC rate
//   EFI_DATA_HUB_PROTOCOL (Framework)  records LogData, serves GetNextRecord
//   EFI_HII_DATABASE_PROTOCOL          keeps copies of the package lists
//   EFI_HII_STRING_PROTOCOL            strings of those lists' string packages
//   EFI_GENERIC_MEMORY_TEST_PROTOCOL   CompatibleRangeTest against the GCD map
//   PLATFORM_CPU_POLICY_PROTOCOL       flags, settings, patches, processor data
//   EFI_TCG_PROTOCOL                   HashLogExtendEvent into an event log and PCRs
//   EFI_SMM_BASE_PROTOCOL (Framework)  InSmm, SmmAllocatePool from SMRAM (installed with
//   EFI_SMM_CONTROL_PROTOCOL           Trigger, Clear, GetRegisterInfo  InstallSmmProtocols)
//   SMM_READY_NOTIFY_PROTOCOL          an empty interface (InstallSmmReadyProtocol)
//   EFI_LEGACY_BIOS_PROTOCOL           CopyLegacyRegion (InstallLegacyBiosProtocol)
//
// The platform's SMM code serves the software SMI of the SMM control
// protocol (HandleSoftwareSmi): the processor driver's request to copy its
// S3 data into SMRAM.
//
// All state is fixed-capacity storage of this module (nothing is allocated
// from the core, so the core's fault-injection counts stay the driver's own).
// InstallPlatformProtocols resets it; call it after DxeCoreInitialize.
#pragma once

#include "platform_cpu_policy.h"
#include "uefi/data_hub.h"
#include "uefi/hii.h"
#include "uefi/status_code.h"
#include "uefi/system_table.h"
#include "uefi/tcg.h"

// A microcode patch the policy hands out: the buffer itself is what
// GetNextMicrocodePatch returns, so it must stay valid while the driver runs.
struct PlatformMicrocodePatch {
  const void* Data;
  UINTN Size;
};

struct PlatformProtocolsConfig {
  // Which protocols are installed.
  bool StatusCode = true;
  bool Metronome = true;
  bool DataHub = true;
  bool HiiDatabase = true;
  bool HiiString = true;
  bool MemoryTest = true;
  bool CpuPolicy = true;
  // EFI_TCG_PROTOCOL, installed with the others when TcgSha1 is given.
  bool Tcg = false;
  // SHA-1 of Size bytes into the 20-byte Digest: the TPM's hash, supplied by
  // the host (the platform's protocols stay freestanding).
  void (*TcgSha1)(const void* Data, UINT64 Size, UINT8* Digest) = nullptr;

  // Whether the calling processor is the BSP (recorded with each status
  // code); NULL: every caller counts as the BSP.
  bool (*CallerIsBsp)() = nullptr;

  // Status codes: when not NULL, called on the processor that makes each
  // report, under the record lock; its result is kept as the record's
  // Reporter. Only a host build can tell which processor is calling.
  UINT32 (*StatusCodeReporter)() = nullptr;

  // Metronome: tick period in 100 ns units (10 = 1 us) and, when not
  // EFI_SUCCESS, the error WaitForTick returns for its first
  // MetronomeFailCount calls (0 = every call) without waiting.
  UINT32 MetronomeTickPeriod = 10;
  EFI_STATUS MetronomeStatus = EFI_SUCCESS;
  UINTN MetronomeFailCount = 0;

  // HII string: when not NULL, GetLanguages reports this list (e.g.
  // "en-US;fr-FR") for every package list instead of the languages of its
  // string packages; NewString in a language the list has no package for
  // creates one. HiiNewStringFailAt = k makes the k-th NewString fail with
  // EFI_OUT_OF_RESOURCES (0 = never).
  const CHAR8* HiiLanguages = nullptr;
  UINTN HiiNewStringFailAt = 0;

  // Generic memory test: when not EFI_SUCCESS, CompatibleRangeTest returns it
  // for every range.
  EFI_STATUS MemoryTestStatus = EFI_SUCCESS;

  // Platform CPU policy.
  UINT8 PolicyRevision = 2;
  UINT8 FeatureFlags[2] = {0, 0};
  PLATFORM_CPU_SETTINGS Settings = {};
  const PlatformMicrocodePatch* Patches = nullptr;
  UINTN PatchCount = 0;
  // The k-th GetNextMicrocodePatch call returns PatchError (0 = never).
  UINTN PatchErrorAtCall = 0;
  EFI_STATUS PatchError = EFI_DEVICE_ERROR;
  UINT32 MaxProcessorFactors[4] = {1, 1, 1, 64};
  EFI_STATUS MaxProcessorFactorsStatus = EFI_SUCCESS;  // error: the outputs are left alone
  // Out fields GetPlatformProcessorInfo copies into the caller's record (the
  // in fields ApicId and HiiHandle are the caller's), and its status.
  PLATFORM_PROCESSOR_INFO ProcessorInfo = {};
  EFI_STATUS ProcessorInfoStatus = EFI_SUCCESS;

  // SMM: SmmAllocatePool hands out [SmramBase, SmramBase + SmramSize); a
  // write of a byte to SmiCommandPort raises the software SMI, whose data
  // byte the handler reads from SmiDataPort. The platform's SMM code reaches
  // SMRAM only through SmramWrite and reads other memory only through
  // SmmReadMemory, both from the host (false: not reachable); without them
  // no request is served.
  UINT64 SmramBase = 0;
  UINT64 SmramSize = 0;
  UINT8 SmiCommandPort = 0xB2;
  UINT8 SmiDataPort = 0xB3;
  bool (*SmramWrite)(UINT64 Address, const void* Data, UINTN Size) = nullptr;
  bool (*SmmReadMemory)(UINT64 Address, void* Buffer, UINTN Size) = nullptr;
};

// Installs the configured protocols. Returns the first installation error.
EFI_STATUS InstallPlatformProtocols(const PlatformProtocolsConfig& config);

// ---- Status codes ----
constexpr UINTN kStatusCodeCapacity = 256;
constexpr UINTN kStatusCodeDataCapacity = 1024;

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  bool ReportedByBsp;  // PlatformProtocolsConfig::CallerIsBsp at the report
  bool HasCallerId;
  EFI_GUID CallerId;
  bool HasData;
  // HeaderSize + Size of the data header; Data holds the first
  // min(DataSize, kStatusCodeDataCapacity) bytes, header included.
  UINTN DataSize;
  UINT8 Data[kStatusCodeDataCapacity];
  UINT32 Reporter;  // StatusCodeReporter's result; kStatusCodeReporterUnknown without one
};
constexpr UINT32 kStatusCodeReporterUnknown = 0xFFFFFFFF;

// The reports in arrival order; reports beyond the capacity are counted in
// StatusCodeDroppedCount and otherwise dropped.
const StatusCodeRecord* StatusCodeRecords(UINTN* count);
UINTN StatusCodeDroppedCount();

// ---- TCG ----
constexpr UINT32 kTcgPcrCount = 24;
constexpr UINTN kTcgEventCapacity = 64;
constexpr UINTN kTcgEventDataCapacity = 256;

struct TcgEventRecord {
  UINT32 PcrIndex;
  UINT32 EventType;
  UINT8 Digest[kTcgSha1DigestSize];
  UINT32 EventSize;
  UINT8 EventData[kTcgEventDataCapacity];
  UINT64 HashedLength;  // bytes the digest covers
};

// Installs EFI_TCG_PROTOCOL on a new handle now (also after the driver ran);
// EFI_UNSUPPORTED without TcgSha1. The log and PCRs are reset by
// InstallPlatformProtocols only.
EFI_STATUS InstallTcgProtocol();
UINTN TcgEventCount();
const TcgEventRecord* TcgEvent(UINTN index);  // NULL beyond the log
const UINT8* TcgPcr(UINT32 index);            // 20 bytes; NULL beyond PCR 23

// ---- Metronome ----
UINTN MetronomeWaitCallCount();
UINT64 MetronomeTicksWaited();

// ---- Data Hub ----
constexpr UINTN kDataHubRecordCapacity = 2048;
constexpr UINTN kDataHubStorageBytes = 512 * 1024;

// A logged record: the Framework record header followed by the data.
UINTN DataHubRecordCount();
const EFI_DATA_RECORD_HEADER* DataHubRecord(UINTN index);
inline const void* DataHubRecordData(const EFI_DATA_RECORD_HEADER* record) {
  return reinterpret_cast<const UINT8*>(record) + record->HeaderSize;
}

// ---- HII ----
constexpr UINTN kHiiPackageListCapacity = 16;
constexpr UINTN kHiiPackageStorageBytes = 64 * 1024;

struct HiiPackageListRecord {
  const EFI_HII_PACKAGE_LIST_HEADER* List;  // the database's copy
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
};
UINTN HiiPackageListCount();
const HiiPackageListRecord* HiiPackageList(UINTN index);
UINTN HiiNewStringCallCount();

// ---- Generic memory test ----
UINTN MemoryTestCallCount();

// ---- Platform CPU policy ----
constexpr UINTN kPolicyProcessorInfoCallCapacity = 64;

struct PolicyProcessorInfoCall {
  PLATFORM_PROCESSOR_LOCATION Location;
  UINT64 ApicId;     // in field of the caller's record
  UINT64 HiiHandle;  // in field of the caller's record
};
PLATFORM_CPU_POLICY_PROTOCOL* PlatformCpuPolicy();
UINTN PolicyPatchCallCount();
// Calls of GetPlatformProcessorInfo in order (the first kPolicyProcessorInfoCallCapacity).
const PolicyProcessorInfoCall* PolicyProcessorInfoCalls(UINTN* count);

// ---- SMM ----
// Installs EFI_SMM_BASE_PROTOCOL and EFI_SMM_CONTROL_PROTOCOL, each on a new
// handle (the first error is returned); either may be left out.
EFI_STATUS InstallSmmProtocols(bool SmmBase, bool SmmControl);
// SMM_READY_NOTIFY_PROTOCOL on a new handle: the platform's SMM is ready.
EFI_STATUS InstallSmmReadyProtocol();

// The platform's handler of a software SMI (Command: the byte written to the
// command port). The S3 CPU data request is the policy's SmiCommand with
// data byte 0x81; it is served once, and only when the variable
// "SmramCpuDataVar" names a destination inside an SMRAM allocation with room
// for the block and a staging block outside SMRAM that starts with the
// block's signature.
void HandleSoftwareSmi(UINT8 Command);

enum class SmmCpuDataOutcome : UINT32 {
  Copied,
  AlreadyServed,           // a request was served before: one only
  NoVariable,              // no "SmramCpuDataVar", or not 24 bytes
  WrongAttributes,         // not boot-service access only
  DestinationOutsidePool,  // SmramBase is not inside an SMRAM allocation
  SizeBeyondAllocation,    // BlockSize does not fit the allocation from SmramBase on
  StagingNotReachable,     // the staging block overlaps SMRAM or cannot be read
  WrongSignature,          // the staging block does not start with the signature GUID
  SmramNotReachable,       // no SMRAM access from the host
};
struct SmmCpuDataRequest {
  SmmCpuDataOutcome Outcome;
  UINT64 SmramBase;
  UINT64 StagingBase;
  UINT64 BlockSize;
};
constexpr UINTN kSmmRequestCapacity = 16;
struct SmmAllocation {
  UINT64 Address;
  UINTN Size;
  EFI_MEMORY_TYPE PoolType;
};
constexpr UINTN kSmmAllocationCapacity = 16;

// The CPU data requests in order (the first kSmmRequestCapacity).
const SmmCpuDataRequest* SmmCpuDataRequests(UINTN* count);
// Where the served request put the block: FALSE before one was served.
bool SmmCpuDataCopy(UINT64* SmramBase, UINT64* BlockSize);
const SmmAllocation* SmmAllocations(UINTN* count);
UINTN SmmTriggerCount();
UINTN SmmClearCount();
UINTN SoftwareSmiCount();

// ---- Legacy BIOS ----
EFI_STATUS InstallLegacyBiosProtocol();
struct LegacyRegionCopy {
  UINT64 Destination;
  UINT64 Source;
  UINTN Size;
  EFI_STATUS Status;
};
constexpr UINTN kLegacyRegionCopyCapacity = 8;
const LegacyRegionCopy* LegacyRegionCopies(UINTN* count);
