// What every procsim command shares on its command line: the usage error
// that ends a run with exit code 2 before anything is booted, and strict
// readers of option values (no sign, no octal, no trailing text, no value
// out of its range).
#pragma once

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace procsim {

// Exit codes of every command.
constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;  // the driver or a check failed, or a processor stopped
constexpr int kExitUsage = 2;   // bad options, environment or input files; nothing was run

// A bad option, environment variable or input file: one line, exit code 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

enum class NumberBase {
  kDecimalOrHex,  // "12" or "0xC"
  kHex,           // "C" or "0xC"
};

// One option value, named by its option (or environment variable) in every
// error it gives.
class OptionValue {
 public:
  OptionValue(std::string option, std::string text) : option_(std::move(option)), text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  const std::string& Option() const { return option_; }

  uint64_t Unsigned(uint64_t min, uint64_t max, NumberBase base = NumberBase::kDecimalOrHex) const;
  double Real(double min, double max) const;
  // "A<separator>B" as two values of the same option; form names the shape
  // in the error ("APICID:VALUE").
  std::pair<OptionValue, OptionValue> Split(char separator, const char* form) const;

  [[noreturn]] void Fail(const std::string& what) const;

 private:
  std::string option_;
  std::string text_;
};

// "0-7, 9, 12-15" for a sorted list of numbers.
template <class Numbers>
std::string Ranges(const Numbers& sorted) {
  std::string text;
  auto it = sorted.begin();
  while (it != sorted.end()) {
    auto first = *it;
    auto last = first;
    while (std::next(it) != sorted.end() && *std::next(it) == last + 1) last = *++it;
    ++it;
    if (!text.empty()) text += ", ";
    text += std::to_string(first);
    if (last != first) text += "-" + std::to_string(last);
  }
  return text;
}

std::string Hex(uint64_t value, int width = 0);

}  // namespace procsim
