// EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL over one small
// database: NewPackageList keeps a copy of each package list and reads the
// strings of its string packages into a table of (list, language, id, text);
// the string protocol works on that table.
//
// String ids are per package list and shared by its languages: a new string
// takes the next id after the highest one any package of the list uses, so
// an id never names two different strings in two languages. NewString puts
// the text in the language it is given and reserves the id in every other
// language of the list with an empty string; SetString replaces the text of
// an id a language has.
#include "platform/dxe/platform_private.h"
#include "uefi/guids.h"

namespace platform {

namespace {

// Keeps HII package lists and their strings in the fixed tables of gHii. NewPackageList checks a
// list, copies it into Storage and passes its string packages to ReadStringPackage, which enters
// each string through PutString. The string functions turn a handle into a slot with ToList, a
// language into an index with FindLanguage, and then look up the entry with FindString. Space in
// the tables is only taken, never given back, until ResetHii starts over, which must happen before
// the protocols are used with a new configuration.
constexpr UINTN kLanguagesPerList = 32;
// Includes the terminator, so the longest language code that fits has 47 characters.
constexpr UINTN kLanguageCodeBytes = 48;
constexpr UINTN kStringCapacity = 1024;
// Counted in CHAR16 units, with one terminator for each stored text.
constexpr UINTN kStringStorageChars = 32 * 1024;
constexpr UINTN kPackageListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN kStringPackageLanguageOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// String block types besides those of uefi/hii.h.
constexpr UINT8 kSibtStringScsu = 0x10;
constexpr UINT8 kSibtStringScsuFont = 0x11;
// The plural block types hold a 16-bit count followed by that many strings; the Font types have
// one more byte ahead of the count or text.
constexpr UINT8 kSibtStringsScsu = 0x12;
constexpr UINT8 kSibtStringsScsuFont = 0x13;
constexpr UINT8 kSibtStringUcs2Font = 0x15;
constexpr UINT8 kSibtStringsUcs2 = 0x16;
constexpr UINT8 kSibtStringsUcs2Font = 0x17;
constexpr UINT8 kSibtExt1 = 0x30;
constexpr UINT8 kSibtExt2 = 0x31;
constexpr UINT8 kSibtExt4 = 0x32;

// One registered list. Its address serves as the HII handle and its position in Lists as the
// ListIndex of its strings, so a slot must not move while it is in use.
struct PackageListSlot {
  bool InUse;
  HiiPackageListRecord Record;
  UINTN LanguageCount;
  CHAR8 Languages[kLanguagesPerList][kLanguageCodeBytes];
  // The id NewString gives out next; it only rises while the list exists.
  EFI_STRING_ID NextId;
};

// List, language and id together form the key. PutString looks for the key before it adds an
// entry, so a key occurs at most once.
struct StringEntry {
  UINT16 ListIndex;
  UINT16 LanguageIndex;
  EFI_STRING_ID Id;
  UINT32 Offset;  // into Chars
  UINT32 Length;  // characters, without the terminator
};

// Counts and used sizes mark how much of each array is valid; contents beyond them are stale and
// must not be read.
struct HiiState {
  PackageListSlot Lists[kHiiPackageListCapacity];
  UINTN ListCount;
  UINTN StorageUsed;
  // Aligned because the stored copies are accessed through EFI_HII_PACKAGE_LIST_HEADER pointers.
  alignas(8) UINT8 Storage[kHiiPackageStorageBytes];
  UINTN StringCount;
  StringEntry Strings[kStringCapacity];
  UINTN CharsUsed;
  CHAR16 Chars[kStringStorageChars];
  UINTN NewStringCalls;
};

constinit HiiState gHii{};

// Builds the value from single bytes, low byte first, since package data may sit at odd addresses.
// The bytes 34 12 give 0x1234.
UINT16 ReadU16(const UINT8* bytes) { return static_cast<UINT16>(bytes[0] | (bytes[1] << 8)); }
UINT32 ReadU32(const UINT8* bytes) { return ReadU16(bytes) | (static_cast<UINT32>(ReadU16(bytes + 2)) << 16); }

UINTN AsciiLength(const CHAR8* text) {
  UINTN length = 0;
  while (text[length] != 0) {
    ++length;
  }
  return length;
}

CHAR8 Lower(CHAR8 c) { return c >= 'A' && c <= 'Z' ? static_cast<CHAR8>(c - 'A' + 'a') : c; }

// Language tags compare without regard to case.
bool LanguagesEqual(const CHAR8* a, const CHAR8* b) {
  // Only the end of a needs testing in the loop: if b ends first, its terminator differs from the
  // character in a. For "en" and "en-US" the loop stops at index 2, where b still has '-', so they
  // are not equal.
  UINTN index = 0;
  while (a[index] != 0 && Lower(a[index]) == Lower(b[index])) {
    ++index;
  }
  return a[index] == 0 && b[index] == 0;
}

// Compares the handle with those of the live slots and never dereferences it, so a null, unknown
// or removed handle simply gives nullptr.
PackageListSlot* ToList(EFI_HII_HANDLE handle) {
  for (PackageListSlot& slot : gHii.Lists) {
    if (slot.InUse && slot.Record.HiiHandle == handle) {
      return &slot;
    }
  }
  return nullptr;
}

// The slot must point into gHii.Lists, as the index is its distance from the start of that array.
UINT16 IndexOfList(const PackageListSlot* slot) { return static_cast<UINT16>(slot - gHii.Lists); }

// Index of the language in the list, or kLanguagesPerList.
UINTN FindLanguage(const PackageListSlot* slot, const CHAR8* language) {
  for (UINTN index = 0; index < slot->LanguageCount; ++index) {
    if (LanguagesEqual(slot->Languages[index], language)) {
      return index;
    }
  }
  return kLanguagesPerList;
}

// Expects the length without the terminator and does not look for duplicates, so callers try
// FindLanguage first. Returns the new index, or kLanguagesPerList when the table is full or the
// code is too long; valid indexes end one below that.
UINTN AddLanguage(PackageListSlot* slot, const CHAR8* language, UINTN length) {
  if (slot->LanguageCount == kLanguagesPerList || length >= kLanguageCodeBytes) {
    return kLanguagesPerList;
  }
  CHAR8* code = slot->Languages[slot->LanguageCount];
  CopyBytes(code, language, length);
  code[length] = 0;
  return slot->LanguageCount++;
}

// Entries of a removed list stay in the table but cannot match a newer list, because slot indexes
// are not handed out again before ResetHii.
StringEntry* FindString(UINT16 listIndex, UINTN languageIndex, EFI_STRING_ID id) {
  for (UINTN index = 0; index < gHii.StringCount; ++index) {
    StringEntry& entry = gHii.Strings[index];
    if (entry.ListIndex == listIndex && entry.LanguageIndex == languageIndex && entry.Id == id) {
      return &entry;
    }
  }
  return nullptr;
}

// Copies text (UCS-2 read from possibly unaligned bytes, or 8-bit) into the
// character storage. Returns false when the storage is full.
bool StoreText(const UINT8* text, UINTN length, bool wide, UINT32* offset) {
  // The extra one is the terminator, so an empty text still takes one character.
  if (gHii.CharsUsed + length + 1 > kStringStorageChars) {
    return false;
  }
  *offset = static_cast<UINT32>(gHii.CharsUsed);
  for (UINTN index = 0; index < length; ++index) {
    // An 8-bit character is widened to 16 bits, so readers of Chars need not know which form the
    // package used.
    gHii.Chars[gHii.CharsUsed++] = wide ? ReadU16(text + 2 * index) : text[index];
  }
  gHii.Chars[gHii.CharsUsed++] = 0;
  return true;
}

// Adds a string or replaces the text of an existing key. New text goes to fresh space even when it
// replaces old text, so each call that stores its text uses length + 1 characters of Chars until
// the next reset.
bool PutString(UINT16 listIndex, UINTN languageIndex, EFI_STRING_ID id, const UINT8* text, UINTN length, bool wide) {
  UINT32 offset = 0;
  if (!StoreText(text, length, wide, &offset)) {
    return false;
  }
  // For an existing key only Offset and Length change, so replacing a string needs no free entry.
  StringEntry* entry = FindString(listIndex, languageIndex, id);
  if (entry == nullptr) {
    if (gHii.StringCount == kStringCapacity) {
      return false;
    }
    entry = &gHii.Strings[gHii.StringCount++];
    entry->ListIndex = listIndex;
    entry->LanguageIndex = static_cast<UINT16>(languageIndex);
    entry->Id = id;
  }
  entry->Offset = offset;
  entry->Length = static_cast<UINT32>(length);
  return true;
}

// Reads the NUL-terminated string at `at` (UCS-2 or 8-bit) without passing
// `end`; returns its length in characters, or -1 when it is not terminated.
INTN TextLength(const UINT8* at, const UINT8* end, bool wide) {
  const UINTN unit = wide ? 2 : 1;
  // The whole unit must fit before end. The five bytes 41 00 42 00 00 read as UCS-2 give two
  // characters and then a lone byte, so the result is -1.
  for (INTN length = 0; at + unit <= end; at += unit, ++length) {
    if ((wide ? ReadU16(at) : *at) == 0) {
      return length;
    }
  }
  return -1;
}

// Reads the string blocks of one string package into the table; stops at the
// end block or at a block it does not know.
void ReadStringPackage(PackageListSlot* slot, const UINT8* package, UINTN length) {
  // At least one byte of the language field must be present before the header fields are read.
  if (length < kStringPackageLanguageOffset + 1) {
    return;
  }
  const UINT32 headerSize = ReadU32(package + 4);
  const UINT32 blocksOffset = ReadU32(package + 8);
  // Both values come from the package, so they are held against its length before they are used as
  // offsets. The header must also reach past the start of the language code.
  if (headerSize > length || blocksOffset > length || headerSize <= kStringPackageLanguageOffset) {
    return;
  }
  const auto* language = reinterpret_cast<const CHAR8*>(package + kStringPackageLanguageOffset);
  const INTN languageLength = TextLength(package + kStringPackageLanguageOffset, package + headerSize, false);
  // Covers both an unterminated code (-1) and an empty one (0).
  if (languageLength <= 0) {
    return;
  }
  // Several packages of one list may share a language; their strings then go under the same
  // language index.
  UINTN languageIndex = FindLanguage(slot, language);
  if (languageIndex == kLanguagesPerList) {
    languageIndex = AddLanguage(slot, language, static_cast<UINTN>(languageLength));
    if (languageIndex == kLanguagesPerList) {
      return;
    }
  }
  const UINT8* end = package + length;
  const UINT8* at = package + blocksOffset;
  // Ids are not stored with the strings but follow from their position. Each package starts again
  // at 1, which is how translations in different packages get the same id.
  EFI_STRING_ID id = 1;
  while (at < end) {
    const UINT8 type = *at;
    UINTN count = 1;
    bool wide = true;
    const UINT8* text = nullptr;
    switch (type) {
      case EFI_HII_SIBT_END:
        // Moving to the end leaves the loop normally, so the NextId update after it still runs.
        at = end;
        continue;
      case EFI_HII_SIBT_STRING_UCS2:
        text = at + 1;
        break;
      case kSibtStringUcs2Font:
        text = at + 2;
        break;
      case kSibtStringsUcs2:
        // A count that is cut off is taken as 0. The text pointer then lies past the end, which
        // finishes the loop.
        count = at + 3 <= end ? ReadU16(at + 1) : 0;
        text = at + 3;
        break;
      case kSibtStringsUcs2Font:
        count = at + 4 <= end ? ReadU16(at + 2) : 0;
        text = at + 4;
        break;
      case kSibtStringScsu:
        text = at + 1;
        wide = false;
        break;
      case kSibtStringScsuFont:
        text = at + 2;
        wide = false;
        break;
      case kSibtStringsScsu:
        count = at + 3 <= end ? ReadU16(at + 1) : 0;
        text = at + 3;
        wide = false;
        break;
      case kSibtStringsScsuFont:
        count = at + 4 <= end ? ReadU16(at + 2) : 0;
        text = at + 4;
        wide = false;
        break;
      case EFI_HII_SIBT_SKIP1:
        if (at + 2 > end) {
          return;
        }
        // A skip block leaves ids without a string: at id 4, a skip of 3 makes the next string id
        // 7.
        id = static_cast<EFI_STRING_ID>(id + at[1]);
        at += 2;
        continue;
      case EFI_HII_SIBT_SKIP2:
        if (at + 3 > end) {
          return;
        }
        id = static_cast<EFI_STRING_ID>(id + ReadU16(at + 1));
        at += 3;
        continue;
      case kSibtExt1:
      case kSibtExt2:
      // The length field is 8, 16 or 32 bits wide depending on the type, and it covers the whole
      // block, type byte included, since the step below starts from that byte.
      case kSibtExt4: {
        // Extended blocks carry their own length and no string.
        const UINTN blockLength = type == kSibtExt1   ? (at + 3 <= end ? at[2] : 0)
                                  : type == kSibtExt2 ? (at + 4 <= end ? ReadU16(at + 2) : 0)
                                                      : (at + 6 <= end ? ReadU32(at + 2) : 0);
        // Zero means a truncated or empty length; going on would keep the loop on the same block
        // forever.
        if (blockLength == 0) {
          return;
        }
        at += blockLength;
        continue;
      }
      default:
        return;
    }
    for (UINTN index = 0; index < count; ++index) {
      // The text pointer may already be past the end when the block's own header is cut off, so it
      // is compared before any byte is read.
      const INTN textLength = text <= end ? TextLength(text, end, wide) : -1;
      if (textLength < 0 ||
          !PutString(IndexOfList(slot), languageIndex, id, text, static_cast<UINTN>(textLength), wide)) {
        return;
      }
      // Steps over the text and its terminator: two UCS-2 characters take (2 + 1) * 2 = 6 bytes,
      // two 8-bit ones take 3.
      text += (static_cast<UINTN>(textLength) + 1) * (wide ? 2 : 1);
      ++id;
    }
    // The size of a string block is known only once its strings have been walked.
    at = text;
  }
  // At this point id is one past the last used. If one language ends at 6 and the next at 4,
  // NextId stays 6, so a new id is free in both.
  if (id > slot->NextId) {
    slot->NextId = id;
  }
}

// ---- EFI_HII_DATABASE_PROTOCOL ----

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE* Handle) {
  if (PackageList == nullptr || Handle == nullptr || PackageList->PackageLength < kPackageListHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 total = PackageList->PackageLength;
  const auto* bytes = reinterpret_cast<const UINT8*>(PackageList);
  // Every package must lie inside the list.
  for (UINTN offset = kPackageListHeaderSize; offset + sizeof(EFI_HII_PACKAGE_HEADER) <= total;) {
    // The low 24 bits hold the length and the top 8 the type: 0x0400002A is type 0x04 with 42
    // bytes.
    const UINT32 header = ReadU32(bytes + offset);
    const UINT32 length = header & 0x00FFFFFF;
    // A length below the header size is refused as well, because a zero length would stop the walk
    // from advancing.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || offset + length > total) {
      return EFI_INVALID_PARAMETER;
    }
    if ((header >> 24) == EFI_HII_PACKAGE_END) {
      break;
    }
    offset += length;
  }
  // Only live lists count as duplicates, so a list can be registered again after its removal.
  for (const PackageListSlot& slot : gHii.Lists) {
    if (slot.InUse && GuidEquals(slot.Record.List->PackageListGuid, PackageList->PackageListGuid)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Rounding up keeps the next copy aligned: 45 bytes take 48.
  const UINTN stored = (static_cast<UINTN>(total) + 7) & ~static_cast<UINTN>(7);
  // The last check. Nothing in gHii has changed so far, so a refused list leaves no trace.
  if (gHii.ListCount == kHiiPackageListCapacity || gHii.StorageUsed + stored > kHiiPackageStorageBytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* copy = gHii.Storage + gHii.StorageUsed;
  CopyBytes(copy, PackageList, total);
  gHii.StorageUsed += stored;
  PackageListSlot* slot = &gHii.Lists[gHii.ListCount++];
  slot->InUse = true;
  slot->Record.List = reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(copy);
  slot->Record.DriverHandle = DriverHandle;
  slot->Record.HiiHandle = slot;
  slot->NextId = 1;
  // Walks the copy rather than the caller's memory. The first walk has already checked the package
  // lengths, so they are not tested again here.
  for (UINTN offset = kPackageListHeaderSize; offset + sizeof(EFI_HII_PACKAGE_HEADER) <= total;) {
    const UINT32 header = ReadU32(copy + offset);
    const UINT32 length = header & 0x00FFFFFF;
    if ((header >> 24) == EFI_HII_PACKAGE_END) {
      break;
    }
    if ((header >> 24) == EFI_HII_PACKAGE_STRINGS) {
      ReadStringPackage(slot, copy + offset, length);
    }
    offset += length;
  }
  *Handle = slot->Record.HiiHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE Handle) {
  PackageListSlot* slot = ToList(Handle);
  if (slot == nullptr) {
    return EFI_NOT_FOUND;
  }
  // From here on ToList no longer finds the handle, so string calls on it get EFI_NOT_FOUND. The
  // slot still counts in ListCount.
  slot->InUse = false;  // its storage is not reused
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE* DriverHandle) {
  if (DriverHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PackageListSlot* slot = ToList(PackageListHandle);
  // An unknown handle is an invalid parameter here, while RemovePackageList reports it as not
  // found.
  if (slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *DriverHandle = slot->Record.DriverHandle;
  return EFI_SUCCESS;
}

// This and the following stubs ignore their arguments and change nothing; they fill the table so
// that its entries can all be called.
EFI_STATUS EFIAPI UnsupportedUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE,
                                               const EFI_HII_PACKAGE_LIST_HEADER*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*, UINTN*,
                                              EFI_HII_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN*,
                                                EFI_HII_PACKAGE_LIST_HEADER*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*,
                                                   EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL*, UINT16*, EFI_GUID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*,
                                               EFI_HII_KEYBOARD_LAYOUT*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnsupportedSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*) {
  return EFI_UNSUPPORTED;
}

// Package lists come and go; forms, keyboards and notifications are not
// supported and answer EFI_UNSUPPORTED.
constinit EFI_HII_DATABASE_PROTOCOL gHiiDatabase = {
    NewPackageList,
    RemovePackageList,
    UnsupportedUpdatePackageList,
    UnsupportedListPackageLists,
    UnsupportedExportPackageLists,
    UnsupportedRegisterPackageNotify,
    UnsupportedUnregisterPackageNotify,
    UnsupportedFindKeyboardLayouts,
    UnsupportedGetKeyboardLayout,
    UnsupportedSetKeyboardLayout,
    GetPackageListHandle,
};

// ---- EFI_HII_STRING_PROTOCOL ----

UINTN WideLength(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) {
    ++length;
  }
  return length;
}

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE PackageList, EFI_STRING_ID* StringId,
                            const CHAR8* Language, const CHAR16* LanguageName, const CHAR16* String,
                            const EFI_FONT_INFO*) {
  // Counted before any check, so rejected calls also move towards HiiNewStringFailAt.
  ++gHii.NewStringCalls;
  if (StringId == nullptr || Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageListSlot* slot = ToList(PackageList);
  if (slot == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Tested after the arguments and the handle, so a bad call keeps its own error even when its
  // number matches. The injected failure comes before any language or text is added.
  if (gConfig.HiiNewStringFailAt != 0 && gHii.NewStringCalls == gConfig.HiiNewStringFailAt) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN languageIndex = FindLanguage(slot, Language);
  if (languageIndex == kLanguagesPerList) {
    // A language without a string package gets one.
    languageIndex = AddLanguage(slot, Language, AsciiLength(Language));
    if (languageIndex == kLanguagesPerList) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  const EFI_STRING_ID id = slot->NextId;
  // Refusing 0xFFFF keeps id + 1 from wrapping to 0, which GetString rejects as an id; the highest
  // id given out is 0xFFFE.
  if (id == 0xFFFF || !PutString(IndexOfList(slot), languageIndex, id, reinterpret_cast<const UINT8*>(String),
                                 WideLength(String), true)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The new id is reserved in every other language of the list, with an
  // empty string until SetString gives it that language's text.
  for (UINTN other = 0; other < slot->LanguageCount; ++other) {
    // With length 0 the null text is never read; only a terminator is stored.
    if (other != languageIndex && !PutString(IndexOfList(slot), other, id, nullptr, 0, true)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // Advanced only once every language has its entry. With NextId at 6, the caller gets 6 and the
  // next string gets 7.
  slot->NextId = static_cast<EFI_STRING_ID>(id + 1);
  *StringId = id;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, CHAR16* String, UINTN* StringSize, EFI_FONT_INFO** StringFontInfo) {
  // A null String is allowed only with a size of 0, which asks for the size needed.
  if (Language == nullptr || StringSize == nullptr || StringId == 0 || (String == nullptr && *StringSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageListSlot* slot = ToList(PackageList);
  if (slot == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINTN languageIndex = FindLanguage(slot, Language);
  if (languageIndex == kLanguagesPerList) {
    return EFI_INVALID_LANGUAGE;
  }
  const StringEntry* entry = FindString(IndexOfList(slot), languageIndex, StringId);
  if (entry == nullptr) {
    return EFI_NOT_FOUND;
  }
  // In bytes with the terminator: five characters need (5 + 1) * 2 = 12. It is at least 2, so a
  // size query always ends in EFI_BUFFER_TOO_SMALL and never reaches the copy.
  const UINTN needed = (static_cast<UINTN>(entry->Length) + 1) * sizeof(CHAR16);
  if (*StringSize < needed) {
    *StringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyBytes(String, &gHii.Chars[entry->Offset], needed);
  *StringSize = needed;
  // Font information is not kept by NewString or SetString, so there is none to return.
  if (StringFontInfo != nullptr) {
    *StringFontInfo = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8* Language, const CHAR16* String, const EFI_FONT_INFO*) {
  if (Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageListSlot* slot = ToList(PackageList);
  if (slot == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINTN languageIndex = FindLanguage(slot, Language);
  // Replaces text but never creates an id. An id that NewString reserved with an empty string
  // counts as present, and this is how it gets its translation.
  if (languageIndex == kLanguagesPerList || FindString(IndexOfList(slot), languageIndex, StringId) == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (!PutString(IndexOfList(slot), languageIndex, StringId, reinterpret_cast<const UINT8*>(String), WideLength(String),
                 true)) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE PackageList, CHAR8* Languages,
                               UINTN* LanguagesSize) {
  if (LanguagesSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const PackageListSlot* slot = ToList(PackageList);
  if (slot == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Starts at 1 for the terminator. For "en-US" and "fr-FR" the loop adds 5 and then 5 + 1 for the
  // separator, which makes 12.
  UINTN needed = 1;
  // A configured language string replaces the list's own languages in the answer, but the handle
  // must still be valid.
  if (gConfig.HiiLanguages != nullptr) {
    needed = AsciiLength(gConfig.HiiLanguages) + 1;
  } else {
    for (UINTN index = 0; index < slot->LanguageCount; ++index) {
      needed += AsciiLength(slot->Languages[index]) + (index > 0 ? 1 : 0);
    }
  }
  if (*LanguagesSize < needed) {
    *LanguagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a caller may pass null with a size of 0 to learn how much is
  // needed.
  if (Languages == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gConfig.HiiLanguages != nullptr) {
    CopyBytes(Languages, gConfig.HiiLanguages, needed);
  } else {
    // Must write exactly the bytes counted above, so a change to the separator or the order has to
    // be made in both loops.
    UINTN at = 0;
    for (UINTN index = 0; index < slot->LanguageCount; ++index) {
      if (index > 0) {
        Languages[at++] = ';';
      }
      const UINTN length = AsciiLength(slot->Languages[index]);
      CopyBytes(Languages + at, slot->Languages[index], length);
      at += length;
    }
    Languages[at] = 0;
  }
  *LanguagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnsupportedGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, const CHAR8*, CHAR8*,
                                                   UINTN*) {
  return EFI_UNSUPPORTED;
}

// Secondary languages are not supported; every other member works.
constinit EFI_HII_STRING_PROTOCOL gHiiString = {NewString, GetString, SetString, GetLanguages,
                                                UnsupportedGetSecondaryLanguages};

}  // namespace

// The slots have to be zeroed, not just uncounted: ToList scans them all by InUse, and
// NewPackageList relies on LanguageCount being 0. Old handles must be dropped, since a new list
// can get the same slot address.
void ResetHii() {
  gHii.ListCount = 0;
  gHii.StorageUsed = 0;
  gHii.StringCount = 0;
  gHii.CharsUsed = 0;
  gHii.NewStringCalls = 0;
  ZeroBytes(gHii.Lists, sizeof(gHii.Lists));
}

EFI_STATUS InstallHiiDatabase() { return InstallOnNewHandle(EFI_HII_DATABASE_PROTOCOL_GUID, &gHiiDatabase); }
EFI_STATUS InstallHiiString() { return InstallOnNewHandle(EFI_HII_STRING_PROTOCOL_GUID, &gHiiString); }

}  // namespace platform

using namespace platform;

// Counts the lists accepted since the last reset, removed ones included.
UINTN HiiPackageListCount() { return gHii.ListCount; }

// Indexes follow the order of registration. The record of a removed list is still returned, and
// its List pointer still refers to the stored copy.
const HiiPackageListRecord* HiiPackageList(UINTN index) {
  return index < gHii.ListCount ? &gHii.Lists[index].Record : nullptr;
}

UINTN HiiNewStringCallCount() { return gHii.NewStringCalls; }
