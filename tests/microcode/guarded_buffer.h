// A buffer whose last byte sits right in front of an inaccessible page: a
// read past the end faults at once instead of reading a neighbour.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace microcode_test {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    dataPages_ = (size_ + page - 1) / page * page;
    if (dataPages_ == 0) dataPages_ = page;
    mapping_ = static_cast<uint8_t*>(
        mmap(nullptr, dataPages_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(mapping_ + dataPages_, page, PROT_NONE);
    data_ = mapping_ + dataPages_ - size_;
    if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
    mappingSize_ = dataPages_ + page;
  }
  ~GuardedBuffer() { munmap(mapping_, mappingSize_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t dataPages_ = 0;
  size_t mappingSize_ = 0;
  uint8_t* mapping_ = nullptr;
  uint8_t* data_ = nullptr;
};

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
