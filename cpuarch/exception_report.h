// Reports of processor exceptions through status codes.
#pragma once

#include "cpu_arch_protocol.h"

EFI_STATUS InstallExceptionReporters(EFI_CPU_ARCH_PROTOCOL* Cpu);
