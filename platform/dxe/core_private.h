// State and internal operations shared by the sources of the DXE core.
#pragma once

#include "platform/dxe/dxe_core.h"

namespace dxe {

constexpr UINT32 kHandleSignature = 0x6C646E68;        // "hndl"
constexpr UINT32 kEventSignature = 0x746E7665;         // "evnt"
constexpr UINT32 kRegistrationSignature = 0x6E676572;  // "regn"
constexpr UINT16 kNoEvent = 0xFFFF;
constexpr UINTN kTplLevels = 32;

struct ProtocolEntry {
  EFI_GUID Guid;
  void* Interface;
  UINT64 Serial;  // order of installation over the whole core
};

struct CoreHandle {
  UINT32 Signature;
  UINT32 ProtocolCount;
  UINT64 Serial;  // order of creation
  ProtocolEntry Protocols[kDxeMaxProtocolsPerHandle];
};

struct CoreEvent {
  UINT32 Signature;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  void* NotifyContext;
  bool HasGroup;
  EFI_GUID Group;
  // Signalled and not yet consumed: notify-signal events are cleared when
  // their notification is dispatched, the others by CheckEvent.
  bool Signalled;
  bool Queued;
  UINT16 QueuePrevious;
  UINT16 QueueNext;
  bool TimerArmed;
  bool TimerPeriodic;
  UINT64 TriggerTime;
  UINT64 Period;
};

struct NotifyRegistration {
  UINT32 Signature;
  EFI_GUID Protocol;
  CoreEvent* Event;
  // Serial of the last interface handed out through this registration; the
  // next look-up returns the oldest interface installed after it.
  UINT64 LastSerial;
};

// One range of managed RAM in the page allocator. Free RAM is
// EfiConventionalMemory; pool pages are marked so FreePages cannot take them
// from under the pool and FreePool can tell its own pointers.
struct MemoryRange {
  UINT64 Start;
  UINT64 End;  // exclusive
  UINT32 Type;
  bool Pool;
  UINT64 Attribute;
};

struct Variable {
  bool InUse;
  EFI_GUID Guid;
  CHAR16 Name[kDxeMaxVariableNameChars];
  UINT32 Attributes;
  UINTN DataSize;
  UINT8 Data[kDxeMaxVariableDataSize];
};

// Pool size classes: chunk sizes 32 to 2048 bytes, header included; larger
// requests get their own pages.
constexpr UINTN kPoolClasses = 7;
constexpr UINTN kPoolSmallestChunk = 32;
constexpr UINTN kPoolLargestChunk = 2048;
constexpr UINTN kPoolHeaderSize = 16;

struct CoreState {
  bool Initialized;
  DxeCoreConfig Config;

  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  EFI_DXE_SERVICES DxeServices;
  EFI_CONFIGURATION_TABLE ConfigurationTable[kDxeMaxConfigurationTables];

  // TPL and events.
  EFI_TPL CurrentTpl;
  UINT64 PendingLevels;  // bit n: notifications queued at TPL n
  UINT16 QueueHead[kTplLevels];
  UINT16 QueueTail[kTplLevels];
  UINTN BadTplCalls;
  CoreEvent Events[kDxeMaxEvents];
  UINT64 SystemTime;
  UINT64 MonotonicCount;

  // Handle database.
  CoreHandle Handles[kDxeMaxHandles];
  NotifyRegistration Registrations[kDxeMaxNotifyRegistrations];
  UINT64 NextHandleSerial;
  UINT64 NextProtocolSerial;

  // CPU architectural protocol and the timer handler on it.
  EFI_CPU_ARCH_PROTOCOL* Cpu;
  EFI_EVENT CpuArchEvent;
  void* CpuArchRegistration;
  EFI_STATUS TimerRegistrationStatus;

  // Page allocator and pool.
  MemoryRange Ranges[kDxeMaxMemoryRanges];
  UINTN RangeCount;
  UINTN MapKey;
  UINT64 PoolFreeLists[EfiMaxMemoryType][kPoolClasses];
  UINT64 PoolBytesInUse[EfiMaxMemoryType];
  UINTN PageAllocations;
  UINTN PoolAllocations;
  bool CountAllocations;
  DxeMemoryCallRecord MemoryCalls[kDxeMaxMemoryCallRecords];
  UINTN MemoryCallCount;

  // GCD memory-space map, sorted and covering [0, MaxAddress).
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Gcd[kDxeMaxGcdDescriptors];
  UINTN GcdCount;
  UINT64 MaxAddress;

  alignas(8) UINT8 HobList[kDxeHobListSize];

  Variable Variables[kDxeMaxVariables];

  EFI_LOADED_IMAGE_PROTOCOL Images[kDxeMaxImages];
  UINTN ImageCount;
};

// constinit: constant-initialised, never by a constructor at start-up.
extern constinit CoreState gCore;  // NOLINT(bugprone-dynamic-static-initializers)

// The pointer to a physical address: the platform identity-maps the RAM the
// core manages.
template <typename T = void>
inline T* PhysicalPointer(UINT64 address) {
  return reinterpret_cast<T*>(address);  // NOLINT(performance-no-int-to-ptr): identity mapping
}

// Raises the TPL for the length of a scope, as the core's locks do: the event
// and timer lists at TPL_HIGH_LEVEL (the timer interrupt touches them), the
// memory, handle, GCD and variable tables at TPL_NOTIFY (notifications call
// those services). Never lowers the TPL.
class TplLock {
 public:
  explicit TplLock(EFI_TPL level);
  ~TplLock();

 private:
  EFI_TPL saved_;
};

// ---- Byte helpers (the core uses no library) ----
void CopyBytes(void* destination, const void* source, UINTN length);
void FillBytes(void* buffer, UINTN length, UINT8 value);
UINT32 Crc32(const void* data, UINTN length);

// ---- Events (core_events.cpp) ----
EFI_TPL RaiseTplInternal(EFI_TPL level);
void RestoreTplInternal(EFI_TPL level);
EFI_STATUS CreateEventInternal(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY function, const void* context,
                               const EFI_GUID* group, EFI_EVENT* event);
CoreEvent* ToEvent(EFI_EVENT event);
EFI_STATUS SignalEventInternal(EFI_EVENT event);
void ResetEvents();
void InstallEventServices(EFI_BOOT_SERVICES& bs);
// Called when the CPU architectural protocol appears.
void EFIAPI OnCpuArchInstalled(EFI_EVENT event, void* context);

// ---- Handle database (core_protocols.cpp) ----
CoreHandle* ToHandle(EFI_HANDLE handle);
EFI_STATUS InstallProtocolInternal(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface);
EFI_STATUS LocateProtocolInternal(const EFI_GUID* protocol, void* registration, void** interface);
EFI_STATUS RegisterProtocolNotifyInternal(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
// Drops the registrations of an event being closed.
void RemoveRegistrationsOf(CoreEvent* event);
void InstallProtocolServices(EFI_BOOT_SERVICES& bs);

// ---- Memory (core_memory.cpp) ----
bool BuildMemoryMap();
EFI_STATUS AllocatePoolInternal(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
EFI_STATUS FreePoolInternal(void* buffer);
void InstallMemoryServices(EFI_BOOT_SERVICES& bs);

// ---- GCD and DXE services (core_gcd.cpp) ----
bool BuildGcdMap();
void InstallDxeServices(EFI_DXE_SERVICES& ds);

// ---- HOB list (core_hob.cpp) ----
bool BuildHobList();

// ---- Variables (core_variables.cpp) ----
void InstallVariableServices(EFI_RUNTIME_SERVICES& rt);

}  // namespace dxe
