// FRAMEWORK_EFI_MP_SERVICES_PROTOCOL as the Framework publishes it: the
// eight members in their published order.
#pragma once

#include "uefi/base.h"

// EFI_MP_HEALTH_FLAGS: 0 healthy; anything else marks a processor that
// failed a test.
constexpr UINT32 EFI_MP_HEALTH_FLAGS_HEALTHY = 0;

// Consists of 32-bit fields only, so it needs just 4-byte alignment. That lets it sit at offset 12
// in EFI_MP_PROC_CONTEXT; a 64-bit member here would move it and every field behind it.
struct EFI_MP_HEALTH {
  UINT32 Flags;  // EFI_MP_HEALTH_FLAGS
  UINT32 TestStatus;
};
static_assert(sizeof(EFI_MP_HEALTH) == 8);

// The fixed 32-bit type sets the size of the Designation field. The last value is a bound for
// range checks, not a role a processor can have.
enum EFI_CPU_DESIGNATION : UINT32 { EfiCpuAP = 0, EfiCpuBSP = 1, EfiCpuDesignationMaximum = 2 };

// The record GetProcessorContext hands out for one processor, in a buffer whose length is passed
// by pointer beside it. Its layout is seen by separately built callers, so members cannot be
// moved, resized or inserted.
struct EFI_MP_PROC_CONTEXT {
  UINT32 ApicID;
  // One byte wide; three bytes of padding follow, since Designation needs 4-byte alignment.
  BOOLEAN Enabled;
  EFI_CPU_DESIGNATION Designation;
  EFI_MP_HEALTH Health;
  UINTN PackageNumber;    // this processor's package number
  UINTN NumberOfCores;    // this processor's core number
  UINTN NumberOfThreads;  // this processor's thread number
  UINT64 ProcessorPALCompatibilityFlags;
  UINT64 ProcessorTestMask;
};
// Designation starts at 8 and takes 4 bytes, so Health lies at 12 and ends at 20. Four bytes of
// padding bring PackageNumber to 24. The three UINTN numbers end at 48, and the two 64-bit masks
// fill the record up to 64.
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Designation) == 8);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Health) == 12);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, PackageNumber) == 24);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorTestMask) == 56);
static_assert(sizeof(EFI_MP_PROC_CONTEXT) == 64);

// Delivery modes of SendIPI.
constexpr UINTN DELIVERY_MODE_FIXED = 0;
// The values are not consecutive because they equal the delivery mode encodings of the local
// APIC's interrupt command register, where fixed is 0, SMI is 2 and INIT is 5.
constexpr UINTN DELIVERY_MODE_SMI = 2;
constexpr UINTN DELIVERY_MODE_INIT = 5;
constexpr UINTN DELIVERY_MODE_MAX = 7;

// Needed before the function types, each of which takes the protocol as its first argument.
struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL;

// A procedure run on an application processor; Buffer is ProcArguments.
using FRAMEWORK_EFI_AP_PROCEDURE = void(EFIAPI*)(void* Buffer);

using FRAMEWORK_EFI_MP_SERVICES_GET_GENERAL_MP_INFO =
    EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs, UINTN* MaximumNumberOfCPUs,
                        UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
using FRAMEWORK_EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT =
    EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN* BufferLength,
                        EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
using FRAMEWORK_EFI_MP_SERVICES_STARTUP_ALL_APS = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                                      FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                                                      BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                                                      UINTN TimeoutInMicroSecs, void* ProcArguments,
                                                                      UINTN* FailedCPUList);
using FRAMEWORK_EFI_MP_SERVICES_STARTUP_THIS_AP = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                                      FRAMEWORK_EFI_AP_PROCEDURE Procedure,
                                                                      UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                                                      UINTN TimeoutInMicroSecs, void* ProcArguments);
using FRAMEWORK_EFI_MP_SERVICES_SWITCH_BSP = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                                 UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
using FRAMEWORK_EFI_MP_SERVICES_SEND_IPI = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                               UINTN ProcessorNumber, UINTN VectorNumber,
                                                               UINTN DeliveryMode);
using FRAMEWORK_EFI_MP_SERVICES_ENABLEDISABLEAP = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                                      UINTN ProcessorNumber, BOOLEAN NewAPState,
                                                                      EFI_MP_HEALTH* HealthState);
using FRAMEWORK_EFI_MP_SERVICES_WHOAMI = EFI_STATUS(EFIAPI*)(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL* This,
                                                             UINTN* ProcessorNumber);

// Callers reach a service by its position, so the order is binding. The table is not
// interchangeable with the MP services protocol of the PI specification, whose members and
// signatures differ.
struct FRAMEWORK_EFI_MP_SERVICES_PROTOCOL {
  FRAMEWORK_EFI_MP_SERVICES_GET_GENERAL_MP_INFO GetGeneralMPInfo;
  FRAMEWORK_EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT GetProcessorContext;
  // Takes no processor number, as it addresses the application processors as a group. SingleThread
  // and FailedCPUList exist only in this call, not in StartupThisAP.
  FRAMEWORK_EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  FRAMEWORK_EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  FRAMEWORK_EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  // Stands between SwitchBSP and EnableDisableAP. Leaving it out would shift the last two services
  // by 8 bytes and make callers invoke the wrong function.
  FRAMEWORK_EFI_MP_SERVICES_SEND_IPI SendIPI;
  FRAMEWORK_EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  FRAMEWORK_EFI_MP_SERVICES_WHOAMI WhoAmI;
};
// Eight pointers of 8 bytes each. StartupAllAPs is the third, so it lies at 2 * 8 = 16.
static_assert(sizeof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL) == 64);
static_assert(offsetof(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 16);
