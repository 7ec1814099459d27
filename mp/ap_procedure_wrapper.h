// What an AP runs around a procedure handed to it after start-up.
#pragma once

#include "uefi/base.h"

// The rendezvous loop's function once the APs idle: runs the procedure in
// the calling AP's record, then clears its run signal.
void EFIAPI ApProcedureWrapper(void* Argument);
// The calling processor's number, found by its APIC ID among the numbered
// processors; NumberOfCpus when it has none.
UINTN FindOwnProcessorNumber();
// Interrupts off and HLT for good: only INIT brings the processor back.
[[noreturn]] void ParkThisProcessor();
