// Local APIC access in both modes, IPIs and the virtual-wire set-up.
#include "mp/local_apic.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/mp_records.h"
#include "msr/apic.h"
#include "x86/cpuid.h"
#include "x86/io_apic.h"
#include "x86/local_apic.h"

namespace {

// SVR: keep 31:10, software-enable with spurious vector 0x0F.
constexpr UINT32 kSvrKeepMask = Bits32(31, 10);
constexpr UINT32 kSvrEnabledSpurious0F = APIC_SVR_SOFTWARE_ENABLE | 0x0F;
// An LVT entry reprogrammed for its role: delivery mode .. mask (16:8) cleared.
constexpr UINT32 kLvtKeepMask = ~Bits32(16, 8);
constexpr UINT32 kLvtExtInt = ApicDeliveryMode(APIC_DELIVERY_EXTINT);
constexpr UINT32 kLvtNmi = ApicDeliveryMode(APIC_DELIVERY_NMI);
// Broadcast destination in the high word (xAPIC 31:24; as a 32-bit x2APIC
// destination the shorthand decides).
constexpr UINT32 kIcrBroadcastDestination = 0x0F000000;

UINT64 ApicBaseAddress() { return ReadMsr64(IA32_APIC_BASE) & IA32_APIC_BASE_ADDRESS_MASK; }

UINT32 ReadApicRegister(UINT32 Offset) {
  if (IsX2ApicMode()) {
    return static_cast<UINT32>(ReadMsr64(X2ApicMsrOfRegister(Offset)));
  }
  return MmioRead32(ApicBaseAddress() + Offset);
}

void WriteApicRegister(UINT32 Offset, UINT32 Value) {
  if (IsX2ApicMode()) {
    WriteMsr64(X2ApicMsrOfRegister(Offset), Value);
    return;
  }
  MmioWrite32(ApicBaseAddress() + Offset, Value);
}

UINT32 CeilLog2(UINT32 Value) {
  UINT32 bits = 0;
  while (bits < 32 && (1ULL << bits) < Value) ++bits;
  return bits;
}

}  // namespace

BOOLEAN IsX2ApicMode() {
  const UINT64 base = ReadMsr64(IA32_APIC_BASE);
  return (base & IA32_APIC_BASE_EN) != 0 && (base & IA32_APIC_BASE_EXTD) != 0 ? TRUE : FALSE;
}

UINT32 GetApicId(UINT64* ApicBase, UINT32* ApicVersion) {
  if (IsX2ApicMode()) {
    if (ApicVersion != nullptr)
      *ApicVersion = static_cast<UINT32>(ReadMsr64(IA32_X2APIC_VERSION) & APIC_VERSION_VERSION);
    if (ApicBase != nullptr) *ApicBase = 0;
    return static_cast<UINT32>(ReadMsr64(IA32_X2APIC_APICID));
  }
  const UINT64 msr = ReadMsr64(IA32_APIC_BASE);
  const UINT64 base = msr & IA32_APIC_BASE_ADDRESS_MASK;
  if (ApicBase != nullptr) *ApicBase = base;
  // A globally disabled xAPIC decodes no registers: enable it to read the ID.
  if ((msr & IA32_APIC_BASE_EN) == 0) {
    WriteMsr64(IA32_APIC_BASE, msr | IA32_APIC_BASE_EN);
  }
  if (ApicVersion != nullptr) *ApicVersion = MmioRead32(base + XAPIC_VERSION_OFFSET) & APIC_VERSION_VERSION;
  return MmioRead32(base + XAPIC_ID_OFFSET) >> XAPIC_ID_SHIFT;
}

EFI_STATUS SendIpi(UINT32 Destination, UINT32 ApicId, UINT32 Vector, UINT32 DeliveryMode, UINT32 TriggerMode,
                   BOOLEAN Assert) {
  UINT32 low = ApicDeliveryMode(DeliveryMode) | Vector;
  if (TriggerMode == kIpiTriggerLevel) low |= APIC_ICR_TRIGGER_LEVEL;
  if (Assert) low |= APIC_ICR_LEVEL_ASSERT;

  const BOOLEAN x2apic = IsX2ApicMode();
  UINT32 high;
  switch (Destination) {
    case IpiDestinationApicId:
      high = x2apic ? ApicId : ApicId << XAPIC_ICR_HIGH_DESTINATION_SHIFT;
      break;
    case IpiDestinationAllIncludingSelf:
      low |= APIC_ICR_SHORTHAND_ALL_INCLUDING_SELF;
      high = kIcrBroadcastDestination;
      break;
    case IpiDestinationAllExcludingSelf:
      low |= APIC_ICR_SHORTHAND_ALL_EXCLUDING_SELF;
      high = kIcrBroadcastDestination;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  UINT32 readBack;
  if (x2apic) {
    // One 64-bit write sends; the x2APIC ICR has no delivery-status bit.
    WriteMsr64(IA32_X2APIC_ICR, (static_cast<UINT64>(high) << X2APIC_ICR_DESTINATION_SHIFT) | low);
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
  if ((readBack & APIC_ICR_DELIVERY_STATUS) != 0) {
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
    WriteApicRegister(XAPIC_LVT_LINT0_OFFSET, lint0 | APIC_LVT_MASKED);
  }
  const UINT32 lint1 = ReadApicRegister(XAPIC_LVT_LINT1_OFFSET) & kLvtKeepMask;
  WriteApicRegister(XAPIC_LVT_LINT1_OFFSET, IsBsp ? (lint1 | kLvtNmi) : (lint1 | kLvtNmi | APIC_LVT_MASKED));

  if (ioApicVirtualWire != 0 && IsBsp) {
    // Entry 0: ExtINT, physical destination, edge, active high, unmasked.
    MmioWrite8(kIoApicBase + IOAPIC_INDEX_OFFSET, IOAPIC_REDIRECTION0_LOW);
    MmioWrite32(kIoApicBase + IOAPIC_DATA_OFFSET, kLvtExtInt);
    MmioWrite8(kIoApicBase + IOAPIC_INDEX_OFFSET, IOAPIC_REDIRECTION0_HIGH);
    MmioWrite32(kIoApicBase + IOAPIC_DATA_OFFSET, GetApicId(nullptr, nullptr) << XAPIC_ID_SHIFT);
  }
}

EFI_STATUS SetBspFlag(BOOLEAN IsBsp) {
  UINT64 value = ReadMsr64(IA32_APIC_BASE);
  value = IsBsp ? (value | IA32_APIC_BASE_BSP)
                : (value & ~(IA32_APIC_BASE_BSP | Bits64(7, 0)));  // 7:0 reserved, written as 0
  WriteMsr64(IA32_APIC_BASE, value);
  return EFI_SUCCESS;
}

UINT8 GetCoresPerPackage() {
  UINT32 eax = 0;
  ReadCpuidEx(CPUID_LEAF_CACHE_PARAMETERS, 0, &eax, nullptr, nullptr, nullptr);
  return static_cast<UINT8>((eax >> CPUID_04_EAX_CORES_PER_PACKAGE_SHIFT) + 1);
}

UINT32 GetPackageIdShift() {
  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  if (maxLeaf >= CPUID_LEAF_TOPOLOGY) {
    // The shift of the last level the leaf reports is where the package ID
    // starts.
    UINT32 shift = 0;
    BOOLEAN levels = FALSE;
    for (UINT32 level = 0; level < 8; ++level) {
      UINT32 eax = 0;
      UINT32 ebx = 0;
      UINT32 ecx = 0;
      ReadCpuidEx(CPUID_LEAF_TOPOLOGY, level, &eax, &ebx, &ecx, nullptr);
      if ((ecx & CPUID_0B_ECX_LEVEL_TYPE) == 0 || (ebx & CPUID_0B_EBX_LOGICAL_AT_LEVEL) == 0) break;
      shift = eax & CPUID_0B_EAX_SHIFT;
      levels = TRUE;
    }
    if (levels) return shift;
  }
  UINT32 ebx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, &ebx, nullptr, &edx);
  if ((edx & CPUID_01_EDX_HTT) == 0) return 0;
  const UINT32 logical = (ebx & CPUID_01_EBX_LOGICAL_COUNT) >> CPUID_01_EBX_LOGICAL_COUNT_SHIFT;
  const UINT32 cores = maxLeaf >= CPUID_LEAF_CACHE_PARAMETERS ? GetCoresPerPackage() : 1;
  const UINT32 logicalBits = CeilLog2(logical);
  const UINT32 coreBits = CeilLog2(cores);
  return logicalBits > coreBits ? logicalBits : coreBits;
}

BOOLEAN IsSecondaryThread() { return IsSecondaryThreadId(GetApicId(nullptr, nullptr)); }

BOOLEAN IsSecondaryThreadId(UINT32 ApicId) {
  UINT32 ebx = 0;
  UINT32 edx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, &ebx, nullptr, &edx);
  if ((edx & CPUID_01_EDX_HTT) == 0) return FALSE;
  const UINT32 logical = (ebx & CPUID_01_EBX_LOGICAL_COUNT) >> CPUID_01_EBX_LOGICAL_COUNT_SHIFT;
  if (logical == 1) return FALSE;
  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  const UINT32 cores = maxLeaf > 3 ? GetCoresPerPackage() : 1;
  if (logical == cores) return FALSE;
  const UINT32 threadsPerCore = logical / cores;
  const UINT32 mask = threadsPerCore == 2 ? 1 : (threadsPerCore <= 4 ? 3 : 7);
  return (ApicId & mask) != 0 ? TRUE : FALSE;
}
