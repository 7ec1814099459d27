// Per-processor information: identification, brand string, frequency,
// voltage, local APIC, microcode revision, status and topology of the
// calling processor.
#include "info/cpu_info.h"

#include "hw/hw.h"
#include "info/hii_registration.h"
#include "microcode/microcode_load.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "mp/mp_startup.h"
#include "msr/misc.h"
#include "x86/cpuid.h"

namespace {

constexpr UINT32 kTopologyLevelSmt = 1;
constexpr UINT32 kTopologyLevelCore = 2;
// Leaf 0xB has two defined levels; virtual processors have been seen to
// repeat or invent levels, so the walk is bounded.
constexpr UINT32 kTopologySubLeafLimit = 8;

struct CpuidRegisters {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

CpuidRegisters Cpuid(UINT32 Leaf, UINT32 SubLeaf = 0) {
  CpuidRegisters r{};
  ReadCpuidEx(Leaf, SubLeaf, &r.Eax, &r.Ebx, &r.Ecx, &r.Edx);
  return r;
}

UINT32 LowMask(UINT32 Bits) { return Bits >= 32 ? 0xFFFFFFFFU : (1U << Bits) - 1; }

// The 48 bytes of the brand string leaves, each register's bytes from the
// lowest up, followed by a NUL so that no reader runs past them. FALSE when
// the processor reports no brand string: the three leaves must all exist
// (below the highest extended leaf an Intel processor answers with the
// highest basic leaf's data) and the first must not be zero.
bool ReadBrandBytes(UINT8 (&Bytes)[kBrandStringBytes + 1]) {
  const UINT32 highest = Cpuid(CPUID_LEAF_EXTENDED_MAX).Eax;
  if (highest < CPUID_LEAF_BRAND_STRING_LAST || highest > 0x8000FFFF) return false;
  for (UINT32 leaf = 0; leaf < 3; ++leaf) {
    const CpuidRegisters r = Cpuid(CPUID_LEAF_BRAND_STRING + leaf);
    if (leaf == 0 && r.Eax == 0) return false;
    const UINT32 words[4] = {r.Eax, r.Ebx, r.Ecx, r.Edx};
    for (UINT32 word = 0; word < 4; ++word) {
      for (UINT32 byte = 0; byte < 4; ++byte) {
        Bytes[leaf * 16 + word * 4 + byte] = static_cast<UINT8>(words[word] >> (8 * byte));
      }
    }
  }
  Bytes[kBrandStringBytes] = 0;
  return true;
}

UINTN LeadingSpaces(const UINT8* Bytes) {
  UINTN count = 0;
  while (count < kBrandStringBytes && Bytes[count] == ' ') ++count;
  return count;
}

// Leaf 0xB: each level reports how far the x2APIC ID must be shifted right
// to reach the next level's ID.
void TopologyFromLeafB(UINT32 X2ApicId, UINT32 Location[4]) {
  UINT32 shift = 0;
  for (UINT32 subLeaf = 0; subLeaf < kTopologySubLeafLimit; ++subLeaf) {
    const CpuidRegisters r = Cpuid(CPUID_LEAF_TOPOLOGY, subLeaf);
    const UINT32 type = (r.Ecx & CPUID_0B_ECX_LEVEL_TYPE) >> CPUID_0B_ECX_LEVEL_TYPE_SHIFT;
    const UINT32 levelShift = r.Eax & CPUID_0B_EAX_SHIFT;
    if (type == 0) break;
    if (type == kTopologyLevelSmt) {
      Location[kLocationThread] = X2ApicId & LowMask(levelShift);
      shift = levelShift;
    } else if (type == kTopologyLevelCore) {
      const UINT32 coreBits = levelShift > shift ? levelShift - shift : 0;
      Location[kLocationCore] = (X2ApicId >> shift) & LowMask(coreBits);
      shift = levelShift;
    }
    // Level types leaf 0xB does not define say nothing about the package.
  }
  Location[kLocationPackage] = shift >= 32 ? 0 : X2ApicId >> shift;
}

// Leaves 1 and 4: the package reserves a power of two of initial APIC IDs
// (its logical-processor count rounded up; the count is valid only with
// HTT), the low bit the thread when the package has more logical processors
// than cores. Leaf 4 is read only where it exists.
void TopologyFromLeaves1And4(UINT32 HighestBasicLeaf, UINT32 Location[4]) {
  const CpuidRegisters leaf1 = Cpuid(CPUID_LEAF_FEATURES);
  const UINT32 apicId = leaf1.Ebx >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT;
  const UINT32 logical = (leaf1.Edx & CPUID_01_EDX_HTT) != 0
                             ? (leaf1.Ebx & CPUID_01_EBX_LOGICAL_COUNT) >> CPUID_01_EBX_LOGICAL_COUNT_SHIFT
                             : 1;
  UINT32 bits = 0;
  while (bits < 8 && (1U << bits) < logical) ++bits;
  const UINT32 idMask = (1U << bits) - 1;
  const UINT32 coreIds = HighestBasicLeaf >= CPUID_LEAF_CACHE_PARAMETERS
                             ? Cpuid(CPUID_LEAF_CACHE_PARAMETERS, 0).Eax >> CPUID_04_EAX_CORES_PER_PACKAGE_SHIFT
                             : 0;

  Location[kLocationPackage] = apicId >> bits;
  if (logical - 1 > coreIds) {
    Location[kLocationThread] = idMask & apicId & 1;
    Location[kLocationCore] = (idMask >> 1) & (apicId >> 1);
  } else {
    Location[kLocationThread] = 0;
    Location[kLocationCore] = idMask & apicId;
  }
}

}  // namespace

const BRAND_PREFIX_ENTRY BrandPrefixTable[kBrandPrefixCount] = {
    {"Intel(R) Core(TM) i7", 0xC6}, {"Intel(R) Core(TM) i5", 0xCD},    {"Intel(R) Core(TM) i3", 0xCE},
    {"Intel(R) Xeon(R) CPU", 0xB3}, {"Intel(R) Pentium(R) CPU", 0x0B}, {"Intel(R) Celeron(R) CPU", 0x0F},
};

BOOLEAN IsGenuineIntelCpu() { return IsGenuineIntel(); }

void DecodeFamilyModelStepping(UINT32 Signature, UINT16* Family, UINT8* Model, UINT8* Stepping, UINT8* Type) {
  if (Stepping != nullptr) *Stepping = static_cast<UINT8>(CpuidStepping(Signature));
  if (Type != nullptr) *Type = static_cast<UINT8>((Signature & CPUID_01_EAX_TYPE) >> 12);
  if (Model != nullptr) *Model = static_cast<UINT8>(CpuidDisplayModel(Signature));
  if (Family != nullptr) *Family = static_cast<UINT16>(CpuidDisplayFamily(Signature));
}

void GetCpuFamilyModelStepping(UINT16* Family, UINT8* Model, UINT8* Stepping, UINT8* Type) {
  DecodeFamilyModelStepping(Cpuid(CPUID_LEAF_FEATURES).Eax, Family, Model, Stepping, Type);
}

void GetCpuTopology(UINT32 Location[4]) {
  Location[0] = Location[1] = Location[2] = Location[3] = 0;
  const UINT32 highest = Cpuid(CPUID_LEAF_VENDOR).Eax;
  if (highest >= CPUID_LEAF_TOPOLOGY) {
    // The leaf exists only when its first level reports processors.
    const CpuidRegisters level0 = Cpuid(CPUID_LEAF_TOPOLOGY, 0);
    if ((level0.Ebx & CPUID_0B_EBX_LOGICAL_AT_LEVEL) != 0) {
      TopologyFromLeafB(level0.Edx, Location);
      return;
    }
  }
  TopologyFromLeaves1And4(highest, Location);
}

void GetBrandString(CPU_INFO_BLOCK* Info) {
  Info->BrandStringValid = 0;
  if (!IsGenuineIntelCpu()) {
    Info->VersionStringId = kStringUnknown;
    return;
  }
  Info->VersionStringId = kStringGenuineProcessor;
  UINT8 bytes[kBrandStringBytes + 1];
  if (!ReadBrandBytes(bytes)) return;
  const UINTN spaces = LeadingSpaces(bytes);
  UINTN length = 0;
  for (UINTN i = spaces; i < kBrandStringBytes; ++i) Info->BrandString[length++] = bytes[i];
  Info->BrandString[length] = 0;
  Info->BrandStringValid = 1;
}

UINT16 GetManufacturerStringId() { return IsGenuineIntelCpu() ? kStringManufacturer : kStringUnknown; }

UINT32 GetProcessorFamilyCode() {
  if (!IsGenuineIntelCpu()) return kProcessorFamilyOther;
  UINT8 bytes[kBrandStringBytes + 1];
  // No brand string to compare: the same answer as a string no prefix fits.
  if (!ReadBrandBytes(bytes)) return kProcessorFamilyCoreI7;
  const auto* text = reinterpret_cast<const CHAR8*>(bytes + LeadingSpaces(bytes));
  for (const BRAND_PREFIX_ENTRY& entry : BrandPrefixTable) {
    if (AsciiCompareN(text, entry.Prefix, AsciiLength(entry.Prefix)) == 0) return entry.FamilyCode;
  }
  return kProcessorFamilyCoreI7;
}

UINT16 GetCoreVoltage() {
  const UINT64 field = (ReadMsr64(IA32_PERF_STATUS) & IA32_PERF_STATUS_VOLTAGE) >> IA32_PERF_STATUS_VOLTAGE_SHIFT;
  return static_cast<UINT16>((field * 1000) >> 13);
}

UINT32 GetProcessorStatus(UINTN Number) {
  UINT32 status = kProcessorStatusEnabled;
  if (SharedLoad(&MpData->CpuRecord[Number].State) == CpuStateDisabled) {
    switch (SharedLoad(&MpData->DisableCause[Number])) {
      case 0x1:
      case 0x2:
      case 0x4:
      case 0x8:
      case 0x20:
        status = kProcessorStatusDisabledByFirmware;
        break;
      case 0x80:
      case 0x100:
        status = kProcessorStatusDisabledByUser;
        break;
      default:
        status = kProcessorStatusOther;
        break;
    }
  }
  status |= kProcessorStatusSocketPopulated | kProcessorStatusApicEnabled;
  if (Number == SharedLoad(&MpData->BspNumber)) status |= kProcessorStatusBsp;
  return status;
}

EFI_STATUS CollectCpuInfo(UINTN Number, CPU_INFO_BLOCK* Info) {
  ZeroMemory(Info, sizeof(*Info));
  // MSR_PLATFORM_INFO, IA32_PERF_STATUS and IA32_BIOS_SIGN_ID are Intel
  // registers: another vendor's processor faults on them.
  const bool intel = IsGenuineIntelCpu() != FALSE;
  // MSR_PLATFORM_INFO came with the Nehalem generation; older parts fault on
  // it and their frequency stays unknown here.
  if (intel && HasNehalemGenerationMsrs()) {
    const UINT32 ratio = static_cast<UINT32>((ReadMsr64(MSR_PLATFORM_INFO) & MSR_PLATFORM_INFO_RATIO_MASK) >>
                                             MSR_PLATFORM_INFO_RATIO_SHIFT);
    Info->CoreFrequency = (ratio * 10000U) / 100U;
  }
  GetBrandString(Info);
  Info->ManufacturerStringId = GetManufacturerStringId();
  const CpuidRegisters leaf1 = Cpuid(CPUID_LEAF_FEATURES);
  Info->ProcessorId[0] = leaf1.Eax;
  Info->ProcessorId[1] = leaf1.Ebx;
  Info->ProcessorId[2] = leaf1.Ecx;
  Info->ProcessorId[3] = leaf1.Edx;
  Info->ProcessorFamily = GetProcessorFamilyCode();
  if (intel) Info->Voltage = GetCoreVoltage();
  Info->ApicId = GetApicId(&Info->ApicBase, &Info->ApicVersion);
  if (intel) Info->MicrocodeRevision = GetMicrocodeRevision();
  const CpuidRegisters leaf2 = Cpuid(CPUID_LEAF_CACHE_DESCRIPTORS);
  Info->CacheDescriptors[0] = leaf2.Eax;
  Info->CacheDescriptors[1] = leaf2.Ebx;
  Info->CacheDescriptors[2] = leaf2.Ecx;
  Info->CacheDescriptors[3] = leaf2.Edx;
  Info->ProcessorStatus = GetProcessorStatus(Number);
  GetCpuTopology(Info->Location);
  return EFI_SUCCESS;
}
