// The PI EFI_MP_SERVICES_PROTOCOL as the PI specification publishes it, with
// the processor information record and its status flags.
#pragma once

#include "uefi/base.h"

// Lays out the binary interface through which firmware code counts processors, queries them and
// starts procedures on them. A caller holds a pointer to the protocol table and passes it back as
// This in each call. Processors are named by a number, which GetProcessorInfo turns into an APIC
// ID, status bits and a location.
constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x1;
constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x2;
// Set means healthy, so an enabled, healthy AP reads 0x2 | 0x4 = 0x6 and the BSP 0x7.
constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x4;

// Ends the list of processors that did not finish an all-AP call.
constexpr UINTN END_OF_CPU_LIST = 0xFFFFFFFF;

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};

// Filled in by GetProcessorInfo in a caller's buffer; 8 + 4 + 12 bytes leave no padding, so
// Location starts at offset 12.
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;  // the local APIC ID
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 24);

// Declared ahead because the function types below take a pointer to the table that is built from
// them.
struct EFI_MP_SERVICES_PROTOCOL;
using EFI_AP_PROCEDURE = void(EFIAPI*)(void* ProcedureArgument);

using EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This,
                                                                     UINTN* NumberOfProcessors,
                                                                     UINTN* NumberOfEnabledProcessors);
using EFI_MP_SERVICES_GET_PROCESSOR_INFO = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                               EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
using EFI_MP_SERVICES_STARTUP_ALL_APS = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                                            BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                                            UINTN TimeoutInMicroSeconds, void* ProcedureArgument,
                                                            UINTN** FailedCpuList);
using EFI_MP_SERVICES_STARTUP_THIS_AP = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                                            UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                                            UINTN TimeoutInMicroseconds, void* ProcedureArgument,
                                                            BOOLEAN* Finished);
using EFI_MP_SERVICES_SWITCH_BSP = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                       BOOLEAN EnableOldBSP);
using EFI_MP_SERVICES_ENABLEDISABLEAP = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                                            BOOLEAN EnableAP, UINT32* HealthFlag);
using EFI_MP_SERVICES_WHOAMI = EFI_STATUS(EFIAPI*)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);

// Callers reach each function by its offset, so entries can't be reordered, removed or inserted.
struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS GetNumberOfProcessors;
  EFI_MP_SERVICES_GET_PROCESSOR_INFO GetProcessorInfo;
  // A null WaitEvent makes the call block until the APs finish or time out; a timeout of 0 waits
  // without limit.
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  // Unlike the other services, this one may be called from an AP.
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 56);
// Six 8-byte pointers precede it; swapping two of those would pass both checks, so their order
// must be kept by hand.
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);
