// EFI_CPU_ARCH_PROTOCOL: the interface the driver produces for the DXE core.
#pragma once

#include "system_context.h"
#include "uefi/base.h"

enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate
};
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit };

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FlushDataCache)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start, UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
  EFI_STATUS(EFIAPI* EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFI_STATUS(EFIAPI* DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
  EFI_STATUS(EFIAPI* Init)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
  EFI_STATUS(EFIAPI* RegisterInterruptHandler)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_EXCEPTION_TYPE InterruptType, EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  EFI_STATUS(EFIAPI* GetTimerValue)
  (EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue, UINT64* TimerPeriod);
  EFI_STATUS(EFIAPI* SetMemoryAttributes)
  (EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
