// The POST entry in shadow RAM, reached from the reset vector.
#include "platform/qemu/reset_vector.h"

#include "hw/hw.h"
#include "platform/qemu/base/processor.h"

namespace {

constexpr UINT16 kPciConfigAddress = 0xCF8;
constexpr UINT16 kPciConfigData = 0xCFC;
// The q35 host bridge (bus 0, device 0, function 0) decodes 0xF0000-0xFFFFF
// to RAM or to the BIOS ROM by PAM0, bits 5:4: 01 reads RAM, 11 reads and
// writes it.
constexpr UINT8 kPam0Offset = 0x90;
constexpr UINT8 kPam0HighMask = 0x30;
constexpr UINT8 kPam0HighReadWrite = 0x30;
// The reset vector jumps to F000:E05B, where PC BIOSes keep their POST entry.
constexpr UINT64 kPostEntry = 0xFE05B;
// cli; 1: hlt; jmp 1b (an NMI or SMI resumes into the HLT again).
constexpr UINT8 kParkCode[] = {0xFA, 0xF4, 0xEB, 0xFD};

UINT16 SelectHostBridgeConfig(UINT8 offset) {
  WritePort32(kPciConfigAddress, 0x80000000U | (offset & 0xFCU));
  return static_cast<UINT16>(kPciConfigData + (offset & 3U));
}

UINT8 ReadPam0() { return ReadPort8(SelectHostBridgeConfig(kPam0Offset)); }
void WritePam0(UINT8 value) { WritePort8(SelectHostBridgeConfig(kPam0Offset), value); }

}  // namespace

bool ParkResetVectorEntry() {
  const UINT8 pam0 = ReadPam0();
  WritePam0(static_cast<UINT8>((pam0 & ~kPam0HighMask) | kPam0HighReadWrite));
  auto* entry = reinterpret_cast<volatile UINT8*>(kPostEntry);
  for (UINTN i = 0; i < sizeof(kParkCode); ++i) entry[i] = kParkCode[i];
  bool written = true;
  for (UINTN i = 0; i < sizeof(kParkCode); ++i) written = written && entry[i] == kParkCode[i];
  WritePam0(pam0);
  return written;
}
