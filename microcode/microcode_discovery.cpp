// Microcode patches handed out by the platform policy.
#include "microcode/microcode_discovery.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "microcode/microcode_load.h"
#include "microcode/microcode_match.h"
#include "mp/mp_startup.h"
#include "mp_header.h"
#include "platform_cpu_policy.h"
#include "uefi/tcg.h"

extern PLATFORM_CPU_POLICY_PROTOCOL* CpuPolicy;

UINT64* MicrocodePatchList = nullptr;

namespace {

constexpr UINT32 kMicrocodePcr = 1;

void FreeKeptPatches(const UINT32* Sizes) {
  for (UINTN slot = 0; slot < kMicrocodePatchListSlots && MicrocodePatchList[slot] != 0; ++slot) {
    (void)FirmwareBootServices->FreePages(MicrocodePatchList[slot], EfiSizeToPages(Sizes[slot]));
    MicrocodePatchList[slot] = 0;
  }
}

}  // namespace

EFI_STATUS DiscoverMicrocodePatches() {
  UINT32 signature = 0;
  ReadCpuid(1, &signature, nullptr, nullptr, nullptr);

  void* list = nullptr;
  EFI_STATUS status = FirmwareBootServices->AllocatePool(EfiReservedMemoryType, kMicrocodePatchListSize, &list);
  if (EFI_ERROR(status) || list == nullptr) {
    // Without a list nothing is loaded or measured; every reader takes a
    // NULL list as an empty one.
    MicrocodePatchList = nullptr;
    return EFI_ERROR(status) ? status : EFI_OUT_OF_RESOURCES;
  }
  MicrocodePatchList = static_cast<UINT64*>(list);
  ZeroMemory(MicrocodePatchList, kMicrocodePatchListSize);

  // How many bytes each copy holds, for freeing them after an error.
  UINT32 sizes[kMicrocodePatchListSlots] = {};
  UINTN slot = 0;
  void* patch = nullptr;
  // Only Intel processors take updates of this format.
  const BOOLEAN hasSource =
      IsGenuineIntel() && CpuPolicy != nullptr && CpuPolicy->GetNextMicrocodePatch != nullptr ? TRUE : FALSE;
  while (hasSource && slot < kMicrocodePatchListSlots) {
    status = CpuPolicy->GetNextMicrocodePatch(CpuPolicy, &patch);
    if (status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(status)) {
      FreeKeptPatches(sizes);
      return status;
    }
    // A NULL patch would restart the enumeration: take it as the end.
    if (patch == nullptr) break;
    // The same test as the load passes, which also bounds the copy below by
    // the patch's own consistent sizes.
    if (!IsMatchingMicrocodePatch(signature, patch, 0)) continue;
    const UINT32 size = MicrocodePatchSize(patch);
    EFI_PHYSICAL_ADDRESS copy = 0xFFFFFFFF;
    status =
        FirmwareBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, EfiSizeToPages(size), &copy);
    if (EFI_ERROR(status)) {
      FreeKeptPatches(sizes);
      return status;
    }
    CopyMemory(reinterpret_cast<void*>(copy), patch, size);
    MicrocodePatchList[slot] = copy;
    sizes[slot] = size;
    ++slot;
  }

  // Signalled once at registration: the TCG protocol is usually installed
  // before this driver, and its measurement must not be lost.
  void* registration = nullptr;
  (void)CreateProtocolNotifyEvent(&EFI_TCG_PROTOCOL_GUID, TPL_CALLBACK, MeasureMicrocodeOnTcgInstall, nullptr,
                                  &registration);
  return EFI_SUCCESS;
}

void EFIAPI MeasureMicrocodeOnTcgInstall(EFI_EVENT Event, void* Context) {
  if (MicrocodePatchList == nullptr) return;
  // The last kept patch, searched from the 11th slot down.
  UINT64 address = 0;
  for (UINTN slot = kMicrocodePatchListSlots; slot > 0 && address == 0; --slot) {
    address = MicrocodePatchList[slot - 1];
  }
  if (address == 0) return;

  void* interface = nullptr;
  const EFI_STATUS status = FirmwareBootServices->LocateProtocol(&EFI_TCG_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status) || interface == nullptr) return;
  auto* tcg = static_cast<EFI_TCG_PROTOCOL*>(interface);

  TCG_PCR_EVENT_MICROCODE event{};
  event.PCRIndex = kMicrocodePcr;
  event.EventType = EV_CPU_MICROCODE;
  event.EventSize = sizeof(event.PatchAddress);
  event.PatchAddress = address;
  UINT32 eventNumber = 0;
  EFI_PHYSICAL_ADDRESS lastEntry = 0;
  (void)tcg->HashLogExtendEvent(tcg, address, MicrocodePatchSize(reinterpret_cast<const void*>(address)), TPM_ALG_SHA,
                                reinterpret_cast<TCG_PCR_EVENT*>(&event), &eventNumber, &lastEntry);
}

void ResetMicrocodeDiscoveryState() { MicrocodePatchList = nullptr; }
