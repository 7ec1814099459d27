// HII: package lists, EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL.
#pragma once

#include "uefi/base.h"

using EFI_HII_HANDLE = void*;
using EFI_STRING_ID = UINT16;
using EFI_STRING = CHAR16*;

// PackageLength counts this 20-byte header too, so the first package starts at offset 20 and the
// list ends PackageLength bytes from its start.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// Package header: Length in bits 23:0, Type in bits 31:24.
struct EFI_HII_PACKAGE_HEADER {
  // One word rather than bit-fields, so the split does not depend on the compiler: 0x04000034 is a
  // string package of 0x34 bytes.
  UINT32 LengthAndType;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
// The length includes the four header bytes, so adding it to a package's address gives the next
// package. A walk must reject values below 4, or it would not advance properly.
constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER& h) { return h.LengthAndType & 0x00FFFFFF; }
constexpr UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER& h) { return static_cast<UINT8>(h.LengthAndType >> 24); }

// A wildcard for searches such as ListPackageLists, not the type of a stored package.
constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Closes every package list. It is a bare header, so its whole word is 0xDF000004.
constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;

// String package header (published layout, packed: 46 bytes before the language).
#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  // HdrSize and StringInfoOffset both count from the start of this header; the latter leads to the
  // first string block.
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  // Only the start of a null-terminated ASCII tag of variable length, so sizeof is not the header
  // size. For "en-US" the header takes 46 + 6 = 52 bytes.
  CHAR8 Language[2];
};
#pragma pack(pop)
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// String block types of a string package.
constexpr UINT8 EFI_HII_SIBT_END = 0x00;
// String IDs are not stored: they count up from 1 as the blocks are walked. This block holds
// null-terminated CHAR16 text and uses up one ID.
constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
// Carries the ID of another string whose text it shares, and uses up one ID itself.
constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
// Skips as many IDs as its 16-bit count says; SKIP1 does the same with an 8-bit count. Ignoring
// either block would shift every later ID.
constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;

// Left incomplete because the protocols below only pass pointers to them.
struct EFI_FONT_INFO;
struct EFI_KEY_DESCRIPTOR;
struct EFI_HII_KEYBOARD_LAYOUT;

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
using EFI_HII_DATABASE_NOTIFY = EFI_STATUS(EFIAPI*)(UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER* Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Called by slot position, so members must keep their order even where they go unused.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI* NewPackageList)
  (const EFI_HII_DATABASE_PROTOCOL* This, const EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
   EFI_HII_HANDLE* Handle);
  EFI_STATUS(EFIAPI* RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI* UpdatePackageList)
  (const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER* PackageList);
  EFI_STATUS(EFIAPI* ListPackageLists)
  (const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType, const EFI_GUID* PackageGuid, UINTN* HandleBufferLength,
   EFI_HII_HANDLE* Handle);
  // BufferSize is in bytes and goes both ways: when the buffer is too small, the call returns
  // EFI_BUFFER_TOO_SMALL and the size needed.
  EFI_STATUS(EFIAPI* ExportPackageLists)
  (const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle, UINTN* BufferSize,
   EFI_HII_PACKAGE_LIST_HEADER* Buffer);
  EFI_STATUS(EFIAPI* RegisterPackageNotify)
  (const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType, const EFI_GUID* PackageGuid,
   EFI_HII_DATABASE_NOTIFY PackageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE* NotifyHandle);
  // Takes the handle that RegisterPackageNotify returned, not a package list handle.
  EFI_STATUS(EFIAPI* UnregisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HANDLE NotificationHandle);
  EFI_STATUS(EFIAPI* FindKeyboardLayouts)
  (const EFI_HII_DATABASE_PROTOCOL* This, UINT16* KeyGuidBufferLength, EFI_GUID* KeyGuidBuffer);
  EFI_STATUS(EFIAPI* GetKeyboardLayout)
  (const EFI_HII_DATABASE_PROTOCOL* This, const EFI_GUID* KeyGuid, UINT16* KeyboardLayoutLength,
   EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout);
  EFI_STATUS(EFIAPI* SetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL* This, const EFI_GUID* KeyGuid);
  EFI_STATUS(EFIAPI* GetPackageListHandle)
  (const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE PackageListHandle, EFI_HANDLE* DriverHandle);
};

struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI* NewString)
  (const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID* StringId, const CHAR8* Language,
   const CHAR16* LanguageName, const CHAR16* String, const EFI_FONT_INFO* StringFontInfo);
  // StringSize counts bytes, terminator included, not characters. A first call with size zero
  // learns the size to allocate.
  EFI_STATUS(EFIAPI* GetString)
  (const EFI_HII_STRING_PROTOCOL* This, const CHAR8* Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
   CHAR16* String, UINTN* StringSize, EFI_FONT_INFO** StringFontInfo);
  EFI_STATUS(EFIAPI* SetString)
  (const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, const CHAR8* Language,
   const CHAR16* String, const EFI_FONT_INFO* StringFontInfo);
  // Returns one ASCII string with the language tags separated by semicolons.
  EFI_STATUS(EFIAPI* GetLanguages)
  (const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, CHAR8* Languages, UINTN* LanguagesSize);
  EFI_STATUS(EFIAPI* GetSecondaryLanguages)
  (const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList, const CHAR8* PrimaryLanguage,
   CHAR8* SecondaryLanguages, UINTN* SecondaryLanguagesSize);
};
