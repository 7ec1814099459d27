// The multiprocessor start-up.
#include "mp/mp_startup.h"

#include "mp_header.h"

EFI_STATUS StartMpServices() { return EFI_UNSUPPORTED; }

UINTN MpS3RestoreInfoOffset() { return sizeof(MP_HEADER); }
