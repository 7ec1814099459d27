// The protocols, the entry's checks and the processor map.
#include "platform/qemu/scenarios/scenario_support.h"

#include "platform/qemu/base/processor.h"
#include "uefi/guids.h"

ProcessorMap Processors;

namespace {

bool ReadProcessorMap(EFI_MP_SERVICES_PROTOCOL* mp) {
  UINTN count = 0;
  UINTN enabled = 0;
  if (EFI_ERROR(mp->GetNumberOfProcessors(mp, &count, &enabled)) || count > kMaxProcessors) count = 0;
  for (UINTN n = 0; n < count; ++n) {
    EFI_PROCESSOR_INFORMATION info = {};
    if (EFI_ERROR(mp->GetProcessorInfo(mp, n, &info))) count = 0;
    Processors.ApicId[n] = static_cast<UINT32>(info.ProcessorId);
  }
  Processors.Count = count;
  RecordCheck("processor numbers read", count >= 2, "%lu processors", count);
  return count >= 2;
}

}  // namespace

EFI_CPU_ARCH_PROTOCOL* LocateCpuArch(RunState& State) {
  void* interface = nullptr;
  if (EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
}

EFI_MP_SERVICES_PROTOCOL* LocateMpServices(RunState& State) {
  void* interface = nullptr;
  if (EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
}

// Checks that hold after every start of the driver.
bool CheckEntry(RunState& State) {
  const DriverImage& image = *State.Image;
  RecordCheck("image loaded", image.LoadStatus == PeLoadStatus::Loaded, "%s", PeLoadStatusName(image.LoadStatus));
  RecordCheck("entry returned", image.EntryCalled, "CpuDriverEntry %s", image.EntryCalled ? "returned" : "not called");
  return image.EntryCalled;
}

// The entry's checks, the PI MP protocol and the processor map every MP
// scenario starts from; null when one of them is missing.
EFI_MP_SERVICES_PROTOCOL* StartMpScenario(RunState& State) {
  if (!CheckEntry(State)) return nullptr;
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(State);
  RecordCheck("MP protocol found", mp != nullptr, "LocateProtocol(EFI_MP_SERVICES_PROTOCOL)");
  if (mp == nullptr || !ReadProcessorMap(mp)) return nullptr;
  return mp;
}

// kMaxProcessors when the calling processor has no number.
UINTN OwnProcessorNumber() {
  UINT32 apicId = InitialApicId();
  for (UINTN n = 0; n < Processors.Count; ++n) {
    if (Processors.ApicId[n] == apicId) return n;
  }
  return kMaxProcessors;
}
