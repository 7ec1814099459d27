// The driver handle with its device path, the HII package list of the
// driver's strings, strings added at run time in every language of the list,
// and the 8-bit string routines of the brand-string matching.
#pragma once

#include "uefi/base.h"
#include "uefi/hii.h"

// String packages: a u32 with the length of the whole array (itself
// included), then the packages.
extern const UINT8 ProcessorStrings[];

// Fixed string ids of the driver's package.
constexpr EFI_STRING_ID kStringLanguageName = 1;
constexpr EFI_STRING_ID kStringGenuineProcessor = 2;
constexpr EFI_STRING_ID kStringUnknown = 3;
constexpr EFI_STRING_ID kStringManufacturer = 4;
constexpr EFI_STRING_ID kStringL1Cache = 5;
constexpr EFI_STRING_ID kStringL2Cache = 6;
constexpr EFI_STRING_ID kStringL3Cache = 7;

// Installs a copy of the driver's vendor device path, made unique per
// instance, on a new handle.
EFI_STATUS CreateHiiDriverHandle(EFI_HANDLE* Handle);
// A package list of the given GUID holding the packages of every array (each
// array without its leading length), closed by an end package; NULL when
// memory is short.
EFI_HII_PACKAGE_LIST_HEADER* BuildHiiPackageList(UINTN ArrayCount, const EFI_GUID* Guid, const UINT8* const* Arrays);
// The package list of ProcessorStrings under the producer GUID.
EFI_HII_PACKAGE_LIST_HEADER* BuildProcessorPackageList();

// Language codes handled by NewStringForAllLanguages: at most this many
// characters (a buffer of kLanguageCodeBufferSize holds one with its NUL).
constexpr UINTN kLanguageCodeBufferSize = 48;
constexpr UINTN kMaxLanguageCodeLength = kLanguageCodeBufferSize - 1;

// Locates the HII database and string protocols once; later calls do nothing.
void LocateHiiProtocols();
// The language codes of a package list ("en-US;fr-FR", NUL-terminated) in
// pool the caller frees; NULL when they cannot be read.
CHAR8* GetSupportedLanguages(EFI_HII_HANDLE Handle);
// Copies the code at *Cursor (up to the next ';' or the end) into Language
// and moves *Cursor past it and its ';'. Returns the code's length; a code
// that does not fit in BufferSize bytes with its NUL is not copied (Language
// is then empty) but still skipped. A NULL cursor yields the empty string.
UINTN GetNextLanguage(const CHAR8** Cursor, CHAR8* Language, UINTN BufferSize);
// Adds String to the package list under one new id, in every language of
// the list, and returns that id. EFI_NOT_FOUND when the list has no
// language a string can be added in; otherwise the first failing status.
EFI_STATUS NewStringForAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID* StringId, const CHAR16* String);

UINTN AsciiLength(const CHAR8* String);
// Copies String with its NUL; returns the address just behind the NUL.
CHAR8* AsciiCopy(CHAR8* Destination, const CHAR8* Source);
// 0 when the first Length characters are equal (or both strings end equal
// before); otherwise the difference of the first differing characters.
INTN AsciiCompareN(const CHAR8* First, const CHAR8* Second, UINTN Length);

// Forgets the located protocols (a new load of the image).
void ResetHiiStringState();
