// Text formatting for the console and the report.
#include "platform/qemu/base/format.h"

namespace {

// Turns a format string and its arguments into single characters handed to a sink, so that console
// and memory buffer share one formatter. FormatText parses each conversion and passes text to
// PutPadded, directly or through PutNumber. FormatBuffer supplies a sink that stores into a
// bounded buffer.
struct Sink {
  TextSink Put;
  void* Context;
  void operator()(char c) const { Put(c, Context); }
};

// A negative width pads on the right.
void PutPadded(const Sink& PutChar, const char* text, UINTN length, INTN width, char pad) {
  UINTN fill = width < 0 ? static_cast<UINTN>(-width) : static_cast<UINTN>(width);
  // Text longer than the width is printed whole: "abc" at width 6 gets 3 fill characters, at width
  // 2 none.
  fill = fill > length ? fill - length : 0;
  if (width > 0) {
    for (UINTN i = 0; i < fill; ++i) PutChar(pad);
  }
  for (UINTN i = 0; i < length; ++i) PutChar(text[i]);
  if (width < 0) {
    // Right-hand fill is always spaces, since zeros behind a number would change its value.
    for (UINTN i = 0; i < fill; ++i) PutChar(' ');
  }
}

void PutNumber(const Sink& PutChar, UINT64 value, unsigned base, bool upper, bool negative, INTN width, char pad) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[24];
  UINTN length = 0;
  // Digits come out lowest first, so the buffer fills from its end. Running the body once before
  // the test makes zero print as "0". A 64-bit decimal needs at most 20 digits plus a sign, within
  // the 24 bytes.
  do {
    buffer[sizeof(buffer) - 1 - length++] = digits[value % base];
    value /= base;
  } while (value != 0);
  if (negative) buffer[sizeof(buffer) - 1 - length++] = '-';
  PutPadded(PutChar, buffer + sizeof(buffer) - length, length, width, pad);
}

}  // namespace

void FormatText(TextSink Put, void* Context, const char* format, va_list args) {
  const Sink PutChar = {Put, Context};
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      PutChar(*p);
      continue;
    }
    ++p;
    bool leftAlign = false;
    char pad = ' ';
    if (*p == '-') {
      leftAlign = true;
      ++p;
    }
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    INTN width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    if (leftAlign) width = -width;
    bool isLong = false;
    while (*p == 'l') {
      isLong = true;
      ++p;
    }
    switch (*p) {
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        UINTN length = 0;
        while (s[length] != '\0') ++length;
        PutPadded(PutChar, s, length, width, ' ');
        break;
      }
      case 'c':
        PutChar(static_cast<char>(va_arg(args, int)));
        break;
      case 'd': {
        INT64 v = isLong ? va_arg(args, INT64) : va_arg(args, int);
        // Negating as unsigned also gives the right magnitude for the smallest INT64, which has no
        // positive counterpart.
        PutNumber(PutChar, v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v), 10, false, v < 0, width, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 v = isLong ? va_arg(args, UINT64) : va_arg(args, unsigned);
        PutNumber(PutChar, v, *p == 'u' ? 10 : 16, *p == 'X', false, width, pad);
        break;
      }
      case 'p':
        PutChar('0');
        PutChar('x');
        PutNumber(PutChar, reinterpret_cast<UINT64>(va_arg(args, void*)), 16, false, false, 0, ' ');
        break;
      case '%':
        PutChar('%');
        break;
      default:
        PutChar('?');
        // A lone '%' at the end prints '?' and must return here, or the loop would step past the
        // terminator.
        if (*p == '\0') return;
        break;
    }
  }
}

namespace {

struct BufferCursor {
  char* Buffer;
  UINTN Size;
  UINTN Length;
};

void PutToBuffer(char c, void* context) {
  auto* cursor = static_cast<BufferCursor*>(context);
  // One byte stays reserved for the terminator: a Size of 4 stores 3 characters, and a Size of 0
  // or 1 stores none.
  if (cursor->Length + 1 < cursor->Size) cursor->Buffer[cursor->Length++] = c;
}

}  // namespace

UINTN FormatBuffer(char* Buffer, UINTN Size, const char* Format, ...) {
  BufferCursor cursor = {Buffer, Size, 0};
  va_list args;
  va_start(args, Format);
  FormatText(PutToBuffer, &cursor, Format, args);
  va_end(args);
  // With Size 0 the buffer is never touched.
  if (Size != 0) Buffer[cursor.Length] = '\0';
  return cursor.Length;
}
