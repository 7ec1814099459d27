// A buffer whose last byte sits right in front of an inaccessible page: a
// read past the end faults at once instead of reading a neighbour. For tests
// and fuzzers of parsers of outside input (microcode patches, HOB lists).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace testsupport {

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

}  // namespace testsupport
