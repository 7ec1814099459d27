// Reports of processor exceptions: one unrecoverable-error status code that
// carries the complete processor state, then the processor stops for good.
#pragma once

#include "cpu_arch_protocol.h"
#include "spin_lock.h"
#include "system_context.h"
#include "uefi/base.h"
#include "uefi/status_code.h"

// Status-code operation (0x1000 + vector) and vector of each reported
// exception.
struct EXCEPTION_STATUS_ENTRY {
  UINT32 Operation;
  UINT32 Vector;
};
static_assert(sizeof(EXCEPTION_STATUS_ENTRY) == 8);

// Vectors 7 (device not available), 9, 15 and 20 and above get no reporter.
constexpr UINT64 kExceptionStatusEntryCount = 17;
extern const EXCEPTION_STATUS_ENTRY ExceptionStatusTable[kExceptionStatusEntryCount];
extern const UINT64 ExceptionStatusEntryCount;

// Software class, DXE boot-service driver subclass: ORed with the operation.
constexpr UINT32 kExceptionStatusValueBase = EFI_SOFTWARE_DXE_BS_DRIVER;  // 0x03050000
// Error code, major, unrecovered.
constexpr UINT32 kExceptionStatusType = EFI_ERROR_UNRECOVERED | EFI_ERROR_CODE;  // 0x90000002

// The data handed with the status code: the 20-byte data header, 4 bytes of
// zero so the context starts 8-byte aligned, then the context copy.
struct EXCEPTION_RECORD {
  EFI_STATUS_CODE_DATA Header;  // size 20, data size 856, exception-handler data GUID
  UINT32 Reserved;
  EFI_SYSTEM_CONTEXT_X64 SystemContext;
};
static_assert(sizeof(EXCEPTION_RECORD) == 880);
static_assert(offsetof(EXCEPTION_RECORD, Reserved) == 20);
static_assert(offsetof(EXCEPTION_RECORD, SystemContext) == 24);
static_assert(offsetof(EXCEPTION_RECORD, SystemContext) + offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 696);

// One record for every processor; ExceptionLock serialises its use.
extern EXCEPTION_RECORD ExceptionRecord;
extern SPIN_LOCK8 ExceptionLock;

// Disables interrupts, then replaces whatever handles the 17 vectors with
// ExceptionReporter, through the given protocol instance. EFI_SUCCESS.
EFI_STATUS InstallExceptionReporters(EFI_CPU_ARCH_PROTOCOL* Cpu);

// The handler of the 17 vectors: reports under the lock, then spins for ever
// with interrupts disabled.
void EFIAPI ExceptionReporter(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT SystemContext);

// Copies the context into ExceptionRecord and sends the status code.
void ReportException(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT SystemContext);

// The status-code value reported for a vector.
UINT32 ExceptionStatusValue(EFI_EXCEPTION_TYPE Vector);

// Back to the load-time state: lock free, record context zero.
void ResetExceptionReportState();
