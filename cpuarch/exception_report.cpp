// Reports of processor exceptions through status codes.
#include "cpuarch/exception_report.h"

EFI_STATUS InstallExceptionReporters(EFI_CPU_ARCH_PROTOCOL* Cpu) { return EFI_SUCCESS; }
