// The test firmware's own GDT layout (see firmware_gdt.h).
#include "platform/qemu/firmware_gdt.h"

#include "hw/hw.h"
#include "platform/qemu/base/early_idt.h"

namespace {

// Flat segments, base 0, 4 KB granularity, DPL 0, present, accessed.
alignas(16) const UINT64 FirmwareGdt[3] = {
    0x0000000000000000,  // 0x00 null
    0x00AF9B000000FFFF,  // 0x08 code, execute/read, 64-bit
    0x00CF93000000FFFF,  // 0x10 data, read/write
};

}  // namespace

void EnterFirmwareGdt() {
  PSEUDO_DESCRIPTOR gdtr = {sizeof(FirmwareGdt) - 1, reinterpret_cast<UINT64>(FirmwareGdt)};
  LoadGdtr(&gdtr);
  LoadSegmentRegisters(kFirmwareGdtCodeSelector, kFirmwareGdtDataSelector);
  InstallEarlyIdt();
}
