// Compiles as driver code: freestanding headers and plain code only.
#include <stddef.h>
#include <stdint.h>
uint64_t Sum(const uint32_t* values, size_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += values[i];
  return sum;
}
