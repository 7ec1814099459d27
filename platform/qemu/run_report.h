// What one run of the QEMU test firmware found, reported on the console as
// one JSON line with the keys procsim uses where they apply, followed by the
// checks the firmware made itself.
#pragma once

#include "platform/qemu/driver_image.h"
#include "platform/qemu/multiboot.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

// The protocols the driver produces, by their published names.
struct DriverProtocol {
  const EFI_GUID* Guid;
  const char* Name;
};
inline constexpr DriverProtocol kDriverProtocols[] = {
    {&EFI_CPU_ARCH_PROTOCOL_GUID, "EFI_CPU_ARCH_PROTOCOL"},
    {&MTRR_SYNC_PROTOCOL_GUID, "MTRR_SYNC_PROTOCOL"},
    {&FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID, "FRAMEWORK_EFI_MP_SERVICES_PROTOCOL"},
    {&EFI_MP_SERVICES_PROTOCOL_GUID, "EFI_MP_SERVICES_PROTOCOL"},
    {&CPU_INFO_PROTOCOL_GUID, "CPU_INFO_PROTOCOL"},
};
constexpr UINTN kDriverProtocolCount = sizeof(kDriverProtocols) / sizeof(kDriverProtocols[0]);

// Where the numbered APs' stacks lie, as a scenario found them: each AP's
// stack pointer inside a procedure, and the stack area they imply.
constexpr UINTN kMaxReportedStacks = 64;
struct StackReport {
  bool Valid;
  UINT64 StackBase;  // slot k is [StackBase + k * 32 KiB, + 32 KiB)
  UINT32 Slots;      // numbered slots (the processor limit); the park area follows
  UINTN Count;
  UINT32 Number[kMaxReportedStacks];
  UINT32 ApicId[kMaxReportedStacks];
  UINT64 StackPointer[kMaxReportedStacks];
};

struct RunState {
  const char* Scenario;
  const BootInformation* Boot;
  UINT64 TscFrequency;
  UINT32 QemuProcessorCount;
  // The enabled processors of QEMU's ACPI MADT, in table order.
  UINT32 QemuApicIds[64];
  UINTN QemuApicIdCount;
  UINT32 MaxCpus;  // the policy's processor limit (0: the platform's default)
  UINT32 BspApicId;
  StackReport Stacks;
  EFI_SYSTEM_TABLE* System;
  DriverImage* Image;
  bool PresentBeforeEntry[kDriverProtocolCount];  // to report only what the driver installed
};

// Which driver protocols the DXE core holds now.
void FindDriverProtocols(EFI_SYSTEM_TABLE* System, bool Present[kDriverProtocolCount]);

// A check the firmware made; every failed check fails the run.
void RecordCheck(const char* Name, bool Passed, const char* DetailFormat, ...)
    __attribute__((format(__printf__, 3, 4)));
bool AllChecksPassed();

void EmitRunReport(const RunState& State);
