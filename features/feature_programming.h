// The optional processor features: which ones every processor has, which the
// policy allows, and programming them identically on each processor
// (execute disable, VMX and SMX through IA32_FEATURE_CONTROL and its lock,
// direct cache access, x2APIC mode, the AES configuration), published through
// CPU_INFO_PROTOCOL.
#pragma once

#include "cpu_info_protocol.h"
#include "mp_data.h"
#include "spin_lock.h"
#include "uefi/base.h"

// Features every processor has (bits of cpu_info_protocol.h): all ones until
// each processor ANDs in its own word under FeatureLock.
extern UINT64 FeatureCapability;
// Features the policy allows; a feature is enabled only when it is in both.
extern UINT64 FeatureEnableMask;
extern SPIN_LOCK8 FeatureLock;
extern CPU_INFO_PROTOCOL CpuInfoProtocol;

// BSP, once, before the detection: the capability to all ones and the
// enable mask from the policy flags of the MP data.
void InitializeFeatureMasks(MP_DATA* Data);
// The calling processor's own feature word.
UINT64 GetProcessorFeatures();
// Processor procedures; the argument is not read.
void EFIAPI DetectFeatureCapability(void* Context);
void EFIAPI ProgramFeatures(void* Context);
// IA32_FEATURE_CONTROL as read, without the bits the processor reports but
// refuses to take back (FeatureControlReadsReservedBits).
UINT64 ReadFeatureControl();
// BSP, once, after the programming: CPU_INFO_PROTOCOL on a new handle.
EFI_STATUS InstallCpuInfoProtocol();

// For the tools that report a boot: FALSE until CPU_INFO_PROTOCOL is
// installed; then the common capability and the features enabled.
BOOLEAN GetFeatureReport(UINT64* Capability, UINT64* Enabled);

void ResetFeatureProgrammingState();
