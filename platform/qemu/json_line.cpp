// One-line JSON writer.
#include "platform/qemu/json_line.h"

#include "platform/qemu/base/console.h"

// Appends JSON text to a fixed buffer that Emit sends out in one write. Each value first calls
// Separate, which writes the comma due after an earlier sibling; opening a container or writing a
// key clears that need, and closing a container sets it. Put drops characters once the buffer is
// full and sets overflowed_, which Emit leaves set. Nesting is not checked, so callers must pair
// the Begin and End calls.
void JsonLine::Put(char c) {
  if (length_ + 1 < kCapacity) {
    buffer_[length_++] = c;
  } else {
    overflowed_ = true;
  }
}

void JsonLine::PutText(const char* text) {
  while (*text != '\0') Put(*text++);
}

void JsonLine::Separate() {
  if (needComma_) Put(',');
  needComma_ = true;
}

JsonLine& JsonLine::BeginObject() {
  Separate();
  Put('{');
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::EndObject() {
  Put('}');
  // The closed object is itself a value of its parent, so the next sibling needs a comma.
  needComma_ = true;
  return *this;
}

JsonLine& JsonLine::BeginArray() {
  Separate();
  Put('[');
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::EndArray() {
  Put(']');
  needComma_ = true;
  return *this;
}

JsonLine& JsonLine::Key(const char* Name) {
  String(Name);
  Put(':');
  needComma_ = false;
  return *this;
}

JsonLine& JsonLine::String(const char* Text) {
  Separate();
  Put('"');
  for (const char* p = Text; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 0x80 up pass through unchanged instead of comparing as negative
    // and being escaped.
    auto c = static_cast<UINT8>(*p);
    if (c == '"' || c == '\\') {
      Put('\\');
      Put(static_cast<char>(c));
    } else if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      PutText("\\u00");
      Put(hex[c >> 4]);
      Put(hex[c & 0xF]);
    } else {
      Put(static_cast<char>(c));
    }
  }
  Put('"');
  return *this;
}

JsonLine& JsonLine::Number(UINT64 Value) {
  Separate();
  char digits[24];
  UINTN n = 0;
  do {
    digits[n++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (n != 0) Put(digits[--n]);
  return *this;
}

JsonLine& JsonLine::Bool(bool Value) {
  Separate();
  PutText(Value ? "true" : "false");
  return *this;
}

JsonLine& JsonLine::Null() {
  Separate();
  PutText("null");
  return *this;
}

JsonLine& JsonLine::Hex32(UINT32 Value) {
  char text[11] = "0x";
  for (unsigned i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[(Value >> (28 - 4 * i)) & 0xF];
  text[10] = '\0';
  return String(text);
}

JsonLine& JsonLine::Hex(UINT64 Value) {
  char text[19] = "0x";
  // Starting at 1 makes zero print as 0x0; 0x1A0 stops at 3 digits. The bound of 16 also keeps the
  // shift below 64.
  unsigned digits = 1;
  while (digits < 16 && (Value >> (4 * digits)) != 0) ++digits;
  for (unsigned i = 0; i < digits; ++i) text[2 + i] = "0123456789ABCDEF"[(Value >> (4 * (digits - 1 - i))) & 0xF];
  text[2 + digits] = '\0';
  return String(text);
}

void JsonLine::Emit() {
  Put('\n');
  ConsoleWriteBytes(buffer_, length_);
  length_ = 0;
  needComma_ = false;
}
