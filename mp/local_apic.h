// The calling processor's local APIC (xAPIC registers in memory or x2APIC
// MSRs), inter-processor interrupts, the virtual-wire set-up and the BSP
// flag. Only SendIpi reaches other processors; only ProgramLocalApic on the
// BSP touches the I/O APIC.
#pragma once

#include "uefi/base.h"

enum IPI_DESTINATION : UINT32 {
  IpiDestinationApicId = 0,            // the processor whose APIC ID is given
  IpiDestinationAllIncludingSelf = 1,  // shorthand 10b
  IpiDestinationAllExcludingSelf = 2,  // shorthand 11b
};

constexpr UINT32 kIpiDeliveryFixed = 0;
constexpr UINT32 kIpiDeliveryInit = 5;
constexpr UINT32 kIpiDeliveryStartup = 6;
constexpr UINT32 kIpiTriggerEdge = 0;
constexpr UINT32 kIpiTriggerLevel = 1;

// IA32_APIC_BASE has both EN and EXTD set.
BOOLEAN IsX2ApicMode();
// The calling processor's APIC ID: the 32-bit x2APIC ID (base reported as 0)
// or bits 31:24 of the xAPIC ID register (which first enables a globally
// disabled xAPIC). Either output may be NULL.
UINT32 GetApicId(UINT64* ApicBase, UINT32* ApicVersion);
// EFI_INVALID_PARAMETER for an unknown destination (nothing sent);
// EFI_NOT_READY when the send is still pending 10 us after the command.
EFI_STATUS SendIpi(UINT32 Destination, UINT32 ApicId, UINT32 Vector, UINT32 DeliveryMode, UINT32 TriggerMode,
                   BOOLEAN Assert);
// Virtual wire: legacy interrupts and NMIs reach the BSP only.
void ProgramLocalApic(BOOLEAN IsBsp);
EFI_STATUS SetBspFlag(BOOLEAN IsBsp);
UINT8 GetCoresPerPackage();
// APIC ID bits below the package ID on the calling processor: from CPUID
// leaf 0xB where it reports levels, else the logical processors per package
// of leaves 1 and 4; 0 with one logical processor per package.
UINT32 GetPackageIdShift();
// The processor is not the first hardware thread of its core.
BOOLEAN IsSecondaryThread();
// The same test for another processor of the calling processor's kind (its
// topology from the caller's CPUID): whether ApicId names a secondary thread.
BOOLEAN IsSecondaryThreadId(UINT32 ApicId);
