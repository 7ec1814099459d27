// The Framework EFI_SMM_BASE_PROTOCOL: loading SMM drivers, talking to them,
// and asking whether the caller runs in system management mode.
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"

struct EFI_SMM_SYSTEM_TABLE;  // the SMM services table; only ever handed on as a pointer

// An SMM callback: the handle of the SMM image, the communication buffer and
// its size.
using EFI_SMM_CALLBACK_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE SmmImageHandle, void* CommunicationBuffer,
                                                         UINTN* SourceSize);

struct EFI_SMM_BASE_PROTOCOL {
  // Loads an SMM driver from a device path or a memory buffer into SMRAM.
  EFI_STATUS(EFIAPI* Register)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, void* SourceBuffer, UINTN SourceSize,
   EFI_HANDLE* ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS(EFIAPI* UnRegister)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI* Communicate)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle, void* CommunicationBuffer, UINTN* SourceSize);
  EFI_STATUS(EFIAPI* RegisterCallback)
  (EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle, EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
   BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
  // TRUE when the caller executes in SMM.
  EFI_STATUS(EFIAPI* InSmm)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  EFI_STATUS(EFIAPI* SmmAllocatePool)(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  EFI_STATUS(EFIAPI* SmmFreePool)(EFI_SMM_BASE_PROTOCOL* This, void* Buffer);
  EFI_STATUS(EFIAPI* GetSmstLocation)(EFI_SMM_BASE_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE** Smst);
};
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 32);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 56);
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 64);
