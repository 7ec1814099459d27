// A small DXE core: the boot-services, runtime-services and DXE services
// tables, the handle and protocol database, events and TPL, the timer, the
// page and pool allocator with its memory map, the GCD memory-space map, the
// HOB list and a volatile variable store.
//
// It runs freestanding (no heap, no exceptions, no static constructors): all of
// its own data lives in fixed-capacity tables inside the core, and the memory
// it hands out comes only from the system-memory regions of the configuration,
// which the platform identity-maps (a physical address is the pointer).
//
// Interrupts and TPL behave as in a real core: once EFI_CPU_ARCH_PROTOCOL is
// installed, the core registers its timer handler on the configured vector
// through RegisterInterruptHandler, and every raise to TPL_HIGH_LEVEL disables
// interrupts and every drop below it enables them, through the CPU protocol.
//
// Bad calls get the published error statuses and never crash the core; a
// RaiseTPL to a lower level or a RestoreTPL to a higher one is ignored and
// counted (DxeCoreBadTplCallCount).
//
// Choices where the published interfaces leave room:
// - Pages are taken top-down; page 0 only through AllocateAddress. Failures:
//   EFI_OUT_OF_RESOURCES for AllocateAnyPages/AllocateMaxAddress, EFI_NOT_FOUND
//   for AllocateAddress (taken, not RAM, unaligned). Pool pages cannot be
//   freed with FreePages (EFI_NOT_FOUND); pool pages stay with the pool.
// - GetMemoryMap lists the system-memory RAM only (no MMIO, no holes), with
//   the region's capabilities as Attribute, at kDxeMemoryDescriptorSize.
// - SetMemorySpaceAttributes: range page aligned and non-empty
//   (EFI_INVALID_PARAMETER), every descriptor existing and capable of every
//   bit (EFI_UNSUPPORTED); then, if the CPU protocol is installed and the
//   request has a cache type, SetMemoryAttributes(cache-type bits) runs
//   first and its error is returned with the map unchanged.
// - AddMemorySpace only describes the range; the page allocator keeps to the
//   RAM of the configuration.
// - The variable store is volatile only: non-volatile writes give
//   EFI_WRITE_PROTECTED, authenticated ones EFI_UNSUPPORTED. Variable
//   services called above TPL_CALLBACK give EFI_UNSUPPORTED.
// - OpenProtocol is a look-up (no open tracking); WaitForEvent spins on
//   CpuPause until an interrupt signals one of the events.
//
// Typical use by the glue:
//   DxeCoreConfig config{};  config.Regions = ...;  config.RegionCount = ...;
//   EFI_SYSTEM_TABLE* st = DxeCoreInitialize(config);
//   InstallPlatformProtocols(platformConfig);        // platform_protocols.h
//   EFI_HANDLE image = DxeCoreCreateImageHandle(base, size);
//   CpuDriverEntry(image, st);
#pragma once

#include "cpu_arch_protocol.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/loaded_image.h"
#include "uefi/system_table.h"

// One range of the GCD memory-space map. System-memory ranges are also the RAM
// the core allocates pages and pool from; the rest of the address space up to
// 2^PhysicalAddressBits becomes non-existent holes.
struct DxeMemoryRegion {
  UINT64 Base;
  UINT64 Length;
  EFI_GCD_MEMORY_TYPE GcdType;
  UINT64 Capabilities;  // e.g. UC|WC|WT|WB|WP|RP|XP for RAM, UC|RUNTIME for MMIO
  UINT64 Attributes;    // initial GCD attributes (0 when the cache type is not yet known)
};

// A GUID-extension HOB of the earlier boot phase (e.g. the processor BIST HOB).
struct DxeGuidHob {
  EFI_GUID Name;
  const void* Data;
  UINTN Size;
};

// A field left 0 takes its default (shown).
struct DxeCoreConfig {
  // Must not overlap each other nor the core's own data; need not be sorted.
  const DxeMemoryRegion* Regions = nullptr;
  UINTN RegionCount = 0;
  UINT8 PhysicalAddressBits = 36;      // the GCD map covers [0, 2^bits)
  UINT64 TscFrequencyHz = 1000000000;  // rate of ReadTsc, used by Stall and the metronome
  UINT8 TimerVector = 0x68;
  UINT64 TimerPeriod100ns = 100000;  // system time added per timer tick (10 ms)
  // Called first by the timer interrupt handler, e.g. to send the local APIC
  // EOI; NULL when the interrupt source needs no acknowledgement.
  void (*TimerInterruptAcknowledge)() = nullptr;
  // Fault injection, counted from 1 once DxeCoreInitialize has returned:
  // 0 = never, k = the k-th AllocatePages call (or the k-th pool allocation,
  // including the pool buffers services such as GetMemorySpaceMap return)
  // fails with EFI_OUT_OF_RESOURCES.
  UINTN FailPageAllocation = 0;
  UINTN FailPoolAllocation = 0;
  const DxeGuidHob* GuidHobs = nullptr;
  UINTN GuidHobCount = 0;
  UINT32 BootMode = BOOT_WITH_FULL_CONFIGURATION;  // PHIT boot mode
};

// Capacities of the core's fixed tables.
constexpr UINTN kDxeMaxHandles = 256;
constexpr UINTN kDxeMaxProtocolsPerHandle = 16;
constexpr UINTN kDxeMaxEvents = 256;
constexpr UINTN kDxeMaxNotifyRegistrations = 64;
constexpr UINTN kDxeMaxMemoryRanges = 512;
constexpr UINTN kDxeMaxGcdDescriptors = 256;
constexpr UINTN kDxeMaxVariables = 32;
constexpr UINTN kDxeMaxVariableNameChars = 64;  // including the terminator
constexpr UINTN kDxeMaxVariableDataSize = 1024;
constexpr UINTN kDxeMaxConfigurationTables = 16;
constexpr UINTN kDxeMaxImages = 8;
constexpr UINTN kDxeHobListSize = 64 * 1024;
// GetMemoryMap returns descriptors at this stride (larger than the structure,
// as real firmware does, so callers must use the returned DescriptorSize).
constexpr UINTN kDxeMemoryDescriptorSize = 48;

// Resets every table of the core and builds a new one from the configuration.
// Returns the system table, or NULL when the configuration is unusable
// (overlapping or out-of-range regions, too many ranges or HOBs, a region that
// overlaps the core's own data).
EFI_SYSTEM_TABLE* DxeCoreInitialize(const DxeCoreConfig& config);

// A new handle with EFI_LOADED_IMAGE_PROTOCOL (boot-services code and data,
// no unload function) for the entry point of a driver; NULL when full.
EFI_HANDLE DxeCoreCreateImageHandle(void* imageBase, UINT64 imageSize);
EFI_LOADED_IMAGE_PROTOCOL* DxeCoreLoadedImage(EFI_HANDLE imageHandle);

// What the timer interrupt handler does: advance the system time by one period
// and signal the timer events that expired. Their notifications run when the
// TPL drops below their level (at once when called below it).
void DxeCoreTimerTick();

// Signals every event of the group (e.g. EFI_EVENT_LEGACY_BOOT_GUID).
void DxeCoreSignalEventGroup(const EFI_GUID& group);

// ---- Read access for the glue and tests ----
EFI_SYSTEM_TABLE* DxeCoreSystemTable();
EFI_DXE_SERVICES* DxeCoreDxeServices();
void* DxeCoreHobList();
UINT64 DxeCoreTscFrequencyHz();
EFI_TPL DxeCoreCurrentTpl();
UINTN DxeCoreBadTplCallCount();
UINT64 DxeCoreSystemTime();  // 100 ns units since initialisation
// The CPU protocol the core uses for interrupts and memory attributes (NULL
// until installed) and the status of its timer-handler registration.
EFI_CPU_ARCH_PROTOCOL* DxeCoreCpuArch();
EFI_STATUS DxeCoreTimerRegistrationStatus();
// GUIDs of the protocols on a handle, in installation order; returns how many
// there are (at most `capacity` are stored). 0 for an unknown handle.
UINTN DxeCoreHandleProtocols(EFI_HANDLE handle, EFI_GUID* guids, UINTN capacity);
UINTN DxeCoreHandleCount();
// Pages currently allocated with a memory type (pool pages included), and pool
// bytes currently handed out with a memory type (as requested).
UINT64 DxeCoreAllocatedPages(EFI_MEMORY_TYPE type);
UINT64 DxeCorePoolBytesInUse(EFI_MEMORY_TYPE type);
// Allocation calls seen since initialisation (what the fault injection counts).
UINTN DxeCorePageAllocationCount();
UINTN DxeCorePoolAllocationCount();

// The memory calls since initialisation, in the order they were made: the
// allocations the fault injection counts and the frees between them, so that
// a test can tell which request the k-th allocation was and what was given
// back after it failed.
enum class DxeMemoryCall : UINT8 { AllocatePages, FreePages, AllocatePool, FreePool };
struct DxeMemoryCallRecord {
  DxeMemoryCall Call;
  // The allocation's k, as FailPageAllocation / FailPoolAllocation count
  // (pages and pool apart, from 1); 0 for a free.
  UINTN Ordinal;
  EFI_ALLOCATE_TYPE Type;  // AllocatePages only
  EFI_MEMORY_TYPE MemoryType;
  // Pages for AllocatePages and FreePages, bytes for AllocatePool (0 for
  // FreePool).
  UINT64 Size;
  UINT64 Requested;  // AllocatePages: the address (AllocateAddress) or the limit (AllocateMaxAddress) asked for
  UINT64 Address;    // what was allocated (0 on failure) or freed
  EFI_STATUS Status;
  bool Injected;  // failed by the fault injection
};
constexpr UINTN kDxeMaxMemoryCallRecords = 2048;
// The first min(*count, kDxeMaxMemoryCallRecords) records; *count is every
// call made.
const DxeMemoryCallRecord* DxeCoreMemoryCalls(UINTN* count);
