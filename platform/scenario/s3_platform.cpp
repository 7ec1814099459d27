// The ready-to-boot step, the SMM and legacy BIOS glue, and the s3, ebda and
// idle-mode parts of the report.
#include "platform/scenario/s3_platform.h"

#include <cstring>

#include "mp/mp_records.h"
#include "mp_data.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "s3/pre_boot.h"
#include "smram_cpu_data_format.h"
#include "x86/bios_data_area.h"

namespace scenario {

namespace {

// Indexed by region number, so the names must stay in the order of the header's RegionOffset and
// RegionSize arrays.
constexpr const char* kRegionNames[kSmramCpuDataRegionCount] = {
    "GdtrImage",          "Gdt",           "IdtrImage",   "Idt",
    "S3RestoreInfoImage", "MsrLogRecords", "S3MtrrTable", "MicrocodePointerList",
    "MicrocodePatches",
};

// The platform's SMM code runs on a processor of the machine that is alive.
bool SmramWriteOfMachine(UINT64 Address, const void* Data, UINTN Size) {
  // The signature has no room for a machine, so the current one is looked up at each call; with
  // none alive the write reports failure.
  sim::Machine* machine = sim::Machine::Current();
  return machine != nullptr && machine->SmramWrite(Address, Data, Size);
}

bool SmmReadOfMachine(UINT64 Address, void* Buffer, UINTN Size) {
  const sim::Machine* machine = sim::Machine::Current();
  return machine != nullptr && machine->ReadMemory(Address, Buffer, Size);
}

// Keeps a failed read apart from a stored zero. T is filled as raw bytes, so it must be trivially
// copyable.
template <typename T>
std::optional<T> Read(const sim::Machine& machine, uint64_t address) {
  T value{};
  if (!machine.ReadMemory(address, &value, sizeof(value))) return std::nullopt;
  return value;
}

}  // namespace

const char* SmramCpuDataRegionName(unsigned region) {
  return region < kSmramCpuDataRegionCount ? kRegionNames[region] : "?";
}

void ConnectSmmCode(sim::Machine& machine) {
  // The handler captures nothing, so it holds no reference that could outlive its target.
  machine.SetSmiHandler([](unsigned, uint8_t command) { HandleSoftwareSmi(command); });
}

// Base and size come from the machine passed in, but the two access functions use whichever
// machine is current when called, so both must be the same one.
void ConfigureSmmPlatform(const sim::Machine& machine, PlatformProtocolsConfig* config) {
  config->SmramBase = machine.Config().smram.base;
  config->SmramSize = machine.Config().smram.length;
  config->SmiCommandPort = static_cast<UINT8>(sim::kApmControlPort);
  config->SmiDataPort = static_cast<UINT8>(sim::kApmStatusPort);
  config->SmramWrite = SmramWriteOfMachine;
  config->SmmReadMemory = SmmReadOfMachine;
}

void Platform::ReadyToBoot() {
  const bool smmBase = options_.absentProtocols.count(PlatformProtocol::SmmBase) == 0;
  const bool smmControl = options_.absentProtocols.count(PlatformProtocol::SmmControl) == 0;
  RunOnBsp([&] {
    if (!smmInstalled_) (void)InstallSmmProtocols(smmBase, smmControl);
    // Set whatever the installation returned, so a repeated ready-to-boot step only installs the
    // ready protocol again.
    smmInstalled_ = true;
    (void)InstallSmmReadyProtocol();
  });
}

EFI_STATUS Platform::InstallLegacyBios() {
  // Stays the result if the boot processor stops before the call returns.
  EFI_STATUS status = EFI_NOT_READY;
  RunOnBsp([&] { status = InstallLegacyBiosProtocol(); });
  return status;
}

// The s3 part comes last because it returns early when SMM holds no copy; the other parts must be
// filled by then.
void Platform::CollectS3Reports(BootReport* report) {
  const sim::Machine& machine = Machine();
  EbdaReport& ebda = report->ebda;
  // A real-mode segment counts 16-byte units: 0x9FC0 becomes address 0x9FC00.
  ebda.before = uint64_t{ebdaSegmentAtStart_} * 16;
  ebda.after = uint64_t{Read<uint16_t>(machine, BDA_EBDA_SEGMENT).value_or(0)} * 16;
  ebda.conventionalKb = Read<uint16_t>(machine, BDA_CONVENTIONAL_MEMORY_KB).value_or(0);
  if (EbdaReservedPage != 0) ebda.reservedPage = EbdaReservedPage;

  if (PrepareForBootDone != 0 && MpHeaderBlock != nullptr) {
    const uint64_t exchange = MpHeaderBlock->WakeupBuffer + kApExchangeInfoOffset;
    IdleModeReport idle;
    idle.mode = Read<uint32_t>(machine, exchange + offsetof(AP_EXCHANGE_INFO, ApIdleMode)).value_or(0);
    if (idle.mode == ApIdleMwait) {
      const uint64_t stackBase = Read<uint64_t>(machine, exchange + offsetof(AP_EXCHANGE_INFO, StackBase)).value_or(0);
      const uint64_t stackSize = Read<uint64_t>(machine, exchange + offsetof(AP_EXCHANGE_INFO, StackSize)).value_or(0);
      // The mailbox sits at the top of the first stack: with base 0x100000, size 0x8000 and, say,
      // a 0x40-byte mailbox, it starts at 0x107FC0. Only this one mailbox is read, so its hint
      // stands for all the processors.
      const uint64_t mailbox = stackBase + stackSize - kApMailboxSize;
      if (auto hint = Read<uint64_t>(machine, mailbox + offsetof(AP_MAILBOX, MwaitHint))) {
        idle.hint = static_cast<uint32_t>(*hint);
      }
    }
    report->idleMode = idle;
  }

  UINT64 base = 0;
  UINT64 size = 0;
  if (!SmmCpuDataCopy(&base, &size)) return;
  SmramCpuDataReport s3;
  s3.smramBase = base;
  s3.size = size;
  UINTN count = 0;
  const SmmCpuDataRequest* requests = SmmCpuDataRequests(&count);
  for (UINTN i = 0; i < count; ++i) {
    // If several requests were copied, the last one's staging address is reported.
    if (requests[i].Outcome == SmmCpuDataOutcome::Copied) s3.staging = requests[i].StagingBase;
  }
  const std::vector<uint8_t> bytes = machine.PeekSmram(base, sizeof(SMRAM_CPU_DATA_HEADER));
  // A short read leaves the region list empty, while base and size are still reported.
  if (bytes.size() == sizeof(SMRAM_CPU_DATA_HEADER)) {
    SMRAM_CPU_DATA_HEADER header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    for (unsigned region = 0; region < kSmramCpuDataRegionCount; ++region) {
      s3.regions.push_back({kRegionNames[region], header.RegionOffset[region], header.RegionSize[region]});
    }
  }
  report->s3 = s3;
}

}  // namespace scenario
