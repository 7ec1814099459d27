// Processor information: the locations, the APIC ID, identification, brand
// string and cache records the driver reports of QEMU's processors.
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/qemu/scenarios/scenario_support.h"
#include "uefi/guids.h"
#include "x86/cpuid.h"

namespace {

// Gives the smallest bit width that can number Count items, by doubling until the power of two
// reaches Count: 1 gives 0, 2 gives 1, 3 and 4 give 2. Count must not exceed 2^31, or the shift
// would reach the width of the type.
UINT32 BitsFor(UINT32 Count) {
  UINT32 bits = 0;
  while ((1U << bits) < Count) ++bits;
  return bits;
}

// Counts the logged records of one subclass and type; Value of the last one.
UINTN CountRecords(const EFI_GUID& Subclass, UINT32 Type, const UINT8** Last) {
  UINTN count = 0;
  for (UINTN i = 0; i < DataHubRecordCount(); ++i) {
    const EFI_DATA_RECORD_HEADER* record = DataHubRecord(i);
    const auto* data = static_cast<const UINT8*>(DataHubRecordData(record));
    // Sixteen bytes are the least that hold the type field, which is read from bytes 12 to 15;
    // shorter records are passed over.
    if (!GuidEquals(record->DataRecordGuid, Subclass) || record->RecordSize - record->HeaderSize < 16) continue;
    UINT32 type = 0;
    CopyMemory(&type, data + 12, sizeof(type));
    if (type != Type) continue;
    ++count;
    // Points at the record's data without copying it, and stays untouched when nothing matches, so
    // callers test the returned count before they read through it.
    if (Last != nullptr) *Last = data;
  }
  return count;
}

}  // namespace

// What the driver reports of QEMU's processors: every processor its own
// package, core and thread that compose its APIC ID as QEMU packs it; one
// APIC ID record per processor; the boot processor's identification, brand
// string (readable in "en-US") and caches as its own CPUID gives them.
void InfoScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  UINT32 location[kMaxProcessors][3] = {};
  UINT32 maxThread = 0;
  UINT32 maxCore = 0;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    // Cleared on each pass, so that no location is carried over from the processor before.
    EFI_PROCESSOR_INFORMATION info = {};
    (void)mp->GetProcessorInfo(mp, n, &info);
    location[n][0] = info.Location.Package;
    location[n][1] = info.Location.Core;
    location[n][2] = info.Location.Thread;
    if (info.Location.Thread > maxThread) maxThread = info.Location.Thread;
    if (info.Location.Core > maxCore) maxCore = info.Location.Core;
  }
  UINTN duplicates = 0;
  // Each pair is compared once; three processors at one location count as three pairs.
  for (UINTN a = 0; a < Processors.Count; ++a) {
    for (UINTN b = a + 1; b < Processors.Count; ++b) {
      if (location[a][0] == location[b][0] && location[a][1] == location[b][1] && location[a][2] == location[b][2]) {
        ++duplicates;
      }
    }
  }
  // Distinct locations alone do not pass: some processor must also have a core or thread number
  // above 0.
  RecordCheck("every processor has its own location", duplicates == 0 && maxThread + maxCore > 0,
              "%lu pairs share a (package, core, thread); highest core %u, thread %u", duplicates, maxCore, maxThread);
  // The field widths follow from the highest numbers seen. With highest thread 1 and highest core
  // 2 they are 1 and 2 bits, so package 1, core 2, thread 1 composes to 8 + 4 + 1 = 13.
  const UINT32 threadBits = BitsFor(maxThread + 1);
  const UINT32 coreBits = BitsFor(maxCore + 1);
  UINTN mismatches = 0;
  UINTN first = 0;
  for (UINTN n = 0; n < Processors.Count; ++n) {
    const UINT32 composed =
        (location[n][0] << (threadBits + coreBits)) | (location[n][1] << threadBits) | location[n][2];
    // The count is only raised on a difference, so first keeps the earliest one; with none it
    // stays 0, still a valid index for the message below.
    if (composed != Processors.ApicId[n] && mismatches++ == 0) first = n;
  }
  RecordCheck("locations compose the APIC IDs", mismatches == 0,
              "%lu processors differ; the first: number %lu, APIC ID %u, location (%u, %u, %u)", mismatches, first,
              Processors.ApicId[first], location[first][0], location[first][1], location[first][2]);

  const UINT8* last = nullptr;
  const UINTN apicRecords = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 11, &last);
  RecordCheck("one APIC ID record per processor", apicRecords == Processors.Count, "%lu records for %lu processors",
              apicRecords, Processors.Count);

  UINT32 eax = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, &eax, nullptr, nullptr, nullptr);
  UINT32 loggedEax = 0;
  const UINTN idRecords = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 6, &last);
  // The record's own fields start at byte 16, after the type. Without exactly one record the value
  // stays 0 and the count fails the check.
  if (idRecords == 1) CopyMemory(&loggedEax, last + 16, sizeof(loggedEax));
  RecordCheck("processor id record", idRecords == 1 && loggedEax == eax, "%lu records, EAX 0x%x, CPUID 0x%x", idRecords,
              loggedEax, eax);

  // The brand string as the processor spells it, without leading spaces.
  char brand[49] = {};
  UINT32 highest = 0;
  ReadCpuid(CPUID_LEAF_EXTENDED_MAX, &highest, nullptr, nullptr, nullptr);
  // Without these leaves brand stays empty.
  if (highest >= CPUID_LEAF_BRAND_STRING_LAST) {
    for (UINT32 leaf = 0; leaf < 3; ++leaf) {
      UINT32 r[4];
      ReadCpuid(CPUID_LEAF_BRAND_STRING + leaf, &r[0], &r[1], &r[2], &r[3]);
      // Each leaf gives 16 characters, so the three fill bytes 0 to 47 and byte 48 stays zero as
      // the terminator.
      CopyMemory(brand + 16 * leaf, r, sizeof(r));
    }
  }
  const char* expected = brand;
  while (*expected == ' ') ++expected;
  UINT16 versionId = 0;
  if (CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 3, &last) == 1) CopyMemory(&versionId, last + 16, sizeof(versionId));
  void* interface = nullptr;
  CHAR16 text[64] = {};
  // GetString takes the size in bytes, not in characters.
  UINTN size = sizeof(text);
  // Stands if the protocol or the package list is absent, so the check below then fails.
  EFI_STATUS status = EFI_NOT_FOUND;
  if (!EFI_ERROR(State.System->BootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface)) &&
      HiiPackageListCount() > 0) {
    auto* strings = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
    status = strings->GetString(strings, "en-US", HiiPackageList(0)->HiiHandle, versionId, text, &size, nullptr);
  }
  UINTN same = 0;
  while (same < 48 && expected[same] != 0 && text[same] == static_cast<CHAR16>(expected[same])) ++same;
  // Both strings must end at the same place; a matching prefix is not enough.
  RecordCheck("brand string readable in en-US", status == EFI_SUCCESS && expected[same] == 0 && text[same] == 0,
              "string id %u, GetString 0x%lx, %lu characters match \"%s\"", versionId, status, same, expected);

  // One group of cache records per leaf 4 cache of levels 1 to 4.
  UINTN caches = 0;
  for (UINT32 sub = 0; sub < 32; ++sub) {
    UINT32 leaf4 = 0;
    UINT32 unused = 0;
    ReadCpuidEx(CPUID_LEAF_CACHE_PARAMETERS, sub, &leaf4, &unused, &unused, &unused);
    // Cache type 0 marks the end of the leaf's list; the bound of 32 ends the loop if it never
    // comes.
    if ((leaf4 & CPUID_04_EAX_CACHE_TYPE) == 0) break;
    const UINT32 level = (leaf4 & CPUID_04_EAX_CACHE_LEVEL) >> CPUID_04_EAX_CACHE_LEVEL_SHIFT;
    if (level >= 1 && level <= 4) ++caches;
  }
  const UINTN sizeRecords = CountRecords(EFI_CACHE_SUBCLASS_GUID, 1, nullptr);
  const UINTN associations = CountRecords(EFI_PROCESSOR_SUBCLASS_GUID, 17, nullptr);
  // Requiring at least one cache keeps an empty leaf 4 from passing with no records at all.
  RecordCheck("one cache record group per cache", caches > 0 && sizeRecords == caches && associations == caches,
              "%lu caches in leaf 4, %lu size records, %lu associations", caches, sizeRecords, associations);
}
