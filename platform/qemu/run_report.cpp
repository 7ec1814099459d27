// The run report.
#include "platform/qemu/run_report.h"

#include <stdarg.h>

#include "hw/hw.h"
#include "mp_data.h"
#include "pi_mp_services.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/format.h"
#include "platform/qemu/dxe_platform.h"
#include "platform/qemu/json_line.h"
#include "uefi/guids.h"
#include "uefi/status_name.h"
#include "x86/cpuid.h"

namespace {

// Collects the results of the firmware's checks in a fixed table and writes them, with the
// platform, image and driver data, as one JSON line. RecordCheck prints each result at once and
// stores it; EmitRunReport later reads the table, asks the boot services and the MP protocol for
// the present state, and takes the rest from the RunState. The table is shared by these functions,
// takes no lock and is never emptied, so checks must be recorded by one processor at a time and
// before the report is emitted.
struct Check {
  char Name[64];  // copied: scenarios build names per round
  bool Passed;
  char Detail[120];
};
constexpr UINTN kMaxChecks = 48;
Check Checks[kMaxChecks];
UINTN CheckCount = 0;
// Set when a result found no room in the table. It fails the run, since the lost result may have
// been a failure.
bool ChecksOverflowed = false;

JsonLine Report;

// QEMU's software emulation never faults RDMSR/WRMSR, reads IA32_FEATURE_CONTROL
// as 0 with no lock, ignores microcode update triggers, offers no x2APIC and
// keeps IA32_APIC_BASE.BSP where reset put it (so the processor that started
// as the BSP cannot return as an AP after a role exchange).
const char* const kNotShownOnQemu[] = {
    "MSR access faults",
    "IA32_FEATURE_CONTROL lock",
    "microcode update",
    "x2APIC mode",
    "IA32_APIC_BASE.BSP after a role exchange",
};

// A status without a known name is written as 16 hex digits, so 0x1234 gives 0x0000000000001234.
void StatusText(EFI_STATUS status, char* text, UINTN size) {
  const char* name = EfiStatusName(status);
  if (name != nullptr) {
    FormatBuffer(text, size, "%s", name);
  } else {
    FormatBuffer(text, size, "0x%016lX", status);
  }
}

}  // namespace

// Only the status of each lookup counts; the interface pointer is dropped. A snapshot taken before
// the driver's entry lets EmitRunReport tell the driver's protocols from those already there.
void FindDriverProtocols(EFI_SYSTEM_TABLE* System, bool Present[kDriverProtocolCount]) {
  for (UINTN i = 0; i < kDriverProtocolCount; ++i) {
    void* interface = nullptr;
    Present[i] = !EFI_ERROR(System->BootServices->LocateProtocol(kDriverProtocols[i].Guid, nullptr, &interface));
  }
}

void RecordCheck(const char* Name, bool Passed, const char* DetailFormat, ...) {
  // Printed before the table is tested for room, so a 49th check still shows on the console
  // although it is missing from the JSON.
  ConsolePrint("check %-32s %s\n", Name, Passed ? "passed" : "FAILED");
  if (CheckCount == kMaxChecks) {
    ChecksOverflowed = true;
    return;
  }
  Check& check = Checks[CheckCount++];
  FormatBuffer(check.Name, sizeof(check.Name), "%s", Name);
  check.Passed = Passed;
  va_list args;
  va_start(args, DetailFormat);
  // The formatting callback captures nothing, so the write position travels through its context
  // pointer.
  struct Cursor {
    char* Text;
    UINTN Length;
  } cursor = {check.Detail, 0};
  FormatText(
      [](char c, void* context) {
        auto* cur = static_cast<Cursor*>(context);
        // Keeps the last byte free for the terminator: at most 119 characters are stored, and the
        // rest of a longer detail is dropped.
        if (cur->Length + 1 < sizeof(Check::Detail)) cur->Text[cur->Length++] = c;
      },
      &cursor, DetailFormat, args);
  check.Detail[cursor.Length] = '\0';
  va_end(args);
}

// With no checks recorded the answer is true; a scenario has to record something for a pass to
// mean anything.
bool AllChecksPassed() {
  if (ChecksOverflowed) return false;
  for (UINTN i = 0; i < CheckCount; ++i) {
    if (!Checks[i].Passed) return false;
  }
  return true;
}

// State.Boot and State.Image are read without a test and must be set. State.System may be null,
// which leaves the protocol and processor lists empty.
void EmitRunReport(const RunState& State) {
  JsonLine& j = Report;
  char text[80];
  j.BeginObject();
  j.Key("profile").String("qemu");
  j.Key("scenario").String(State.Scenario);

  UINT32 vendor[3] = {};
  UINT32 signature = 0;
  UINT32 maxLeaf = 0;
  // CPUID spells the vendor string in the order EBX, EDX, ECX, while ReadCpuid takes its outputs
  // as EAX, EBX, ECX, EDX; hence the swapped indices 2 and 1.
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, &vendor[0], &vendor[2], &vendor[1]);
  ReadCpuid(CPUID_LEAF_FEATURES, &signature, nullptr, nullptr, nullptr);
  char vendorText[13];
  CopyMemory(vendorText, vendor, 12);
  vendorText[12] = '\0';
  j.Key("platform").BeginObject();
  j.Key("cpus").Number(State.QemuProcessorCount);
  j.Key("apic_ids").BeginArray();
  for (UINTN i = 0; i < State.QemuApicIdCount; ++i) j.Number(State.QemuApicIds[i]);
  j.EndArray();
  j.Key("bsp_apic_id").Number(State.BspApicId);
  j.Key("vendor").String(vendorText);
  j.Key("cpuid_signature").Hex32(signature);
  j.Key("tsc_hz").Number(State.TscFrequency);
  j.Key("memory").BeginArray();
  for (UINTN i = 0; i < State.Boot->RegionCount; ++i) {
    const BootMemoryRegion& r = State.Boot->Regions[i];
    j.BeginObject().Key("base").Hex(r.Base).Key("length").Hex(r.Length).Key("type").Number(r.Type).EndObject();
  }
  j.EndArray();
  j.EndObject();

  const DriverImage& image = *State.Image;
  j.Key("image").BeginObject();
  j.Key("size").Number(image.FileSize);
  // Each step writes two digits and a terminator that the next step overwrites. The 32 bytes of a
  // SHA-256 digest take 64 characters plus the final terminator, within the 80 of the buffer.
  for (UINTN i = 0; i < kSha256DigestSize; ++i) FormatBuffer(text + 2 * i, 3, "%02x", image.Sha256[i]);
  j.Key("sha256").String(text);
  j.Key("load").String(PeLoadStatusName(image.LoadStatus));
  // The count is filled in by a successful load only, so another status reports 0.
  j.Key("relocations").Number(image.LoadStatus == PeLoadStatus::Loaded ? image.Loaded.RelocationsApplied : 0);
  j.EndObject();

  if (image.EntryCalled) {
    StatusText(image.EntryStatus, text, sizeof(text));
    j.Key("entry_status").String(text);
  } else {
    j.Key("entry_status").String("not started");
  }

  // Microseconds from the call of the entry point.
  auto sinceEntry = [&](UINT64 tsc) { return (tsc - image.EntryStartTsc) * 1000000 / State.TscFrequency; };
  j.Key("timing").BeginObject();
  if (image.EntryCalled) {
    // The tick count is multiplied before the division; dividing first would turn anything under a
    // second into 0. At 2 GHz, 5,000,000 ticks give 2500. The frequency must not be 0 once the
    // entry has been called.
    j.Key("entry_us").Number(sinceEntry(image.EntryEndTsc));
  } else {
    j.Key("entry_us").Null();
  }
  // A time stamp of 0 stands for MP services that were not seen installed, and is reported as null
  // rather than as a huge wrapped difference.
  if (image.EntryCalled && image.MpServicesInstalledTsc != 0) {
    j.Key("mp_services_us").Number(sinceEntry(image.MpServicesInstalledTsc));
  } else {
    j.Key("mp_services_us").Null();
  }
  j.EndObject();

  bool present[kDriverProtocolCount] = {};
  if (State.System != nullptr) FindDriverProtocols(State.System, present);
  j.Key("protocols").BeginArray();
  for (UINTN i = 0; i < kDriverProtocolCount; ++i) {
    // A protocol that was there before the entry is left out even if the driver installed it
    // again.
    if (present[i] && !State.PresentBeforeEntry[i]) j.String(kDriverProtocols[i].Name);
  }
  j.EndArray();

  j.Key("status_codes").BeginArray();
  for (UINTN i = 0; i < ReportedStatusCodeCount(); ++i) {
    ReportedStatusCode code = ReportedStatusCodeAt(i);
    j.BeginObject().Key("type").Hex32(code.Type).Key("value").Hex32(code.Value);
    j.Key("instance").Number(code.Instance).Key("data_size").Number(code.DataSize).EndObject();
  }
  j.EndArray();

  // The driver's numbering, as its PI MP services report it.
  j.Key("processors").BeginArray();
  void* mpInterface = nullptr;
  if (State.System != nullptr &&
      !EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &mpInterface))) {
    auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(mpInterface);
    UINTN count = 0;
    UINTN enabled = 0;
    // A failed count leaves the array empty instead of walking numbers that may not exist.
    if (EFI_ERROR(mp->GetNumberOfProcessors(mp, &count, &enabled))) count = 0;
    for (UINTN number = 0; number < count; ++number) {
      EFI_PROCESSOR_INFORMATION info = {};
      EFI_STATUS status = mp->GetProcessorInfo(mp, number, &info);
      j.BeginObject().Key("number").Number(number);
      // A processor whose query fails keeps its place in the array, with its number and the error
      // in place of the details.
      if (EFI_ERROR(status)) {
        StatusText(status, text, sizeof(text));
        j.Key("error").String(text).EndObject();
        continue;
      }
      j.Key("apic_id").Number(info.ProcessorId);
      j.Key("bsp").Bool((info.StatusFlag & PROCESSOR_AS_BSP_BIT) != 0);
      j.Key("enabled").Bool((info.StatusFlag & PROCESSOR_ENABLED_BIT) != 0);
      j.Key("healthy").Bool((info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0);
      j.Key("package").Number(info.Location.Package).Key("core").Number(info.Location.Core);
      j.Key("thread").Number(info.Location.Thread).EndObject();
    }
  }
  j.EndArray();

  // Without a valid stack report the key is absent, not null or empty.
  if (State.Stacks.Valid) {
    j.Key("stacks").BeginObject();
    j.Key("base").Hex(State.Stacks.StackBase).Key("slots").Number(State.Stacks.Slots);
    j.Key("slot_size").Hex(kApStackSize);
    j.Key("numbered").BeginArray();
    for (UINTN i = 0; i < State.Stacks.Count; ++i) {
      j.BeginObject().Key("number").Number(State.Stacks.Number[i]).Key("apic_id").Number(State.Stacks.ApicId[i]);
      j.Key("rsp").Hex(State.Stacks.StackPointer[i]).EndObject();
    }
    j.EndArray();
    j.EndObject();
  }

  // What the emulated processors cannot show; the simulated machine's tests
  // cover it.
  j.Key("not_shown").BeginArray();
  for (const char* what : kNotShownOnQemu) j.String(what);
  j.EndArray();

  j.Key("checks").BeginArray();
  for (UINTN i = 0; i < CheckCount; ++i) {
    j.BeginObject().Key("name").String(Checks[i].Name).Key("passed").Bool(Checks[i].Passed);
    j.Key("detail").String(Checks[i].Detail).EndObject();
  }
  j.EndArray();
  // False as well when the JSON line has overflowed by this point, even if the checks themselves
  // passed: a cut report must not count as a good run.
  j.Key("passed").Bool(AllChecksPassed() && !j.Overflowed());
  j.EndObject();
  j.Emit();
}
