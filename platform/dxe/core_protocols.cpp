// The handle and protocol database, with protocol-notify registrations.
//
// Every installed interface carries a serial number in installation order.
// A registration remembers the serial of the last interface it handed out,
// so "the next handle installed since the last call" is the installed
// interface with the smallest serial above it, which stays right when
// interfaces are uninstalled or reinstalled in between.
#include "platform/dxe/core_private.h"

namespace dxe {

namespace {

// Keeps handles and their protocol interfaces in fixed arrays inside gCore and serves them through
// the boot services table. A service first turns the caller's handle or registration key into a
// table slot with ToHandle or ToRegistration, then searches with FindEntry or NextInterface.
// Installing or reinstalling an interface signals the events registered for that protocol, and the
// key from the registration then leads to the new interface through LocateHandle or
// LocateProtocol. The boot services do their table work under a TplLock at TPL_NOTIFY, taken by
// the service itself or by the internal function it calls; helpers such as UninstallInternal take
// none and rely on their caller.
constexpr UINTN kMaxInterfacesPerCall = 32;

// A linear search finds at most one match, because InstallProtocolInternal refuses a GUID the
// handle already carries. The returned pointer is into the handle's own array, so it stops being
// valid once RemoveEntry shifts or clears that array.
ProtocolEntry* FindEntry(CoreHandle* handle, const EFI_GUID& protocol) {
  for (UINT32 index = 0; index < handle->ProtocolCount; ++index) {
    if (GuidEquals(handle->Protocols[index].Guid, protocol)) {
      return &handle->Protocols[index];
    }
  }
  return nullptr;
}

// The key is a caller-supplied pointer, so its address is checked before anything is read through
// it: it must fall inside the array and on an element boundary. The signature then tells a
// registration in use from a cleared slot.
NotifyRegistration* ToRegistration(void* key) {
  const auto address = reinterpret_cast<UINTN>(key);
  const auto first = reinterpret_cast<UINTN>(&gCore.Registrations[0]);
  if (address < first || address >= first + sizeof(gCore.Registrations) ||
      (address - first) % sizeof(NotifyRegistration) != 0) {
    return nullptr;
  }
  auto* registration = static_cast<NotifyRegistration*>(key);
  return registration->Signature == kRegistrationSignature ? registration : nullptr;
}

// Signals once for each matching registration, so an event registered twice for a protocol is
// signalled twice. Callers must have stored the entry and its serial first, since the notified
// code looks for a serial above its LastSerial.
void NotifyInstalled(const EFI_GUID& protocol) {
  for (NotifyRegistration& registration : gCore.Registrations) {
    if (registration.Signature == kRegistrationSignature && GuidEquals(registration.Protocol, protocol)) {
      SignalEventInternal(registration.Event);
    }
  }
}

// The installed interface of a protocol with the smallest serial above
// `after`, or NULL.
ProtocolEntry* NextInterface(const EFI_GUID& protocol, UINT64 after, CoreHandle** owner) {
  // Handle slots are reused, so array order says nothing about age and the whole table has to be
  // scanned. With serials 4, 9 and 6 installed and `after` at 4, the scan settles first on 9, then
  // on 6. The owner is written only when a candidate is found.
  ProtocolEntry* best = nullptr;
  for (CoreHandle& handle : gCore.Handles) {
    if (handle.Signature != kHandleSignature) {
      continue;
    }
    ProtocolEntry* entry = FindEntry(&handle, protocol);
    if (entry != nullptr && entry->Serial > after && (best == nullptr || entry->Serial < best->Serial)) {
      best = entry;
      *owner = &handle;
    }
  }
  return best;
}

// Later entries move down one place so that the first ProtocolCount slots stay in use without
// gaps, which FindEntry depends on. Removing index 0 of three moves 1 to 0 and 2 to 1 and leaves a
// count of 2.
void RemoveEntry(CoreHandle* handle, ProtocolEntry* entry) {
  const auto index = static_cast<UINT32>(entry - handle->Protocols);
  for (UINT32 next = index + 1; next < handle->ProtocolCount; ++next) {
    handle->Protocols[next - 1] = handle->Protocols[next];
  }
  --handle->ProtocolCount;
  // Clearing the slot also wipes its signature: ToHandle refuses the handle from here on, and
  // InstallProtocolInternal may give the slot to a new one.
  if (handle->ProtocolCount == 0) {
    FillBytes(handle, sizeof(*handle), 0);  // a handle lives as long as it carries a protocol
  }
}

// The caller holds the TPL lock. The interface pointer must match the installed one as well as the
// GUID, so nobody removes an interface that has since been replaced. Registrations are not
// signalled on removal.
EFI_STATUS UninstallInternal(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface) {
  CoreHandle* slot = ToHandle(handle);
  if (slot == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* entry = FindEntry(slot, *protocol);
  if (entry == nullptr || entry->Interface != interface) {
    return EFI_NOT_FOUND;
  }
  RemoveEntry(slot, entry);
  return EFI_SUCCESS;
}

// Collects the handles of a search in creation order.
UINTN CollectHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, CoreHandle** found) {
  UINTN count = 0;
  for (CoreHandle& handle : gCore.Handles) {
    if (handle.Signature != kHandleSignature || (type == ByProtocol && FindEntry(&handle, *protocol) == nullptr)) {
      continue;
    }
    // Insertion sort by serial, needed because a reused slot may hold a younger handle than the
    // slots after it. Serials met as 5, 2, 9 give [5], then [2, 5], then [2, 5, 9]. The array
    // `found` must have room for kDxeMaxHandles entries.
    UINTN position = count++;
    while (position > 0 && found[position - 1]->Serial > handle.Serial) {
      found[position] = found[position - 1];
      --position;
    }
    found[position] = &handle;
  }
  return count;
}

// ---- Boot services ----

EFI_STATUS EFIAPI CoreInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, void* Interface) {
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallProtocolInternal(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI CoreUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  TplLock lock(TPL_NOTIFY);
  return UninstallInternal(Handle, Protocol, Interface);
}

// The entry is changed in place, so the handle never drops to zero protocols and survives even
// when this is its only one.
EFI_STATUS EFIAPI CoreReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                                 void* NewInterface) {
  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = ToHandle(Handle);
  if (slot == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* entry = FindEntry(slot, *Protocol);
  if (entry == nullptr || entry->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  entry->Interface = NewInterface;
  // A fresh serial makes the entry count as newly installed, so registrations that already
  // received the old interface find it again. It must be set before NotifyInstalled runs.
  entry->Serial = gCore.NextProtocolSerial++;
  NotifyInstalled(*Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  // Cleared before any check so that a caller who ignores the status finds NULL instead of an old
  // pointer.
  if (Interface != nullptr) {
    *Interface = nullptr;
  }
  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = ToHandle(Handle);
  if (slot == nullptr || Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* entry = FindEntry(slot, *Protocol);
  if (entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  return RegisterProtocolNotifyInternal(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI CoreLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                   UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr || SearchType > ByProtocol) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  // A registration search yields one handle per call and uses the protocol stored in the
  // registration; the Protocol argument is ignored. Repeated calls walk through the interfaces in
  // installation order until EFI_NOT_FOUND.
  if (SearchType == ByRegisterNotify) {
    NotifyRegistration* registration = ToRegistration(SearchKey);
    if (registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CoreHandle* owner = nullptr;
    ProtocolEntry* entry = NextInterface(registration->Protocol, registration->LastSerial, &owner);
    if (entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The size is checked before the buffer pointer, so a call with size 0 and a NULL buffer
    // learns the size needed. LastSerial stays put on both failures, and the same handle is
    // offered again.
    if (*BufferSize < sizeof(EFI_HANDLE)) {
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Only a delivered handle counts as seen.
    registration->LastSerial = entry->Serial;
    *BufferSize = sizeof(EFI_HANDLE);
    Buffer[0] = owner;
    return EFI_SUCCESS;
  }
  // CollectHandles dereferences the GUID for ByProtocol without a check of its own. An AllHandles
  // search may pass NULL.
  if (SearchType == ByProtocol && Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CoreHandle* found[kDxeMaxHandles];
  const UINTN count = CollectHandles(SearchType, Protocol, found);
  if (count == 0) {
    return EFI_NOT_FOUND;
  }
  const UINTN needed = count * sizeof(EFI_HANDLE);
  // Nothing is delivered in part: the buffer must take every handle found. For three handles the
  // caller gets 3 * sizeof(EFI_HANDLE) back in BufferSize and can call again.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN index = 0; index < count; ++index) {
    Buffer[index] = found[index];
  }
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, void* SearchKey,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  // Held across both look-ups, so notifications at or below TPL_NOTIFY cannot change the table
  // between sizing and filling. CoreLocateHandle takes its own lock inside this one, which works
  // because TplLock never lowers the TPL.
  TplLock lock(TPL_NOTIFY);
  UINTN size = 0;
  // With size 0 this call cannot succeed: a search that finds something ends in
  // EFI_BUFFER_TOO_SMALL, and other results go straight to the caller. It does not advance a
  // registration, so the second call delivers the same handle.
  EFI_STATUS status = CoreLocateHandle(SearchType, Protocol, SearchKey, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return status;
  }
  void* buffer = nullptr;
  status = AllocatePoolInternal(EfiBootServicesData, size, &buffer);
  if (EFI_ERROR(status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // On success the pool buffer passes to the caller, who has to free it. On failure it is freed
  // here and the outputs keep the 0 and NULL set above.
  status = CoreLocateHandle(SearchType, Protocol, SearchKey, &size, static_cast<EFI_HANDLE*>(buffer));
  if (EFI_ERROR(status)) {
    FreePoolInternal(buffer);
    return status;
  }
  *Buffer = static_cast<EFI_HANDLE*>(buffer);
  *NoHandles = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreLocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  return LocateProtocolInternal(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI CoreProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = ToHandle(Handle);
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void* buffer = nullptr;
  // A live handle carries at least one protocol, so the size requested is never zero.
  if (EFI_ERROR(AllocatePoolInternal(EfiBootServicesData, slot->ProtocolCount * sizeof(void*), &buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* guids = static_cast<EFI_GUID**>(buffer);
  for (UINT32 index = 0; index < slot->ProtocolCount; ++index) {
    // Only the pointer array is allocated for the caller. The GUIDs stay in the handle's slot, so
    // the pointers follow whatever later happens to that slot.
    guids[index] = &slot->Protocols[index].Guid;
  }
  *ProtocolBuffer = guids;
  *ProtocolBufferCount = slot->ProtocolCount;
  return EFI_SUCCESS;
}

// Opening is not tracked: no driver model runs on this core, so an open is a
// look-up and a close always matches.
EFI_STATUS EFIAPI CoreOpenProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  // A test open only asks whether the protocol is present, so Interface may be NULL and is left
  // untouched. Other attribute values are handled as a plain HandleProtocol call.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    TplLock lock(TPL_NOTIFY);
    CoreHandle* slot = ToHandle(Handle);
    if (slot == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return FindEntry(slot, *Protocol) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  return CoreHandleProtocol(Handle, Protocol, Interface);
}

// Changes nothing: it checks that the handle and the agent are live handles and that the protocol
// is there. ControllerHandle is not examined.
EFI_STATUS EFIAPI CoreCloseProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                    EFI_HANDLE ControllerHandle) {
  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = ToHandle(Handle);
  if (slot == nullptr || Protocol == nullptr || ToHandle(AgentHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FindEntry(slot, *Protocol) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Reads the (GUID, interface) pairs of a variadic call up to the NULL GUID.
// FALSE when there are more pairs than one call may carry.
bool CollectInterfacePairs(__builtin_ms_va_list& arguments, const EFI_GUID** guids, void** interfaces, UINTN* count) {
  *count = 0;
  for (;;) {
    // The analyzer does not model __builtin_ms_va_start.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const EFI_GUID* guid = __builtin_va_arg(arguments, const EFI_GUID*);
    if (guid == nullptr) {
      return true;
    }
    void* interface = __builtin_va_arg(arguments, void*);
    // Checked after the terminator test, so exactly kMaxInterfacesPerCall pairs followed by NULL
    // are accepted, and one pair more is refused before it could be written past the arrays.
    if (*count == kMaxInterfacesPerCall) {
      return false;
    }
    guids[*count] = guid;
    interfaces[*count] = interface;
    ++*count;
  }
}

EFI_STATUS EFIAPI CoreInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID* guids[kMaxInterfacesPerCall];
  void* interfaces[kMaxInterfacesPerCall];
  UINTN count = 0;
  // EFIAPI functions use the Microsoft calling convention, so their variadic arguments need the ms
  // variants of the va_list builtins.
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Handle);
  const bool collected = CollectInterfacePairs(arguments, guids, interfaces, &count);
  __builtin_ms_va_end(arguments);
  if (!collected) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Notifications wait until every interface is in place.
  TplLock lock(TPL_NOTIFY);
  // Remembered because the first install writes a new handle into a NULL *Handle, and a rollback
  // has to take that back.
  EFI_HANDLE const original = *Handle;
  for (UINTN index = 0; index < count; ++index) {
    const EFI_STATUS status = InstallProtocolInternal(Handle, guids[index], interfaces[index]);
    if (EFI_ERROR(status)) {
      // Removes the pairs already installed, newest first; if index 2 fails, pairs 1 and 0 go. For
      // a handle created by this call, removing pair 0 frees the slot, so *Handle must return to
      // its original NULL.
      for (UINTN undo = index; undo > 0; --undo) {
        UninstallInternal(*Handle, guids[undo - 1], interfaces[undo - 1]);
      }
      *Handle = original;
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CoreUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  const EFI_GUID* guids[kMaxInterfacesPerCall];
  void* interfaces[kMaxInterfacesPerCall];
  UINTN count = 0;
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Handle);
  const bool collected = CollectInterfacePairs(arguments, guids, interfaces, &count);
  __builtin_ms_va_end(arguments);
  if (!collected) {
    return EFI_INVALID_PARAMETER;
  }

  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = ToHandle(Handle);
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // All or nothing: check every pair before removing any, as removing the
  // last one frees the handle.
  for (UINTN index = 0; index < count; ++index) {
    ProtocolEntry* entry = FindEntry(slot, *guids[index]);
    if (entry == nullptr || entry->Interface != interfaces[index]) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN index = 0; index < count; ++index) {
    UninstallInternal(Handle, guids[index], interfaces[index]);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Handles are addresses of slots in gCore.Handles. Range and alignment are checked on the integer
// value before the signature is read, so NULL, foreign pointers and freed slots all give NULL.
CoreHandle* ToHandle(EFI_HANDLE handle) {
  const auto address = reinterpret_cast<UINTN>(handle);
  const auto first = reinterpret_cast<UINTN>(&gCore.Handles[0]);
  if (address < first || address >= first + sizeof(gCore.Handles) || (address - first) % sizeof(CoreHandle) != 0) {
    return nullptr;
  }
  auto* slot = static_cast<CoreHandle*>(handle);
  return slot->Signature == kHandleSignature ? slot : nullptr;
}

EFI_STATUS InstallProtocolInternal(EFI_HANDLE* handle, const EFI_GUID* protocol, void* interface) {
  if (handle == nullptr || protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  CoreHandle* slot = nullptr;
  // An existing handle can gain a protocol but not a second interface for the same GUID. All
  // checks come before the first write, so a failed install leaves the table as it was.
  if (*handle != nullptr) {
    slot = ToHandle(*handle);
    if (slot == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (FindEntry(slot, *protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (slot->ProtocolCount == kDxeMaxProtocolsPerHandle) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    for (CoreHandle& candidate : gCore.Handles) {
      if (candidate.Signature != kHandleSignature) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    FillBytes(slot, sizeof(*slot), 0);
    slot->Signature = kHandleSignature;
    // Creation order is kept here because the slot's position cannot show it; CollectHandles sorts
    // by this number.
    slot->Serial = gCore.NextHandleSerial++;
    *handle = slot;
  }
  ProtocolEntry& entry = slot->Protocols[slot->ProtocolCount++];
  entry.Guid = *protocol;
  entry.Interface = interface;
  entry.Serial = gCore.NextProtocolSerial++;
  NotifyInstalled(*protocol);
  return EFI_SUCCESS;
}

EFI_STATUS LocateProtocolInternal(const EFI_GUID* protocol, void* registration, void** interface) {
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  CoreHandle* owner = nullptr;
  if (registration == nullptr) {
    // A search from serial 0 finds the oldest interface installed. Serials must start at 1 or
    // higher, as an entry with serial 0 would never be above the limit.
    ProtocolEntry* entry = NextInterface(*protocol, 0, &owner);
    if (entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    *interface = entry->Interface;
    return EFI_SUCCESS;
  }
  NotifyRegistration* slot = ToRegistration(registration);
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* entry = NextInterface(slot->Protocol, slot->LastSerial, &owner);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Moves the registration on, so the next call returns the following interface. LocateHandle
  // shares this position: an interface taken here is not offered there again.
  slot->LastSerial = entry->Serial;
  *interface = entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS RegisterProtocolNotifyInternal(const EFI_GUID* protocol, EFI_EVENT event, void** registration) {
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplLock lock(TPL_NOTIFY);
  CoreEvent* slot = ToEvent(event);
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (NotifyRegistration& candidate : gCore.Registrations) {
    if (candidate.Signature == kRegistrationSignature) {
      continue;
    }
    candidate.Signature = kRegistrationSignature;
    candidate.Protocol = *protocol;
    candidate.Event = slot;
    // Only interfaces installed from now on are "new" for this registration.
    candidate.LastSerial = gCore.NextProtocolSerial - 1;
    *registration = &candidate;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

// One event may hold several registrations, so the scan covers the whole array. A cleared
// signature keeps NotifyInstalled from signalling the closed event and makes ToRegistration refuse
// the old key.
void RemoveRegistrationsOf(CoreEvent* event) {
  for (NotifyRegistration& registration : gCore.Registrations) {
    if (registration.Signature == kRegistrationSignature && registration.Event == event) {
      FillBytes(&registration, sizeof(registration), 0);
    }
  }
}

void InstallProtocolServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = CoreInstallProtocolInterface;
  bs.ReinstallProtocolInterface = CoreReinstallProtocolInterface;
  bs.UninstallProtocolInterface = CoreUninstallProtocolInterface;
  bs.HandleProtocol = CoreHandleProtocol;
  bs.RegisterProtocolNotify = CoreRegisterProtocolNotify;
  bs.LocateHandle = CoreLocateHandle;
  bs.LocateHandleBuffer = CoreLocateHandleBuffer;
  bs.LocateProtocol = CoreLocateProtocol;
  bs.OpenProtocol = CoreOpenProtocol;
  bs.CloseProtocol = CoreCloseProtocol;
  bs.ProtocolsPerHandle = CoreProtocolsPerHandle;
  bs.InstallMultipleProtocolInterfaces = CoreInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = CoreUninstallMultipleProtocolInterfaces;
}

}  // namespace dxe

using namespace dxe;

// Copies at most `capacity` GUIDs but returns the full count, so a result above the capacity tells
// the caller the list was cut short: five protocols with a capacity of 2 copy two and return 5.
UINTN DxeCoreHandleProtocols(EFI_HANDLE handle, EFI_GUID* guids, UINTN capacity) {
  CoreHandle* slot = ToHandle(handle);
  if (slot == nullptr) {
    return 0;
  }
  for (UINT32 index = 0; index < slot->ProtocolCount && index < capacity; ++index) {
    guids[index] = slot->Protocols[index].Guid;
  }
  return slot->ProtocolCount;
}

UINTN DxeCoreHandleCount() {
  UINTN count = 0;
  for (const CoreHandle& handle : gCore.Handles) {
    count += handle.Signature == kHandleSignature ? 1 : 0;
  }
  return count;
}
