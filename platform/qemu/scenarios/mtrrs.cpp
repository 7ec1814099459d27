// MTRRs on every processor, before and after a change through the CPU
// protocol.
#include "hw/hw.h"
#include "msr/mtrr.h"
#include "platform/qemu/base/processor.h"
#include "platform/qemu/scenarios/scenario_support.h"

namespace {

constexpr UINTN kMaxVariableMtrrs = 32;
// Indexed by APIC ID, which is sparse on machines with several sockets (0-5
// and 8-13 for two sockets of three cores with two threads).
constexpr UINTN kMaxMtrrProcessors = 64;
constexpr UINT32 kFixedMtrrs[kMtrrFixedRegisterCount] = {
    IA32_MTRR_FIX64K_00000,    IA32_MTRR_FIX16K_80000,    IA32_MTRR_FIX16K_A0000,    IA32_MTRR_FIX4K_C0000,
    IA32_MTRR_FIX4K_C0000 + 1, IA32_MTRR_FIX4K_C0000 + 2, IA32_MTRR_FIX4K_C0000 + 3, IA32_MTRR_FIX4K_C0000 + 4,
    IA32_MTRR_FIX4K_C0000 + 5, IA32_MTRR_FIX4K_C0000 + 6, IA32_MTRR_FIX4K_F8000};

struct MtrrSnapshot {
  UINT64 DefType;
  UINT64 Fixed[kMtrrFixedRegisterCount];
  UINT64 Variable[2 * kMaxVariableMtrrs];  // base, mask, base, mask, ...
  UINT32 VariableCount;
  UINT32 Taken;  // written last, by the processor itself
};
MtrrSnapshot MtrrSnapshots[kMaxMtrrProcessors];

void EFIAPI ReadMtrrsProcedure(void* Argument) {
  auto* table = static_cast<MtrrSnapshot*>(Argument);
  UINT32 apicId = InitialApicId();
  if (apicId >= kMaxMtrrProcessors) return;
  MtrrSnapshot& s = table[apicId];
  s.DefType = ReadMsr64(IA32_MTRR_DEF_TYPE);
  for (UINTN i = 0; i < kMtrrFixedRegisterCount; ++i) s.Fixed[i] = ReadMsr64(kFixedMtrrs[i]);
  UINT32 count = static_cast<UINT32>(ReadMsr64(IA32_MTRRCAP) & IA32_MTRRCAP_VCNT_MASK);
  if (count > kMaxVariableMtrrs) count = kMaxVariableMtrrs;
  s.VariableCount = count;
  for (UINT32 i = 0; i < 2 * count; ++i) s.Variable[i] = ReadMsr64(IA32_MTRR_PHYSBASE0 + i);
  SharedStore(&s.Taken, 1u);
}

bool SameMtrrs(const MtrrSnapshot& a, const MtrrSnapshot& b) {
  if (a.DefType != b.DefType || a.VariableCount != b.VariableCount) return false;
  for (UINTN i = 0; i < kMtrrFixedRegisterCount; ++i) {
    if (a.Fixed[i] != b.Fixed[i]) return false;
  }
  for (UINTN i = 0; i < 2 * a.VariableCount; ++i) {
    if (a.Variable[i] != b.Variable[i]) return false;
  }
  return true;
}

// Reads every processor's MTRRs (the APs through StartupAllAPs) and checks
// them against the BSP's. Returns the BSP's snapshot in Bsp.
void CheckMtrrsEverywhere(EFI_MP_SERVICES_PROTOCOL* mp, UINTN processorCount, const char* name, MtrrSnapshot* Bsp) {
  ZeroMemory(MtrrSnapshots, sizeof(MtrrSnapshots));
  EFI_STATUS status = mp->StartupAllAPs(mp, ReadMtrrsProcedure, FALSE, nullptr, 0, MtrrSnapshots, nullptr);
  ReadMtrrsProcedure(MtrrSnapshots);
  const MtrrSnapshot& bsp = MtrrSnapshots[InitialApicId()];
  *Bsp = bsp;
  UINTN taken = 0;
  UINTN differing = 0;
  UINT32 firstDiffering = 0xFFFFFFFF;
  for (UINT32 id = 0; id < kMaxMtrrProcessors; ++id) {
    if (SharedLoad(&MtrrSnapshots[id].Taken) == 0) continue;
    ++taken;
    if (!SameMtrrs(MtrrSnapshots[id], bsp)) {
      if (differing++ == 0) firstDiffering = id;
    }
  }
  RecordCheck(name, status == EFI_SUCCESS && taken == processorCount && differing == 0 && bsp.VariableCount > 0,
              "StartupAllAPs 0x%lx; %lu of %lu read, %lu differ (first APIC ID %d); VCNT %u", status, taken,
              processorCount, differing, static_cast<int>(firstDiffering), bsp.VariableCount);
}

}  // namespace

// CPU protocol; the change itself shows in the BSP's registers.
void MtrrScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_CPU_ARCH_PROTOCOL* cpu = LocateCpuArch(State);
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("CPU and MP protocols found", cpu != nullptr && mp != nullptr, "LocateProtocol");
  if (cpu == nullptr || mp == nullptr) return;
  UINTN count = 0;
  UINTN enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);

  MtrrSnapshot before = {};
  CheckMtrrsEverywhere(mp, count, "MTRRs equal before the change", &before);

  // 1 MiB at 256 MiB, well inside the RAM and away from the firmware.
  constexpr UINT64 kBase = 0x10000000;
  constexpr UINT64 kLength = 0x100000;
  EFI_STATUS status = cpu->SetMemoryAttributes(cpu, kBase, kLength, EFI_MEMORY_UC);
  RecordCheck("SetMemoryAttributes UC above 1 MiB", status == EFI_SUCCESS, "returned 0x%lx", status);

  MtrrSnapshot after = {};
  CheckMtrrsEverywhere(mp, count, "MTRRs equal after the change", &after);
  RecordCheck("the change reached the MTRRs", !SameMtrrs(before, after), "the BSP's MTRRs %s",
              SameMtrrs(before, after) ? "did not change" : "changed");
}

// What a platform sets before it boots an OS: a frame buffer write-combining
// and a device window uncached, through the CPU protocol; every processor
// then holds the BSP's MTRRs, and an OS booted after this scenario must find
// both ranges. On QEMU's q35 machine with 512 MiB the loader leaves 3-4 GiB
// uncached and the rest write-back: the 256 MiB PCIe configuration window
// at 2.75 GiB is left write-back, and the frame buffer goes into the free
// part of the PCI hole below it (the VGA's own BAR lies inside the loader's
// uncached pair, which a write-combining request may not overlap).
void FrameBufferScenario(RunState& State) {
  if (!CheckEntry(State)) return;
  EFI_CPU_ARCH_PROTOCOL* cpu = LocateCpuArch(State);
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("CPU and MP protocols found", cpu != nullptr && mp != nullptr, "LocateProtocol");
  if (cpu == nullptr || mp == nullptr) return;
  UINTN count = 0;
  UINTN enabled = 0;
  mp->GetNumberOfProcessors(mp, &count, &enabled);

  struct Request {
    const char* Name;
    UINT64 Base;
    UINT64 Length;
    UINT64 Attributes;
  };
  constexpr Request kRequests[] = {
      {"SetMemoryAttributes WC frame buffer", 0x80000000, 0x1000000, EFI_MEMORY_WC},
      {"SetMemoryAttributes UC device window", 0xB0000000, 0x10000000, EFI_MEMORY_UC},
  };
  for (const Request& request : kRequests) {
    EFI_STATUS status = cpu->SetMemoryAttributes(cpu, request.Base, request.Length, request.Attributes);
    RecordCheck(request.Name, status == EFI_SUCCESS, "0x%lx+0x%lx returned 0x%lx", request.Base, request.Length,
                status);
  }
  MtrrSnapshot bsp = {};
  CheckMtrrsEverywhere(mp, count, "MTRRs equal after the requests", &bsp);
}
