// The MSR restore log: every MSR write that the S3 resume path must repeat,
// with the APIC ID of the processor that made it, kept in the MP data
// (MsrRestoreLogLock, MsrRestoreLogCount, MsrRestoreLog). Also the
// read-modify-write of IA32_MISC_ENABLE, which is not logged.
#pragma once

#include "uefi/base.h"

// Appends {APIC ID of the caller, MsrIndex, Value}; the MSR is not written.
// A full log (kMsrRestoreLogCapacity records) drops the record and keeps
// its count: the MTRR S3 table follows the record area.
void LogMsrWrite(UINT32 MsrIndex, UINT64 Value);
// WriteMsr64, then LogMsrWrite of the same value.
void WriteMsrAndLog(UINT32 MsrIndex, UINT64 Value);
// Sets (Set TRUE) or clears the given bits of IA32_MISC_ENABLE; not logged.
void SetMiscEnableBits(BOOLEAN Set, UINT64 Bits);

// TRUE once a record was dropped.
BOOLEAN MsrRestoreLogOverflowed();
// On the BSP: one error report for a log that dropped records, the first
// time it is found full; nothing otherwise.
void ReportMsrRestoreLogOverflow();

void ResetMsrRestoreLogState();
