// Reports of processor exceptions through status codes.
#include "cpuarch/exception_report.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "uefi/guids.h"

const EXCEPTION_STATUS_ENTRY ExceptionStatusTable[kExceptionStatusEntryCount] = {
    {0x1000, 0},   // divide error
    {0x1001, 1},   // debug
    {0x1002, 2},   // NMI
    {0x1003, 3},   // breakpoint
    {0x1004, 4},   // overflow
    {0x1005, 5},   // BOUND range exceeded
    {0x1006, 6},   // invalid opcode
    {0x1008, 8},   // double fault
    {0x100A, 10},  // invalid TSS
    {0x100B, 11},  // segment not present
    {0x100C, 12},  // stack fault
    {0x100D, 13},  // general protection
    {0x100E, 14},  // page fault
    {0x1010, 16},  // x87 floating-point error
    {0x1011, 17},  // alignment check
    {0x1012, 18},  // machine check
    {0x1013, 19},  // SIMD floating-point
};
const UINT64 ExceptionStatusEntryCount = kExceptionStatusEntryCount;

// Only the context part is written at run time.
EXCEPTION_RECORD ExceptionRecord = {
    {sizeof(EFI_STATUS_CODE_DATA), sizeof(EFI_SYSTEM_CONTEXT_X64), EFI_STATUS_CODE_DATA_TYPE_EXCEPTION_HANDLER_GUID},
    0,
    {},
};

SPIN_LOCK8 ExceptionLock = kSpinLockFree;

EFI_STATUS InstallExceptionReporters(EFI_CPU_ARCH_PROTOCOL* Cpu) {
  (void)Cpu->DisableInterrupt(Cpu);
  for (UINT64 i = 0; i < ExceptionStatusEntryCount; ++i) {
    const auto vector = static_cast<EFI_EXCEPTION_TYPE>(ExceptionStatusTable[i].Vector);
    // Removing from an empty vector fails; that is expected here.
    (void)Cpu->RegisterInterruptHandler(Cpu, vector, nullptr);
    (void)Cpu->RegisterInterruptHandler(Cpu, vector, ExceptionReporter);
  }
  return EFI_SUCCESS;
}

UINT32 ExceptionStatusValue(EFI_EXCEPTION_TYPE Vector) {
  for (UINT64 i = 0; i < ExceptionStatusEntryCount; ++i) {
    if (static_cast<EFI_EXCEPTION_TYPE>(ExceptionStatusTable[i].Vector) == Vector) {
      return kExceptionStatusValueBase | ExceptionStatusTable[i].Operation;
    }
  }
  return kExceptionStatusValueBase;
}

void ReportException(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT SystemContext) {
  CopyMemory(&ExceptionRecord.SystemContext, SystemContext.SystemContextX64, sizeof(EFI_SYSTEM_CONTEXT_X64));
  // Without a status-code protocol the report is lost; the processor stops
  // all the same.
  (void)ReportCpuStatusCode(kExceptionStatusType, ExceptionStatusValue(Vector), &ExceptionRecord.Header);
}

void EFIAPI ExceptionReporter(EFI_EXCEPTION_TYPE Vector, EFI_SYSTEM_CONTEXT SystemContext) {
  // Several processors may fault at once; they share the one record.
  AcquireSpinLock(&ExceptionLock);
  ReportException(Vector, SystemContext);
  ReleaseSpinLock(&ExceptionLock);
  // Returning would re-execute the faulting instruction. Interrupts stay
  // disabled (the gate cleared IF) and nothing is awaited: the processor is
  // parked here for good.
  for (;;) {
    CpuPause();
  }
}

void ResetExceptionReportState() {
  ExceptionLock = kSpinLockFree;
  ZeroMemory(&ExceptionRecord.SystemContext, sizeof(ExceptionRecord.SystemContext));
}
