// PIT, 8259 and local APIC LINT set-up.
#include "platform/qemu/legacy_timer.h"

#include "hw/hw.h"
#include "msr/apic.h"
#include "platform/qemu/base/pit.h"
#include "platform/qemu/base/processor.h"
#include "x86/local_apic.h"

namespace {

// Drives the PC's PIT, 8259 pair, local APIC and QEMU's fw_cfg through port and MMIO accesses,
// keeping no state in memory. A periodic tick passes from PIT channel 0 through IRQ 0 of the
// master 8259 to LINT0. The PICs are initialised first, since that leaves every line masked; the
// tick arrives only after IRQ 0 is unmasked, and each one needs an EOI before the next.
constexpr UINT16 kPicMasterCommand = 0x20;
constexpr UINT16 kPicMasterData = 0x21;
constexpr UINT16 kPicSlaveCommand = 0xA0;
constexpr UINT16 kPicSlaveData = 0xA1;
constexpr UINT8 kPicInit = 0x11;      // ICW1: edge triggered, cascade, ICW4 follows
constexpr UINT8 kPicMode8086 = 0x01;  // ICW4
constexpr UINT8 kPicEndOfInterrupt = 0x20;

// The spurious-interrupt vector the local APIC is given.
constexpr UINT32 kSpuriousVector = 0xFF;

constexpr UINT16 kFwCfgSelector = 0x510;
constexpr UINT16 kFwCfgData = 0x511;
constexpr UINT16 kFwCfgSignature = 0x0000;
constexpr UINT16 kFwCfgProcessorCount = 0x0005;

}  // namespace

UINT64 MeasureTscFrequency() {
  // 20 ms of PIT channel 2 counting down in mode 0; its output rises at zero.
  constexpr UINT32 kMilliseconds = 20;
  // At the PIT's nominal 1193182 Hz this is 23863 (0x5D37), which fits the 16-bit counter; it is
  // sent as 0x37, then 0x5D.
  constexpr UINT32 kCount = kPitFrequencyHz * kMilliseconds / 1000;
  UINT8 portB = ReadPort8(kSystemControlPortB);
  // With the gate low, the channel can be programmed without counting, so the interval begins at
  // the later gate write and not at the load.
  WritePort8(kSystemControlPortB, static_cast<UINT8>((portB & ~kPortBSpeaker) & ~kPortBGate2));
  // The mode 0 control word also drives the output low; a level left high would end the polling
  // loop at once.
  WritePort8(kPitModeControl, kPitChannel2OneShot);
  WritePort8(kPitChannel2, static_cast<UINT8>(kCount));
  WritePort8(kPitChannel2, static_cast<UINT8>(kCount >> 8));
  // Raising the gate starts the count.
  WritePort8(kSystemControlPortB, static_cast<UINT8>((portB & ~kPortBSpeaker) | kPortBGate2));
  UINT64 start = ReadTsc();
  while ((ReadPort8(kSystemControlPortB) & kPortBOutput2) == 0) {
  }
  UINT64 end = ReadTsc();
  // Gives the gate and speaker bits back as they were found.
  WritePort8(kSystemControlPortB, portB);
  return (end - start) * 1000 / kMilliseconds;
}

void InitializeLegacyPic(UINT8 VectorBase) {
  // ICW1 restarts each chip's sequence, after which its data port takes ICW2, ICW3 and ICW4 in
  // exactly this order.
  WritePort8(kPicMasterCommand, kPicInit);
  WritePort8(kPicSlaveCommand, kPicInit);
  WritePort8(kPicMasterData, VectorBase);
  WritePort8(kPicSlaveData, static_cast<UINT8>(VectorBase + 8));
  WritePort8(kPicMasterData, 0x04);  // slave on IRQ 2
  WritePort8(kPicSlaveData, 0x02);   // cascade identity
  WritePort8(kPicMasterData, kPicMode8086);
  WritePort8(kPicSlaveData, kPicMode8086);
  // With the sequence complete, a data port write sets the interrupt mask again.
  WritePort8(kPicMasterData, 0xFF);
  WritePort8(kPicSlaveData, 0xFF);
}

void UnmaskLegacyTimerInterrupt() { WritePort8(kPicMasterData, static_cast<UINT8>(ReadPort8(kPicMasterData) & ~1U)); }

void MaskLegacyTimerInterrupt() { WritePort8(kPicMasterData, static_cast<UINT8>(ReadPort8(kPicMasterData) | 1U)); }

void AcknowledgeLegacyTimerInterrupt() { WritePort8(kPicMasterCommand, kPicEndOfInterrupt); }

void StartLegacyTimer(UINT32 PeriodMicroseconds) {
  // The product needs 64 bits: it passes 32 bits from about 3600 microseconds on. A period of 1000
  // gives a count of 1193.
  UINT64 count = static_cast<UINT64>(kPitFrequencyHz) * PeriodMicroseconds / 1000000;
  if (count > 0xFFFF) count = 0xFFFF;
  // The rate generator mode does not accept a count of 1, and 0 would mean 65536.
  if (count < 2) count = 2;
  WritePort8(kPitModeControl, kPitChannel0RateGenerator);
  WritePort8(kPitChannel0, static_cast<UINT8>(count));
  WritePort8(kPitChannel0, static_cast<UINT8>(count >> 8));
}

void EnableVirtualWireMode() {
  // The software enable comes first because a disabled local APIC holds the mask bits of its LVT
  // entries set.
  UINT32 svr = MmioRead32(kDefaultLocalApicBase + XAPIC_SVR_OFFSET);
  MmioWrite32(kDefaultLocalApicBase + XAPIC_SVR_OFFSET,
              (svr & ~APIC_SVR_VECTOR) | APIC_SVR_SOFTWARE_ENABLE | kSpuriousVector);
  MmioWrite32(kDefaultLocalApicBase + XAPIC_LVT_LINT0_OFFSET, ApicDeliveryMode(APIC_DELIVERY_EXTINT));
  MmioWrite32(kDefaultLocalApicBase + XAPIC_LVT_LINT1_OFFSET, ApicDeliveryMode(APIC_DELIVERY_NMI));
}

UINT32 ReadLocalApicId() { return MmioRead32(kDefaultLocalApicBase + XAPIC_ID_OFFSET) >> XAPIC_ID_SHIFT; }

UINT32 QemuProcessorCount() {
  WritePort16(kFwCfgSelector, kFwCfgSignature);
  char signature[4];
  // Selecting an item rewinds it to its first byte, and each data port read advances by one.
  for (char& c : signature) c = static_cast<char>(ReadPort8(kFwCfgData));
  if (signature[0] != 'Q' || signature[1] != 'E' || signature[2] != 'M' || signature[3] != 'U') return 0;
  WritePort16(kFwCfgSelector, kFwCfgProcessorCount);
  // Two statements fix the read order, as the low byte comes first: 4 then 0 gives 4 processors.
  UINT32 low = ReadPort8(kFwCfgData);
  UINT32 high = ReadPort8(kFwCfgData);
  return low | (high << 8);
}
