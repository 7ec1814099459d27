// Local APIC access in both modes, IPIs and the virtual-wire set-up.
#include "mp/local_apic.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "msr/apic.h"

namespace {

constexpr UINT64 kApicBaseMask = 0xFFFFFF000ULL;  // bits 35:12

constexpr UINT32 kSvrKeepMask = 0xFFFFFC00;
constexpr UINT32 kSvrEnabledSpurious0F = 0x10F;  // software enable, spurious vector 0x0F
constexpr UINT32 kLvtKeepMask = 0xFFFE00FF;      // clears delivery mode .. mask (16:8)
constexpr UINT32 kLvtMasked = 1U << 16;
constexpr UINT32 kLvtExtInt = 0x700;
constexpr UINT32 kLvtNmi = 0x400;

constexpr UINT32 kIcrAssert = 1U << 14;
constexpr UINT32 kIcrLevelTrigger = 1U << 15;
constexpr UINT32 kIcrAllIncludingSelf = 0x80000;
constexpr UINT32 kIcrAllExcludingSelf = 0xC0000;
constexpr UINT32 kIcrBroadcastDestination = 0x0F000000;

constexpr UINT8 kIoApicRedirection0Low = 0x10;
constexpr UINT8 kIoApicRedirection0High = 0x11;

UINT64 ApicBaseAddress() { return ReadMsr64(IA32_APIC_BASE) & kApicBaseMask; }

// The x2APIC MSR of an xAPIC register is 0x800 + offset / 16.
UINT32 ReadApicRegister(UINT32 Offset) {
  if (IsX2ApicMode()) {
    return static_cast<UINT32>(ReadMsr64(0x800 + (Offset >> 4)));
  }
  return MmioRead32(ApicBaseAddress() + Offset);
}

void WriteApicRegister(UINT32 Offset, UINT32 Value) {
  if (IsX2ApicMode()) {
    WriteMsr64(0x800 + (Offset >> 4), Value);
    return;
  }
  MmioWrite32(ApicBaseAddress() + Offset, Value);
}

void Stall(UINTN Microseconds) { (void)FirmwareBootServices->Stall(Microseconds); }

}  // namespace

BOOLEAN IsX2ApicMode() {
  const UINT64 base = ReadMsr64(IA32_APIC_BASE);
  return (base & IA32_APIC_BASE_EN) != 0 && (base & IA32_APIC_BASE_EXTD) != 0 ? TRUE : FALSE;
}

UINT32 GetApicId(UINT64* ApicBase, UINT32* ApicVersion) {
  if (IsX2ApicMode()) {
    if (ApicVersion != nullptr) *ApicVersion = static_cast<UINT32>(ReadMsr64(IA32_X2APIC_VERSION) & 0xFF);
    if (ApicBase != nullptr) *ApicBase = 0;
    return static_cast<UINT32>(ReadMsr64(IA32_X2APIC_APICID));
  }
  const UINT64 msr = ReadMsr64(IA32_APIC_BASE);
  const UINT64 base = msr & kApicBaseMask;
  if (ApicBase != nullptr) *ApicBase = base;
  // A globally disabled xAPIC decodes no registers: enable it to read the ID.
  if ((msr & IA32_APIC_BASE_EN) == 0) {
    WriteMsr64(IA32_APIC_BASE, msr | IA32_APIC_BASE_EN);
  }
  if (ApicVersion != nullptr) *ApicVersion = MmioRead32(base + XAPIC_VERSION_OFFSET) & 0xFF;
  return MmioRead32(base + XAPIC_ID_OFFSET) >> 24;
}

EFI_STATUS SendIpi(UINT32 Destination, UINT32 ApicId, UINT32 Vector, UINT32 DeliveryMode, UINT32 TriggerMode,
                   BOOLEAN Assert) {
  UINT32 low = (DeliveryMode << 8) | Vector;
  if (TriggerMode == kIpiTriggerLevel) low |= kIcrLevelTrigger;
  if (Assert) low |= kIcrAssert;

  const BOOLEAN x2apic = IsX2ApicMode();
  UINT32 high;
  switch (Destination) {
    case IpiDestinationApicId:
      high = x2apic ? ApicId : ApicId << 24;
      break;
    case IpiDestinationAllIncludingSelf:
      low |= kIcrAllIncludingSelf;
      high = kIcrBroadcastDestination;
      break;
    case IpiDestinationAllExcludingSelf:
      low |= kIcrAllExcludingSelf;
      high = kIcrBroadcastDestination;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  UINT32 readBack;
  if (x2apic) {
    // One 64-bit write sends; the x2APIC ICR has no delivery-status bit.
    WriteMsr64(IA32_X2APIC_ICR, (static_cast<UINT64>(high) << 32) | low);
    Stall(10);
    readBack = static_cast<UINT32>(ReadMsr64(IA32_X2APIC_ICR));
  } else {
    const UINT64 base = ApicBaseAddress();
    // The write of the low half sends: the destination goes first. Timer
    // callbacks send IPIs too (a time-out's INIT, the next AP of a
    // single-thread run); one that came between the two writes would leave
    // its own destination in the high half, and this command would go to
    // its processor instead.
    const BOOLEAN interruptsWereEnabled = GetInterruptFlag();
    ClearInterruptFlag();
    MmioWrite32(base + XAPIC_ICR_HIGH_OFFSET, high);
    MmioWrite32(base + XAPIC_ICR_LOW_OFFSET, low);
    if (interruptsWereEnabled) SetInterruptFlag();
    Stall(10);
    readBack = MmioRead32(base + XAPIC_ICR_LOW_OFFSET);
  }
  if ((readBack & XAPIC_ICR_DELIVERY_STATUS) != 0) {
    return EFI_NOT_READY;
  }
  Stall(100);
  return EFI_SUCCESS;
}

void ProgramLocalApic(BOOLEAN IsBsp) {
  const UINT32 ioApicVirtualWire = MpData != nullptr ? MpData->S3RestoreInfo.IoApicVirtualWire : 0;

  WriteApicRegister(XAPIC_SVR_OFFSET, (ReadApicRegister(XAPIC_SVR_OFFSET) & kSvrKeepMask) | kSvrEnabledSpurious0F);
  if (!IsBsp) {
    ClearInterruptFlag();
  }

  // The legacy controller's output reaches the BSP alone: through its LINT0,
  // or through I/O APIC pin 0 when the platform wires it there.
  const UINT32 lint0 = ReadApicRegister(XAPIC_LVT_LINT0_OFFSET);
  if (ioApicVirtualWire == 0 && IsBsp) {
    WriteApicRegister(XAPIC_LVT_LINT0_OFFSET, (lint0 & kLvtKeepMask) | kLvtExtInt);
  } else {
    WriteApicRegister(XAPIC_LVT_LINT0_OFFSET, lint0 | kLvtMasked);
  }
  const UINT32 lint1 = ReadApicRegister(XAPIC_LVT_LINT1_OFFSET) & kLvtKeepMask;
  WriteApicRegister(XAPIC_LVT_LINT1_OFFSET, IsBsp ? (lint1 | kLvtNmi) : (lint1 | kLvtNmi | kLvtMasked));

  if (ioApicVirtualWire != 0 && IsBsp) {
    // Entry 0: ExtINT, physical destination, edge, active high, unmasked.
    MmioWrite8(kIoApicBase + IOAPIC_INDEX_OFFSET, kIoApicRedirection0Low);
    MmioWrite32(kIoApicBase + IOAPIC_DATA_OFFSET, kLvtExtInt);
    MmioWrite8(kIoApicBase + IOAPIC_INDEX_OFFSET, kIoApicRedirection0High);
    MmioWrite32(kIoApicBase + IOAPIC_DATA_OFFSET, GetApicId(nullptr, nullptr) << 24);
  }
}

EFI_STATUS SetBspFlag(BOOLEAN IsBsp) {
  UINT64 value = ReadMsr64(IA32_APIC_BASE);
  value = IsBsp ? (value | IA32_APIC_BASE_BSP) : (value & 0xFFFFFFFFFFFFFE00ULL);
  WriteMsr64(IA32_APIC_BASE, value);
  return EFI_SUCCESS;
}

UINT8 GetCoresPerPackage() {
  UINT32 eax = 0;
  ReadCpuidEx(4, 0, &eax, nullptr, nullptr, nullptr);
  return static_cast<UINT8>((eax >> 26) + 1);
}

BOOLEAN IsSecondaryThread() { return IsSecondaryThreadId(GetApicId(nullptr, nullptr)); }

BOOLEAN IsSecondaryThreadId(UINT32 ApicId) {
  UINT32 ebx = 0;
  UINT32 edx = 0;
  ReadCpuid(1, nullptr, &ebx, nullptr, &edx);
  if ((edx & (1U << 28)) == 0) return FALSE;  // HTT
  const UINT32 logical = (ebx >> 16) & 0xFF;
  if (logical == 1) return FALSE;
  UINT32 maxLeaf = 0;
  ReadCpuid(0, &maxLeaf, nullptr, nullptr, nullptr);
  const UINT32 cores = maxLeaf > 3 ? GetCoresPerPackage() : 1;
  if (logical == cores) return FALSE;
  const UINT32 threadsPerCore = logical / cores;
  const UINT32 mask = threadsPerCore == 2 ? 1 : (threadsPerCore <= 4 ? 3 : 7);
  return (ApicId & mask) != 0 ? TRUE : FALSE;
}
