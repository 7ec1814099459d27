// printf-style text for the simulated machine's reports and stop messages.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

inline std::string Hex(uint64_t value) { return Format("0x%" PRIX64, value); }

}  // namespace sim
