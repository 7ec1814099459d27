// The SMRAM CPU data block and its hand-over to the platform's SMM code.
#include "s3/smram_cpu_data.h"

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "microcode_format.h"
#include "mp/mp_records.h"
#include "mp_data.h"
#include "pseudo_descriptor.h"
#include "uefi/guids.h"
#include "uefi/smm_base.h"
#include "uefi/smm_control.h"

namespace {

constexpr UINT64 kSmramAlignment = 0x1000;

const void* AddressToPointer(UINT64 Address) { return reinterpret_cast<const void*>(Address); }

PSEUDO_DESCRIPTOR ReadDescriptor(UINT64 Address) {
  PSEUDO_DESCRIPTOR descriptor{0, 0};
  if (Address != 0) CopyMemory(&descriptor, AddressToPointer(Address), sizeof(descriptor));
  return descriptor;
}

// Bytes 0 .. Length - 1 of Destination from Source, or zeros where there is
// no source.
void CopyOrZero(UINT8* Destination, UINT64 Source, UINTN Length) {
  if (Source == 0) {
    ZeroMemory(Destination, Length);
  } else {
    CopyMemory(Destination, AddressToPointer(Source), Length);
  }
}

const UINT64* PatchList(const MP_HEADER* Header) { return reinterpret_cast<const UINT64*>(Header->MicrocodePatchList); }

// Slots of the list in use: from the first to the first empty one, never
// beyond the 11 the list holds.
UINTN PatchCount(const MP_HEADER* Header) {
  const UINT64* list = PatchList(Header);
  if (list == nullptr) return 0;
  UINTN count = 0;
  while (count < kMicrocodePatchListSlots && list[count] != 0) ++count;
  return count;
}

}  // namespace

UINT32 MicrocodePatchBlockSize(const void* Patch) {
  MICROCODE_HEADER header;
  CopyMemory(&header, Patch, sizeof(header));
  return header.DataSize == 0 ? kMicrocodeDefaultTotalSize : header.TotalSize;
}

void ComputeSmramCpuDataLayout(const MP_HEADER* Header, SMRAM_CPU_DATA_LAYOUT* Layout) {
  const PSEUDO_DESCRIPTOR gdtr = ReadDescriptor(Header->Gdtr);
  const PSEUDO_DESCRIPTOR idtr = ReadDescriptor(Header->Idtr);
  UINT64 patches = 0;
  const UINT64* list = PatchList(Header);
  for (UINTN slot = 0; slot < PatchCount(Header); ++slot) {
    patches += MicrocodePatchBlockSize(AddressToPointer(list[slot]));
  }
  const UINT32 sizes[kSmramCpuDataRegionCount] = {
      kSmramPseudoDescriptorRegionSize,    static_cast<UINT32>(gdtr.Limit) + 1, kSmramPseudoDescriptorRegionSize,
      static_cast<UINT32>(idtr.Limit) + 1, kSmramS3RestoreInfoRegionSize,       kSmramMsrLogRegionSize,
      kSmramMtrrTableRegionSize,           4 * (Header->NumberOfCpus + 1),      static_cast<UINT32>(patches),
  };
  UINT64 offset = sizeof(SMRAM_CPU_DATA_HEADER);
  for (UINT32 region = 0; region < kSmramCpuDataRegionCount; ++region) {
    Layout->RegionOffset[region] = offset;
    Layout->RegionSize[region] = sizes[region];
    offset += sizes[region];
  }
  Layout->TotalSize = offset;
}

void BuildSmramCpuData(const MP_HEADER* Header, UINT64 HeaderAddress, const SMRAM_CPU_DATA_LAYOUT& Layout,
                       UINT8* Block) {
  SMRAM_CPU_DATA_HEADER header;
  ZeroMemory(&header, sizeof(header));
  header.Signature = SMRAM_CPU_DATA_SIGNATURE_GUID;
  header.MpHeaderAddress = HeaderAddress;
  CopyMemory(&header.MpHeaderCopy, Header, sizeof(MP_HEADER));
  for (UINT32 region = 0; region < kSmramCpuDataRegionCount; ++region) {
    header.RegionOffset[region] = Layout.RegionOffset[region];
    header.RegionSize[region] = Layout.RegionSize[region];
  }
  CopyMemory(Block, &header, sizeof(header));

  auto at = [&](SMRAM_CPU_DATA_REGION region) { return Block + Layout.RegionOffset[region]; };
  auto size = [&](SMRAM_CPU_DATA_REGION region) { return static_cast<UINTN>(Layout.RegionSize[region]); };
  const PSEUDO_DESCRIPTOR gdtr = ReadDescriptor(Header->Gdtr);
  const PSEUDO_DESCRIPTOR idtr = ReadDescriptor(Header->Idtr);
  CopyMemory(at(SmramRegionGdtrImage), &gdtr, sizeof(gdtr));
  CopyOrZero(at(SmramRegionGdt), gdtr.Base, size(SmramRegionGdt));
  CopyMemory(at(SmramRegionIdtrImage), &idtr, sizeof(idtr));
  CopyOrZero(at(SmramRegionIdt), idtr.Base, size(SmramRegionIdt));

  S3_RESTORE_INFO restore{0, 0, 0};
  if (Header->S3RestoreInfo != 0) CopyMemory(&restore, AddressToPointer(Header->S3RestoreInfo), sizeof(restore));
  CopyMemory(at(SmramRegionS3RestoreInfoImage), &restore, sizeof(restore));
  CopyOrZero(at(SmramRegionMsrLogRecords), restore.MsrLogAddress, size(SmramRegionMsrLogRecords));
  CopyOrZero(at(SmramRegionS3MtrrTable), restore.MtrrTableAddress, size(SmramRegionS3MtrrTable));

  // The region is 4 bytes per processor and one more, while the list it is
  // taken from holds 11 slots of 8 bytes and ends the MP block: from 21
  // processors on, the bytes beyond the list are zeros, never what follows it.
  UINT8* pointers = at(SmramRegionMicrocodePointerList);
  const UINTN listBytes = size(SmramRegionMicrocodePointerList) < kMicrocodePatchListSize
                              ? size(SmramRegionMicrocodePointerList)
                              : kMicrocodePatchListSize;
  ZeroMemory(pointers, size(SmramRegionMicrocodePointerList));
  if (Header->MicrocodePatchList != 0) CopyMemory(pointers, PatchList(Header), listBytes);

  UINT8* patch = at(SmramRegionMicrocodePatches);
  const UINT64* list = PatchList(Header);
  for (UINTN slot = 0; slot < PatchCount(Header); ++slot) {
    const UINT32 bytes = MicrocodePatchBlockSize(AddressToPointer(list[slot]));
    CopyMemory(patch, AddressToPointer(list[slot]), bytes);
    patch += bytes;
  }
}

EFI_STATUS SaveSmramCpuData() {
  if (MpHeaderBlock == nullptr) return EFI_NOT_READY;
  void* interface = nullptr;
  EFI_STATUS status = FirmwareBootServices->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* smmBase = static_cast<EFI_SMM_BASE_PROTOCOL*>(interface);
  status = FirmwareBootServices->LocateProtocol(&EFI_SMM_CONTROL_PROTOCOL_GUID, nullptr, &interface);
  if (EFI_ERROR(status)) return status;
  auto* smmControl = static_cast<EFI_SMM_CONTROL_PROTOCOL*>(interface);

  SMRAM_CPU_DATA_LAYOUT layout;
  ComputeSmramCpuDataLayout(MpHeaderBlock, &layout);

  // The staging block stays allocated: the platform's SMM code reads it when
  // it serves the SMI, and nothing here knows when that has happened.
  void* staging = nullptr;
  status = FirmwareBootServices->AllocatePool(EfiBootServicesData, layout.TotalSize, &staging);
  if (EFI_ERROR(status)) return status;
  void* smram = nullptr;
  status = smmBase->SmmAllocatePool(smmBase, EfiRuntimeServicesData, layout.TotalSize + kSmramAlignment, &smram);
  if (EFI_ERROR(status)) {
    (void)FirmwareBootServices->FreePool(staging);
    return status;
  }
  const UINT64 destination = (reinterpret_cast<UINT64>(smram) + kSmramAlignment - 1) & ~(kSmramAlignment - 1);
  BuildSmramCpuData(MpHeaderBlock, reinterpret_cast<UINT64>(MpHeaderBlock), layout, static_cast<UINT8*>(staging));

  SMRAM_CPU_DATA_VARIABLE variable{destination, reinterpret_cast<UINT64>(staging), layout.TotalSize};
  (void)FirmwareRuntimeServices->SetVariable(kSmramCpuDataVariableName, &SMRAM_CPU_DATA_VARIABLE_GUID,
                                             kSmramCpuDataVariableAttributes, sizeof(variable), &variable);

  // A failed call leaves the register information undefined: a byte sent to
  // whatever port it happens to name could be anything from a DMA register
  // to the fast-reset bit of port 0x92.
  EFI_SMM_CONTROL_REGISTER registers{0, 0};
  status = smmControl->GetRegisterInfo(smmControl, &registers);
  if (EFI_ERROR(status)) return status;
  WritePort8(registers.SmiDataRegister, kSmiDataCopySmramCpuData);
  INT8 command = static_cast<INT8>(SmiCommandValue);
  UINTN commandSize = sizeof(command);
  (void)smmControl->Trigger(smmControl, &command, &commandSize, FALSE, 0);
  return smmControl->Clear(smmControl, FALSE);
}
