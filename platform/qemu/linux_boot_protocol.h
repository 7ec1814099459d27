// The x86 Linux boot protocol as a firmware hands over through its 64-bit
// entry: the setup header at the start of a bzImage, the zero page
// (boot_params) the loader fills from it, and the entry's environment.
// Offsets are the protocol's; every one the loader writes is asserted.
#pragma once

#include "platform/qemu/e820_map.h"
#include "platform/qemu/linux_entry.h"
#include "uefi/base.h"

// The setup header, at file offset 0x1F1 of a bzImage and at the same offset
// of the zero page. Fields up to protocol version 2.15.
struct __attribute__((packed)) LINUX_SETUP_HEADER {
  UINT8 SetupSectors;  // setup_sects: 512-byte sectors after the boot sector; 0 means 4
  UINT16 RootFlags;
  UINT32 SystemSize;  // syssize, 16-byte units
  UINT16 RamSize;
  UINT16 VideoMode;
  UINT16 RootDevice;
  UINT16 BootFlag;  // 0xAA55
  UINT16 Jump;
  UINT32 Header;   // "HdrS"
  UINT16 Version;  // major << 8 | minor
  UINT32 RealModeSwitch;
  UINT16 StartSystemSegment;
  UINT16 KernelVersion;
  UINT8 TypeOfLoader;
  UINT8 LoadFlags;
  UINT16 SetupMoveSize;
  UINT32 Code32Start;
  UINT32 RamdiskImage;
  UINT32 RamdiskSize;
  UINT32 BootSectorKludge;
  UINT16 HeapEndPointer;
  UINT8 ExtendedLoaderVersion;
  UINT8 ExtendedLoaderType;
  UINT32 CommandLinePointer;  // cmd_line_ptr
  UINT32 InitrdAddressMax;    // highest address the initrd may end at
  UINT32 KernelAlignment;
  UINT8 RelocatableKernel;
  UINT8 MinimumAlignment;    // log2
  UINT16 ExtendedLoadFlags;  // xloadflags
  UINT32 CommandLineSize;    // longest command line, without its terminator
  UINT32 HardwareSubarch;
  UINT64 HardwareSubarchData;
  UINT32 PayloadOffset;
  UINT32 PayloadLength;
  UINT64 SetupData;
  UINT64 PreferredAddress;  // pref_address
  UINT32 InitSize;          // bytes from the load address the kernel needs before it moves
  UINT32 HandoverOffset;
  UINT32 KernelInfoOffset;
};

// The zero page: only the fields a loader fills are named.
struct __attribute__((packed)) LINUX_BOOT_PARAMS {
  UINT8 ScreenInfo[0x40];  // 0x000
  UINT8 Unused040[0x30];
  UINT64 AcpiRsdpAddress;  // 0x070: 0 lets the kernel search the BIOS areas
  UINT8 Unused078[0x48];
  UINT32 ExtendedRamdiskImage;        // 0x0C0: bits 63:32 of the initrd address
  UINT32 ExtendedRamdiskSize;         // 0x0C4
  UINT32 ExtendedCommandLinePointer;  // 0x0C8
  UINT8 Unused0CC[0x11C];
  UINT8 E820EntryCount;  // 0x1E8
  UINT8 Unused1E9[0x6];
  UINT8 Sentinel;  // 0x1EF: non-zero tells the kernel the loader copied too much
  UINT8 Unused1F0;
  LINUX_SETUP_HEADER Header;  // 0x1F1
  UINT8 Unused26C[0x64];
  E820_ENTRY E820Table[128];  // 0x2D0
  UINT8 Unused[0x330];
};
static_assert(offsetof(LINUX_BOOT_PARAMS, AcpiRsdpAddress) == 0x070);
static_assert(offsetof(LINUX_BOOT_PARAMS, ExtendedRamdiskImage) == 0x0C0);
static_assert(offsetof(LINUX_BOOT_PARAMS, ExtendedCommandLinePointer) == 0x0C8);
static_assert(offsetof(LINUX_BOOT_PARAMS, E820EntryCount) == 0x1E8);
static_assert(offsetof(LINUX_BOOT_PARAMS, Sentinel) == 0x1EF);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header) == 0x1F1);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.BootFlag) == 0x1FE);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.Header) == 0x202);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.Version) == 0x206);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.TypeOfLoader) == 0x210);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.LoadFlags) == 0x211);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.RamdiskImage) == 0x218);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.RamdiskSize) == 0x21C);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.CommandLinePointer) == 0x228);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.InitrdAddressMax) == 0x22C);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.KernelAlignment) == 0x230);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.RelocatableKernel) == 0x234);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.ExtendedLoadFlags) == 0x236);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.CommandLineSize) == 0x238);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.PreferredAddress) == 0x258);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.InitSize) == 0x260);
static_assert(offsetof(LINUX_BOOT_PARAMS, Header.KernelInfoOffset) + 4 == 0x26C);
static_assert(offsetof(LINUX_BOOT_PARAMS, E820Table) == 0x2D0);
static_assert(sizeof(LINUX_BOOT_PARAMS) == 4096);

constexpr UINTN kLinuxSetupHeaderOffset = 0x1F1;
// The byte at 0x201 (the jump's displacement) gives the header's end: 0x202 + it.
constexpr UINTN kLinuxHeaderEndByteOffset = 0x201;
constexpr UINTN kLinuxSectorSize = 512;
constexpr UINT8 kLinuxDefaultSetupSectors = 4;
constexpr UINT16 kLinuxBootFlag = 0xAA55;
constexpr UINT32 kLinuxHeaderMagic = 0x53726448;  // "HdrS"
// 2.12: xloadflags, and with it the 64-bit entry.
constexpr UINT16 kLinuxMinimumVersion = 0x020C;
constexpr UINT8 kLinuxLoaderUndefined = 0xFF;  // type_of_loader of a loader without an assigned id
constexpr UINT8 kLinuxLoadedHigh = 0x01;       // loadflags: protected-mode code at 1 MiB or above
constexpr UINT16 kLinuxXlfKernel64 = 0x0001;   // xloadflags: the 64-bit entry exists
constexpr UINT16 kLinuxXlfCanBeLoadedAbove4G = 0x0002;
// The 64-bit entry lies this far past the start of the protected-mode code.
constexpr UINT64 kLinuxEntry64Offset = 0x200;
constexpr UINTN kLinuxMaxE820Entries = sizeof(LINUX_BOOT_PARAMS::E820Table) / sizeof(E820_ENTRY);

// Whether File (Size bytes) is a bzImage this loader can start through the
// 64-bit entry; on success the offset of the protected-mode code in the file.
enum class LinuxImageStatus : UINT8 { Usable, TooSmall, NotBzImage, TooOld, No64BitEntry };
LinuxImageStatus InspectLinuxImage(const UINT8* File, UINTN Size, UINTN* ProtectedModeOffset);
const char* LinuxImageStatusName(LinuxImageStatus Status);
