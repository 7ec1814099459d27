// The multiprocessor start-up.
#pragma once

#include "uefi/base.h"

// Wakes, numbers and initialises every application processor and installs
// the MP services; on failure the driver goes on with the BSP alone.
EFI_STATUS StartMpServices();

// Offset of the S3 restore descriptor from the start of the MP block.
UINTN MpS3RestoreInfoOffset();
