// Initialisation of the DXE core, its service tables, and the small services
// that belong to no other part: CRC, monotonic count, configuration table,
// image handles, and the members this core does not provide.
#include "platform/dxe/core_private.h"
#include "uefi/guids.h"

namespace dxe {

// Builds the whole core inside one static state object and answers the small services that need
// little beyond it. DxeCoreInitialize zeroes gCore, settles the configuration, has the GCD map,
// memory map and HOB list built from it, fills the service tables, and sets Initialized last. The
// service functions and exported getters then work on that same object, so the tables handed to
// callers lie inside gCore. Each table is filled first and sealed with its checksum afterwards,
// and a later change to the configuration tables seals the system table again.
constinit CoreState gCore{};

namespace {

// The major number sits in the upper 16 bits and the minor in the lower, so this is 0x00010046.
constexpr UINT32 kDxeServicesRevision = (1U << 16) | 70U;
constexpr CHAR16 kFirmwareVendor[] = u"procinit DXE core";

struct Crc32Table {
  UINT32 Entries[256];
};

// The reflected IEEE 802.3 polynomial, as UEFI table headers use it.
constexpr Crc32Table MakeCrc32Table() {
  Crc32Table table{};
  for (UINT32 index = 0; index < 256; ++index) {
    UINT32 value = index;
    // Each round shifts one bit out and folds the polynomial in when that bit was 1. For index
    // 128, seven rounds bring 0x80 down to 1 and the eighth shifts that 1 out, so Entries[128] is
    // 0 ^ 0xEDB88320 = 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320U : value >> 1;
    }
    table.Entries[index] = value;
  }
  return table;
}
constexpr Crc32Table kCrc32Table = MakeCrc32Table();

// The CRC field lies inside the bytes being summed, so it has to be zero while the sum is taken.
// HeaderSize must already be set, and a later write to the table leaves the stored value stale
// until this runs again.
void SealHeader(EFI_TABLE_HEADER& header) {
  header.CRC32 = 0;
  header.CRC32 = Crc32(&header, header.HeaderSize);
}

// CRC32 is not set here because the members behind the header are still to be filled; SealHeader
// computes it at the end. The callers pass the size of the whole table, so the checksum covers the
// service pointers as well.
void InitHeader(EFI_TABLE_HEADER& header, UINT64 signature, UINT32 revision, UINT32 size) {
  header.Signature = signature;
  header.Revision = revision;
  header.HeaderSize = size;
  header.Reserved = 0;
}

// Both ranges are half-open, so neighbours that only touch do not overlap: for 0x1000 + 0x1000
// against a range starting at 0x2000, the second test is 0x2000 < 0x2000 and fails.
bool RangesOverlap(UINT64 aStart, UINT64 aLength, UINT64 bStart, UINT64 bLength) {
  return aStart < bStart + bLength && bStart < aStart + aLength;
}

// ---- Boot services owned by this file ----

EFI_STATUS EFIAPI CoreCalculateCrc32(void* Data, UINTN DataSize, UINT32* Crc32Out) {
  // An empty buffer is an error for this service, although Crc32 itself accepts length 0 and
  // returns 0.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

// Source and destination may overlap, because CopyBytes chooses its direction accordingly.
void EFIAPI CoreCopyMem(void* Destination, const void* Source, UINTN Length) { CopyBytes(Destination, Source, Length); }

void EFIAPI CoreSetMem(void* Buffer, UINTN Size, UINT8 Value) { FillBytes(Buffer, Size, Value); }

EFI_STATUS EFIAPI CoreGetNextMonotonicCount(UINT64* Count) {
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The read and the increment must not be separated by a notification that also asks for a count,
  // or both callers would get the same value.
  TplLock lock(TPL_HIGH_LEVEL);
  *Count = gCore.MonotonicCount++;
  return EFI_SUCCESS;
}

// One call adds, replaces or removes, depending on whether the GUID is present and Table is null.
// Removing an absent GUID gives EFI_NOT_FOUND. The failing paths return before the event group is
// signalled, so listeners hear only of changes that took place.
EFI_STATUS EFIAPI CoreInstallConfigurationTable(const EFI_GUID* Guid, void* Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  {
    // The block ends the lock before the event group is signalled, so notification functions are
    // not started from inside the table update.
    TplLock lock(TPL_NOTIFY);
    EFI_SYSTEM_TABLE& st = gCore.SystemTable;
    UINTN index = 0;
    while (index < st.NumberOfTableEntries && !GuidEquals(st.ConfigurationTable[index].VendorGuid, *Guid)) {
      ++index;
    }
    if (index < st.NumberOfTableEntries) {
      if (Table != nullptr) {
        st.ConfigurationTable[index].VendorTable = Table;
      } else {
        // Moves the later entries down one place, which keeps the used entries contiguous and in
        // order. Removing B from A, B, C puts C at index 1 and leaves a count of 2.
        for (UINTN next = index + 1; next < st.NumberOfTableEntries; ++next) {
          st.ConfigurationTable[next - 1] = st.ConfigurationTable[next];
        }
        --st.NumberOfTableEntries;
      }
    } else {
      if (Table == nullptr) {
        return EFI_NOT_FOUND;
      }
      // The search stopped at index == NumberOfTableEntries, the first unused slot; this check
      // keeps that slot within the array.
      if (st.NumberOfTableEntries == kDxeMaxConfigurationTables) {
        return EFI_OUT_OF_RESOURCES;
      }
      st.ConfigurationTable[index].VendorGuid = *Guid;
      st.ConfigurationTable[index].VendorTable = Table;
      ++st.NumberOfTableEntries;
    }
    // The entry count is part of the checksummed system table. The entries themselves are not, as
    // the table only points to them.
    SealHeader(st.Hdr);
  }
  // Installing a table signals the event group named by its GUID.
  DxeCoreSignalEventGroup(*Guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreUnloadImage(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL* image = DxeCoreLoadedImage(ImageHandle);
  if (image == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // DxeCoreCreateImageHandle leaves Unload null, so an image can be unloaded only after something
  // has set this member in its protocol.
  if (image->Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return image->Unload(ImageHandle);
}

EFI_STATUS EFIAPI CoreExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  // Retype advances gCore.MapKey on each change to the memory ranges. A caller that fetches the
  // map and then allocates a page holds an old key and must fetch the map again.
  if (MapKey != gCore.MapKey) {
    return EFI_INVALID_PARAMETER;
  }
  DxeCoreSignalEventGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  return EFI_SUCCESS;
}

// ---- Members this core does not provide ----

EFI_STATUS EFIAPI UnsupportedLocateDevicePath(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, void*, UINTN, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedStartImage(EFI_HANDLE, UINTN*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
// No watchdog exists; UNSUPPORTED is the published answer for that.
EFI_STATUS EFIAPI UnsupportedSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedDisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedOpenProtocolInformation(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**,
                                                     UINTN*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnsupportedGetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedSetTime(EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedSetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedConvertPointer(UINTN, void**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UnsupportedGetNextHighMonotonicCount(UINT32*) { return EFI_UNSUPPORTED; }
// ResetSystem must not return when it works; here it cannot work, so it does.
void EFIAPI UnsupportedResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, void*) {}
EFI_STATUS EFIAPI UnsupportedUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

// The members are filled by the three Install functions and by the assignments below, and all of
// that has to come before SealHeader. Services without an implementation get a stub, so calling
// through such a member returns a status instead of jumping to null.
void BuildBootServices() {
  EFI_BOOT_SERVICES& bs = gCore.BootServices;
  InitHeader(bs.Hdr, EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES));
  InstallEventServices(bs);
  InstallProtocolServices(bs);
  InstallMemoryServices(bs);
  bs.LocateDevicePath = UnsupportedLocateDevicePath;
  bs.InstallConfigurationTable = CoreInstallConfigurationTable;
  bs.LoadImage = UnsupportedLoadImage;
  bs.StartImage = UnsupportedStartImage;
  bs.Exit = UnsupportedExit;
  bs.UnloadImage = CoreUnloadImage;
  bs.ExitBootServices = CoreExitBootServices;
  bs.GetNextMonotonicCount = CoreGetNextMonotonicCount;
  bs.SetWatchdogTimer = UnsupportedSetWatchdogTimer;
  bs.ConnectController = UnsupportedConnectController;
  bs.DisconnectController = UnsupportedDisconnectController;
  bs.OpenProtocolInformation = UnsupportedOpenProtocolInformation;
  bs.CalculateCrc32 = CoreCalculateCrc32;
  bs.CopyMem = CoreCopyMem;
  bs.SetMem = CoreSetMem;
  SealHeader(bs.Hdr);
}

void BuildRuntimeServices() {
  EFI_RUNTIME_SERVICES& rt = gCore.RuntimeServices;
  InitHeader(rt.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES));
  rt.GetTime = UnsupportedGetTime;
  rt.SetTime = UnsupportedSetTime;
  rt.GetWakeupTime = UnsupportedGetWakeupTime;
  rt.SetWakeupTime = UnsupportedSetWakeupTime;
  rt.SetVirtualAddressMap = UnsupportedSetVirtualAddressMap;
  rt.ConvertPointer = UnsupportedConvertPointer;
  rt.GetNextHighMonotonicCount = UnsupportedGetNextHighMonotonicCount;
  rt.ResetSystem = UnsupportedResetSystem;
  rt.UpdateCapsule = UnsupportedUpdateCapsule;
  rt.QueryCapsuleCapabilities = UnsupportedQueryCapsuleCapabilities;
  InstallVariableServices(rt);
  // Sealing comes after InstallVariableServices because the pointers it stores are covered by the
  // checksum too.
  SealHeader(rt.Hdr);
}

void BuildSystemTable() {
  EFI_DXE_SERVICES& ds = gCore.DxeServices;
  InitHeader(ds.Hdr, DXE_SERVICES_SIGNATURE, kDxeServicesRevision, sizeof(EFI_DXE_SERVICES));
  InstallDxeServices(ds);
  SealHeader(ds.Hdr);

  EFI_SYSTEM_TABLE& st = gCore.SystemTable;
  InitHeader(st.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE));
  st.FirmwareVendor = const_cast<CHAR16*>(kFirmwareVendor);
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &gCore.RuntimeServices;
  st.BootServices = &gCore.BootServices;
  st.ConfigurationTable = gCore.ConfigurationTable;
  // The DXE services and the HOB list are found through these two entries. They are written
  // directly, not through CoreInstallConfigurationTable, so no event group is signalled for them.
  st.ConfigurationTable[0] = {EFI_DXE_SERVICES_TABLE_GUID, &gCore.DxeServices};
  st.ConfigurationTable[1] = {EFI_HOB_LIST_GUID, gCore.HobList};
  st.NumberOfTableEntries = 2;
  SealHeader(st.Hdr);
}

// Runs after the defaults are filled in, so a PhysicalAddressBits of 0 in the request has already
// been replaced. Null arrays are accepted as long as their count is 0.
bool ConfigIsUsable(const DxeCoreConfig& config) {
  if (config.RegionCount != 0 && config.Regions == nullptr) {
    return false;
  }
  if (config.GuidHobCount != 0 && config.GuidHobs == nullptr) {
    return false;
  }
  if (config.PhysicalAddressBits < 32 || config.PhysicalAddressBits > 52) {
    return false;
  }
  const auto coreStart = reinterpret_cast<UINT64>(&gCore);
  for (UINTN index = 0; index < config.RegionCount; ++index) {
    const DxeMemoryRegion& region = config.Regions[index];
    // Configured RAM is what the page allocator hands out. If gCore lay inside it, an allocation
    // could return the core's own state to a caller. Other region types do not become allocatable,
    // so they are not tested.
    if (region.GcdType == EfiGcdMemoryTypeSystemMemory &&
        RangesOverlap(region.Base, region.Length, coreStart, sizeof(gCore))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void CopyBytes(void* destination, const void* source, UINTN length) {
  auto* to = static_cast<UINT8*>(destination);
  const auto* from = static_cast<const UINT8*>(source);
  if (to == from || length == 0) {
    return;
  }
  // Copying upwards works unless the destination starts inside the source. With the source at
  // 0x100, the destination at 0x104 and a length of 8, an upward copy would overwrite 0x104 before
  // reading it, so that case runs from the last byte down.
  if (to < from || to >= from + length) {
    for (UINTN index = 0; index < length; ++index) {
      to[index] = from[index];
    }
  } else {
    for (UINTN index = length; index > 0; --index) {
      to[index - 1] = from[index - 1];
    }
  }
}

void FillBytes(void* buffer, UINTN length, UINT8 value) {
  auto* bytes = static_cast<UINT8*>(buffer);
  for (UINTN index = 0; index < length; ++index) {
    bytes[index] = value;
  }
}

// Starts from all ones and inverts the result, as the standard CRC-32 does: the ASCII bytes
// "123456789" give 0xCBF43926, and an empty input gives 0.
UINT32 Crc32(const void* data, UINTN length) {
  const auto* bytes = static_cast<const UINT8*>(data);
  UINT32 crc = 0xFFFFFFFFU;
  for (UINTN index = 0; index < length; ++index) {
    crc = kCrc32Table.Entries[(crc ^ bytes[index]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

}  // namespace dxe

using namespace dxe;

// Each call starts over from zeroed state, so handles, events and allocations of an earlier run
// are gone. On failure it returns null with Initialized still false, which makes the table getters
// below return null as well.
EFI_SYSTEM_TABLE* DxeCoreInitialize(const DxeCoreConfig& requested) {
  FillBytes(&gCore, sizeof(gCore), 0);
  // Zero selects the default of a field, so a zero-filled configuration works.
  const DxeCoreConfig defaults;
  // A working copy, since the defaults are written into it. It takes over the pointers to the
  // region and HOB arrays, not their contents.
  DxeCoreConfig config = requested;
  config.PhysicalAddressBits =
      config.PhysicalAddressBits != 0 ? config.PhysicalAddressBits : defaults.PhysicalAddressBits;
  config.TscFrequencyHz = config.TscFrequencyHz != 0 ? config.TscFrequencyHz : defaults.TscFrequencyHz;
  config.TimerVector = config.TimerVector != 0 ? config.TimerVector : defaults.TimerVector;
  config.TimerPeriod100ns = config.TimerPeriod100ns != 0 ? config.TimerPeriod100ns : defaults.TimerPeriod100ns;
  if (!ConfigIsUsable(config)) {
    return nullptr;
  }
  gCore.Config = config;
  gCore.CurrentTpl = TPL_APPLICATION;
  // This is the first address beyond the range: 36 bits give 0x1000000000.
  gCore.MaxAddress = 1ULL << config.PhysicalAddressBits;
  gCore.TimerRegistrationStatus = EFI_NOT_STARTED;
  gCore.NextHandleSerial = 1;
  gCore.NextProtocolSerial = 1;
  ResetEvents();
  // These builders read gCore.Config, so it has to be stored before they run. A failure in one
  // skips the rest.
  if (!BuildGcdMap() || !BuildMemoryMap() || !BuildHobList()) {
    return nullptr;
  }
  BuildBootServices();
  BuildRuntimeServices();
  BuildSystemTable();

  // The timer driver of this core starts once the CPU architectural protocol
  // gives it a way to receive its interrupt.
  CreateEventInternal(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnCpuArchInstalled, nullptr, nullptr, &gCore.CpuArchEvent);
  // The event has to exist before it can be registered against the protocol GUID.
  RegisterProtocolNotifyInternal(&EFI_CPU_ARCH_PROTOCOL_GUID, gCore.CpuArchEvent, &gCore.CpuArchRegistration);

  // Counting starts only now, so the ordinals in FailPageAllocation and FailPoolAllocation refer
  // to calls made after set-up, and set-up itself cannot be hit by an injected failure.
  gCore.CountAllocations = true;
  gCore.Initialized = true;
  return &gCore.SystemTable;
}

EFI_HANDLE DxeCoreCreateImageHandle(void* imageBase, UINT64 imageSize) {
  if (!gCore.Initialized || gCore.ImageCount == kDxeMaxImages) {
    return nullptr;
  }
  // The protocol instance lives in gCore.Images, so the interface pointer stays valid until the
  // core is initialised again.
  EFI_LOADED_IMAGE_PROTOCOL& image = gCore.Images[gCore.ImageCount];
  FillBytes(&image, sizeof(image), 0);
  image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.SystemTable = &gCore.SystemTable;
  image.ImageBase = imageBase;
  image.ImageSize = imageSize;
  image.ImageCodeType = EfiBootServicesCode;
  image.ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(InstallProtocolInternal(&handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &image))) {
    return nullptr;
  }
  // The slot counts as used only once the protocol is installed; after a failure the next call
  // reuses it.
  ++gCore.ImageCount;
  return handle;
}

// Finds the interface by searching the handle's protocol list, so a valid handle without a
// loaded-image protocol gives null, just as an unrecognised handle does.
EFI_LOADED_IMAGE_PROTOCOL* DxeCoreLoadedImage(EFI_HANDLE imageHandle) {
  CoreHandle* handle = ToHandle(imageHandle);
  if (handle == nullptr) {
    return nullptr;
  }
  for (UINT32 index = 0; index < handle->ProtocolCount; ++index) {
    if (GuidEquals(handle->Protocols[index].Guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
      return static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(handle->Protocols[index].Interface);
    }
  }
  return nullptr;
}

EFI_SYSTEM_TABLE* DxeCoreSystemTable() { return gCore.Initialized ? &gCore.SystemTable : nullptr; }
EFI_DXE_SERVICES* DxeCoreDxeServices() { return gCore.Initialized ? &gCore.DxeServices : nullptr; }
void* DxeCoreHobList() { return gCore.Initialized ? gCore.HobList : nullptr; }
// Unlike the getters above, this one does not test Initialized and returns whatever the
// configuration holds.
UINT64 DxeCoreTscFrequencyHz() { return gCore.Config.TscFrequencyHz; }
