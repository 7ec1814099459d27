// HOB lists built byte by byte for the tests of the HOB walk and of the BIST
// list reader: well-formed ones and every malformed shape. A built list lives
// in a heap block of exactly its size, so that AddressSanitizer reports any
// read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/base.h"
#include "uefi/hob.h"

namespace hobtest {

// A built list. The block stays where it is when the list is moved.
struct HobBlock {
  std::unique_ptr<UINT8[]> bytes;
  size_t length = 0;
  UINT8* data() const { return bytes.get(); }
  size_t size() const { return length; }
};

class HobListBuilder {
 public:
  // Starts with the phase hand-off table (56 bytes).
  HobListBuilder();

  // A generic header declaring Length, followed by Length - 8 zero bytes
  // (none when Length is below 8).
  HobListBuilder& Hob(UINT16 Type, UINT16 Length);
  // A GUID-extension HOB of the data (zeros when Data is NULL) rounded up
  // to 8 bytes.
  HobListBuilder& GuidHob(const EFI_GUID& Name, const void* Data = nullptr, size_t Size = 0);
  // A GUID-extension HOB declaring Length, with as many bytes behind its
  // header as given (which need not agree with Length).
  HobListBuilder& GuidHobDeclaring(const EFI_GUID& Name, UINT16 Length, const void* Data, size_t Size);
  // Only the 8-byte generic header.
  HobListBuilder& Header(UINT16 Type, UINT16 Length);
  HobListBuilder& Raw(const void* Data, size_t Size);
  // The end-of-list HOB; the hand-off table names the last one appended.
  HobListBuilder& End();

  size_t Size() const { return bytes_.size(); }

  // The list in a block of exactly Size bytes (default: all that was
  // appended; shorter cuts the list, longer pads with zeros), its hand-off
  // table naming the end HOB at EndOffset (default: the last End()).
  HobBlock Build(std::optional<size_t> Size = {}, std::optional<size_t> EndOffset = {}) const;

 private:
  std::vector<UINT8> bytes_;
  size_t endOffset_ = 0;
};

// The offset of a HOB the walk returned, or -1 for NULL.
inline ptrdiff_t OffsetIn(const HobBlock& Block, const void* Hob) {
  return Hob == nullptr ? -1 : static_cast<const UINT8*>(Hob) - Block.data();
}

}  // namespace hobtest
