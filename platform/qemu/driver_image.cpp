// Loading and starting the embedded driver image.
#include "platform/qemu/driver_image.h"

#include "hw/hw.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/dxe_platform.h"
#include "uefi/guids.h"

extern "C" const UINT8 ProcinitImageStart[];
extern "C" const UINT8 ProcinitImageEnd[];

namespace {

using ImageEntryPoint = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The driver installs its MP protocols at the end of its start-up; the
// notification runs as the installation happens (the entry runs at
// TPL_APPLICATION, below the notification's level).
void EFIAPI NoteMpServicesInstalled(EFI_EVENT Event, void* Context) {
  auto* image = static_cast<DriverImage*>(Context);
  if (image->MpServicesInstalledTsc == 0) image->MpServicesInstalledTsc = ReadTsc();
}

}  // namespace

bool LoadDriverImage(EFI_SYSTEM_TABLE* System, DriverImage* Image) {
  Image->File = ProcinitImageStart;
  Image->FileSize = static_cast<UINTN>(ProcinitImageEnd - ProcinitImageStart);
  Sha256(Image->File, Image->FileSize, Image->Sha256);
  Image->ImageHandle = nullptr;
  Image->EntryCalled = false;

  PeImageInfo info = {};
  Image->LoadStatus = InspectPeImage(Image->File, Image->FileSize, &info);
  if (Image->LoadStatus != PeLoadStatus::Loaded) return false;

  // Code pages of the DXE core below 4 GiB (the identity map's reach), so
  // nothing else is ever placed there. Page alignment serves every section
  // alignment up to 4 KiB; the loader refuses a larger one.
  EFI_BOOT_SERVICES* bs = System->BootServices;
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  UINTN pageCount = EfiSizeToPages(info.SizeOfImage);
  if (EFI_ERROR(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, pageCount, &pages))) {
    Image->LoadStatus = PeLoadStatus::BufferTooSmall;
    return false;
  }
  Image->LoadStatus = LoadPeImage(Image->File, Image->FileSize, reinterpret_cast<void*>(pages),
                                  pageCount * EFI_PAGE_SIZE, &Image->Loaded);
  if (Image->LoadStatus != PeLoadStatus::Loaded) return false;

  Image->ImageHandle = CreateDriverImageHandle(Image->Loaded.Base, Image->Loaded.Size);
  if (Image->ImageHandle == nullptr) return false;
  ConsolePrint("driver image: %lu bytes, loaded at 0x%lx (%lu bytes), %u relocations, entry at 0x%lx\n",
               Image->FileSize, reinterpret_cast<UINT64>(Image->Loaded.Base), Image->Loaded.Size,
               Image->Loaded.RelocationsApplied, reinterpret_cast<UINT64>(Image->Loaded.EntryPoint));
  return true;
}

void StartDriverImage(EFI_SYSTEM_TABLE* System, DriverImage* Image) {
  EFI_BOOT_SERVICES* bs = System->BootServices;
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  Image->MpServicesInstalledTsc = 0;
  if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteMpServicesInstalled, Image, &event))) {
    bs->RegisterProtocolNotify(&EFI_MP_SERVICES_PROTOCOL_GUID, event, &registration);
  }
  auto entry = reinterpret_cast<ImageEntryPoint>(Image->Loaded.EntryPoint);
  Image->EntryCalled = true;
  Image->EntryStartTsc = ReadTsc();
  Image->EntryStatus = entry(Image->ImageHandle, System);
  Image->EntryEndTsc = ReadTsc();
  if (event != nullptr) bs->CloseEvent(event);
}
