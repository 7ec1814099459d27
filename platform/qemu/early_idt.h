// The firmware's own IDT, in force from long-mode entry until the driver loads
// its IDT: any exception or interrupt on it is reported on the console and
// ends the run, so a fault in the harness or in the loader never hangs QEMU.
#pragma once

void InstallEarlyIdt();
// True while the IDTR still names the early IDT.
bool EarlyIdtInForce();
