// The driver's strings: the 8-bit string routines, the language cursor, the
// package list it builds, and the brand string registered in every
// language of its list on a booted platform.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "info/hii_registration.h"
#include "platform/dxe/platform_protocols.h"
#include "tests/info/info_fixture.h"
#include "uefi/guids.h"

namespace info_test {
namespace {

// Only the sign of the result is pinned, not its size. The length is an upper bound: a shared NUL
// ends the comparison, so two empty strings with length 5 are equal and nothing behind their
// terminators may be read.
TEST(AsciiTest, CompareNIsABoundedPrefixCompare) {
  struct Case {
    const char* first;
    const char* second;
    UINTN length;
    int sign;  // of the result
  };
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-4770 CPU", "Intel(R) Core(TM) i7", 20, 0},
      {"Intel(R) Core(TM) i7", "Intel(R) Core(TM) i7", 20, 0},
      {"Intel(R) Xeon(R) CPU", "Intel(R) Core(TM) i7", 20, 1},  // 'X' > 'C'
      {"Intel(R) Core(TM) i5", "Intel(R) Core(TM) i7", 20, -1},
      {"anything", "else", 0, 0},
      {"Intel", "Intel(R) Core(TM) i7", 20, -1},  // the first string ends first
      {"abc", "abd", 2, 0},
      {"\xC0", "A", 1, 1},  // compared as unsigned bytes
      {"", "", 5, 0},
  };
  for (const Case& c : cases) {
    const INTN result = AsciiCompareN(c.first, c.second, c.length);
    // The two comparisons map any result to -1, 0 or 1; a byte difference such as 'X' - 'C' = 21
    // counts as 1.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " / " << c.second << " / " << c.length;
  }
}

TEST(AsciiTest, LengthAndCopy) {
  EXPECT_EQ(AsciiLength(""), 0U);
  EXPECT_EQ(AsciiLength("Intel(R) Pentium(R) CPU"), 23U);
  char buffer[16];
  // The fill makes an overrun visible: after "en-US" and its NUL have taken bytes 0 to 5, byte 6
  // must still be 'x'.
  std::memset(buffer, 'x', sizeof(buffer));
  CHAR8* end = AsciiCopy(buffer, "en-US");
  EXPECT_STREQ(buffer, "en-US");
  EXPECT_EQ(end, buffer + 6);  // behind the NUL
  EXPECT_EQ(buffer[6], 'x');
}

TEST(LanguageCursorTest, YieldsEachCodeAndStopsOnTheNul) {
  const CHAR8* list = "en-US;fr-FR";
  const CHAR8* cursor = list;
  CHAR8 code[kLanguageCodeBufferSize];
  // The returned length counts the code alone, while the cursor also steps over the ';'. It
  // therefore moves 6 characters for a code of 5 and the next call starts on the 'f'.
  EXPECT_EQ(GetNextLanguage(&cursor, code, sizeof(code)), 5U);
  EXPECT_STREQ(code, "en-US");
  EXPECT_EQ(cursor, list + 6);
  EXPECT_EQ(GetNextLanguage(&cursor, code, sizeof(code)), 5U);
  EXPECT_STREQ(code, "fr-FR");
  // The last code has no separator, so the cursor rests on the NUL at 6 + 5 = 11 and does not pass
  // it. A caller can loop on *cursor without reading beyond the list.
  EXPECT_EQ(*cursor, '\0');
  EXPECT_EQ(cursor, list + 11);

  const CHAR8* single = "en-US";
  cursor = single;
  GetNextLanguage(&cursor, code, sizeof(code));
  EXPECT_STREQ(code, "en-US");
  EXPECT_EQ(*cursor, '\0');

  const CHAR8* none = nullptr;
  // The old content proves that the code buffer is emptied even when there is no list. A caller
  // that ignores the returned 0 then sees no stale code.
  std::strcpy(code, "junk");
  EXPECT_EQ(GetNextLanguage(&none, code, sizeof(code)), 0U);
  EXPECT_STREQ(code, "");
  std::strcpy(code, "junk");
  EXPECT_EQ(GetNextLanguage(nullptr, code, sizeof(code)), 0U);
  EXPECT_STREQ(code, "");

  // A code that does not fit is skipped, not copied.
  const std::string longCode(kLanguageCodeBufferSize, 'q');
  // This code has as many characters as the buffer has bytes, which leaves no room for the NUL.
  const std::string withLong = longCode + ";de-DE";
  cursor = withLong.c_str();
  // The true length is returned although nothing was copied, so a skipped code is recognised by
  // the empty buffer and not by a return of 0. The cursor still advances, which lets the next call
  // find de-DE.
  EXPECT_EQ(GetNextLanguage(&cursor, code, sizeof(code)), kLanguageCodeBufferSize);
  EXPECT_STREQ(code, "");
  GetNextLanguage(&cursor, code, sizeof(code));
  EXPECT_STREQ(code, "de-DE");
  // 47 characters still fit.
  const std::string longest(kMaxLanguageCodeLength, 'r');
  cursor = longest.c_str();
  EXPECT_EQ(GetNextLanguage(&cursor, code, sizeof(code)), kMaxLanguageCodeLength);
  EXPECT_EQ(std::string(code), longest);
}

// Text of a string of the driver's package list, or nullopt.
std::optional<std::u16string> StringOf(Booted& booted, const char* language, EFI_STRING_ID id) {
  std::optional<std::u16string> text;
  EXPECT_TRUE(booted.platform->RunOnBsp([&] {
    void* interface = nullptr;
    // A fatal assertion leaves only the lambda, so StringOf still returns, with no text.
    ASSERT_EQ(FirmwareBootServices->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    auto* strings = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
    CHAR16 buffer[128];
    // GetString takes the size in bytes, here 256, which holds 127 characters and the NUL. Any
    // error, a longer string included, comes back as nullopt.
    UINTN size = sizeof(buffer);
    if (!EFI_ERROR(strings->GetString(strings, language, HiiHandle, id, buffer, &size, nullptr))) text = buffer;
  }));
  return text;
}

// Finds the first processor record of type 3. The pointer refers into booted.report and must not
// outlive it; null comes with a recorded failure, so callers assert before they dereference it.
const scenario::DataHubEntry* VersionRecord(const Booted& booted) {
  for (const auto& r : booted.report.dataHub) {
    if (r.subclass == "processor" && r.type == 3) return &r;
  }
  ADD_FAILURE() << "no version record";
  return nullptr;
}

// Must match the platform's default language list, which the last test spells out as one string.
constexpr const char* kLanguages[] = {"en-US",  "fr-FR", "ja-JP", "ko-KR", "zh-CHT",
                                      "zh-CHS", "ru-RU", "es-MX", "pt-BR", "uqi"};

TEST(HiiRegistrationTest, PackageListOfTheStringArrays) {
  Booted booted = Boot({});
  ASSERT_NE(booted.platform, nullptr);
  // An array whose leading u32 is 873: 20 + 869 + 4 bytes.
  std::vector<UINT8> array(873);
  const UINT32 length = 873;
  std::memcpy(array.data(), &length, 4);
  // Neighbouring bytes differ, so a payload copied from or to a shifted offset fails the
  // comparison below.
  for (size_t i = 4; i < array.size(); ++i) array[i] = static_cast<UINT8>(i * 7);
  std::vector<UINT8> list;
  ASSERT_TRUE(booted.platform->RunOnBsp([&] {
    const UINT8* arrays[] = {array.data()};
    const EFI_GUID guid = PROCESSOR_PRODUCER_GUID;
    // The leading u32 counts itself and is not copied: 873 - 4 = 869 payload bytes follow the
    // 20-byte header, made of a 16-byte GUID and a 4-byte length.
    EFI_HII_PACKAGE_LIST_HEADER* built = BuildHiiPackageList(1, &guid, arrays);
    ASSERT_NE(built, nullptr);
    // The list is copied out before its pool memory is freed, so the checks can run after the
    // lambda.
    list.assign(reinterpret_cast<UINT8*>(built), reinterpret_cast<UINT8*>(built) + built->PackageLength);
    FreeBootPool(built);
  }));
  ASSERT_EQ(list.size(), 893U);
  EXPECT_EQ(std::memcmp(list.data(), &PROCESSOR_PRODUCER_GUID, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(list.data() + 20, array.data() + 4, 869), 0);
  // An end package: a 24-bit little-endian length of 4, then type 0xDF. It fills the last four of
  // the 893 bytes, from offset 889.
  const UINT8 end[4] = {0x04, 0x00, 0x00, 0xDF};
  EXPECT_EQ(std::memcmp(list.data() + 889, end, 4), 0);

  // The driver's own list: every package registered, ten languages, the
  // fixed strings under their ids.
  ASSERT_EQ(HiiPackageListCount(), 1U);
  UINT32 arrayLength = 0;
  std::memcpy(&arrayLength, ProcessorStrings, 4);
  // The same arithmetic as for the made-up array: the length word goes, the header and the end
  // package are added.
  EXPECT_EQ(HiiPackageList(0)->List->PackageLength, 20 + (arrayLength - 4) + 4);
  const char16_t* english[] = {
      u"English", u"Intel(R) Genuine processor", u"Unknown", u"Intel(R) Corporation", u"L1-Cache", u"L2-Cache",
      u"L3-Cache"};
  for (EFI_STRING_ID id = 1; id <= 7; ++id) EXPECT_EQ(StringOf(booted, "en-US", id), english[id - 1]) << id;
  for (const char* language : kLanguages) EXPECT_TRUE(StringOf(booted, language, 1).has_value()) << language;
  // French has its language name under id 1 but no id 2. The lookup fails and does not fall back
  // to the English text.
  EXPECT_FALSE(StringOf(booted, "fr-FR", 2).has_value());
}

TEST(HiiRegistrationTest, TheBrandStringIsReadableInEveryLanguageUnderOneId) {
  Booted booted = Boot({});
  const scenario::DataHubEntry* version = VersionRecord(booted);
  ASSERT_NE(version, nullptr);
  const auto id = static_cast<EFI_STRING_ID>(FieldOf(*version, "string_id"));
  EXPECT_EQ(id, 8);  // the first id after the package's seven
  EXPECT_EQ(TextOf(*version), "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  // The record carries a single string id, so the text must be found under that id whichever
  // language a reader asks for.
  for (const char* language : kLanguages) {
    EXPECT_EQ(StringOf(booted, language, id), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz") << language;
  }
  // One new id, not one per language.
  EXPECT_EQ(HiiNewStringCallCount(), 1U);
  // Checks the same from the database side: ids handed out per language would have made id 9
  // exist.
  EXPECT_FALSE(StringOf(booted, "en-US", id + 1).has_value());
}

TEST(HiiRegistrationTest, LongLanguageListsAndLongCodes) {
  // More than 4096 bytes of codes, most of them too long for the 48-byte
  // buffer: those are skipped; the first code that fits gets the new string
  // (which makes its package), the others are set under that id.
  const std::string tooLong(kLanguageCodeBufferSize, 'z');
  const std::string longest(kMaxLanguageCodeLength, 'y');
  std::string languages = longest + ";" + tooLong;
  while (languages.size() < 5000) languages += ";" + tooLong;
  // The loop ends at 96 + 101 * 49 = 5045 characters, so these two codes lie behind the first 4096
  // bytes. They get the string only if the list is read to its end.
  languages += ";en-US;fr-FR";
  scenario::Options options;
  options.hiiLanguages = languages;
  Booted booted = Boot(options);
  const scenario::DataHubEntry* version = VersionRecord(booted);
  ASSERT_NE(version, nullptr);
  const auto id = static_cast<EFI_STRING_ID>(FieldOf(*version, "string_id"));
  EXPECT_EQ(id, 8);
  // The 47-character code comes first in the list and fits, so it is the one that receives the new
  // string and fixes the id for the other two.
  EXPECT_EQ(StringOf(booted, longest.c_str(), id), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(StringOf(booted, "en-US", id), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(StringOf(booted, "fr-FR", id), u"Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
  EXPECT_EQ(HiiNewStringCallCount(), 1U);
}

// Three different ways to end up without a new string must give the same result: the version
// record names the package's fixed string 2.
TEST(HiiRegistrationTest, TheVersionRecordFallsBackWhenTheStringCannotBeAdded) {
  struct Case {
    const char* what;
    scenario::Options options;
  };
  Case cases[3];
  cases[0].what = "NewString fails";
  cases[0].options.hiiNewStringFailAt = 1;
  cases[1].what = "no HII string protocol";
  cases[1].options.absentProtocols = {scenario::PlatformProtocol::HiiString};
  cases[2].what = "no language fits";
  // The only code is 48 characters long and is skipped, so no language is left to add the string
  // to.
  cases[2].options.hiiLanguages = std::string(kLanguageCodeBufferSize, 'z');
  for (const Case& c : cases) {
    Booted booted = Boot(c.options);
    const scenario::DataHubEntry* version = VersionRecord(booted);
    ASSERT_NE(version, nullptr) << c.what;
    EXPECT_EQ(FieldOf(*version, "string_id"), 2U) << c.what;
    // Without the string protocol the id cannot be turned into text, so that case checks the id
    // alone.
    if (c.options.absentProtocols.empty()) {
      EXPECT_EQ(TextOf(*version), "Intel(R) Genuine processor") << c.what;
    }
  }
}

TEST(HiiRegistrationTest, NoLanguageListIsNotFound) {
  Booted booted = Boot({});
  ASSERT_TRUE(booted.platform->RunOnBsp([&] {
    // The address of a local variable serves as a handle that the HII database never issued.
    int notAList = 0;
    // An arbitrary start value: it must survive the failed call, which shows that the id is
    // written only on success.
    EFI_STRING_ID id = 77;
    EXPECT_EQ(NewStringForAllLanguages(&notAList, &id, u"text"), EFI_NOT_FOUND);
    EXPECT_EQ(id, 77);
    EXPECT_EQ(GetSupportedLanguages(&notAList), nullptr);
    // The list comes from boot-services pool and belongs to the caller, hence the FreeBootPool
    // below.
    CHAR8* languages = GetSupportedLanguages(HiiHandle);
    ASSERT_NE(languages, nullptr);
    EXPECT_STREQ(languages, "en-US;fr-FR;ja-JP;ko-KR;zh-CHT;zh-CHS;ru-RU;es-MX;pt-BR;uqi");
    FreeBootPool(languages);
  }));
}

}  // namespace
}  // namespace info_test
