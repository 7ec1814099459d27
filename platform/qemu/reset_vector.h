// The BIOS entry a processor reaches after an INIT when QEMU still counts it
// as the bootstrap processor.
//
// QEMU keeps IA32_APIC_BASE.BSP as it set it at reset (on processor 0) and
// ignores writes to it. An INIT makes a processor whose flag is clear wait
// for a start-up IPI, but sends processor 0 to the reset vector however
// software has moved the BSP role: from there the loader's POST would run
// again over the live firmware.
#pragma once

// Replaces the POST entry (F000:E05B, in shadow RAM) with CLI; HLT, so that
// processor 0 parks there after an INIT. Returns false when the shadow RAM
// could not be written.
bool ParkResetVectorEntry();
