// The driver's start-up under a PLATFORM_CPU_POLICY_PROTOCOL made of the
// input: a whole boot of the simulated platform per input.
//
// The input is read as a PolicyInput (below; missing bytes are 0), then the
// rest as a microcode patch the policy hands out PatchCopies times (each copy
// in a buffer of exactly the size its header declares, so that
// AddressSanitizer sees a read past it). The policy's revision, both
// feature-flag bytes, every settings field, the four processor factors and
// the status of that query, the platform data of every processor and the
// status of that query come from the input, and so does whether each pointer
// and member of the interface is NULL (the driver takes a missing one as
// nothing said). The platform is one of a few profiles, with 1 to 8 of its
// processors.
//
// Whatever the policy says, the boot must end with the entry point's
// EFI_SUCCESS, no processor stopped and no exception reported, the MP
// services installed, no processor numbered beyond the limit the factors
// give (nor beyond the processors present), every numbered processor idle or
// disabled by its self-test, and every numbered processor holding the BSP's
// MTRRs. A product of the factors from 1 to 64 is the limit as stated; a
// failed or missing query means 64.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "microcode/microcode_match.h"
#include "mp/mp_records.h"
#include "mp_data.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "platform/sim/mtrr_model.h"
#include "platform_cpu_policy.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

namespace {

// What the input says, field by field.
struct PolicyInput {
  uint8_t Profile;  // index into kProfiles
  uint8_t Cpus;     // 1 + Cpus % 8 of the profile's processors
  uint8_t Revision;
  uint8_t FeatureFlags[2];
  uint8_t Absent;  // bit n: member n of kMembers is NULL
  uint8_t FactorsFail;
  uint8_t InfoFail;
  uint8_t BspSelection;  // bit 0: BspSelectionMode is 16 (the selection runs)
  uint8_t PatchCopies;   // 0 to 3
  uint8_t SmiCommand;
  uint8_t Reserved;
  uint32_t BspSelectionMode;
  uint32_t PolicyValue1;
  uint32_t S3PlatformValue;
  uint32_t Factors[4];
  PLATFORM_PROCESSOR_INFO Info;
};
// make_seed_inputs.py writes seeds in this layout.
static_assert(offsetof(PolicyInput, BspSelectionMode) == 12 && offsetof(PolicyInput, Factors) == 24);
static_assert(offsetof(PolicyInput, Info) == 40 && sizeof(PolicyInput) == 112);

constexpr const char* kProfiles[] = {"GenuineIntel00306C3_Haswell", "GenuineIntel00206D5_SandyBridgeEP",
                                     "GenuineIntel0010676_Harpertown", "GenuineIntel00106A2_Nehalem-EP",
                                     "synthetic-1x4x2"};
enum Member : uint8_t {
  kNoFeatureFlags = 1U << 0,
  kNoSettings = 1U << 1,
  kNoGetNextMicrocodePatch = 1U << 2,
  kNoGetMaxProcessorFactors = 1U << 3,
  kNoGetPlatformProcessorInfo = 1U << 4,
};

// A broken promise stops the run, naming the check.
constexpr uint32_t kMsrCoreThreadCount = 0x35;

void Check(bool Holds, int Line = __builtin_LINE()) {
  if (Holds) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, Line);
  __builtin_trap();
}

// The interface the driver finds, and what its members answer.
struct FuzzPolicy {
  PLATFORM_CPU_POLICY_PROTOCOL Protocol;
  uint8_t FeatureFlags[2];
  PLATFORM_CPU_SETTINGS Settings;
  PolicyInput Input;
  std::vector<std::vector<uint8_t>> Patches;
};
FuzzPolicy* gPolicy = nullptr;

EFI_STATUS EFIAPI GetNextMicrocodePatch(PLATFORM_CPU_POLICY_PROTOCOL*, void** Patch) {
  size_t next = 0;
  if (*Patch != nullptr) {
    while (next < gPolicy->Patches.size() && gPolicy->Patches[next].data() != *Patch) ++next;
    ++next;
  }
  if (next >= gPolicy->Patches.size()) return EFI_NOT_FOUND;
  *Patch = gPolicy->Patches[next].data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMaxProcessorFactors(PLATFORM_CPU_POLICY_PROTOCOL*, UINT32* Factor1, UINT32* Factor2,
                                         UINT32* Factor3, UINT32* Factor4) {
  if ((gPolicy->Input.FactorsFail & 1) != 0) return EFI_DEVICE_ERROR;
  *Factor1 = gPolicy->Input.Factors[0];
  *Factor2 = gPolicy->Input.Factors[1];
  *Factor3 = gPolicy->Input.Factors[2];
  *Factor4 = gPolicy->Input.Factors[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPlatformProcessorInfo(PLATFORM_CPU_POLICY_PROTOCOL*, PLATFORM_PROCESSOR_LOCATION*,
                                           PLATFORM_PROCESSOR_INFO* Info) {
  // The out fields only; the driver's in fields stay.
  const UINT64 apicId = Info->ApicId;
  const UINT64 hiiHandle = Info->HiiHandle;
  *Info = gPolicy->Input.Info;
  Info->ApicId = apicId;
  Info->HiiHandle = hiiHandle;
  return (gPolicy->Input.InfoFail & 1) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The processor limit the policy states, when it states one the driver can
// keep to as it stands: the product of the factors, when it is 1 to 64;
// 64 when the query fails or is missing.
std::optional<uint64_t> StatedLimit(const PolicyInput& input) {
  if ((input.FactorsFail & 1) != 0 || (input.Absent & kNoGetMaxProcessorFactors) != 0) return 64;
  uint64_t product = 1;
  for (uint32_t factor : input.Factors) {
    if (__builtin_mul_overflow(product, uint64_t{factor}, &product)) return std::nullopt;
  }
  if (product >= 1 && product <= 64) return product;
  return std::nullopt;
}

const sim::Profile& ProfileOf(unsigned index) {
  static std::map<unsigned, sim::Profile> loaded;
  auto it = loaded.find(index);
  if (it == loaded.end()) {
    std::string error;
    std::optional<sim::Profile> profile = sim::LoadProfile(kProfiles[index], &error);
    if (!profile) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    it = loaded.emplace(index, std::move(*profile)).first;
  }
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzPolicy policy{};
  std::memcpy(&policy.Input, Data, Size < sizeof(PolicyInput) ? Size : sizeof(PolicyInput));
  const PolicyInput& input = policy.Input;

  // The patch: the bytes after the fields, in buffers as long as the header
  // says (a policy's buffer holds the patch it describes).
  if (Size > sizeof(PolicyInput) + kMicrocodeHeaderSize) {
    const uint8_t* bytes = Data + sizeof(PolicyInput);
    const size_t given = Size - sizeof(PolicyInput);
    uint64_t declared = MicrocodePatchSize(bytes);
    if (declared < given) declared = given;
    if (declared > (1U << 20)) return 0;
    for (unsigned copy = 0; copy < input.PatchCopies % 4; ++copy) {
      std::vector<uint8_t> patch(static_cast<size_t>(declared), 0);
      std::memcpy(patch.data(), bytes, given);
      policy.Patches.push_back(std::move(patch));
    }
  }

  policy.FeatureFlags[0] = input.FeatureFlags[0];
  policy.FeatureFlags[1] = input.FeatureFlags[1];
  policy.Settings.BspSelectionMode = (input.BspSelection & 1) != 0 ? kBspSelectionBySelection : input.BspSelectionMode;
  policy.Settings.PolicyValue1 = input.PolicyValue1;
  policy.Settings.S3PlatformValue = input.S3PlatformValue;
  policy.Settings.SmiCommand = input.SmiCommand;
  PLATFORM_CPU_POLICY_PROTOCOL& protocol = policy.Protocol;
  protocol.Revision = input.Revision;
  protocol.FeatureFlags = (input.Absent & kNoFeatureFlags) != 0 ? nullptr : policy.FeatureFlags;
  protocol.Settings = (input.Absent & kNoSettings) != 0 ? nullptr : &policy.Settings;
  protocol.GetNextMicrocodePatch = (input.Absent & kNoGetNextMicrocodePatch) != 0 ? nullptr : GetNextMicrocodePatch;
  protocol.GetMaxProcessorFactors = (input.Absent & kNoGetMaxProcessorFactors) != 0 ? nullptr : GetMaxProcessorFactors;
  protocol.GetPlatformProcessorInfo =
      (input.Absent & kNoGetPlatformProcessorInfo) != 0 ? nullptr : GetPlatformProcessorInfo;
  gPolicy = &policy;

  scenario::Options options;
  const unsigned profileIndex = input.Profile % std::size(kProfiles);
  options.profileData = ProfileOf(profileIndex);
  options.profile = kProfiles[profileIndex];
  options.cpus = std::min<unsigned>(1 + input.Cpus % 8, static_cast<unsigned>(options.profileData->cpus.size()));
  // MSR_CORE_THREAD_COUNT as for the processors kept: the start-up's wait
  // then ends when they have all reported, not after its full 100 ms.
  std::set<std::pair<uint32_t, uint32_t>> cores;
  std::set<uint32_t> packages;
  for (unsigned i = 0; i < options.cpus; ++i) {
    const sim::ProfileCpu& cpu = options.profileData->cpus[i];
    cores.insert({cpu.package, cpu.core});
    packages.insert(cpu.package);
  }
  if (packages.size() == 1) {
    options.msrOverrides[kMsrCoreThreadCount] = (uint64_t{cores.size()} << 16) | options.cpus;
  }
  options.absentProtocols.insert(scenario::PlatformProtocol::Policy);
  options.beforeEntry = [&protocol](EFI_SYSTEM_TABLE* system) {
    EFI_HANDLE handle = nullptr;
    Check(system->BootServices->InstallProtocolInterface(&handle, &PLATFORM_CPU_POLICY_PROTOCOL_GUID,
                                                         EFI_NATIVE_INTERFACE, &protocol) == EFI_SUCCESS);
  };

  std::string error;
  std::unique_ptr<scenario::Platform> platform = scenario::Platform::Create(options, &error);
  if (!platform) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  const scenario::BootReport report = platform->Boot();
  Check(report.entryReturned && report.entryStatus == EFI_SUCCESS);
  Check(report.stops.empty() && report.exceptions.empty());
  Check(report.mp.has_value());
  bool mpServices = false;
  for (const std::string& name : report.protocols) mpServices = mpServices || name == "EFI_MP_SERVICES_PROTOCOL";
  Check(mpServices);
  Check(report.mp->maxCpus >= 1 && report.mp->maxCpus <= 64);
  const std::optional<uint64_t> limit = StatedLimit(input);
  Check(!limit || report.mp->maxCpus == *limit);
  Check(report.mp->numberOfCpus >= 1 && report.mp->numberOfCpus <= report.mp->maxCpus &&
        report.mp->numberOfCpus <= options.cpus);

  sim::Machine& machine = platform->Machine();
  std::optional<sim::MtrrRegisters> bsp;
  for (const scenario::ProcessorEntry& processor : report.processors) {
    if (!processor.number) continue;
    Check(processor.state == CpuStateIdle || (processor.state == CpuStateDisabled && processor.bist != 0));
    const sim::MtrrRegisters mtrrs = sim::ReadMtrrRegisters(machine, processor.index);
    if (!bsp) bsp = mtrrs;
    Check(mtrrs.defType == bsp->defType && std::memcmp(mtrrs.fixed, bsp->fixed, sizeof(mtrrs.fixed)) == 0 &&
          mtrrs.variable.size() == bsp->variable.size());
    for (size_t pair = 0; pair < mtrrs.variable.size(); ++pair) {
      Check(mtrrs.variable[pair].base == bsp->variable[pair].base &&
            mtrrs.variable[pair].mask == bsp->variable[pair].mask);
    }
  }
  gPolicy = nullptr;
  return 0;
}
