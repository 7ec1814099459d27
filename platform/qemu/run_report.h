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

struct RunState {
  const char* Scenario;
  const BootInformation* Boot;
  UINT64 TscFrequency;
  UINT32 QemuProcessorCount;
  UINT32 BspApicId;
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
