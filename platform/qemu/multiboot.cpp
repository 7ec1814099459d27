// Copies the multiboot information block into the firmware's own data.
#include "platform/qemu/multiboot.h"

namespace {

// Copies what the multiboot loader left in low memory into a caller-owned BootInformation, so
// later code need not keep the loader's block intact. The flag bits decide which fields of the
// block may be read. Command line and modules are captured before the memory map, and lookups of
// key=value words then work on the copied command line alone.
constexpr UINT32 kInfoHasCommandLine = 1U << 2;
constexpr UINT32 kInfoHasModules = 1U << 3;
constexpr UINT32 kInfoHasMemoryMap = 1U << 6;

// The fixed part of the information block, up to the memory map fields.
struct MultibootInfo {
  UINT32 Flags;
  UINT32 MemoryLower;
  UINT32 MemoryUpper;
  UINT32 BootDevice;
  UINT32 CommandLine;
  UINT32 ModuleCount;
  UINT32 ModuleAddress;
  UINT32 Symbols[4];
  UINT32 MemoryMapLength;
  UINT32 MemoryMapAddress;
};
static_assert(offsetof(MultibootInfo, CommandLine) == 16);
static_assert(offsetof(MultibootInfo, MemoryMapLength) == 44);

// One memory map entry; Size counts the bytes after itself.
struct __attribute__((packed)) MultibootMemoryEntry {
  UINT32 Size;
  // Packing keeps this field at offset 4, right after Size; natural alignment would move it to 8.
  UINT64 Base;
  UINT64 Length;
  UINT32 Type;
};
static_assert(sizeof(MultibootMemoryEntry) == 24);

// One module; String is the loader's text for it, 0 when none.
struct MultibootModule {
  UINT32 Start;
  UINT32 End;
  UINT32 String;
  UINT32 Reserved;
};
static_assert(sizeof(MultibootModule) == 16);

// Cuts text longer than Size - 1 characters and terminates it in every case, so Size must be at
// least 1. Address 0 gives an empty string.
void CopyString(UINT64 Address, char* Text, UINTN Size) {
  UINTN n = 0;
  if (Address != 0) {
    const auto* from = reinterpret_cast<const char*>(Address);
    while (from[n] != '\0' && n + 1 < Size) {
      Text[n] = from[n];
      ++n;
    }
  }
  Text[n] = '\0';
}

}  // namespace

// The counts are cleared before the magic is checked, so a false result still leaves them valid.
// False can also mean just a missing or empty memory map, with command line and modules already
// filled in.
bool CaptureBootInformation(UINT32 Magic, UINT64 InfoAddress, BootInformation* Boot) {
  Boot->RegionCount = 0;
  Boot->ModuleCount = 0;
  Boot->CommandLine[0] = '\0';
  if (Magic != kMultibootLoaderMagic) return false;
  const auto* info = reinterpret_cast<const MultibootInfo*>(InfoAddress);
  if ((info->Flags & kInfoHasCommandLine) != 0) {
    CopyString(info->CommandLine, Boot->CommandLine, sizeof(Boot->CommandLine));
  }
  if ((info->Flags & kInfoHasModules) != 0 && info->ModuleAddress != 0) {
    const auto* modules = reinterpret_cast<const MultibootModule*>(static_cast<UINT64>(info->ModuleAddress));
    for (UINTN i = 0; i < info->ModuleCount && Boot->ModuleCount < BootInformation::kMaxModules; ++i) {
      // A skipped module takes no slot, so later ones move down an index.
      if (modules[i].End < modules[i].Start) continue;
      BootModule& module = Boot->Modules[Boot->ModuleCount++];
      module.Start = modules[i].Start;
      module.End = modules[i].End;
      CopyString(modules[i].String, module.CommandLine, sizeof(module.CommandLine));
    }
  }
  if ((info->Flags & kInfoHasMemoryMap) == 0) return false;
  UINT64 address = info->MemoryMapAddress;
  UINT64 end = address + info->MemoryMapLength;
  while (address + sizeof(MultibootMemoryEntry) <= end && Boot->RegionCount < BootInformation::kMaxRegions) {
    const auto* entry = reinterpret_cast<const MultibootMemoryEntry*>(address);
    Boot->Regions[Boot->RegionCount++] = {entry->Base, entry->Length, entry->Type};
    // Size leaves out its own four bytes: a 20-byte entry advances by 24, and a longer one is
    // stepped over correctly.
    address += static_cast<UINT64>(entry->Size) + sizeof(entry->Size);
  }
  return Boot->RegionCount != 0;
}

// The first match wins: with "a=1 b=2 a=3", key "a" yields "1". Value is untouched when nothing
// matches.
bool FindCommandLineValue(const BootInformation& Boot, const char* Key, char* Value, UINTN ValueSize) {
  UINTN keyLength = 0;
  while (Key[keyLength] != '\0') ++keyLength;
  const char* line = Boot.CommandLine;
  for (UINTN i = 0; line[i] != '\0'; ++i) {
    // A key counts only at the start of a word, so "b" is not found inside "ab=1".
    if (i != 0 && line[i - 1] != ' ') continue;
    UINTN k = 0;
    while (k < keyLength && line[i + k] == Key[k]) ++k;
    // Requiring '=' right after the key keeps "mem" from matching "memory=1".
    if (k != keyLength || line[i + k] != '=') continue;
    const char* v = line + i + k + 1;
    UINTN n = 0;
    // The value ends at a space or when the buffer is full; "key=" gives an empty string and still
    // returns true.
    while (v[n] != '\0' && v[n] != ' ' && n + 1 < ValueSize) {
      Value[n] = v[n];
      ++n;
    }
    Value[n] = '\0';
    return true;
  }
  return false;
}
