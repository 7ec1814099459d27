// The per-processor information block and the Data Hub records made from it.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"

// Fills the block of processor Number on that processor; always EFI_SUCCESS.
EFI_STATUS CollectCpuInfo(UINTN Number, CPU_INFO_BLOCK* Info);
// Notification of the Data Hub's arrival: logs every processor's records.
void EFIAPI LogCpuDataToDataHub(EFI_EVENT Event, void* Context);
