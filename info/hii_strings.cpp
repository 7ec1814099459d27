// Strings added at run time to the driver's package list, and the 8-bit
// string routines.
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "info/hii_registration.h"
#include "uefi/guids.h"

namespace {

// Size of the first attempt; a longer language list costs a second call.
constexpr UINTN kFirstLanguageBufferSize = 4096;

EFI_HII_DATABASE_PROTOCOL* HiiDatabaseInterface = nullptr;
EFI_HII_STRING_PROTOCOL* HiiStringInterface = nullptr;
// Set even when a lookup fails, so an absent protocol is not searched for again until
// ResetHiiStringState. Users must therefore still test the pointer.
BOOLEAN HiiProtocolsLocated = FALSE;

}  // namespace

void LocateHiiProtocols() {
  if (HiiProtocolsLocated) return;
  void* interface = nullptr;
  if (!EFI_ERROR(FirmwareBootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &interface))) {
    HiiDatabaseInterface = static_cast<EFI_HII_DATABASE_PROTOCOL*>(interface);
  }
  interface = nullptr;
  if (!EFI_ERROR(FirmwareBootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface))) {
    HiiStringInterface = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
  }
  HiiProtocolsLocated = TRUE;
}

CHAR8* GetSupportedLanguages(EFI_HII_HANDLE Handle) {
  LocateHiiProtocols();
  if (HiiStringInterface == nullptr) return nullptr;
  UINTN size = kFirstLanguageBufferSize;
  auto* languages = static_cast<CHAR8*>(AllocateBootPool(size));
  if (languages == nullptr) return nullptr;
  EFI_STATUS status = HiiStringInterface->GetLanguages(HiiStringInterface, Handle, languages, &size);
  // GetLanguages has put the needed size into size, so the second buffer is allocated to fit.
  if (status == EFI_BUFFER_TOO_SMALL) {
    FreeBootPool(languages);
    languages = static_cast<CHAR8*>(AllocateBootPool(size));
    if (languages == nullptr) return nullptr;
    status = HiiStringInterface->GetLanguages(HiiStringInterface, Handle, languages, &size);
  }
  // Covers both attempts; the buffer is freed here because the caller gets only NULL.
  if (EFI_ERROR(status)) {
    FreeBootPool(languages);
    return nullptr;
  }
  return languages;
}

// With "en-US;fr-FR" the first call returns 5 and leaves *Cursor at the "f"; the second returns 5
// and leaves it at the NUL, which ends the caller's loop. An empty code returns 0 but still moves
// past its ';'. A result of BufferSize or more tells the caller that nothing was copied.
UINTN GetNextLanguage(const CHAR8** Cursor, CHAR8* Language, UINTN BufferSize) {
  if (BufferSize != 0) Language[0] = 0;
  if (Cursor == nullptr || *Cursor == nullptr) return 0;
  const CHAR8* code = *Cursor;
  UINTN length = 0;
  while (code[length] != 0 && code[length] != ';') ++length;
  // Strictly less keeps a byte for the NUL: a 48-byte buffer takes 47 characters at most.
  if (length < BufferSize) {
    CopyMemory(Language, code, length);
    Language[length] = 0;
  }
  *Cursor = code[length] == ';' ? code + length + 1 : code + length;
  return length;
}

EFI_STATUS NewStringForAllLanguages(EFI_HII_HANDLE Handle, EFI_STRING_ID* StringId, const CHAR16* String) {
  LocateHiiProtocols();
  CHAR8* languages = GetSupportedLanguages(Handle);
  if (languages == nullptr) return EFI_NOT_FOUND;

  // The id comes from the first language's NewString, which reserves it in
  // every language of the list; the others get their text under that id.
  EFI_STATUS status = EFI_NOT_FOUND;
  // 0 means that no id has been assigned yet, which selects NewString over SetString below.
  EFI_STRING_ID id = 0;
  const CHAR8* cursor = languages;
  while (*cursor != 0) {
    CHAR8 language[kLanguageCodeBufferSize];
    const UINTN length = GetNextLanguage(&cursor, language, sizeof(language));
    // GetNextLanguage has already advanced the cursor, so skipping a code cannot stall the loop.
    // If every code is skipped, status is still EFI_NOT_FOUND.
    if (length == 0 || length > kMaxLanguageCodeLength) continue;
    if (id == 0) {
      status = HiiStringInterface->NewString(HiiStringInterface, Handle, &id, language, nullptr, String, nullptr);
      if (EFI_ERROR(status)) id = 0;
    } else {
      status = HiiStringInterface->SetString(HiiStringInterface, Handle, id, language, String, nullptr);
    }
    if (EFI_ERROR(status)) break;
  }
  // cursor points into this buffer, so it is freed only after the loop.
  FreeBootPool(languages);
  if (!EFI_ERROR(status)) *StringId = id;
  return status;
}

UINTN AsciiLength(const CHAR8* String) {
  UINTN length = 0;
  while (String[length] != 0) ++length;
  return length;
}

// The caller must provide room for the NUL too: copying "ab" writes 3 bytes and returns
// Destination + 3.
CHAR8* AsciiCopy(CHAR8* Destination, const CHAR8* Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
  return Destination;
}

INTN AsciiCompareN(const CHAR8* First, const CHAR8* Second, UINTN Length) {
  if (Length == 0) return 0;
  // Stopping at Length 1 leaves both pointers on the last character to compare, so the subtraction
  // never reads past Length. "abc" and "abd" give 0 for Length 2 and -1 for Length 3.
  while (*First != 0 && *First == *Second && Length > 1) {
    ++First;
    ++Second;
    --Length;
  }
  // The UINT8 casts make characters above 0x7F compare as positive values, whether or not CHAR8 is
  // signed.
  return static_cast<INTN>(static_cast<UINT8>(*First)) - static_cast<INTN>(static_cast<UINT8>(*Second));
}

void ResetHiiStringState() {
  HiiDatabaseInterface = nullptr;
  HiiStringInterface = nullptr;
  // Clearing the flag makes the next LocateHiiProtocols search again.
  HiiProtocolsLocated = FALSE;
}
