// The data the boot processor and the application processors share: MpData
// with one record per processor behind MpHeader in the MP block, the AP
// wake-up page (start-up code and exchange area) and the mailbox at the top
// of each AP stack. The start-up code, the S3 resume path and the platform's
// SMM code read these records, so their layouts are stored formats.
#pragma once

#include "mp_header.h"
#include "pseudo_descriptor.h"
#include "spin_lock.h"
#include "uefi/base.h"

// ---- Processor states and disable causes ----

enum CPU_STATE : UINT32 {
  CpuStateIdle = 0,      // free for a procedure
  CpuStateQueued = 1,    // waits for its turn in a single-threaded all-AP call
  CpuStateAssigned = 2,  // a procedure is being handed over
  CpuStateBusy = 3,      // runs its procedure
  CpuStateFinished = 4,  // the procedure returned, result not yet collected
  CpuStateDisabled = 5,  // BIST failure or disabled on request
};

// EFI_CPU_STATE_CHANGE_CAUSE of the Framework processor subclass.
constexpr UINT32 EFI_CPU_CAUSE_NOT_DISABLED = 0x0000;
constexpr UINT32 EFI_CPU_CAUSE_SELFTEST_FAILURE = 0x0004;
constexpr UINT32 EFI_CPU_CAUSE_USER_SELECTION = 0x0080;

// ---- Per-processor information block ----

// What the rest of the driver reports about one processor; filled on that
// processor. The fields come to 200 bytes; the record is 224 bytes, the tail
// reserved.
struct CPU_INFO_BLOCK {
  UINT64 CoreFrequency;  // MHz
  UINT8 BrandStringValid;
  CHAR16 BrandString[49];
  UINT16 VersionStringId;
  UINT16 ManufacturerStringId;
  UINT32 ProcessorId[4];  // CPUID leaf 1 EAX, EBX, ECX, EDX
  UINT32 ProcessorFamily;
  UINT16 Voltage;  // mV
  UINT64 ApicBase;
  UINT32 ApicId;
  UINT32 ApicVersion;
  UINT32 MicrocodeRevision;
  UINT32 ProcessorStatus;
  UINT32 Location[4];  // package, 0, core, thread
  UINT32 BistResult;
  UINT32 CacheDescriptors[4];  // CPUID leaf 2
  UINT8 Reserved[28];
};
static_assert(offsetof(CPU_INFO_BLOCK, BrandString) == 10);
static_assert(offsetof(CPU_INFO_BLOCK, ProcessorId) == 112);
static_assert(offsetof(CPU_INFO_BLOCK, ApicBase) == 136);
static_assert(offsetof(CPU_INFO_BLOCK, Location) == 160);
static_assert(offsetof(CPU_INFO_BLOCK, BistResult) == 176);
static_assert(offsetof(CPU_INFO_BLOCK, Reserved) == 196);
static_assert(sizeof(CPU_INFO_BLOCK) == 224);

// ---- Role exchange block ----

struct CPU_EXCHANGE_ROLE_INFO {
  SPIN_LOCK8 Lock;  // guards State
  UINT8 State;      // 0 start, 1 context saved, 2 stack switched
  UINT8 Reserved[6];
  UINT64 StackPointer;
  PSEUDO_DESCRIPTOR Gdtr;
  PSEUDO_DESCRIPTOR Idtr;
  UINT8 Padding[4];
};
static_assert(offsetof(CPU_EXCHANGE_ROLE_INFO, StackPointer) == 0x08);
static_assert(offsetof(CPU_EXCHANGE_ROLE_INFO, Gdtr) == 0x10);
static_assert(offsetof(CPU_EXCHANGE_ROLE_INFO, Idtr) == 0x1A);
static_assert(sizeof(CPU_EXCHANGE_ROLE_INFO) == 40);

// ---- One processor's record ----

struct CPU_RECORD {
  UINT32 ApicId;             // WhoAmI finds the calling processor by this field
  UINT64 Procedure;          // guarded by ProcedureLock
  UINT64 ProcedureArgument;  // guarded by ProcedureLock
  SPIN_LOCK8 StateLock;
  SPIN_LOCK8 ProcedureLock;
  UINT32 HealthFlags;  // EFI_MP_HEALTH_FLAGS
  BOOLEAN IsSecondaryThread;
  EFI_STATUS MicrocodeLoadStatus;
  UINT32 MicrocodeLoadRevision;
  UINT32 State;  // CPU_STATE, guarded by StateLock
  CPU_INFO_BLOCK Info;
  BOOLEAN* Finished;
  UINT64 Deadline;  // TSC value
  EFI_EVENT WaitEvent;
};
static_assert(offsetof(CPU_RECORD, Procedure) == 8);
static_assert(offsetof(CPU_RECORD, StateLock) == 24);
static_assert(offsetof(CPU_RECORD, HealthFlags) == 28);
static_assert(offsetof(CPU_RECORD, MicrocodeLoadStatus) == 40);
static_assert(offsetof(CPU_RECORD, State) == 52);
static_assert(offsetof(CPU_RECORD, Info) == 56);
static_assert(offsetof(CPU_RECORD, Finished) == 280);
static_assert(sizeof(CPU_RECORD) == 304);

// ---- S3 restore descriptor ----

// 32-bit physical addresses: the MP block lies below 4 GiB.
struct S3_RESTORE_INFO {
  UINT32 MsrLogAddress;      // first MSR restore record
  UINT32 MtrrTableAddress;   // MTRR S3 table
  UINT32 IoApicVirtualWire;  // non-zero: ExtINT reaches the BSP through I/O APIC pin 0
};
static_assert(sizeof(S3_RESTORE_INFO) == 12);

// One MSR write to repeat on S3 resume.
struct MSR_RESTORE_RECORD {
  UINT32 ApicId;
  UINT32 MsrIndex;
  UINT64 Value;
};
static_assert(sizeof(MSR_RESTORE_RECORD) == 16);

constexpr UINTN kMsrRestoreLogCapacity = 1024;
constexpr UINTN kMtrrS3TableSize = 512;

// ---- MpData ----

struct MP_DATA {
  SPIN_LOCK8 MpLock;  // serialises status-code reports from several processors
  UINT8 LimitCpuidMaxVal;
  UINT8 VmxEnabled;
  UINT8 SmxEnabled;
  UINT8 MonitorMwaitEnabled;
  UINT8 ExecuteDisableEnabled;
  UINT8 FastStringsEnabled;
  UINT8 MachineCheckEnabled;
  UINT8 X2ApicEnabled;
  UINT8 HyperThreadingEnabled;
  UINT8 DcaEnabled;
  UINT64 PolicyValue1;
  UINTN NumberOfCpus;  // BSP included
  UINTN MaxCpus;       // AP stack slots
  CPU_EXCHANGE_ROLE_INFO BspSwitchInfo;
  CPU_EXCHANGE_ROLE_INFO ApSwitchInfo;
  void* CpuArch;  // EFI_CPU_ARCH_PROTOCOL
  EFI_EVENT ThisApTimer;
  EFI_EVENT AllApsTimer;
  EFI_EVENT WaitEvent;
  UINTN BspNumber;
  void* BistList;      // CPU_BIST_HOB entries
  UINTN BistListSize;  // bytes
  UINTN FinishedCount;
  UINTN StartCount;
  UINT64 Procedure;
  UINT64 ProcedureArgument;
  BOOLEAN SingleThread;
  UINTN ThisApNumber;
  CPU_RECORD CpuRecord[kMaxCpus];
  UINT32 DisableCause[kMaxCpus];  // EFI_CPU_STATE_CHANGE_CAUSE
  SPIN_LOCK8 MsrRestoreLogLock;
  UINT32 MsrRestoreLogCount;
  S3_RESTORE_INFO S3RestoreInfo;
  MSR_RESTORE_RECORD MsrRestoreLog[kMsrRestoreLogCapacity];
  UINT8 MtrrS3Table[kMtrrS3TableSize];
  UINT8 ApPending[kMaxCpus];
  UINTN** FailedCpuList;
  UINT64 AllApsDeadline;  // TSC
  EFI_EVENT CheckTimer;
};
static_assert(offsetof(MP_DATA, PolicyValue1) == 16);
static_assert(offsetof(MP_DATA, NumberOfCpus) == 24);
static_assert(offsetof(MP_DATA, BspSwitchInfo) == 40);
static_assert(offsetof(MP_DATA, ApSwitchInfo) == 80);
static_assert(offsetof(MP_DATA, CpuArch) == 120);
static_assert(offsetof(MP_DATA, ThisApNumber) == 216);
static_assert(offsetof(MP_DATA, CpuRecord) == 224);
static_assert(offsetof(MP_DATA, DisableCause) == 19680);
static_assert(offsetof(MP_DATA, MsrRestoreLogLock) == 19936);
static_assert(offsetof(MP_DATA, S3RestoreInfo) == 19944);
static_assert(offsetof(MP_DATA, MsrRestoreLog) == 19960);
// The MTRR S3 table follows the MSR log records directly.
static_assert(offsetof(MP_DATA, MtrrS3Table) ==
              offsetof(MP_DATA, MsrRestoreLog) + sizeof(MSR_RESTORE_RECORD) * kMsrRestoreLogCapacity);
static_assert(offsetof(MP_DATA, ApPending) == 36856);
static_assert(offsetof(MP_DATA, CheckTimer) == 36936);
static_assert(sizeof(MP_DATA) == 36944);

// The MP block: MpHeader, MpData right behind it, then (zeroed) slack, then
// the two AP pseudo-descriptors and the microcode patch-list copy closing the
// block. The pointers in MpHeader name where each lies.
constexpr UINTN kMpDataOffset = sizeof(MP_HEADER);
constexpr UINTN kMpBlockPatchListCopyOffset = kMpBlockSize - kMicrocodePatchListSize;
constexpr UINTN kMpBlockApIdtrOffset = kMpBlockPatchListCopyOffset - sizeof(PSEUDO_DESCRIPTOR);
constexpr UINTN kMpBlockApGdtrOffset = kMpBlockApIdtrOffset - sizeof(PSEUDO_DESCRIPTOR);
static_assert(kMpDataOffset == 80);
static_assert(kMpBlockApGdtrOffset == 39588 && kMpBlockApIdtrOffset == 39598 && kMpBlockPatchListCopyOffset == 39608);
static_assert(kMpDataOffset + sizeof(MP_DATA) <= kMpBlockApGdtrOffset);

// ---- CPU_BIST_HOB ----

// Data of the GUID-extension HOB: {APIC ID, BIST result} pairs behind the
// 24-byte GUID HOB header.
struct CPU_BIST_ENTRY {
  UINT32 ApicId;
  UINT32 Bist;
};
static_assert(sizeof(CPU_BIST_ENTRY) == 8);
constexpr UINTN kCpuBistHobHeaderSize = 24;

// ---- AP wake-up page ----

constexpr UINTN kApWakeupPageSize = 0x1000;
constexpr UINTN kApExchangeInfoOffset = 0xC00;
constexpr UINTN kApExchangeAreaSize = 0x400;  // zeroed before it is filled
constexpr UINT64 kApStackSize = 0x8000;
constexpr UINTN kApMailboxSize = 64;
constexpr UINT64 AP_RUN_SIGNAL = 0x6E755200;

enum AP_IDLE_MODE : UINT32 {
  ApIdleStartup = 0,  // clear the mailbox after each call, spin on it
  ApIdleHlt = 1,      // CLI; HLT; only INIT + start-up IPI bring it back
  ApIdleMwait = 2,    // MONITOR the mailbox; MWAIT; re-check
  ApIdlePoll = 3,     // spin on the mailbox without clearing it
};

struct AP_APIC_ID_ENTRY {
  UINT32 Number;  // 0 never reported, 1 presence mark, then the processor number
  UINT32 Bist;    // EAX at the AP's reset
};
static_assert(sizeof(AP_APIC_ID_ENTRY) == 8);

// Initial APIC IDs the table covers; a processor with a higher ID parks in
// the start-up code before it touches memory.
constexpr UINT32 kApicIdTableEntries = 64;

#pragma pack(push, 1)
struct AP_EXCHANGE_INFO {
  UINT64 Reserved;
  UINT64 StackBase;
  UINT64 StackSize;
  UINT64 ApFunction;  // 0 until the BSP releases the APs
  PSEUDO_DESCRIPTOR Gdtr;
  PSEUDO_DESCRIPTOR Idtr;
  UINT32 BufferStart;  // physical address of the wake-up page
  UINT32 Cr3;
  UINT32 BistCollection;  // non-zero: arriving APs record themselves
  UINT32 ApIdleMode;      // AP_IDLE_MODE
  AP_APIC_ID_ENTRY ApicIdTable[kApicIdTableEntries];
  // IA32_EFER bits the start-up code sets besides LME: NXE when the BSP runs
  // with execute-disable, so that the BSP's page tables mean the same on APs.
  UINT32 EferExtraBits;
  // The park area behind the last stack slot (AP_PARK_AREA).
  UINT64 ParkArea;
  // Per processor number, the APIC ID the BSP gave it to (kNoNumberOwner
  // for none): the start-up code takes the stack of its table entry's
  // number only when the number is its own.
  UINT32 NumberOwner[kApicIdTableEntries];
};
#pragma pack(pop)
static_assert(offsetof(AP_EXCHANGE_INFO, StackBase) == 0x08);
static_assert(offsetof(AP_EXCHANGE_INFO, StackSize) == 0x10);
static_assert(offsetof(AP_EXCHANGE_INFO, ApFunction) == 0x18);
static_assert(offsetof(AP_EXCHANGE_INFO, Gdtr) == 0x20);
static_assert(offsetof(AP_EXCHANGE_INFO, Idtr) == 0x2A);
static_assert(offsetof(AP_EXCHANGE_INFO, BufferStart) == 0x34);
static_assert(offsetof(AP_EXCHANGE_INFO, Cr3) == 0x38);
static_assert(offsetof(AP_EXCHANGE_INFO, BistCollection) == 0x3C);
static_assert(offsetof(AP_EXCHANGE_INFO, ApIdleMode) == 0x40);
static_assert(offsetof(AP_EXCHANGE_INFO, ApicIdTable) == 0x44);
static_assert(offsetof(AP_EXCHANGE_INFO, EferExtraBits) == 0x244);
static_assert(offsetof(AP_EXCHANGE_INFO, ParkArea) == 0x248);
static_assert(offsetof(AP_EXCHANGE_INFO, NumberOwner) == 0x250);
static_assert(sizeof(AP_EXCHANGE_INFO) == 0x350);
static_assert(sizeof(AP_EXCHANGE_INFO) <= kApExchangeAreaSize);
static_assert(kApExchangeInfoOffset + kApExchangeAreaSize == kApWakeupPageSize);
constexpr UINT32 kNoNumberOwner = 0xFFFFFFFF;

// Where a processor without a number of its own parks: one stack slot's
// worth behind the last numbered slot, cut into 128-byte slots. Slot 0 holds
// the count of slots claimed; each parked processor claims the next one
// with a locked add (the last is shared once the others are taken) and
// keeps in it its own IDT, whose only present gate is the NMI's, and room
// for the NMI's frame at its top. The BSP reads the APIC IDs back.
struct AP_PARK_SLOT {
  UINT8 Idt[3 * 16];  // vectors 0 and 1 not present, 2 (NMI) to an IRETQ
  PSEUDO_DESCRIPTOR Idtr;
  UINT8 Reserved1[2];
  UINT32 ApicId;  // the x2APIC ID where CPUID leaf 0xB reports one
  UINT32 Parked;  // kApParkedMark once ApicId is written
  UINT8 Reserved2[60];
};
static_assert(offsetof(AP_PARK_SLOT, Idtr) == 0x30);
static_assert(offsetof(AP_PARK_SLOT, ApicId) == 0x3C);
static_assert(offsetof(AP_PARK_SLOT, Parked) == 0x40);
static_assert(sizeof(AP_PARK_SLOT) == 128);
constexpr UINT32 kApParkedMark = 0x4B524150;  // "PARK"
constexpr UINT64 kApParkAreaSize = kApStackSize;
constexpr UINT32 kApParkSlots = static_cast<UINT32>(kApParkAreaSize / sizeof(AP_PARK_SLOT));

// At the top 64 bytes of each AP stack slot.
struct AP_MAILBOX {
  UINT64 RunSignal;  // AP_RUN_SIGNAL | APIC ID; cleared by the AP after the procedure
  UINT64 HltRunCount;
  UINT64 MwaitRunCount;
  UINT64 PollRunCount;
  UINT64 RestartPending;  // 1: the next dispatch restarts the AP with INIT + start-up IPI
  UINT64 MwaitHint;       // EAX of MWAIT
  UINT8 Unused[16];
};
static_assert(offsetof(AP_MAILBOX, RestartPending) == 0x20);
static_assert(offsetof(AP_MAILBOX, MwaitHint) == 0x28);
static_assert(sizeof(AP_MAILBOX) == kApMailboxSize);

// Where the start-up code lies in the image and where its two far jumps and
// their targets are.
struct AP_RENDEZVOUS_CODE_MAP {
  UINT64 CodeAddress;
  UINT64 ProtectedModeEntryOffset;
  UINT64 FlatJumpOffset;
  UINT64 LongModeEntryOffset;
  UINT64 LongJumpOffset;
  UINT64 Size;
};
static_assert(sizeof(AP_RENDEZVOUS_CODE_MAP) == 48);
