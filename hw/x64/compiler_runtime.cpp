// The few library routines the compiler may emit calls to in a freestanding
// image (structure copies, zero-initialised locals).
#include "uefi/base.h"

extern "C" {

// String instructions rather than loops: a loop here could itself be turned
// back into a call to the routine being defined.
void* memcpy(void* destination, const void* source, size_t length) {
  void* d = destination;
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(length) : : "memory");
  return destination;
}

void* memmove(void* destination, const void* source, size_t length) {
  auto* d = static_cast<UINT8*>(destination);
  const auto* s = static_cast<const UINT8*>(source);
  if (d <= s || d >= s + length) {
    return memcpy(destination, source, length);
  }
  // Overlap with the destination above the source: copy downwards.
  d += length - 1;
  s += length - 1;
  __asm__ volatile("std; rep movsb; cld" : "+D"(d), "+S"(s), "+c"(length) : : "memory");
  return destination;
}

void* memset(void* buffer, int value, size_t length) {
  void* d = buffer;
  __asm__ volatile("rep stosb" : "+D"(d), "+c"(length) : "a"(value) : "memory");
  return buffer;
}

int memcmp(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const UINT8*>(a);
  const auto* y = static_cast<const UINT8*>(b);
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) {
      return x[i] < y[i] ? -1 : 1;
    }
  }
  return 0;
}

// The linker looks for this symbol when floating point is used.
int _fltused = 0;

}  // extern "C"
