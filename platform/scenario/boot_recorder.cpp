// The recording of a boot: the machine's probe, the tap on the service
// tables, status-code times and the platform's own MP services calls.
#include "platform/scenario/boot_recorder.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "mp/ap_procedure_wrapper.h"
#include "mp/mp_records.h"
#include "mp_data.h"
#include "platform/sim/machine.h"
#include "uefi/guids.h"

namespace scenario {

namespace {

// The tap functions sit in the service tables as plain function pointers with no context argument,
// so they reach the recorder through this pointer. It holds one recorder at a time.
std::atomic<BootRecorder*> gActive{nullptr};

// The tables as they were before the tap: the tap forwards through these.
EFI_BOOT_SERVICES gBootServices{};
// Filled only when the configuration table lists the DXE services; the two DXE tap functions are
// installed only after that copy.
EFI_DXE_SERVICES gDxeServices{};

// A null GUID becomes the text NULL, so such a call can be recorded and still reach the real
// service, which decides the status.
std::string GuidText(const EFI_GUID* guid) { return guid != nullptr ? ProtocolName(*guid) : std::string("NULL"); }

std::string Number(uint64_t value) { return std::to_string(value); }

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIX64, value);
  return text;
}

// The whole type value must match an entry, which is why the timer with a signal notification has
// its own. Other combinations appear in hex: EVT_TIMER | EVT_NOTIFY_WAIT gives "type 0x80000100".
std::string EventTypeText(UINT32 type) {
  struct Named {
    UINT32 type;
    const char* name;
  };
  static const Named kTypes[] = {
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, "EVT_TIMER | EVT_NOTIFY_SIGNAL"},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, "EVT_SIGNAL_EXIT_BOOT_SERVICES"},
      {EVT_NOTIFY_SIGNAL, "EVT_NOTIFY_SIGNAL"},
      {EVT_NOTIFY_WAIT, "EVT_NOTIFY_WAIT"},
      {EVT_TIMER, "EVT_TIMER"},
  };
  for (const Named& named : kTypes) {
    if (named.type == type) return named.name;
  }
  return "type " + HexText(type);
}

// A level without a name of its own is shown in decimal, so level 10 reads "TPL 10".
std::string TplText(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return "TPL " + Number(tpl);
  }
}

// This text is only for the recorded detail. Types not listed, such as the loader's, all read
// "other", while the call itself still gets the real type.
const char* MemoryTypeText(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiReservedMemoryType:
      return "reserved";
    case EfiBootServicesData:
      return "boot-services data";
    case EfiBootServicesCode:
      return "boot-services code";
    case EfiRuntimeServicesData:
      return "runtime-services data";
    case EfiACPIMemoryNVS:
      return "ACPI NVS";
    default:
      return "other";
  }
}

// A call through the tap: recorded when a recorder is attached, forwarded
// in every case.
template <typename Forward>
EFI_STATUS Tapped(const char* service, const std::string& detail, Forward forward) {
  BootRecorder* recorder = BootRecorder::Active();
  if (recorder == nullptr || !recorder->RecordsServiceCalls()) return forward();
  // The recorder's mutex is not held while the service runs, so a service that calls back through
  // the tapped table can record the inner call without deadlock. If the service never returns, the
  // record keeps its start but gets no end time or status.
  const size_t call = recorder->BeginServiceCall(service, detail);
  const EFI_STATUS status = forward();
  recorder->EndServiceCall(call, status);
  return status;
}

// Forwards through the saved copy, as every tap does. The live table's entry is this very
// function, and calling it would recurse without end.
EFI_STATUS EFIAPI TapAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  // For AllocateMaxAddress, Memory holds the highest allowed address on entry, so the limit shown
  // is one more: 0xFFFFFFFF reads "below 0x100000000". The text must be built before forwarding,
  // since the service overwrites Memory with the address it allocated.
  const std::string detail = Number(Pages) + " pages, " + MemoryTypeText(MemoryType) +
                             (Type == AllocateMaxAddress && Memory != nullptr ? ", below " + HexText(*Memory + 1) : "");
  return Tapped("AllocatePages", detail, [&] { return gBootServices.AllocatePages(Type, MemoryType, Pages, Memory); });
}

EFI_STATUS EFIAPI TapAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  return Tapped("AllocatePool", Number(Size) + " bytes, " + MemoryTypeText(PoolType),
                [&] { return gBootServices.AllocatePool(PoolType, Size, Buffer); });
}

EFI_STATUS EFIAPI TapCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, void* NotifyContext,
                                 EFI_EVENT* Event) {
  return Tapped("CreateEvent", EventTypeText(Type) + ", " + TplText(NotifyTpl),
                [&] { return gBootServices.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, Event); });
}

EFI_STATUS EFIAPI TapCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   const void* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  return Tapped("CreateEventEx", EventTypeText(Type) + ", group " + GuidText(EventGroup), [&] {
    return gBootServices.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  });
}

EFI_STATUS EFIAPI TapSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  // Any type other than periodic or relative is labelled as a cancel.
  const char* kind = Type == TimerPeriodic ? "periodic" : Type == TimerRelative ? "relative" : "cancel";
  // TriggerTime counts units of 100 ns, so 100000 is shown as 10000 us. The division drops a
  // remainder below one microsecond, but the service gets the exact value.
  return Tapped("SetTimer", std::string(kind) + ", " + Number(TriggerTime / 10) + " us",
                [&] { return gBootServices.SetTimer(Event, Type, TriggerTime); });
}

EFI_STATUS EFIAPI TapInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, void* Interface) {
  return Tapped("InstallProtocolInterface", GuidText(Protocol),
                [&] { return gBootServices.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface); });
}

EFI_STATUS EFIAPI TapHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface) {
  return Tapped("HandleProtocol", GuidText(Protocol),
                [&] { return gBootServices.HandleProtocol(Handle, Protocol, Interface); });
}

EFI_STATUS EFIAPI TapRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, void** Registration) {
  return Tapped("RegisterProtocolNotify", GuidText(Protocol),
                [&] { return gBootServices.RegisterProtocolNotify(Protocol, Event, Registration); });
}

EFI_STATUS EFIAPI TapLocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface) {
  return Tapped("LocateProtocol", GuidText(Protocol),
                [&] { return gBootServices.LocateProtocol(Protocol, Registration, Interface); });
}

// The published table makes this one variadic: GUID / interface pairs up to
// a NULL GUID. The tap reads the pairs and passes them on as they came.
constexpr int kMaxTappedPairs = 6;
EFI_STATUS EFIAPI TapInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  // The service uses the Microsoft calling convention, so its arguments need the matching list
  // type; the ordinary va_list of a System V build would read them from the wrong places.
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Handle);
  // One slot more than the limit lets the loop store a pair too many and so notice it without
  // writing past the arrays.
  const EFI_GUID* guids[kMaxTappedPairs + 1] = {};
  void* interfaces[kMaxTappedPairs + 1] = {};
  int pairs = 0;
  // With six pairs, the seventh pass reads the NULL GUID and stops with pairs at 6. With a seventh
  // pair, the count becomes 7, the loop ends and the check below aborts.
  while (pairs <= kMaxTappedPairs) {
    guids[pairs] = __builtin_va_arg(arguments, const EFI_GUID*);
    if (guids[pairs] == nullptr) break;
    interfaces[pairs] = __builtin_va_arg(arguments, void*);
    ++pairs;
  }
  __builtin_ms_va_end(arguments);
  if (pairs > kMaxTappedPairs) {
    // The tap cannot pass on what it cannot read back: a harness limit, never
    // a status the core would give.
    std::fprintf(stderr, "procsim: the service tap passes on at most %d protocol pairs\n", kMaxTappedPairs);
    std::abort();
  }
  std::string detail;
  // The detail names the GUIDs in the order given; the interface pointers are passed on but not
  // recorded.
  for (int i = 0; i < pairs; ++i) detail += (i == 0 ? "" : ", ") + GuidText(guids[i]);
  return Tapped("InstallMultipleProtocolInterfaces", detail, [&] {
    auto* const install = gBootServices.InstallMultipleProtocolInterfaces;
    const EFI_GUID* const* g = guids;
    void* const* f = interfaces;
    // C++ cannot build a variadic call from an array whose length is known only at run time, so
    // each count has its own call, closed by a null GUID. After the check above, the default case
    // can only mean six pairs. Raising kMaxTappedPairs needs further cases here, or the extra
    // pairs would be lost.
    switch (pairs) {
      case 0:
        return install(Handle, nullptr);
      case 1:
        return install(Handle, g[0], f[0], nullptr);
      case 2:
        return install(Handle, g[0], f[0], g[1], f[1], nullptr);
      case 3:
        return install(Handle, g[0], f[0], g[1], f[1], g[2], f[2], nullptr);
      case 4:
        return install(Handle, g[0], f[0], g[1], f[1], g[2], f[2], g[3], f[3], nullptr);
      case 5:
        return install(Handle, g[0], f[0], g[1], f[1], g[2], f[2], g[3], f[3], g[4], f[4], nullptr);
      default:
        return install(Handle, g[0], f[0], g[1], f[1], g[2], f[2], g[3], f[3], g[4], f[4], g[5], f[5], nullptr);
    }
  });
}

EFI_STATUS EFIAPI TapGetMemorySpaceMap(UINTN* NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap) {
  return Tapped("GetMemorySpaceMap", "",
                [&] { return gDxeServices.GetMemorySpaceMap(NumberOfDescriptors, MemorySpaceMap); });
}

EFI_STATUS EFIAPI TapSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  return Tapped("SetMemorySpaceAttributes",
                HexText(BaseAddress) + " + " + HexText(Length) + ", attributes " + HexText(Attributes),
                [&] { return gDxeServices.SetMemorySpaceAttributes(BaseAddress, Length, Attributes); });
}

}  // namespace

BootRecorder::BootRecorder(sim::Machine& machine, const sim::MicrocodeModel& microcode)
    : machine_(machine), microcode_(microcode) {
  gActive.store(this, std::memory_order_release);
  // Set last, when the members are initialised: from here on the machine's processor threads can
  // call Observe.
  machine_.SetProbe(this);
}

// The machine is gone by now (its processors' threads could otherwise still
// be inside Observe): the platform destroys it first.
BootRecorder::~BootRecorder() {
  // Restoring writes into the tapped tables themselves, so their memory must still exist when the
  // recorder is destroyed.
  Untap();
  gActive.store(nullptr, std::memory_order_release);
}

// The acquire pairs with the release store in the constructor, so a thread that sees the pointer
// also sees the members set before it was published.
BootRecorder* BootRecorder::Active() { return gActive.load(std::memory_order_acquire); }

// All recorded times come from the machine's clock, which puts calls, status codes and the entry
// on one time scale. Several callers hold mutex_ here, so NowNs must not lead back into a method
// that takes it.
uint64_t BootRecorder::Now() const { return machine_.NowNs(); }

void BootRecorder::TapServices(EFI_SYSTEM_TABLE* systemTable) {
  // Undoes an earlier tap first. Otherwise the copy below would save the tap functions as the
  // originals, and each forwarded call would come back to itself.
  Untap();
  bootServices_ = systemTable->BootServices;
  // The whole table is copied before the first entry is replaced, so the copy holds only the
  // functions that were there before.
  gBootServices = *bootServices_;
  bootServices_->AllocatePages = TapAllocatePages;
  bootServices_->AllocatePool = TapAllocatePool;
  bootServices_->CreateEvent = TapCreateEvent;
  bootServices_->CreateEventEx = TapCreateEventEx;
  bootServices_->SetTimer = TapSetTimer;
  bootServices_->InstallProtocolInterface = TapInstallProtocolInterface;
  bootServices_->HandleProtocol = TapHandleProtocol;
  bootServices_->RegisterProtocolNotify = TapRegisterProtocolNotify;
  bootServices_->LocateProtocol = TapLocateProtocol;
  bootServices_->InstallMultipleProtocolInterfaces = TapInstallMultipleProtocolInterfaces;
  // The DXE services are reached through the configuration table by GUID. If no entry matches,
  // dxeServices_ stays null and only the boot services are tapped.
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    if (!GuidEquals(systemTable->ConfigurationTable[i].VendorGuid, EFI_DXE_SERVICES_TABLE_GUID)) continue;
    dxeServices_ = static_cast<EFI_DXE_SERVICES*>(systemTable->ConfigurationTable[i].VendorTable);
    gDxeServices = *dxeServices_;
    dxeServices_->GetMemorySpaceMap = TapGetMemorySpaceMap;
    dxeServices_->SetMemorySpaceAttributes = TapSetMemorySpaceAttributes;
  }
}

// Puts back the complete tables, so any other change made to them since TapServices is undone too.
// Clearing the pointers makes a repeated call do nothing, which lets TapServices and the
// destructor call this without checking.
void BootRecorder::Untap() {
  if (bootServices_ != nullptr) *bootServices_ = gBootServices;
  if (dxeServices_ != nullptr) *dxeServices_ = gDxeServices;
  bootServices_ = nullptr;
  dxeServices_ = nullptr;
}

// Service calls count only while the driver's entry point runs or a platform call is open; at
// other times the tap just forwards. The state is read under the mutex because other threads may
// change it.
bool BootRecorder::RecordsServiceCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inEntry_ || platformCallsUnderWay_ > 0;
}

void BootRecorder::EntryBegins() {
  std::lock_guard<std::mutex> lock(mutex_);
  entryBeginNs_ = Now();
  inEntry_ = true;
}

// The status is stored even when returned is false, so a reader must look at entryReturned_ first.
// After this, service calls are recorded only during platform calls.
void BootRecorder::EntryEnds(bool returned, EFI_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex_);
  inEntry_ = false;
  entryEndNs_ = Now();
  entryReturned_ = returned;
  entryStatus_ = status;
}

// Keeps just the time, one element per call, so the position in the list is the only link to a
// particular status code.
void BootRecorder::StatusCodeStored() {
  std::lock_guard<std::mutex> lock(mutex_);
  statusCodeNs_.push_back(Now());
}

// Returns an index rather than a pointer, because calls_ may move its elements as it grows. The
// caller must hand it to EndPlatformCall exactly once: the count of open calls keeps service
// recording on until then.
size_t BootRecorder::BeginPlatformCall(const std::string& caller, const std::string& call, const void* procedure,
                                       std::optional<unsigned> processor, uint64_t timeoutUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  PlatformCall record;
  record.caller = caller;
  record.call = call;
  // Stored as a number, the same form as the keys of procedureNames_, so that a call and a name
  // given by NameProcedure can be matched.
  record.procedure = reinterpret_cast<uint64_t>(procedure);
  record.processor = processor;
  record.timeoutUs = timeoutUs;
  record.beginNs = Now();
  calls_.push_back(record);
  ++platformCallsUnderWay_;
  return calls_.size() - 1;
}

void BootRecorder::EndPlatformCall(size_t call, EFI_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // at() throws for an index that BeginPlatformCall did not return, and it does so before the
  // count of open calls is lowered.
  calls_.at(call).endNs = Now();
  calls_.at(call).status = status;
  calls_.at(call).returned = true;
  --platformCallsUnderWay_;
}

// Naming the same procedure again replaces its earlier name.
void BootRecorder::NameProcedure(const void* procedure, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  procedureNames_[reinterpret_cast<uint64_t>(procedure)] = name;
}

// Records are stored in the order the calls begin, so a call made from inside another service
// follows the outer one in the list.
size_t BootRecorder::BeginServiceCall(const char* service, std::string detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  ServiceCall call;
  call.service = service;
  call.detail = std::move(detail);
  call.beginNs = Now();
  services_.push_back(std::move(call));
  return services_.size() - 1;
}

// Calls may end in a different order from their start, as nested ones do, so the record is chosen
// by index and not taken from the end of the list.
void BootRecorder::EndServiceCall(size_t call, EFI_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex_);
  services_.at(call).endNs = Now();
  services_.at(call).status = status;
  services_.at(call).returned = true;
}

void BootRecorder::Observe(const sim::ProbeEvent& event) {
  // What the timeline reads; the rest (CPUID, register reads, port I/O,
  // timer interrupts) is dropped here so that a long boot stays small.
  if (event.kind == sim::ProbeKind::kAccess) {
    // Only accesses are filtered; events of every other kind are kept. The early returns come
    // before the mutex is taken, so a dropped event never waits for another processor.
    switch (event.access) {
      case sim::AccessKind::kWriteMsr:
      case sim::AccessKind::kWriteCr0:
      case sim::AccessKind::kWriteCr4:
        break;
      case sim::AccessKind::kReadMsr:
        if (event.index != 0x8B && event.index != 0x35) return;  // the revision and the thread count
        break;
      case sim::AccessKind::kInterrupt:
        if (event.index >= 32) return;  // interrupts, not exceptions
        break;
      default:
        return;
    }
  }
  // A procedure of 0 means none was found: the event is not a wrapper call, the driver has no
  // MpData yet, or no record has the processor's APIC ID.
  Event recorded{event, 0};
  if (event.kind == sim::ProbeKind::kApFunctionCall && event.value == reinterpret_cast<uint64_t>(&ApProcedureWrapper) &&
      MpData != nullptr) {
    // The procedure the wrapper is about to run, read where the AP reads it:
    // its own record, found by its APIC ID. The dispatch stored it before
    // it woke the processor.
    const uint32_t apicId = machine_.ApicId(event.processor);
    // Atomic loads are used because this runs while the driver may be changing the same data on
    // other processors. The loop is also bounded by kMaxCpus, whatever count is read.
    const UINTN count = __atomic_load_n(&MpData->NumberOfCpus, __ATOMIC_ACQUIRE);
    for (UINTN n = 0; n < count && n < kMaxCpus; ++n) {
      // The event carries the machine's index, which need not be the driver's record number, so
      // the APIC ID is what links the two.
      if (__atomic_load_n(&MpData->CpuRecord[n].ApicId, __ATOMIC_ACQUIRE) != apicId) continue;
      recorded.procedure = __atomic_load_n(&MpData->CpuRecord[n].Procedure, __ATOMIC_ACQUIRE);
      break;
    }
  }
  // The lock covers just the append, since the code above touches no recorder list. Events from
  // different processors are stored in the order they get the lock, which may differ slightly from
  // the order in which they happened.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(recorded);
}

}  // namespace scenario
