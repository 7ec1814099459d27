// The start-up's configuration steps on every processor: what each processor
// holds afterwards, read on that processor, and CPU_INFO_PROTOCOL.
#include "cpu_info_protocol.h"
#include "hw/hw.h"
#include "msr/apic.h"
#include "msr/machine_check.h"
#include "platform/qemu/base/processor.h"
#include "platform/qemu/scenarios/scenario_support.h"
#include "uefi/guids.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

namespace {

// Indexed by APIC ID, which is sparse on machines with several sockets.
constexpr UINT32 kMaxFeatureProcessors = 64;

struct FeatureSnapshot {
  UINT32 Taken;
  UINT64 Features;  // its own CPUID's feature bits, found here apart from the driver
  UINT64 Cr4;
  UINT32 Banks;
  UINT32 ControlsAllOnes;  // banks whose IA32_MCi_CTL reads all ones
};
FeatureSnapshot FeatureSnapshots[kMaxFeatureProcessors];

UINT64 OwnFeatures() {
  UINT32 ecx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, nullptr, &ecx, nullptr);
  UINT64 features = 0;
  if (ecx & CPUID_01_ECX_SMX) features |= kFeatureSmx;
  if (ecx & CPUID_01_ECX_VMX) features |= kFeatureVmx;
  UINT32 maxExtended = 0;
  ReadCpuid(CPUID_LEAF_EXTENDED_MAX, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended > CPUID_LEAF_EXTENDED_MAX) {
    UINT32 edx = 0;
    ReadCpuid(CPUID_LEAF_EXTENDED_FEATURES_1, nullptr, nullptr, nullptr, &edx);
    if (edx & CPUID_80000001_EDX_NX) features |= kFeatureExecuteDisable;
  }
  if (ecx & CPUID_01_ECX_DCA) features |= kFeatureDca;
  if ((ecx & CPUID_01_ECX_X2APIC) && (ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_EN)) features |= kFeatureX2Apic;
  if (ecx & CPUID_01_ECX_AES) features |= kFeatureAes;
  UINT32 ebx = 0;
  ReadCpuidEx(CPUID_LEAF_TOPOLOGY, 0, nullptr, &ebx, nullptr, nullptr);
  if ((ebx & CPUID_0B_EBX_THREADS_PER_CORE) == 2) features |= kFeatureHyperThreading;
  return features;
}

void EFIAPI ReadFeaturesProcedure(void* Argument) {
  auto* table = static_cast<FeatureSnapshot*>(Argument);
  const UINT32 apicId = InitialApicId();
  if (apicId >= kMaxFeatureProcessors) return;
  FeatureSnapshot& s = table[apicId];
  s.Features = OwnFeatures();
  s.Cr4 = ReadCr4();
  s.Banks = static_cast<UINT32>(ReadMsr64(IA32_MCG_CAP) & IA32_MCG_CAP_COUNT_MASK);
  for (UINT32 bank = 0; bank < s.Banks; ++bank) s.ControlsAllOnes += ReadMsr64(McBankCtl(bank)) == ~0ULL ? 1 : 0;
  SharedStore(&s.Taken, 1u);
}

}  // namespace

// The configuration steps reached every processor through the real
// rendezvous code: every processor has its machine-check banks enabled and
// CR4.MCE set (the APs once more at each wake-up), as the platform's policy
// asks, and CPU_INFO_PROTOCOL carries the features common to all of them.
void FeaturesScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  ZeroMemory(FeatureSnapshots, sizeof(FeatureSnapshots));
  EFI_STATUS status = mp->StartupAllAPs(mp, ReadFeaturesProcedure, FALSE, nullptr, 0, FeatureSnapshots, nullptr);
  ReadFeaturesProcedure(FeatureSnapshots);
  UINT64 common = ~0ULL;
  UINTN taken = 0;
  UINTN configured = 0;
  UINT32 firstMissing = 0xFFFFFFFF;
  for (UINT32 id = 0; id < kMaxFeatureProcessors; ++id) {
    const FeatureSnapshot& s = FeatureSnapshots[id];
    if (SharedLoad(&s.Taken) == 0) continue;
    ++taken;
    common &= s.Features;
    if ((s.Cr4 & CR4_MCE) != 0 && s.Banks > 0 && s.ControlsAllOnes == s.Banks) {
      ++configured;
    } else if (firstMissing == 0xFFFFFFFF) {
      firstMissing = id;
    }
  }
  RecordCheck("machine check enabled on every processor",
              status == EFI_SUCCESS && taken == Processors.Count && configured == taken,
              "StartupAllAPs 0x%lx; %lu of %lu read, %lu with every bank on and CR4.MCE (first without: APIC ID %d)",
              status, taken, Processors.Count, configured, static_cast<int>(firstMissing));

  void* interface = nullptr;
  (void)State.System->BootServices->LocateProtocol(&CPU_INFO_PROTOCOL_GUID, nullptr, &interface);
  const auto* info = static_cast<const CPU_INFO_PROTOCOL*>(interface);
  RecordCheck("CPU_INFO_PROTOCOL holds the common features",
              info != nullptr && info->Revision == kCpuInfoProtocolRevision &&
                  info->Version == kCpuInfoProtocolVersion && info->Features == common,
              "revision %u, version 0x%x, features 0x%lx; the processors' common features 0x%lx",
              info != nullptr ? info->Revision : 0, info != nullptr ? info->Version : 0,
              info != nullptr ? info->Features : 0, common);
}
