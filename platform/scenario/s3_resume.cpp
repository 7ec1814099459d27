// S3 on the simulated platform: the suspend (what the processors hold, and
// the operating system's memory overwritten), the power cycle, and the resume
// path of the platform replayed from the SMRAM copy of the driver's CPU data
// alone, then the comparison of every processor with its state before.
//
// The resume path reads the block in SMM and parses it itself, from the
// block's own header: it shares the record definitions with the driver, not
// the driver's layout code, so a block the driver lays out wrongly does not
// read back. It applies the vendor's microcode matching rule through the
// driver's matcher, since the processors must end with the update the driver
// chose.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "hw/hw.h"
#include "microcode/microcode_load.h"
#include "microcode_format.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "mp_data.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/s3_platform.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "smram_cpu_data_format.h"
#include "uefi/guids.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

namespace scenario {

namespace {

constexpr uint8_t kOverwritten = 0xCC;
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kLowMemoryEnd = 0x100000;

// What the block says, checked against its own header.
struct ResumeData {
  SMRAM_CPU_DATA_HEADER header{};
  PSEUDO_DESCRIPTOR gdtr{0, 0};
  PSEUDO_DESCRIPTOR idtr{0, 0};
  std::vector<uint8_t> gdt;
  std::vector<uint8_t> idt;
  std::vector<MSR_RESTORE_RECORD> msrLog;                // the records in use, in log order
  std::vector<std::pair<uint32_t, uint64_t>> mtrrTable;  // the entries in use, in table order
  std::vector<std::vector<uint8_t>> patches;
  std::vector<UINT64> patchList;  // into patches, ended by a 0 slot
};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string ParseBlock(const std::vector<uint8_t>& block, ResumeData* out) {
  if (block.size() < sizeof(SMRAM_CPU_DATA_HEADER)) return "the copy is shorter than its header";
  std::memcpy(&out->header, block.data(), sizeof(out->header));
  const SMRAM_CPU_DATA_HEADER& h = out->header;
  if (!GuidEquals(h.Signature, SMRAM_CPU_DATA_SIGNATURE_GUID)) return "the copy does not start with its signature";
  uint64_t expected = sizeof(SMRAM_CPU_DATA_HEADER);
  for (unsigned r = 0; r < kSmramCpuDataRegionCount; ++r) {
    if (h.RegionOffset[r] != expected || h.RegionOffset[r] + h.RegionSize[r] > block.size()) {
      return std::string("region ") + SmramCpuDataRegionName(r) + " at " + Hex(h.RegionOffset[r]) + " (" +
             std::to_string(h.RegionSize[r]) + " bytes) does not follow the one before it inside the copy";
    }
    expected += h.RegionSize[r];
  }
  auto region = [&](SMRAM_CPU_DATA_REGION r) { return block.data() + h.RegionOffset[r]; };
  const uint32_t fixedSizes[][2] = {{SmramRegionGdtrImage, kSmramPseudoDescriptorRegionSize},
                                    {SmramRegionIdtrImage, kSmramPseudoDescriptorRegionSize},
                                    {SmramRegionS3RestoreInfoImage, kSmramS3RestoreInfoRegionSize},
                                    {SmramRegionMsrLogRecords, kSmramMsrLogRegionSize},
                                    {SmramRegionS3MtrrTable, kSmramMtrrTableRegionSize}};
  for (const auto& [r, size] : fixedSizes) {
    if (h.RegionSize[r] != size) return std::string("region ") + SmramCpuDataRegionName(r) + " has the wrong size";
  }
  if (h.RegionSize[SmramRegionMicrocodePointerList] != 4 * (h.MpHeaderCopy.NumberOfCpus + 1)) {
    return "the microcode pointer list does not match the processor count";
  }
  std::memcpy(&out->gdtr, region(SmramRegionGdtrImage), sizeof(out->gdtr));
  std::memcpy(&out->idtr, region(SmramRegionIdtrImage), sizeof(out->idtr));
  if (h.RegionSize[SmramRegionGdt] != out->gdtr.Limit + 1U || h.RegionSize[SmramRegionIdt] != out->idtr.Limit + 1U) {
    return "a descriptor table's size is not its limit + 1";
  }
  out->gdt.assign(region(SmramRegionGdt), region(SmramRegionGdt) + h.RegionSize[SmramRegionGdt]);
  out->idt.assign(region(SmramRegionIdt), region(SmramRegionIdt) + h.RegionSize[SmramRegionIdt]);

  // The room holds records up to the log's end; the rest is zeros, and no
  // record writes MSR 0.
  for (uint32_t at = 0; at + sizeof(MSR_RESTORE_RECORD) <= kSmramMsrLogRegionSize; at += sizeof(MSR_RESTORE_RECORD)) {
    MSR_RESTORE_RECORD record;
    std::memcpy(&record, region(SmramRegionMsrLogRecords) + at, sizeof(record));
    if (record.MsrIndex != 0) out->msrLog.push_back(record);
  }
  for (uint32_t at = 0; at + 16 <= kSmramMtrrTableRegionSize; at += 16) {
    uint64_t index = 0;
    uint64_t value = 0;
    std::memcpy(&index, region(SmramRegionS3MtrrTable) + at, 8);
    std::memcpy(&value, region(SmramRegionS3MtrrTable) + at + 8, 8);
    if ((index & 0xFFFF) == 0) break;
    out->mtrrTable.emplace_back(static_cast<uint32_t>(index & 0xFFFF), value);
  }

  const uint8_t* patches = region(SmramRegionMicrocodePatches);
  const uint32_t patchBytes = h.RegionSize[SmramRegionMicrocodePatches];
  for (uint32_t at = 0; at < patchBytes;) {
    if (patchBytes - at < sizeof(MICROCODE_HEADER)) return "a microcode patch header runs past its region";
    MICROCODE_HEADER patch;
    std::memcpy(&patch, patches + at, sizeof(patch));
    const uint32_t size = patch.DataSize == 0 ? kMicrocodeDefaultTotalSize : patch.TotalSize;
    if (size < sizeof(MICROCODE_HEADER) || size > patchBytes - at) return "a microcode patch runs past its region";
    if (out->patches.size() == kMicrocodePatchListSlots) return "more microcode patches than the list has slots";
    out->patches.emplace_back(patches + at, patches + at + size);
    at += size;
  }
  // Each copy on its own: the processor takes an update from a 16-byte
  // aligned address, which the allocation gives.
  for (const std::vector<uint8_t>& patch : out->patches)
    out->patchList.push_back(reinterpret_cast<UINT64>(patch.data()));
  out->patchList.resize(kMicrocodePatchListSlots + 1, 0);
  return "";
}

// The calling processor's APIC ID as its CPUID reports it at reset.
uint32_t InitialApicId() {
  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  if (maxLeaf >= CPUID_LEAF_TOPOLOGY) {
    UINT32 ebx = 0;
    UINT32 edx = 0;
    ReadCpuidEx(CPUID_LEAF_TOPOLOGY, 0, nullptr, &ebx, nullptr, &edx);
    if (ebx != 0) return edx;
  }
  UINT32 ebx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, &ebx, nullptr, nullptr);
  return ebx >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT;
}

// What the resume path does on every processor, in this order: microcode,
// the logged MSR writes of this processor, the MTRRs.
void RestoreThisProcessor(const ResumeData& data) {
  const uint32_t apicId = InitialApicId();
  // Only Intel processors take updates in this format (and have its MSRs).
  if (IsGenuineIntel()) {
    UINT32 signature = 0;
    ReadCpuid(CPUID_LEAF_FEATURES, &signature, nullptr, nullptr, nullptr);
    const UINT32 running = GetMicrocodeRevision();
    const void* patch = FindMicrocodePatch(signature, data.patchList.data(), running);
    if (patch != nullptr) (void)LoadMicrocodePatch(patch, running);
  }

  for (const MSR_RESTORE_RECORD& record : data.msrLog) {
    if (record.ApicId == apicId) (void)WriteMsr64(record.MsrIndex, record.Value);
  }

  const BOOLEAN interrupts = GetInterruptFlag();
  ClearInterruptFlag();
  const UINT64 cr4 = BeginMtrrUpdate();
  for (const auto& [index, value] : data.mtrrTable) (void)WriteMsr64(index, value);
  EndMtrrUpdate(cr4);
  if (interrupts) SetInterruptFlag();
}

struct ApResume {
  const ResumeData* data = nullptr;
  std::atomic<unsigned> restored{0};
};
std::atomic<ApResume*> gApResume{nullptr};

// A processor the driver never numbered has no state to restore: it halts
// until the operating system starts it (only INIT ends that).
void EFIAPI RestoreOnAp(void* Argument) {
  (void)Argument;
  ApResume* resume = gApResume.load(std::memory_order_acquire);
  const uint32_t apicId = InitialApicId();
  const auto* exchange =
      reinterpret_cast<const AP_EXCHANGE_INFO*>(resume->data->header.MpHeaderCopy.WakeupBuffer + kApExchangeInfoOffset);
  if (apicId >= kApicIdTableEntries || SharedLoad(&exchange->ApicIdTable[apicId].Number) == 0) {
    for (;;) {
      ClearInterruptFlag();
      CpuHalt();
    }
  }
  RestoreThisProcessor(*resume->data);
  resume->restored.fetch_add(1, std::memory_order_acq_rel);
}

// Waits on the calling processor for Microseconds of the machine's time.
void Delay(const sim::Machine& machine, uint64_t microseconds) {
  const uint64_t end = ReadTsc() + machine.TscFrequencyHz() / 1000000 * microseconds;
  while (ReadTsc() < end) CpuPause();
}

bool IsRam(const sim::Machine& machine, uint64_t address, uint64_t length) {
  for (const sim::MemoryRegion& region : machine.MemoryMap()) {
    if (region.kind == sim::MemoryKind::kRam && address >= region.base && length <= region.length &&
        address - region.base <= region.length - length) {
      return true;
    }
  }
  return false;
}

// The BSP's part of the AP start-up: the descriptor tables back where the
// saved descriptors point, the exchange area of the saved wake-up page set
// for the resume (the page's start-up code and the driver's numbering of the
// APs, which give each its stack slot, are the driver's and stay), INIT and
// two start-up IPIs, and the wait until every numbered AP has run the
// restore. Returns why it failed, or "".
std::string ResumeAps(sim::Machine& machine, const ResumeData& data, ApResume* resume, unsigned* restored) {
  const MP_HEADER& mp = data.header.MpHeaderCopy;
  const uint64_t page = mp.WakeupBuffer;
  if (page == 0 || page % kPage != 0 || page >= kLowMemoryEnd || !IsRam(machine, page, kPage)) {
    return "the saved wake-up page " + Hex(page) + " is no page of RAM below 1 MiB";
  }
  if (!IsRam(machine, data.gdtr.Base, data.gdt.size()) || !IsRam(machine, data.idtr.Base, data.idt.size())) {
    return "the saved descriptor tables do not lie in RAM";
  }
  std::memcpy(reinterpret_cast<void*>(data.gdtr.Base), data.gdt.data(), data.gdt.size());
  std::memcpy(reinterpret_cast<void*>(data.idtr.Base), data.idt.data(), data.idt.size());

  auto* exchange = reinterpret_cast<AP_EXCHANGE_INFO*>(page + kApExchangeInfoOffset);
  unsigned numbered = 0;
  for (uint32_t id = 0; id < kApicIdTableEntries; ++id) {
    const uint32_t number = SharedLoad(&exchange->ApicIdTable[id].Number);
    if (number != 0 && number < mp.NumberOfCpus) ++numbered;
  }
  exchange->StackBase = mp.StackBase;
  exchange->StackSize = kApStackSize;
  exchange->Gdtr = data.gdtr;
  exchange->Idtr = data.idtr;
  exchange->BufferStart = static_cast<UINT32>(page);
  exchange->Cr3 = static_cast<UINT32>(ReadCr3());
  exchange->EferExtraBits = static_cast<UINT32>(ReadMsr64(IA32_EFER) & IA32_EFER_NXE);
  SharedStore(&exchange->BistCollection, 0U);
  // Once restored, an AP halts until the operating system starts it.
  SharedStore(&exchange->ApIdleMode, static_cast<UINT32>(ApIdleHlt));
  resume->data = &data;
  gApResume.store(resume, std::memory_order_release);
  SharedStore(&exchange->ApFunction, reinterpret_cast<UINT64>(&RestoreOnAp));

  (void)SendIpi(IpiDestinationAllExcludingSelf, 0, 0, kIpiDeliveryInit, kIpiTriggerEdge, TRUE);
  Delay(machine, 10000);
  for (int i = 0; i < 2; ++i) {
    (void)SendIpi(IpiDestinationAllExcludingSelf, 0, static_cast<UINT32>(page >> 12), kIpiDeliveryStartup,
                  kIpiTriggerEdge, TRUE);
    Delay(machine, 200);
  }
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(20000 * machine.Config().timeDilation));
  while (resume->restored.load(std::memory_order_acquire) < numbered && std::chrono::steady_clock::now() < deadline) {
    Delay(machine, 100);
  }
  *restored = resume->restored.load(std::memory_order_acquire);
  if (*restored < numbered) {
    return std::to_string(numbered - *restored) + " of the " + std::to_string(numbered) +
           " numbered application processors did not finish the restore";
  }
  return "";
}

// Every MTRR the processor has.
std::vector<uint32_t> MtrrIndices(unsigned variableCount) {
  std::vector<uint32_t> indices = {IA32_MTRR_FIX64K_00000, IA32_MTRR_FIX16K_80000, IA32_MTRR_FIX16K_A0000};
  for (uint32_t msr = IA32_MTRR_FIX4K_C0000; msr <= IA32_MTRR_FIX4K_F8000; ++msr) indices.push_back(msr);
  for (uint32_t m = 0; m < 2 * variableCount; ++m) indices.push_back(IA32_MTRR_PHYSBASE0 + m);
  indices.push_back(IA32_MTRR_DEF_TYPE);
  return indices;
}

struct ProcessorState {
  unsigned index = 0;
  unsigned number = 0;
  uint32_t apicId = 0;
  std::set<uint32_t> loggedMsrs;
  std::map<uint32_t, std::optional<uint64_t>> values;  // MSR -> value, none when it has no such MSR
  std::optional<uint64_t> revision;
  bool disabled = false;
};

// What the operating system leaves in a range of memory it owns. A page the
// boot never touched holds zeros and nothing of the firmware's: only the
// pages that were written (resident in the host) are overwritten, so that a
// gigabyte of untouched memory does not become resident in every test.
void Overwrite(uint64_t base, uint64_t pages) {
  auto* start = reinterpret_cast<uint8_t*>(base);
  std::vector<unsigned char> resident(pages, 1);
  // Without the answer, every page is taken as written.
  if (mincore(start, pages * kPage, resident.data()) != 0) std::fill(resident.begin(), resident.end(), 1);
  for (uint64_t page = 0; page < pages; ++page) {
    if ((resident[page] & 1) != 0) std::memset(start + page * kPage, kOverwritten, static_cast<size_t>(kPage));
  }
}

// The operating system may use whatever boot services handed out or left
// free; only reserved and run-time memory is the firmware's across S3.
bool OsMayOverwrite(UINT32 type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
      return true;
    default:
      return false;
  }
}

}  // namespace

S3ResumeReport Platform::SuspendAndResume() {
  S3ResumeReport report;
  sim::Machine& machine = Machine();
  UINT64 smramBase = 0;
  UINT64 blockSize = 0;
  if (MpHeaderBlock == nullptr || MpData == nullptr) {
    report.failure = "the driver built no MP data";
    return report;
  }
  if (!SmmCpuDataCopy(&smramBase, &blockSize)) {
    report.failure = "the platform's SMM code holds no copy of the CPU data (was the pre-boot preparation run?)";
    return report;
  }
  report.smramBase = smramBase;
  report.blockSize = blockSize;

  // ---- Suspend: what every numbered processor holds ----
  MP_PROCESSOR_REPORT numbered[kMaxCpus];
  const UINTN count = std::min<UINTN>(GetMpProcessorReport(numbered, kMaxCpus), kMaxCpus);
  const std::vector<uint8_t> peeked = machine.PeekSmram(smramBase, blockSize);
  ResumeData saved;
  (void)ParseBlock(peeked, &saved);
  const std::vector<uint32_t> mtrrs = MtrrIndices(machine.Config().mtrrVariableCount);
  std::vector<ProcessorState> before;
  for (UINTN n = 0; n < count; ++n) {
    for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
      if (machine.ApicId(i) != numbered[n].ApicId) continue;
      ProcessorState state;
      state.index = i;
      state.number = static_cast<unsigned>(n);
      state.apicId = numbered[n].ApicId;
      state.disabled = numbered[n].State == CpuStateDisabled;
      // What the driver logged, and what the copy says it logged.
      for (UINT32 r = 0; r < MpData->MsrRestoreLogCount && r < kMsrRestoreLogCapacity; ++r) {
        if (MpData->MsrRestoreLog[r].ApicId == state.apicId) state.loggedMsrs.insert(MpData->MsrRestoreLog[r].MsrIndex);
      }
      for (const MSR_RESTORE_RECORD& record : saved.msrLog) {
        if (record.ApicId == state.apicId) state.loggedMsrs.insert(record.MsrIndex);
      }
      for (uint32_t msr : state.loggedMsrs) state.values[msr] = machine.PeekMsr(i, msr);
      for (uint32_t msr : mtrrs) state.values[msr] = machine.PeekMsr(i, msr);
      state.revision = machine.PeekMsr(i, IA32_BIOS_SIGN_ID);
      before.push_back(state);
    }
  }

  // An AP that still runs code from a page other than the final wake-up
  // page runs from memory the operating system owns by now.
  const uint64_t finalPage = MpHeaderBlock->WakeupBuffer;
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    const sim::ApStartupState ap = machine.ApStartup(i);
    const bool runsCode = ap.phase == sim::ApStartupPhase::kStarting ||
                          ap.phase == sim::ApStartupPhase::kInStartupCode || ap.phase == sim::ApStartupPhase::kParked;
    if (runsCode && ap.page != finalPage) {
      report.suspendProblems.push_back("processor " + std::to_string(i) + " (APIC ID " +
                                       std::to_string(machine.ApicId(i)) + ") still runs the start-up code of page " +
                                       Hex(ap.page) + ", not of the final wake-up page " + Hex(finalPage));
    }
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> overwrite;
  RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = SystemTable()->BootServices;
    UINTN size = 0;
    UINTN key = 0;
    UINTN descriptorSize = 0;
    UINT32 version = 0;
    (void)bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
    std::vector<uint8_t> map(size + 8 * kPage);
    size = map.size();
    if (EFI_ERROR(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                                   &version)) ||
        descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
      return;
    }
    for (UINTN at = 0; at + descriptorSize <= size; at += descriptorSize) {
      EFI_MEMORY_DESCRIPTOR descriptor;
      std::memcpy(&descriptor, map.data() + at, sizeof(descriptor));
      if (OsMayOverwrite(descriptor.Type)) overwrite.push_back(descriptor);
    }
  });

  // ---- Power off and on ----
  if (!machine.PowerCycleProcessors()) {
    report.failure = "a processor had stopped before the suspend";
    return report;
  }
  for (unsigned i = 0; i < machine.ProcessorCount(); ++i) {
    auto revision = options_.microcodeRevisions.find(machine.ApicId(i));
    if (revision != options_.microcodeRevisions.end()) {
      machine.PopulateMsr(i, IA32_BIOS_SIGN_ID, uint64_t{revision->second} << 32);
    }
  }
  for (const EFI_MEMORY_DESCRIPTOR& descriptor : overwrite) {
    Overwrite(descriptor.PhysicalStart, descriptor.NumberOfPages);
  }

  // ---- Resume ----
  const size_t stopsBefore = machine.Stops().size();
  ApResume apResume;
  ResumeData data;
  std::string failure;
  const bool bspReturned = RunOnBsp([&] {
    std::vector<uint8_t> block(blockSize);
    bool read = false;
    machine.RunInSmm([&] { read = machine.SmramRead(smramBase, block.data(), block.size()); });
    if (!read) {
      failure = "the resume path cannot read the SMRAM copy";
      return;
    }
    failure = ParseBlock(block, &data);
    if (!failure.empty()) return;
    RestoreThisProcessor(data);
    unsigned aps = 0;
    failure = ResumeAps(machine, data, &apResume, &aps);
    report.processorsRestored = 1 + aps;
  });
  gApResume.store(nullptr, std::memory_order_release);
  if (!bspReturned) failure = "the boot processor stopped in the resume path";
  const std::vector<sim::StopRecord> stops = machine.Stops();
  for (size_t i = stopsBefore; i < stops.size(); ++i) report.stops.push_back(stops[i].message);
  if (failure.empty() && !report.stops.empty()) failure = "a processor stopped in the resume path";
  report.failure = failure;
  report.resumed = failure.empty();

  // ---- Compare ----
  // A disabled AP runs nothing, and takes the MTRR image every processor
  // holds before its next procedure: the BSP's.
  const ProcessorState* bsp = nullptr;
  for (const ProcessorState& state : before) {
    if (state.number == MpData->BspNumber) bsp = &state;
  }
  for (const ProcessorState& state : before) {
    ++report.processorsCompared;
    for (const auto& [msr, recorded] : state.values) {
      const bool isMtrr = std::find(mtrrs.begin(), mtrrs.end(), msr) != mtrrs.end();
      const std::optional<uint64_t> value = isMtrr && state.disabled && bsp != nullptr ? bsp->values.at(msr) : recorded;
      if (isMtrr) {
        ++report.mtrrsCompared;
      } else {
        ++report.msrsCompared;
      }
      const std::optional<uint64_t> now = machine.PeekMsr(state.index, msr);
      if (now == value) continue;
      report.differences.push_back(
          {state.index, state.number, state.apicId, msr, isMtrr ? "MTRR" : "logged MSR", value, now});
    }
    const std::optional<uint64_t> revision = machine.PeekMsr(state.index, IA32_BIOS_SIGN_ID);
    const auto high = [](const std::optional<uint64_t>& v) {
      return v ? std::optional<uint64_t>(*v >> 32) : std::nullopt;
    };
    if (high(revision) != high(state.revision)) {
      report.differences.push_back({state.index, state.number, state.apicId, IA32_BIOS_SIGN_ID, "microcode revision",
                                    high(state.revision), high(revision)});
    }
  }
  return report;
}

}  // namespace scenario
