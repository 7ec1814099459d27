// Edits of microcode patches in the tests: little-endian dwords and the two
// checksums made right again after an edit.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace microcode_test {

// Little-endian dword access into a patch.
inline uint32_t GetDword(const std::vector<uint8_t>& p, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, p.data() + offset, 4);
  return v;
}
inline void PutDword(std::vector<uint8_t>* p, size_t offset, uint32_t v) { std::memcpy(p->data() + offset, &v, 4); }

// Makes the header's checksum right again after an edit of header or data.
inline void FixHeaderChecksum(std::vector<uint8_t>* p) {
  const uint32_t dataSize = GetDword(*p, 28);
  const size_t bytes = dataSize == 0 ? 2048 : dataSize + 48;
  PutDword(p, 16, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; i += 4) sum += GetDword(*p, i);
  PutDword(p, 16, 0U - sum);
}

// Makes the extended table's checksum right again (table at 48 + DataSize).
inline void FixExtendedChecksum(std::vector<uint8_t>* p) {
  const size_t table = 48 + GetDword(*p, 28);
  PutDword(p, table + 4, 0);
  uint32_t sum = 0;
  for (size_t i = table; i + 4 <= p->size(); i += 4) sum += GetDword(*p, i);
  PutDword(p, table + 4, 0U - sum);
}

}  // namespace microcode_test
