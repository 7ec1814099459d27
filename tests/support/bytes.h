// Objects compared byte for byte, padding included: where a test proves that
// code stored nothing into a record, a store into its padding counts too.
#pragma once

#include <cstddef>
#include <optional>

namespace testsupport {

// The offset of the first byte at which the two objects differ, or nullopt
// when every byte is the same.
template <typename T>
std::optional<size_t> FirstDifferentByte(const T& a, const T& b) {
  const auto* left = reinterpret_cast<const unsigned char*>(&a);
  const auto* right = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = 0; i < sizeof(T); ++i) {
    if (left[i] != right[i]) return i;
  }
  return std::nullopt;
}

}  // namespace testsupport
