// What the driver knows about the MTRRs.
#include "mtrr/mtrr_state.h"

#include "hw/hw.h"
#include "mtrr/set_memory_attributes.h"
#include "x86/cpuid.h"

// Keeps the driver's memory copy of the MTRR setup and holds the low-level steps that change the
// registers. InitializePhysicalAddressMask derives the address masks from CPUID and widens
// variable masks written for 36 bits, doing its register writes between BeginMtrrWrite and
// EndMtrrWrite. The settings table pairs each MSR index with a saved value, and FillMtrrS3Table
// copies those saved values, not the live registers, into the resume table. ResetMtrrState clears
// the memory copy and leaves the hardware as it is.
const FIXED_MTRR_RANGE FixedMtrrTable[kMtrrFixedRegisterCount] = {
    {IA32_MTRR_FIX64K_00000, 0x00000, 0x10000},   {IA32_MTRR_FIX16K_80000, 0x80000, 0x4000},
    {IA32_MTRR_FIX16K_A0000, 0xA0000, 0x4000},    {IA32_MTRR_FIX4K_C0000 + 0, 0xC0000, 0x1000},
    {IA32_MTRR_FIX4K_C0000 + 1, 0xC8000, 0x1000}, {IA32_MTRR_FIX4K_C0000 + 2, 0xD0000, 0x1000},
    {IA32_MTRR_FIX4K_C0000 + 3, 0xD8000, 0x1000}, {IA32_MTRR_FIX4K_C0000 + 4, 0xE0000, 0x1000},
    {IA32_MTRR_FIX4K_C0000 + 5, 0xE8000, 0x1000}, {IA32_MTRR_FIX4K_C0000 + 6, 0xF0000, 0x1000},
    {IA32_MTRR_FIX4K_C0000 + 7, 0xF8000, 0x1000},
};

// The order is relied on: FillMtrrS3Table takes the fixed registers from the front and the
// variable ones as consecutive base and mask entries, even offsets being bases and odd ones masks.
MTRR_SETTING MtrrSettingsTable[kMtrrSettingsCount] = {
    {IA32_MTRR_FIX64K_00000, 0},    {IA32_MTRR_FIX16K_80000, 0},    {IA32_MTRR_FIX16K_A0000, 0},
    {IA32_MTRR_FIX4K_C0000 + 0, 0}, {IA32_MTRR_FIX4K_C0000 + 1, 0}, {IA32_MTRR_FIX4K_C0000 + 2, 0},
    {IA32_MTRR_FIX4K_C0000 + 3, 0}, {IA32_MTRR_FIX4K_C0000 + 4, 0}, {IA32_MTRR_FIX4K_C0000 + 5, 0},
    {IA32_MTRR_FIX4K_C0000 + 6, 0}, {IA32_MTRR_FIX4K_C0000 + 7, 0}, {IA32_MTRR_DEF_TYPE, 0},
    {IA32_MTRR_PHYSBASE0 + 0, 0},   {IA32_MTRR_PHYSBASE0 + 1, 0},   {IA32_MTRR_PHYSBASE0 + 2, 0},
    {IA32_MTRR_PHYSBASE0 + 3, 0},   {IA32_MTRR_PHYSBASE0 + 4, 0},   {IA32_MTRR_PHYSBASE0 + 5, 0},
    {IA32_MTRR_PHYSBASE0 + 6, 0},   {IA32_MTRR_PHYSBASE0 + 7, 0},   {IA32_MTRR_PHYSBASE0 + 8, 0},
    {IA32_MTRR_PHYSBASE0 + 9, 0},   {IA32_MTRR_PHYSBASE0 + 10, 0},  {IA32_MTRR_PHYSBASE0 + 11, 0},
    {IA32_MTRR_PHYSBASE0 + 12, 0},  {IA32_MTRR_PHYSBASE0 + 13, 0},  {IA32_MTRR_PHYSBASE0 + 14, 0},
    {IA32_MTRR_PHYSBASE0 + 15, 0},  {IA32_MTRR_PHYSBASE0 + 16, 0},  {IA32_MTRR_PHYSBASE0 + 17, 0},
    {IA32_MTRR_PHYSBASE0 + 18, 0},  {IA32_MTRR_PHYSBASE0 + 19, 0},
};
static_assert(IA32_MTRR_PHYSBASE0 + 19 == 0x213);

// Both masks are zero until InitializePhysicalAddressMask runs. A zero mask passed to
// ProgramVariableMtrrPair would drop every address bit and leave a valid pair that matches all
// memory.
UINT64 PhysicalAddressMask = 0;
UINT64 PhysicalPageMask = 0;

VARIABLE_MTRR_SHADOW VariableMtrrShadow[kMaxVariableMtrrPairs] = {};
UINT32 VariableMtrrCount = 0;
UINT8 DefaultMemoryType = 0;
FIXED_MTRR_SHADOW FixedMtrrShadow[kMtrrFixedRegisterCount] = {};

namespace {

constexpr UINT32 kDefaultPhysicalAddressWidth = 36;
constexpr UINT64 kPageOffsetMask = 0xFFF;

}  // namespace

UINT32 GetPhysicalAddressWidth() {
  UINT32 maxExtendedLeaf = 0;
  ReadCpuid(CPUID_LEAF_EXTENDED_MAX, &maxExtendedLeaf, nullptr, nullptr, nullptr);
  if (maxExtendedLeaf < CPUID_LEAF_ADDRESS_SIZES) {
    return kDefaultPhysicalAddressWidth;
  }
  UINT32 addressSizes = 0;
  ReadCpuid(CPUID_LEAF_ADDRESS_SIZES, &addressSizes, nullptr, nullptr, nullptr);
  // The low byte is the physical width and the next one the linear width: 0x3027 gives 0x27, or 39
  // bits.
  return addressSizes & CPUID_80000008_EAX_PHYSICAL_ADDRESS_BITS;
}

// The count is the processor's own, not limited to kMaxVariableMtrrPairs, so a caller that indexes
// a table with it must clamp it first.
UINT32 GetVariableMtrrCount() { return static_cast<UINT32>(ReadMsr64(IA32_MTRRCAP) & IA32_MTRRCAP_VCNT_MASK); }

void InitializePhysicalAddressMask() {
  const UINT32 pairCount = GetVariableMtrrCount();
  PhysicalAddressMask = LeftShift64(1, GetPhysicalAddressWidth()) - 1;
  PhysicalPageMask = PhysicalAddressMask & ~kPageOffsetMask;

  // Masks written for 36 address bits leave the bits above 35 clear, and a
  // clear mask bit means "any value matches": such a pair would repeat its
  // block every 64 GiB. Filling in the upper bits confines it to its block.
  // A mask with any of those bits set was written for the full width (a
  // block of 64 GiB or more): filling in its bits would shrink the block.
  const UINT64 upperBits = PhysicalAddressMask & ~(LeftShift64(1, kDefaultPhysicalAddressWidth) - 1);
  // With a width of 36 bits or less there are no upper bits to fill in, and the registers are not
  // touched.
  if (upperBits == 0) {
    return;
  }
  const BOOLEAN interruptsWereEnabled = BeginMtrrWrite();
  for (UINT32 n = 0; n < pairCount; ++n) {
    const UINT32 physMask = IA32_MTRR_PHYSMASK0 + 2 * n;
    const UINT64 value = ReadMsr64(physMask);
    if ((value & IA32_MTRR_PHYSMASK_VALID) != 0 && (value & upperBits) == 0) {
      // With 39 address bits upperBits is 0x7000000000, so a 256 MiB mask of 0xFF0000800 becomes
      // 0x7FF0000800.
      WriteMsr64(physMask, value | upperBits);
    }
  }
  EndMtrrWrite(interruptsWereEnabled);
}

// Interrupts go off first so that no handler runs while caching and the MTRRs are disabled. The
// caller must hand the result to EndMtrrWrite.
BOOLEAN BeginMtrrWrite() {
  const BOOLEAN interruptsWereEnabled = GetInterruptFlag();
  ClearInterruptFlag();
  DisableCaching();
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMsr64(IA32_MTRR_DEF_TYPE) & ~(IA32_MTRR_DEF_TYPE_E | IA32_MTRR_DEF_TYPE_FE));
  return interruptsWereEnabled;
}

// Undoes BeginMtrrWrite in reverse, so caching resumes only with the MTRRs in force. Both enable
// bits are set whatever they were before; only the interrupt flag returns to its earlier state.
void EndMtrrWrite(BOOLEAN InterruptsWereEnabled) {
  WriteMsr64(IA32_MTRR_DEF_TYPE, ReadMsr64(IA32_MTRR_DEF_TYPE) | IA32_MTRR_DEF_TYPE_E | IA32_MTRR_DEF_TYPE_FE);
  EnableCaching();
  if (InterruptsWereEnabled) {
    SetInterruptFlag();
  }
}

// Length must be a power of two and Base a multiple of it, because the negated length serves as
// the mask. With a 36-bit page mask, 0x10000000 gives 0xFF0000000, and the valid bit makes it
// 0xFF0000800.
void ProgramVariableMtrrPair(UINT32 PhysBaseMsr, UINT64 Base, UINT64 Length, UINT64 Type, UINT64 AddressMask) {
  WriteMsr64(PhysBaseMsr, (Base & AddressMask) | Type);
  WriteMsr64(PhysBaseMsr + 1, ((0 - Length) & AddressMask) | IA32_MTRR_PHYSMASK_VALID);
}

void ClearVariableMtrrPair(UINT32 PhysBaseMsr) {
  // The mask register holds the valid bit, so clearing it first turns the pair off before its base
  // changes.
  WriteMsr64(PhysBaseMsr + 1, 0);
  WriteMsr64(PhysBaseMsr, 0);
}

void FillMtrrS3Table(MTRR_S3_TABLE* Table) {
  UINT32 pairCount = GetVariableMtrrCount();
  // The settings table has no entries for further pairs. With 8 pairs the result is 11 + 16 + 1 =
  // 28 entries; later ones are not written.
  if (pairCount > kMaxVariableMtrrPairs) {
    pairCount = kMaxVariableMtrrPairs;
  }
  UINT32 out = 0;
  auto copy = [&](const MTRR_SETTING& setting) {
    Table->Entries[out].MsrIndex = static_cast<UINT16>(setting.MsrIndex);
    Table->Entries[out].Value = setting.Value;
    ++out;
  };
  for (UINT32 k = 0; k < kMtrrFixedRegisterCount; ++k) {
    copy(MtrrSettingsTable[k]);
  }
  for (UINT32 m = 0; m < 2 * pairCount; ++m) {
    copy(MtrrSettingsTable[kMtrrSettingsVariableEntry + m]);
  }
  // The resume code writes IA32_MTRR_DEF_TYPE last, which turns the MTRRs on
  // only once every range register holds its value.
  copy(MtrrSettingsTable[kMtrrSettingsDefTypeEntry]);
}

void ResetMtrrState() {
  for (MTRR_SETTING& setting : MtrrSettingsTable) {
    // Only the value is cleared: the MSR indexes come from the initialiser and nothing here could
    // rebuild them.
    setting.Value = 0;
  }
  PhysicalAddressMask = 0;
  PhysicalPageMask = 0;
  ZeroMemory(VariableMtrrShadow, sizeof(VariableMtrrShadow));
  VariableMtrrCount = 0;
  DefaultMemoryType = 0;
  ZeroMemory(FixedMtrrShadow, sizeof(FixedMtrrShadow));
  VariableMtrrsChanged = 0;
  FixedMtrrsChanged = 0;
}
