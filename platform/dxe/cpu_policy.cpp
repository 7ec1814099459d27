// PLATFORM_CPU_POLICY_PROTOCOL built from the configuration: flags, settings,
// the microcode patches as memory buffers, the processor limit and the
// per-processor platform data, with every query recorded.
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

// Serves CPU policy queries out of gConfig and logs them in gPolicyState. ResetCpuPolicy clears
// that log and copies the flags, settings and revision, so it has to run after gConfig is filled;
// InstallCpuPolicy then publishes gPolicy, whose function pointers lead to the queries here.
// Patches, factors and processor info are read from gConfig at call time, and the accessors at the
// end expose the counter and the recorded calls.
struct CpuPolicyState {
  UINT8 FeatureFlags[2];
  PLATFORM_CPU_SETTINGS Settings;
  UINTN PatchCalls;
  UINTN InfoCalls;
  PolicyProcessorInfoCall Calls[kPolicyProcessorInfoCallCapacity];
};

constinit CpuPolicyState gPolicyState{};

EFI_STATUS EFIAPI GetNextMicrocodePatch(PLATFORM_CPU_POLICY_PROTOCOL*, void** Patch) {
  // Counted before the argument check, so a call with a null Patch also advances the number that
  // PatchErrorAtCall is compared with.
  ++gPolicyState.PatchCalls;
  if (Patch == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Fails only the call whose number matches, counted from 1 since the last reset. *Patch is left
  // alone, so a repeated call carries on from the same patch.
  if (gConfig.PatchErrorAtCall != 0 && gPolicyState.PatchCalls == gConfig.PatchErrorAtCall) {
    return gConfig.PatchError;
  }
  // With patches A and B, a null *Patch gives index 0 and A, A gives index 1 and B, and B gives
  // index 2, which ends the walk with EFI_NOT_FOUND.
  UINTN next = 0;
  if (*Patch != nullptr) {
    while (next < gConfig.PatchCount && gConfig.Patches[next].Data != *Patch) {
      ++next;
    }
    ++next;  // the one after; past the end when *Patch is unknown
  }
  if (next >= gConfig.PatchCount) {
    return EFI_NOT_FOUND;
  }
  *Patch = const_cast<void*>(gConfig.Patches[next].Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMaxProcessorFactors(PLATFORM_CPU_POLICY_PROTOCOL*, UINT32* Factor1, UINT32* Factor2,
                                         UINT32* Factor3, UINT32* Factor4) {
  if (Factor1 == nullptr || Factor2 == nullptr || Factor3 == nullptr || Factor4 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured error leaves all four outputs unwritten.
  if (EFI_ERROR(gConfig.MaxProcessorFactorsStatus)) {
    return gConfig.MaxProcessorFactorsStatus;
  }
  *Factor1 = gConfig.MaxProcessorFactors[0];
  *Factor2 = gConfig.MaxProcessorFactors[1];
  *Factor3 = gConfig.MaxProcessorFactors[2];
  *Factor4 = gConfig.MaxProcessorFactors[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPlatformProcessorInfo(PLATFORM_CPU_POLICY_PROTOCOL*, PLATFORM_PROCESSOR_LOCATION* Location,
                                           PLATFORM_PROCESSOR_INFO* Info) {
  // Logged before the arguments are checked, so rejected calls appear too, with zeros for whatever
  // a null pointer could not supply. Once the array is full only InfoCalls keeps growing.
  if (gPolicyState.InfoCalls < kPolicyProcessorInfoCallCapacity) {
    PolicyProcessorInfoCall& call = gPolicyState.Calls[gPolicyState.InfoCalls];
    call.Location = Location != nullptr ? *Location : PLATFORM_PROCESSOR_LOCATION{};
    call.ApicId = Info != nullptr ? Info->ApicId : 0;
    call.HiiHandle = Info != nullptr ? Info->HiiHandle : 0;
  }
  ++gPolicyState.InfoCalls;
  if (Location == nullptr || Info == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // ApicId and HiiHandle are the caller's inputs and are not overwritten; the other fields are
  // filled in even when the configured status is an error.
  const PLATFORM_PROCESSOR_INFO& source = gConfig.ProcessorInfo;
  Info->SocketType = source.SocketType;
  Info->SocketNameStringId = source.SocketNameStringId;
  Info->MaxCoreFrequencyValue = source.MaxCoreFrequencyValue;
  Info->MaxCoreFrequencyExponent = source.MaxCoreFrequencyExponent;
  Info->MaxFsbFrequencyValue = source.MaxFsbFrequencyValue;
  Info->MaxFsbFrequencyExponent = source.MaxFsbFrequencyExponent;
  Info->CoreFrequencyList = source.CoreFrequencyList;
  Info->FsbFrequencyList = source.FsbFrequencyList;
  Info->AssetTagStringId = source.AssetTagStringId;
  Info->SerialNumberStringId = source.SerialNumberStringId;
  Info->PartNumberStringId = source.PartNumberStringId;
  return gConfig.ProcessorInfoStatus;
}

// Every member is set; FeatureFlags and Settings point at this module's
// copies of the configured values.
constinit PLATFORM_CPU_POLICY_PROTOCOL gPolicy = {
    .Revision = 2,
    .Reserved = {},
    .FeatureFlags = gPolicyState.FeatureFlags,
    .Settings = &gPolicyState.Settings,
    .GetNextMicrocodePatch = GetNextMicrocodePatch,
    .GetMaxProcessorFactors = GetMaxProcessorFactors,
    .GetPlatformProcessorInfo = GetPlatformProcessorInfo,
};

}  // namespace

void ResetCpuPolicy() {
  // Zeroing restarts both call counters. The pointers inside gPolicy stay valid because they refer
  // to gPolicyState itself, which never moves.
  ZeroBytes(&gPolicyState, sizeof(gPolicyState));
  gPolicyState.FeatureFlags[0] = gConfig.FeatureFlags[0];
  gPolicyState.FeatureFlags[1] = gConfig.FeatureFlags[1];
  gPolicyState.Settings = gConfig.Settings;
  gPolicy.Revision = gConfig.PolicyRevision;
}

EFI_STATUS InstallCpuPolicy() { return InstallOnNewHandle(PLATFORM_CPU_POLICY_PROTOCOL_GUID, &gPolicy); }

}  // namespace platform

using namespace platform;

PLATFORM_CPU_POLICY_PROTOCOL* PlatformCpuPolicy() { return &gPolicy; }
UINTN PolicyPatchCallCount() { return gPolicyState.PatchCalls; }

// The count is limited to the calls really stored, so it can be used directly as the bound of the
// returned array; a null count is accepted.
const PolicyProcessorInfoCall* PolicyProcessorInfoCalls(UINTN* count) {
  if (count != nullptr) {
    *count = gPolicyState.InfoCalls < kPolicyProcessorInfoCallCapacity ? gPolicyState.InfoCalls
                                                                       : kPolicyProcessorInfoCallCapacity;
  }
  return gPolicyState.Calls;
}
