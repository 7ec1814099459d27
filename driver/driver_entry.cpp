// The image entry point and the fixed start-up order of every subsystem.
#include "driver/driver_entry.h"

#include "cpuarch/cpu_arch.h"
#include "cpuarch/descriptor_tables.h"
#include "cpuarch/exception_report.h"
#include "features/processor_setup.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/data_hub_records.h"
#include "info/hii_registration.h"
#include "microcode/microcode_discovery.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "mp_header.h"
#include "mtrr/gcd_sync.h"
#include "mtrr/mtrr_state.h"
#include "mtrr/mtrr_sync.h"
#include "s3/pre_boot.h"
#include "uefi/guids.h"
#include "uefi/loaded_image.h"

// Starts the driver in one pass: the entry point fills the firmware globals, sets the unload
// handler and runs InitializeCpu. That sets up interrupt handling, publishes the CPU and MTRR
// protocols, and then stores each protocol it looks up in the globals below for the other
// subsystems. A failed required step returns at once, leaving in place what was already installed.
// The MP block comes last, since it copies the microcode patch list that discovery leaves behind.
UINT8 CpuInitInProgress = 1;
PLATFORM_CPU_POLICY_PROTOCOL* CpuPolicy = nullptr;
UINT8 SmiCommandValue = 0;
EFI_DATA_HUB_PROTOCOL* DataHub = nullptr;
EFI_METRONOME_ARCH_PROTOCOL* Metronome = nullptr;
EFI_HII_DATABASE_PROTOCOL* HiiDatabase = nullptr;
EFI_HANDLE DriverHandle = nullptr;
EFI_HII_HANDLE HiiHandle = nullptr;
EFI_SMM_BASE_PROTOCOL* SmmBase = nullptr;
void* SmmBaseRegistration = nullptr;

namespace {

// The patch list ends the block and two 10-byte descriptor-table register images (2-byte limit,
// 8-byte base) sit right before it: GDTR at 39588, IDTR at 39598, list at 39608. A change to
// either size moves all three, and the assertions then stop the build.
constexpr UINTN kMpBlockGdtrOffset = kMpBlockSize - kMicrocodePatchListSize - 2 * 10;
constexpr UINTN kMpBlockIdtrOffset = kMpBlockGdtrOffset + 10;
constexpr UINTN kMpBlockPatchListOffset = kMpBlockSize - kMicrocodePatchListSize;
static_assert(kMpBlockPatchListOffset == 39608);
static_assert(kMpBlockGdtrOffset == 39588);

// The MP data places the S3 restore descriptor at this offset of the block
// (its layout belongs to the MP data; the start-up only records the address).
UINTN S3RestoreInfoOffset() { return MpS3RestoreInfoOffset(); }

}  // namespace

// CpuInitInProgress goes back to 1, not 0, so the next start again synchronises the GCD while
// attribute changes are suppressed.
void ResetDriverStateForLoad() {
  CpuInitInProgress = 1;
  CpuPolicy = nullptr;
  SmiCommandValue = 0;
  DataHub = nullptr;
  Metronome = nullptr;
  HiiDatabase = nullptr;
  DriverHandle = nullptr;
  HiiHandle = nullptr;
  SmmBase = nullptr;
  SmmBaseRegistration = nullptr;
  ResetFirmwareServicesState();
  ResetCpuArchState();
  ResetMicrocodeDiscoveryState();
  ResetMpState();
  ResetMtrrState();
  ResetHiiStringState();
  ResetProcessorRecordsState();
  ResetProcessorSetupState();
  ResetPreBootState();
}

extern "C" EFI_STATUS EFIAPI CpuDriverEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  InitializeFirmwareGlobals(Image, System);

  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  EFI_STATUS status = FirmwareBootServices->HandleProtocol(Image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                           reinterpret_cast<void**>(&loadedImage));
  // Without a loaded-image protocol only the unload handler is left unset; start-up goes on, and
  // the lookup's status is dropped.
  if (!EFI_ERROR(status) && loadedImage != nullptr) {
    loadedImage->Unload = CpuDriverUnload;
  }
  return InitializeCpu(Image, System);
}

// The interrupt vectors, both protocols and (after the MP start-up) the APs'
// idle loops all point into this image, and none of them can be withdrawn
// safely: unloading is refused so the firmware keeps the image.
EFI_STATUS EFIAPI CpuDriverUnload(EFI_HANDLE Image) { return EFI_ACCESS_DENIED; }

void EFIAPI SmmBaseNotify(EFI_EVENT Event, void* Context) {
  void* smmBase = nullptr;
  // Looks the protocol up afresh at each signal, so a signal that finds no instance stores null
  // instead of keeping an older pointer.
  EFI_STATUS status = FirmwareBootServices->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr, &smmBase);
  SmmBase = EFI_ERROR(status) ? nullptr : static_cast<EFI_SMM_BASE_PROTOCOL*>(smmBase);
}

EFI_STATUS InitializeCpu(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  EFI_BOOT_SERVICES* bs = FirmwareBootServices;

  // The interrupt machinery exists before the CPU protocol is installed.
  LoadDriverGdt();
  InitializeDescriptorTables();
  (void)InstallExceptionReporters(&CpuArchProtocol);

  // A null handle makes the firmware create a new one, so the CPU and MTRR protocols end up on two
  // separate handles.
  EFI_HANDLE cpuHandle = nullptr;
  (void)bs->InstallProtocolInterface(&cpuHandle, &EFI_CPU_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &CpuArchProtocol);
  EFI_HANDLE mtrrHandle = nullptr;
  (void)bs->InstallProtocolInterface(&mtrrHandle, &MTRR_SYNC_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                     const_cast<MTRR_SYNC_PROTOCOL*>(&MtrrSyncProtocol));

  EFI_STATUS status = SyncGcdAttributesWithMtrrs();
  // Cleared before the status check: the CPU protocol is already published, so its attribute calls
  // must take effect even when the synchronisation failed and start-up ends here.
  CpuInitInProgress = 0;
  if (EFI_ERROR(status)) {
    return status;
  }

  void* interface = nullptr;
  status = bs->LocateProtocol(&PLATFORM_CPU_POLICY_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  CpuPolicy = static_cast<PLATFORM_CPU_POLICY_PROTOCOL*>(interface);
  // A policy without a settings table is accepted and gives command value 0.
  SmiCommandValue = CpuPolicy->Settings != nullptr ? CpuPolicy->Settings->SmiCommand : 0;

  status = bs->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  DataHub = static_cast<EFI_DATA_HUB_PROTOCOL*>(interface);

  (void)DiscoverMicrocodePatches();

  status = bs->LocateProtocol(&EFI_METRONOME_ARCH_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  Metronome = static_cast<EFI_METRONOME_ARCH_PROTOCOL*>(interface);

  status = bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  HiiDatabase = static_cast<EFI_HII_DATABASE_PROTOCOL*>(interface);

  // The handle has to exist before NewPackageList below, which registers the strings under it.
  status = CreateHiiDriverHandle(&DriverHandle);
  if (EFI_ERROR(status)) {
    return status;
  }
  EFI_HII_PACKAGE_LIST_HEADER* packageList = BuildProcessorPackageList();
  if (packageList == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  (void)HiiDatabase->NewPackageList(HiiDatabase, packageList, DriverHandle, &HiiHandle);

  (void)CreateProtocolNotifyEvent(&EFI_SMM_BASE_PROTOCOL_GUID, TPL_CALLBACK, SmmBaseNotify, nullptr,
                                  &SmmBaseRegistration);

  (void)PrepareMpBlock(Image, System);
  // Reached even when PrepareMpBlock failed, because its status is dropped: the protocols
  // published above stay usable without the APs.
  return EFI_SUCCESS;
}

EFI_STATUS PrepareMpBlock(EFI_HANDLE Image, EFI_SYSTEM_TABLE* System) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = AllocateReservedBelow4G(kMpBlockSize, &address);
  if (EFI_ERROR(status)) {
    // The driver then loads without multiprocessor support.
    return status;
  }
  auto* block = reinterpret_cast<UINT8*>(address);
  // Clearing has to come before the list copy and the header fields, which it would otherwise wipe
  // out.
  ZeroMemory(block, kMpBlockSize);

  // Discovery leaves no list when it could not allocate one: the all-zero
  // copy then makes every load pass find nothing.
  if (MicrocodePatchList != nullptr) {
    CopyMemory(block + kMpBlockPatchListOffset, MicrocodePatchList, kMicrocodePatchListSize);
  }

  auto* header = reinterpret_cast<MP_HEADER*>(block);
  // The header holds absolute addresses, not offsets. For a block at 0x7F000000, Gdtr becomes
  // 0x7F009AA4, Idtr 0x7F009AAE and MicrocodePatchList 0x7F009AB8. Only the locations of the two
  // register images are recorded here; their contents are still zero.
  header->S3RestoreInfo = address + S3RestoreInfoOffset();
  header->Reserved1[0] = 0;
  header->MicrocodePatchList = address + kMpBlockPatchListOffset;
  header->Gdtr = address + kMpBlockGdtrOffset;
  header->Idtr = address + kMpBlockIdtrOffset;
  // Published once the fields above are filled in and before StartMpServices, which gets no
  // pointer to the block as an argument.
  MpHeaderBlock = header;

  (void)StartMpServices();
  return EFI_SUCCESS;
}
