// A one-line JSON writer for the run report: the whole object is built in a
// buffer and written to the console at once, so output of other processors
// cannot split it.
#pragma once

#include "uefi/base.h"

class JsonLine {
 public:
  JsonLine& BeginObject();
  JsonLine& EndObject();
  JsonLine& BeginArray();
  JsonLine& EndArray();
  JsonLine& Key(const char* Name);
  JsonLine& String(const char* Text);
  JsonLine& Number(UINT64 Value);
  JsonLine& Bool(bool Value);
  JsonLine& Null();
  // "0x%08X", as the host tools write 32-bit codes.
  JsonLine& Hex32(UINT32 Value);
  JsonLine& Hex(UINT64 Value);
  // Writes the line and a newline, then starts over.
  void Emit();
  bool Overflowed() const { return overflowed_; }

 private:
  void Separate();
  void Put(char c);
  void PutText(const char* text);

  static constexpr UINTN kCapacity = 65536;
  char buffer_[kCapacity] = {};
  UINTN length_ = 0;
  bool needComma_ = false;
  bool overflowed_ = false;
};
