// Strict readers of option values.
#include "tools/procsim/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace procsim {

namespace {

// Turns the text of one option or environment variable into a checked number or a pair of values.
// A reader tests the shape of the whole text first and its range second, and ends in Fail, whose
// UsageError starts with the option's name. Split gives both halves that same name, so an error in
// either half still points at the option the user typed.
std::string RangeText(uint64_t min, uint64_t max, NumberBase base) {
  if (base == NumberBase::kHex) return Hex(min) + " to " + Hex(max);
  return std::to_string(min) + " to " + std::to_string(max);
}

std::string RealText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

// Width counts the digits after "0x": Hex(255, 8) gives "0x000000FF", and the default width 0 adds
// no padding.
std::string Hex(uint64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

void OptionValue::Fail(const std::string& what) const { throw UsageError(option_ + ": " + what); }

uint64_t OptionValue::Unsigned(uint64_t min, uint64_t max, NumberBase base) const {
  std::string digits = text_;
  int radix = base == NumberBase::kHex ? 16 : 10;
  // A "0x" mark switches to radix 16 under either base, so "0x10" is 16. A bare "0x" is too short
  // to be stripped, and its 'x' then fails the digit test below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    radix = 16;
  }
  const char* kind = radix == 16 ? "a hexadecimal number" : "a number";
  if (text_.empty()) Fail("a value is missing");
  bool valid = !digits.empty();
  // Checking each character here keeps out the signs and spaces that strtoull would accept. The
  // explicit radix makes "010" ten, not eight.
  for (char c : digits) {
    const bool decimal = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    valid = valid && (decimal || (radix == 16 && hex));
  }
  if (!valid) Fail("'" + text_ + "' is not " + std::string(kind));
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, radix);
  if (errno == ERANGE || value < min || value > max) {
    Fail("'" + text_ + "' is not in " + RangeText(min, max, base));
  }
  return value;
}

double OptionValue::Real(double min, double max) const {
  if (text_.empty()) Fail("a value is missing");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text_.c_str(), &end);
  // strtod also reads hexadecimal floats and "nan", so both are refused here. "inf" passes and is
  // reported as out of range below.
  if (end == text_.c_str() || *end != '\0' || std::isnan(value) || text_.find_first_of("xXpP") != std::string::npos) {
    Fail("'" + text_ + "' is not a number");
  }
  if (std::isinf(value) || errno == ERANGE || value < min || value > max) {
    Fail("'" + text_ + "' is not in " + RealText(min) + " to " + RealText(max));
  }
  return value;
}

std::pair<OptionValue, OptionValue> OptionValue::Split(char separator, const char* form) const {
  const size_t at = text_.find(separator);
  // Exactly one separator is allowed: "3:10" splits, "3" and "3:1:0" fail. A half may be empty;
  // Unsigned or Real then reports it as missing.
  if (at == std::string::npos || text_.find(separator, at + 1) != std::string::npos) {
    Fail("'" + text_ + "' is not " + form);
  }
  return {OptionValue(option_, text_.substr(0, at)), OptionValue(option_, text_.substr(at + 1))};
}

}  // namespace procsim
