// What the scenarios share: the driver's protocols found through the DXE
// core, the checks that hold after every start of the driver, and the
// driver's numbering of the processors as the processors themselves look it
// up. Each scenario (or family of scenarios) has a file of its own.
#pragma once

#include "cpu_arch_protocol.h"
#include "pi_mp_services.h"
#include "platform/qemu/run_report.h"
#include "uefi/base.h"

// Null when the DXE core holds no such protocol.
EFI_CPU_ARCH_PROTOCOL* LocateCpuArch(RunState& State);
EFI_MP_SERVICES_PROTOCOL* LocateMpServices(RunState& State);

// Checks that hold after every start of the driver; false when its entry
// point was not called.
bool CheckEntry(RunState& State);

// The driver's numbering (number -> APIC ID), read on the BSP through
// GetProcessorInfo; a procedure finds its own number from its CPUID initial
// APIC ID, without asking the driver on the AP.
constexpr UINTN kMaxProcessors = 64;
struct ProcessorMap {
  UINTN Count;
  UINT32 ApicId[kMaxProcessors];
};
extern ProcessorMap Processors;

// The entry's checks, the PI MP protocol and the processor map every MP
// scenario starts from; null when one of them is missing.
EFI_MP_SERVICES_PROTOCOL* StartMpScenario(RunState& State);
// kMaxProcessors when the calling processor has no number.
UINTN OwnProcessorNumber();

// ---- The scenarios ----

void TimerScenario(RunState& State);          // timer.cpp
void InterruptScenario(RunState& State);      // interrupts.cpp
void MtrrScenario(RunState& State);           // mtrrs.cpp
void FrameBufferScenario(RunState& State);    // mtrrs.cpp
void ApFaultScenario(RunState& State);        // ap_timeouts.cpp
void TimeoutScenario(RunState& State);        // ap_timeouts.cpp
void AllApsTimeoutScenario(RunState& State);  // ap_timeouts.cpp
void SwitchBspScenario(RunState& State);      // switch_bsp.cpp
void AsyncScenario(RunState& State);          // async.cpp
void InfoScenario(RunState& State);           // info.cpp
void ParkedScenario(RunState& State);         // parked.cpp
void HangScenario(RunState& State);           // hang.cpp
void FeaturesScenario(RunState& State);       // features.cpp
void PrebootScenario(RunState& State);        // preboot.cpp
