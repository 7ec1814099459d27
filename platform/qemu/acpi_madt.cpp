// RSDP, RSDT/XSDT and MADT, read where the loader left them.
#include "platform/qemu/acpi_madt.h"

#include "hw/hw.h"

namespace {

// The RSDP lies on a 16-byte boundary in the BIOS read-only area.
constexpr UINT64 kBiosAreaStart = 0xE0000;
constexpr UINT64 kBiosAreaEnd = 0x100000;
constexpr UINT64 kRsdpSignature = 0x2052545020445352ULL;  // "RSD PTR "
constexpr UINT32 kMadtSignature = 0x43495041;             // "APIC"

// Offsets of the records the tables are made of.
constexpr UINTN kRsdpChecksummedLength = 20;
constexpr UINTN kRsdpRevision = 15;
constexpr UINTN kRsdpRsdtAddress = 16;
constexpr UINTN kRsdpXsdtAddress = 24;
constexpr UINTN kHeaderLength = 4;  // of every system description table
constexpr UINTN kHeaderSize = 36;
constexpr UINTN kMadtEntries = 44;  // behind the local APIC address and flags
constexpr UINT8 kLocalApicEntry = 0;
constexpr UINT8 kLocalX2ApicEntry = 9;
constexpr UINT32 kEntryEnabled = 1;

template <typename T>
T Read(UINT64 Address) {
  T value;
  CopyMemory(&value, reinterpret_cast<const void*>(Address), sizeof(value));
  return value;
}

bool ChecksumIsZero(UINT64 Address, UINTN Length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < Length; ++i) sum = static_cast<UINT8>(sum + Read<UINT8>(Address + i));
  return sum == 0;
}

UINT64 FindRsdp() {
  for (UINT64 at = kBiosAreaStart; at < kBiosAreaEnd; at += 16) {
    if (Read<UINT64>(at) == kRsdpSignature && ChecksumIsZero(at, kRsdpChecksummedLength)) return at;
  }
  return 0;
}

// A table the loader placed (below 4 GiB, identity-mapped), or 0.
UINT64 FindTable(UINT64 Rsdp, UINT32 Signature) {
  const bool xsdt = Read<UINT8>(Rsdp + kRsdpRevision) >= 2 && Read<UINT64>(Rsdp + kRsdpXsdtAddress) != 0;
  const UINT64 root = xsdt ? Read<UINT64>(Rsdp + kRsdpXsdtAddress) : Read<UINT32>(Rsdp + kRsdpRsdtAddress);
  if (root == 0 || root >= (1ULL << 32)) return 0;
  const UINT32 length = Read<UINT32>(root + kHeaderLength);
  const UINTN pointerSize = xsdt ? 8 : 4;
  for (UINT64 at = root + kHeaderSize; at + pointerSize <= root + length; at += pointerSize) {
    const UINT64 table = xsdt ? Read<UINT64>(at) : Read<UINT32>(at);
    if (table != 0 && table < (1ULL << 32) && Read<UINT32>(table) == Signature) return table;
  }
  return 0;
}

}  // namespace

UINTN ReadMadtApicIds(UINT32* ApicIds, UINTN Capacity) {
  const UINT64 rsdp = FindRsdp();
  if (rsdp == 0) return 0;
  const UINT64 madt = FindTable(rsdp, kMadtSignature);
  if (madt == 0) return 0;
  const UINT32 length = Read<UINT32>(madt + kHeaderLength);
  UINTN count = 0;
  for (UINT64 at = madt + kMadtEntries; at + 2 <= madt + length && count < Capacity;) {
    const UINT8 type = Read<UINT8>(at);
    const UINT8 entryLength = Read<UINT8>(at + 1);
    if (entryLength < 2) break;
    // Local APIC: processor UID, APIC ID, flags; local x2APIC: reserved,
    // x2APIC ID, flags, UID.
    if (type == kLocalApicEntry && entryLength >= 8 && (Read<UINT32>(at + 4) & kEntryEnabled) != 0) {
      ApicIds[count++] = Read<UINT8>(at + 3);
    } else if (type == kLocalX2ApicEntry && entryLength >= 16 && (Read<UINT32>(at + 8) & kEntryEnabled) != 0) {
      ApicIds[count++] = Read<UINT32>(at + 4);
    }
    at += entryLength;
  }
  return count;
}
