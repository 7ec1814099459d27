// The kernel's IDT from long-mode entry until it loads one of its own (the
// harness: until the driver loads its IDT): any exception or interrupt on it
// is reported on the console and ends the run, so a fault in a kernel never
// hangs QEMU or resets it silently.
#pragma once

#include "cpuarch/descriptor_tables.h"
#include "uefi/base.h"

void InstallEarlyIdt();
// True while the IDTR still names the early IDT.
bool EarlyIdtInForce();

// Fills the 256 gates of Idt in the driver's gate record (64-bit interrupt
// gates, DPL 0, the code selector in use) so that gate v leads to
// Stubs + StubSize * v, and loads the IDTR with the table.
void LoadInterruptGates(IDT_GATE_DESCRIPTOR (&Idt)[kInterruptVectorCount], const UINT8* Stubs, UINTN StubSize);
