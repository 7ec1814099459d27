// The PI EFI_MP_SERVICES_PROTOCOL as the PI specification publishes it, with
// the processor information record and its status flags.
#pragma once

#include "uefi/base.h"

constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x1;
constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x2;
constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x4;

// Ends the list of processors that did not finish an all-AP call.
constexpr UINTN END_OF_CPU_LIST = 0xFFFFFFFF;

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;  // the local APIC ID
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 24);

struct EFI_MP_SERVICES_PROTOCOL;
using EFI_AP_PROCEDURE = void(EFIAPI*)(void* ProcedureArgument);

struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetNumberOfProcessors)
  (EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfProcessors, UINTN* NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI* GetProcessorInfo)
  (EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
  EFI_STATUS(EFIAPI* StartupAllAPs)
  (EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
   UINTN TimeoutInMicroSeconds, void* ProcedureArgument, UINTN** FailedCpuList);
  EFI_STATUS(EFIAPI* StartupThisAP)
  (EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, EFI_EVENT WaitEvent,
   UINTN TimeoutInMicroseconds, void* ProcedureArgument, BOOLEAN* Finished);
  EFI_STATUS(EFIAPI* SwitchBSP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI* EnableDisableAP)
  (EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32* HealthFlag);
  EFI_STATUS(EFIAPI* WhoAmI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 56);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);
