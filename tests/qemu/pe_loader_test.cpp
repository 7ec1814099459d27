// The QEMU firmware's PE32+ loader on the real procinit.efi: where it puts
// the image, how it relocates it, and what it refuses.
#include "platform/qemu/pe_loader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadImage() {
  std::ifstream file(PROCINIT_EFI_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

uint32_t Get32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}
void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); }
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); }

// Offsets into the file, found the way the format defines them.
struct Layout {
  size_t coff;      // COFF file header
  size_t optional;  // optional header
  size_t sections;  // section table
  uint16_t sectionCount;
};
Layout LayoutOf(const std::vector<uint8_t>& f) {
  Layout l;
  l.coff = Get32(f, 0x3C) + 4;
  l.optional = l.coff + 20;
  uint16_t optionalSize;
  std::memcpy(&optionalSize, f.data() + l.coff + 16, 2);
  std::memcpy(&l.sectionCount, f.data() + l.coff + 2, 2);
  l.sections = l.optional + optionalSize;
  return l;
}
// File offset of an RVA inside some section's raw data.
size_t FileOffsetOf(const std::vector<uint8_t>& f, uint32_t rva) {
  Layout l = LayoutOf(f);
  for (uint16_t i = 0; i < l.sectionCount; ++i) {
    size_t s = l.sections + 40u * i;
    uint32_t va = Get32(f, s + 12);
    uint32_t raw = Get32(f, s + 16);
    if (rva >= va && rva < va + raw) return Get32(f, s + 20) + (rva - va);
  }
  ADD_FAILURE() << "RVA 0x" << std::hex << rva << " is in no section";
  return 0;
}

// A page-aligned buffer, as the firmware gets from AllocatePages.
struct PageBuffer {
  explicit PageBuffer(size_t size) : size(size), data(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {}
  ~PageBuffer() { std::free(data); }
  size_t size;
  uint8_t* data;
};

class PeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ReadImage();
    if (file_.empty()) GTEST_SKIP() << PROCINIT_EFI_IMAGE << " is missing: build the firmware preset first";
    PeImageInfo info{};
    ASSERT_EQ(InspectPeImage(file_.data(), file_.size(), &info), PeLoadStatus::Loaded);
    info_ = info;
  }
  std::vector<uint8_t> file_;
  PeImageInfo info_{};
};

// Loaded at two addresses one page apart, the copies differ only in the
// relocated words, each by exactly 0x1000: a wrong delta, a missed block or a
// misplaced entry shows up as a difference of another kind or count. Adding
// 0x1000 to an address always changes its second byte and never its first,
// which is how each relocated word is found.
TEST_F(PeLoaderTest, RelocatesEveryDir64WordByTheLoadDistance) {
  constexpr uint64_t kDistance = 0x1000;
  PageBuffer buffer(info_.SizeOfImage + kDistance);
  LoadedPeImage first{};
  ASSERT_EQ(LoadPeImage(file_.data(), file_.size(), buffer.data, buffer.size, &first), PeLoadStatus::Loaded);
  const std::vector<uint8_t> atFirst(first.Base, first.Base + first.Size);
  LoadedPeImage second{};
  ASSERT_EQ(LoadPeImage(file_.data(), file_.size(), buffer.data + kDistance, buffer.size - kDistance, &second),
            PeLoadStatus::Loaded);
  ASSERT_GT(first.RelocationsApplied, 0u) << "the driver's protocol tables need relocations";
  EXPECT_EQ(second.RelocationsApplied, first.RelocationsApplied);
  EXPECT_EQ(first.Size, info_.SizeOfImage);
  EXPECT_EQ(static_cast<uint8_t*>(second.EntryPoint) - second.Base, static_cast<ptrdiff_t>(info_.EntryPointRva));

  const uint64_t firstBase = reinterpret_cast<uint64_t>(buffer.data);
  uint32_t relocatedWords = 0;
  for (size_t at = 0; at < first.Size; ++at) {
    if (atFirst[at] == second.Base[at]) continue;
    ASSERT_GE(at, 1u);
    const size_t word = at - 1;
    ASSERT_LE(word + 8, first.Size);
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, atFirst.data() + word, 8);
    std::memcpy(&b, second.Base + word, 8);
    ASSERT_EQ(b - a, kDistance) << "word at RVA 0x" << std::hex << word;
    // Relocated for the first load, the word points into that image.
    EXPECT_GE(a, firstBase) << "word at RVA 0x" << std::hex << word;
    EXPECT_LT(a, firstBase + first.Size) << "word at RVA 0x" << std::hex << word;
    ++relocatedWords;
    at = word + 7;
  }
  // The relocated words and the headers' ImageBase, which names the load address.
  EXPECT_EQ(relocatedWords, first.RelocationsApplied + 1);

  // A word the loader missed still holds an address at the linked base.
  for (size_t at = 0; at + 8 <= first.Size; ++at) {
    uint64_t value = 0;
    std::memcpy(&value, atFirst.data() + at, 8);
    EXPECT_FALSE(value >= info_.LinkedBase && value < info_.LinkedBase + info_.SizeOfImage)
        << "unrelocated address 0x" << std::hex << value << " at RVA 0x" << at;
  }
}

TEST_F(PeLoaderTest, RefusesBuffersItCannotUse) {
  PageBuffer buffer(info_.SizeOfImage + 4096);
  LoadedPeImage image{};
  EXPECT_EQ(LoadPeImage(file_.data(), file_.size(), buffer.data, info_.SizeOfImage - 1, &image),
            PeLoadStatus::BufferTooSmall);
  EXPECT_EQ(LoadPeImage(file_.data(), file_.size(), buffer.data + 16, info_.SizeOfImage, &image),
            PeLoadStatus::BufferMisaligned);
}

struct Corruption {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  PeLoadStatus expected;
};

TEST_F(PeLoaderTest, RefusesImagesTheFirmwareCannotStart) {
  const Layout l = LayoutOf(file_);
  const size_t relocationDirectory = l.optional + 112 + 5 * 8;
  const Corruption cases[] = {
      {"shorter than a DOS header", [](auto& f) { f.resize(0x30); }, PeLoadStatus::Truncated},
      {"no MZ", [](auto& f) { f[0] = 'Z'; }, PeLoadStatus::NotMz},
      {"no PE signature", [&](auto& f) { f[l.coff - 4 + 1] = 'X'; }, PeLoadStatus::NotPe},
      {"PE header beyond the file", [](auto& f) { Put32(f, 0x3C, static_cast<uint32_t>(f.size())); },
       PeLoadStatus::Truncated},
      {"IA-32 machine", [&](auto& f) { Put16(f, l.coff, 0x014C); }, PeLoadStatus::NotAmd64},
      {"PE32 magic", [&](auto& f) { Put16(f, l.optional, 0x010B); }, PeLoadStatus::NotPe32Plus},
      {"EFI application", [&](auto& f) { Put16(f, l.optional + 68, 10); }, PeLoadStatus::NotBootServiceDriver},
      {"runtime driver", [&](auto& f) { Put16(f, l.optional + 68, 12); }, PeLoadStatus::NotBootServiceDriver},
      {"import table", [&](auto& f) { Put32(f, l.optional + 112 + 8 + 4, 40); }, PeLoadStatus::HasImports},
      {"section table beyond the file", [&](auto& f) { f.resize(l.sections + 20); }, PeLoadStatus::Truncated},
      {"section raw data beyond the file", [&](auto& f) { Put32(f, l.sections + 20, static_cast<uint32_t>(f.size())); },
       PeLoadStatus::Truncated},
      {"section past SizeOfImage", [&](auto& f) { Put32(f, l.sections + 12, 0x7FFFF000); }, PeLoadStatus::BadLayout},
      {"entry point past SizeOfImage", [&](auto& f) { Put32(f, l.optional + 16, 0x7FFFFFF0); },
       PeLoadStatus::BadLayout},
      {"relocations past SizeOfImage", [&](auto& f) { Put32(f, relocationDirectory + 4, 0x7FFFFFF0); },
       PeLoadStatus::BadLayout},
      {"HIGHLOW relocation",
       [&](auto& f) {
         size_t block = FileOffsetOf(f, Get32(f, relocationDirectory));
         Put16(f, block + 8, static_cast<uint16_t>((3u << 12) | 0x10));
       },
       PeLoadStatus::UnsupportedRelocation},
      {"relocation block longer than the directory",
       [&](auto& f) {
         size_t block = FileOffsetOf(f, Get32(f, relocationDirectory));
         Put32(f, block + 4, Get32(f, relocationDirectory + 4) + 8);
       },
       PeLoadStatus::BadLayout},
  };
  PageBuffer buffer(1 << 20);
  for (const Corruption& c : cases) {
    std::vector<uint8_t> f = file_;
    c.apply(f);
    LoadedPeImage image{};
    EXPECT_EQ(LoadPeImage(f.data(), f.size(), buffer.data, buffer.size, &image), c.expected)
        << c.name << ": got " << PeLoadStatusName(LoadPeImage(f.data(), f.size(), buffer.data, buffer.size, &image));
  }
}

}  // namespace
