// EFI_CPU_ARCH_PROTOCOL: the interface the driver produces for the DXE core.
#pragma once

#include "system_context.h"
#include "uefi/base.h"

// Declares the binary interface through which the DXE core drives the processor: a table of
// function pointers followed by two data fields, with the argument types the functions take. A
// caller finds a service by its offset in the table and passes the table itself as This. Both
// enumerations have a fixed 32-bit type and count from 0, so the order of their values is as much
// part of the interface as the order of the members.
enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate
};
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit };

// Declared ahead because the function types below take a pointer to the structure that is built
// from them.
struct EFI_CPU_ARCH_PROTOCOL;

using EFI_CPU_FLUSH_DATA_CACHE = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                                     UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
using EFI_CPU_ENABLE_INTERRUPT = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This);
using EFI_CPU_DISABLE_INTERRUPT = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This);
using EFI_CPU_GET_INTERRUPT_STATE = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
using EFI_CPU_INIT = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
using EFI_CPU_REGISTER_INTERRUPT_HANDLER = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This,
                                                               EFI_EXCEPTION_TYPE InterruptType,
                                                               EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
using EFI_CPU_GET_TIMER_VALUE = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                                    UINT64* TimerPeriod);
using EFI_CPU_SET_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI*)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress,
                                                          UINT64 Length, UINT64 Attributes);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
// SetMemoryAttributes is the eighth pointer, so 7 * 8 = 56. The counters start after all eight at
// 64, and two 4-byte fields bring the size to 72.
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 64);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
