// FRAMEWORK_EFI_MP_SERVICES_PROTOCOL of the Framework MP services
// specification: the eight members in published order.
#pragma once

#include "uefi/base.h"

// Completed by the MP services code, which fills them.
struct EFI_MP_PROC_CONTEXT;
struct EFI_MP_HEALTH;

struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL;

// A procedure run on an application processor; Buffer is ProcArguments.
using FRAMEWORK_EFI_AP_PROCEDURE = void(EFIAPI*)(void* Buffer);

struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI* GetGeneralMPInfo)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs, UINTN* MaximumNumberOfCPUs,
   UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
  EFI_STATUS(EFIAPI* GetProcessorContext)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN* BufferLength,
   EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
  EFI_STATUS(EFIAPI* StartupAllAPs)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArguments, UINTN* FailedCPUList);
  EFI_STATUS(EFIAPI* StartupThisAP)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, FRAMEWORK_EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
   EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, void* ProcArguments);
  EFI_STATUS(EFIAPI* SwitchBSP)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI* SendIPI)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN VectorNumber, UINTN DeliveryMode);
  EFI_STATUS(EFIAPI* EnableDisableAP)
  (FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState);
  EFI_STATUS(EFIAPI* WhoAmI)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
static_assert(sizeof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL) == 64);
static_assert(offsetof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
