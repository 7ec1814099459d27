// A small streaming JSON writer for the procsim report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace procsim {

// Builds JSON text in one string as the calls come in, with no tree in between. Each value or key
// first passes through Separate, which decides on the comma from a stack holding one flag per open
// container. Callers must pair every Begin with its End and follow each Key with one value, since
// nothing here checks the nesting.
class JsonWriter {
 public:
  std::string Take() { return std::move(out_); }

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }

  JsonWriter& Key(const std::string& key) {
    Separate();
    AppendString(key);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonWriter& String(const std::string& value) {
    Separate();
    AppendString(value);
    return *this;
  }
  JsonWriter& Number(uint64_t value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
  }
  JsonWriter& Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonWriter& Null() {
    Separate();
    out_ += "null";
    return *this;
  }
  // Register values and codes are hexadecimal strings: "0x%08X" or "0x%X".
  JsonWriter& Hex32(uint32_t value) { return String(FormatHex(value, 8)); }
  JsonWriter& Hex(uint64_t value) { return String(FormatHex(value, 0)); }

  static std::string FormatHex(uint64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "0x%0*llX", width, static_cast<unsigned long long>(value));
    return buffer;
  }

 private:
  // Separate runs before the push, so the comma belongs to the enclosing container and the new one
  // starts with its own fresh flag.
  JsonWriter& Open(char c) {
    Separate();
    out_ += c;
    first_.push_back(true);
    return *this;
  }
  JsonWriter& Close(char c) {
    out_ += c;
    first_.pop_back();
    return *this;
  }
  // A value right after its key takes no comma. Otherwise the first item of a container clears the
  // flag and later ones write ',': 1, 2 in an array become "[1,2". At top level the stack is empty
  // and nothing is written.
  void Separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void AppendString(const std::string& s) {
    out_ += '"';
    // Unsigned, so that bytes from 0x80 up don't turn negative and land in the control character
    // branch; they are copied as they are.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
            out_ += buffer;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace procsim
