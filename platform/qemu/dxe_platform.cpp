// The DXE core and platform protocols on the QEMU machine.
#include "platform/qemu/dxe_platform.h"

#include "hw/hw.h"
#include "msr/apic.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/legacy_timer.h"
#include "platform_cpu_policy.h"
#include "x86/cpuid.h"
#include "x86/io_apic.h"

namespace {

constexpr UINT64 k4GiB = 1ULL << 32;
// The MMIO the firmware reserves around the APICs.
constexpr UINT64 kLocalApicSize = 0x100000;
constexpr UINT64 kIoApicSize = 0x1000;
// The timer the DXE core counts: 1 ms ticks of PIT channel 0.
constexpr UINT32 kTimerPeriodMicroseconds = 1000;
constexpr UINT8 kTimerVector = 0x68;  // IRQ 0 with the 8259 at 0x68

constexpr UINT64 kRamCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP;
constexpr UINT64 kMmioCapabilities = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

constexpr UINTN kMaxRegions = 64;
DxeMemoryRegion Regions[kMaxRegions];
UINTN RegionCount = 0;

UINT64 PageDown(UINT64 value) { return value & ~(EFI_PAGE_SIZE - 1); }
UINT64 PageUp(UINT64 value) { return PageDown(value + EFI_PAGE_SIZE - 1); }

// Adds what of [base, end) no earlier region covers, split around them as
// needed (earlier regions take precedence).
void AddRegion(UINT64 base, UINT64 end, EFI_GCD_MEMORY_TYPE type, UINT64 capabilities) {
  if (base >= end) return;
  for (UINTN i = 0; i < RegionCount; ++i) {
    UINT64 otherBase = Regions[i].Base;
    UINT64 otherEnd = otherBase + Regions[i].Length;
    if (otherEnd <= base || otherBase >= end) continue;
    AddRegion(base, otherBase < base ? base : otherBase, type, capabilities);
    AddRegion(otherEnd > end ? end : otherEnd, end, type, capabilities);
    return;
  }
  if (RegionCount < kMaxRegions) Regions[RegionCount++] = {base, end - base, type, capabilities, 0};
}

// The GCD map of the machine: RAM as system memory, except page 0 and the
// firmware's own image (stacks, page tables and the DXE core's tables live
// there), which become reserved; the loader's reserved ranges; the local and
// I/O APIC windows as MMIO. Only the identity-mapped first 4 GiB is used.
void BuildRegions(const QemuPlatformConfig& config) {
  RegionCount = 0;
  const BootInformation& boot = *config.Boot;
  AddRegion(0, EFI_PAGE_SIZE, EfiGcdMemoryTypeReserved, kRamCapabilities);
  AddRegion(PageDown(config.FirmwareStart), PageUp(config.FirmwareEnd), EfiGcdMemoryTypeReserved, kRamCapabilities);
  for (UINTN i = 0; i < boot.RegionCount; ++i) {
    const BootMemoryRegion& r = boot.Regions[i];
    if (r.Type != kMultibootMemoryAvailable || r.Base >= k4GiB) continue;
    UINT64 end = r.Base + r.Length > k4GiB ? k4GiB : r.Base + r.Length;
    AddRegion(PageUp(r.Base), PageDown(end), EfiGcdMemoryTypeSystemMemory, kRamCapabilities);
  }
  for (UINTN i = 0; i < boot.RegionCount; ++i) {
    const BootMemoryRegion& r = boot.Regions[i];
    if (r.Type == kMultibootMemoryAvailable || r.Base >= k4GiB) continue;
    UINT64 end = r.Base + r.Length > k4GiB ? k4GiB : r.Base + r.Length;
    AddRegion(PageDown(r.Base), PageUp(end), EfiGcdMemoryTypeReserved, kRamCapabilities);
  }
  AddRegion(kIoApicBase, kIoApicBase + kIoApicSize, EfiGcdMemoryTypeMemoryMappedIo, kMmioCapabilities);
  AddRegion(kDefaultLocalApicBase, kDefaultLocalApicBase + kLocalApicSize, EfiGcdMemoryTypeMemoryMappedIo,
            kMmioCapabilities);
}

UINT8 PhysicalAddressBits() {
  UINT32 maxExtended = 0;
  ReadCpuid(CPUID_LEAF_EXTENDED_MAX, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended < CPUID_LEAF_ADDRESS_SIZES) return 36;
  UINT32 eax = 0;
  ReadCpuid(CPUID_LEAF_ADDRESS_SIZES, &eax, nullptr, nullptr, nullptr);
  return static_cast<UINT8>(eax & CPUID_80000008_EAX_PHYSICAL_ADDRESS_BITS);
}

}  // namespace

EFI_SYSTEM_TABLE* StartDxePlatform(const QemuPlatformConfig& Config) {
  BuildRegions(Config);
  static const char* const kTypeNames[] = {"non-existent", "reserved",   "system memory",
                                           "MMIO",         "persistent", "more reliable"};
  for (UINTN i = 0; i < RegionCount; ++i) {
    ConsolePrint("GCD 0x%09lx-0x%09lx %s\n", Regions[i].Base, Regions[i].Base + Regions[i].Length - 1,
                 kTypeNames[Regions[i].GcdType]);
  }
  DxeCoreConfig core{};
  core.Regions = Regions;
  core.RegionCount = RegionCount;
  core.PhysicalAddressBits = PhysicalAddressBits();
  core.TscFrequencyHz = Config.TscFrequency;
  core.TimerVector = kTimerVector;
  core.TimerPeriod100ns = kTimerPeriodMicroseconds * 10;
  // ExtINT needs no local APIC EOI; the 8259 needs its own.
  core.TimerInterruptAcknowledge = AcknowledgeLegacyTimerInterrupt;
  EFI_SYSTEM_TABLE* system = DxeCoreInitialize(core);
  if (system == nullptr) return nullptr;

  PlatformProtocolsConfig platform{};
  // Machine check on: every processor's banks and CR4.MCE on real
  // instructions.
  platform.FeatureFlags[0] = kPolicyHyperThreading | kPolicyMachineCheck;
  platform.FeatureFlags[1] = kPolicyMonitorMwait;
  // A real SMI into the loader's SMM handler, which returns: harmless here.
  platform.Settings.SmiCommand = 0xB2;
  if (Config.MaxCpus != 0) {
    platform.MaxProcessorFactors[0] = 1;
    platform.MaxProcessorFactors[1] = 1;
    platform.MaxProcessorFactors[2] = 1;
    platform.MaxProcessorFactors[3] = Config.MaxCpus;
  }
  if (EFI_ERROR(InstallPlatformProtocols(platform))) return nullptr;

  // The 8259 delivers nothing until the DXE core enables interrupts, which
  // it does only through the driver's CPU protocol, whose IDT then holds the
  // core's tick handler.
  StartLegacyTimer(kTimerPeriodMicroseconds);
  UnmaskLegacyTimerInterrupt();
  return system;
}

EFI_HANDLE CreateDriverImageHandle(void* ImageBase, UINT64 ImageSize) {
  return DxeCoreCreateImageHandle(ImageBase, ImageSize);
}

UINTN ReportedStatusCodeCount() {
  UINTN count = 0;
  StatusCodeRecords(&count);
  return count;
}

ReportedStatusCode ReportedStatusCodeAt(UINTN Index) {
  UINTN count = 0;
  const StatusCodeRecord& record = StatusCodeRecords(&count)[Index];
  ReportedStatusCode code = {record.Type, record.Value, record.Instance, 0};
  if (record.HasData && record.DataSize >= 4) {
    // The Size field of the data header that starts the record's data.
    code.DataSize = static_cast<UINT16>(record.Data[2] | (record.Data[3] << 8));
  }
  return code;
}
