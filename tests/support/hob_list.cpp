/*
 * Appends HOBs to a growing byte vector and copies it into a separate block on Build. The
 * appending methods end in Raw or a resize and return the builder, so calls can be chained.
 * Lengths are written as given, which lets a list contradict itself.
 */
#include "tests/support/hob_list.h"

#include <algorithm>
#include <cstring>

namespace hobtest {

HobListBuilder::HobListBuilder() {
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Raw(&handoff, sizeof(handoff));
}

HobListBuilder& HobListBuilder::Header(UINT16 Type, UINT16 Length) {
  const EFI_HOB_GENERIC_HEADER header{Type, Length, 0};
  return Raw(&header, sizeof(header));
}

HobListBuilder& HobListBuilder::Hob(UINT16 Type, UINT16 Length) {
  Header(Type, Length);
  // Without the test, a Length of 4 would shrink the vector by 4 and cut into the header just
  // written.
  if (Length > sizeof(EFI_HOB_GENERIC_HEADER)) bytes_.resize(bytes_.size() + Length - sizeof(EFI_HOB_GENERIC_HEADER));
  return *this;
}

HobListBuilder& HobListBuilder::GuidHob(const EFI_GUID& Name, const void* Data, size_t Size) {
  // Rounds up to a multiple of 8: 5 becomes 8, while 0 and 8 stay.
  const size_t padded = (Size + 7) & ~size_t{7};
  std::vector<UINT8> data(padded, 0);
  if (Data != nullptr && Size != 0) std::memcpy(data.data(), Data, Size);
  return GuidHobDeclaring(Name, static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + padded), data.data(), padded);
}

HobListBuilder& HobListBuilder::GuidHobDeclaring(const EFI_GUID& Name, UINT16 Length, const void* Data, size_t Size) {
  Header(EFI_HOB_TYPE_GUID_EXTENSION, Length);
  Raw(&Name, sizeof(Name));
  return Raw(Data, Size);
}

HobListBuilder& HobListBuilder::Raw(const void* Data, size_t Size) {
  const auto* bytes = static_cast<const UINT8*>(Data);
  if (Size != 0) bytes_.insert(bytes_.end(), bytes, bytes + Size);
  return *this;
}

HobListBuilder& HobListBuilder::End() {
  // Taken before the header is appended, so it is the offset where the end HOB starts.
  endOffset_ = bytes_.size();
  return Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
}

HobBlock HobListBuilder::Build(std::optional<size_t> Size, std::optional<size_t> EndOffset) const {
  HobBlock block;
  block.length = Size.value_or(bytes_.size());
  // The array starts zeroed, which supplies the padding when Size exceeds the appended bytes.
  block.bytes = std::make_unique<UINT8[]>(block.length);
  std::memcpy(block.data(), bytes_.data(), std::min(block.length, bytes_.size()));
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(block.data());
  // The end pointer is an absolute address, known only now that the block exists. A block too
  // short for the whole table is left unpatched, since the write could pass its end.
  if (block.length >= sizeof(*handoff)) {
    handoff->EfiEndOfHobList = reinterpret_cast<UINT64>(block.data()) + EndOffset.value_or(endOffset_);
  }
  return block;
}

}  // namespace hobtest
