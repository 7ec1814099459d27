// printf-style formatting without a C library: %s %c %d %u %x %X %p, with an
// optional '-' or '0' flag, a width and 'l' for 64-bit arguments.
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

using TextSink = void (*)(char Character, void* Context);

void FormatText(TextSink Put, void* Context, const char* Format, va_list Arguments);
// Always terminates the buffer; returns the length written (output that does
// not fit is dropped).
UINTN FormatBuffer(char* Buffer, UINTN Size, const char* Format, ...) __attribute__((format(__printf__, 3, 4)));
