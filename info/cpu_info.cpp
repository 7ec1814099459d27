// Per-processor information. Until the collection exists the block is only
// cleared, and the Data Hub receives nothing.
#include "info/cpu_info.h"

#include "hw/hw.h"

EFI_STATUS CollectCpuInfo(UINTN Number, CPU_INFO_BLOCK* Info) {
  ZeroMemory(Info, sizeof(*Info));
  return EFI_SUCCESS;
}

void EFIAPI LogCpuDataToDataHub(EFI_EVENT Event, void* Context) {}
