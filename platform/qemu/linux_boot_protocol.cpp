// Checks of a bzImage's setup header.
#include "platform/qemu/linux_boot_protocol.h"

// Checks from the outside in: the size must cover the header before it is read, and the signatures
// must match before version and flags mean anything. The protected-mode offset is written only
// when the result is Usable, so callers must test the status first.
LinuxImageStatus InspectLinuxImage(const UINT8* File, UINTN Size, UINTN* ProtectedModeOffset) {
  if (File == nullptr || Size < kLinuxSetupHeaderOffset + sizeof(LINUX_SETUP_HEADER)) {
    return LinuxImageStatus::TooSmall;
  }
  // Packed: read in place whatever the file's alignment.
  const auto* header = reinterpret_cast<const LINUX_SETUP_HEADER*>(File + kLinuxSetupHeaderOffset);
  if (header->BootFlag != kLinuxBootFlag || header->Header != kLinuxHeaderMagic) return LinuxImageStatus::NotBzImage;
  if (header->Version < kLinuxMinimumVersion) return LinuxImageStatus::TooOld;
  if ((header->ExtendedLoadFlags & kLinuxXlfKernel64) == 0) return LinuxImageStatus::No64BitEntry;
  UINTN setupSectors = header->SetupSectors != 0 ? header->SetupSectors : kLinuxDefaultSetupSectors;
  UINTN offset = (setupSectors + 1) * kLinuxSectorSize;
  // With SetupSectors 0 the offset is (4 + 1) * 512 = 2560, so the file must reach past the entry
  // at 3072.
  if (offset + kLinuxEntry64Offset >= Size) return LinuxImageStatus::TooSmall;
  *ProtectedModeOffset = offset;
  return LinuxImageStatus::Usable;
}

// Each text completes a sentence of the form "the first module is ...", as BootLinux prints it.
const char* LinuxImageStatusName(LinuxImageStatus Status) {
  switch (Status) {
    case LinuxImageStatus::Usable:
      return "usable";
    case LinuxImageStatus::TooSmall:
      return "shorter than its header says";
    case LinuxImageStatus::NotBzImage:
      return "not a bzImage (no boot flag or HdrS)";
    case LinuxImageStatus::TooOld:
      return "boot protocol older than 2.12";
    case LinuxImageStatus::No64BitEntry:
      return "no 64-bit entry";
  }
  return "?";
}
