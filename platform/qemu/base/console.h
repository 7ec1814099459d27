// The serial console of a bare-metal kernel on QEMU (COM1, 0x3F8) and the way
// a run ends (the isa-debug-exit device at port 0xF4).
#pragma once

#include "uefi/base.h"

// 115200 baud, 8 data bits, no parity, 1 stop bit; FIFOs on.
void ConsoleInitialize();
void ConsoleWrite(const char* Text);
void ConsoleWriteBytes(const char* Text, UINTN Length);
// A byte QEMU's serial back end (the harness's standard input) sent, when
// one has arrived.
bool ConsoleReadByte(UINT8* Byte);
// Formatted as format.h describes.
// Output of one call is not interleaved with other processors' output.
void ConsolePrint(const char* Format, ...) __attribute__((format(__printf__, 1, 2)));

// QEMU exits with status (Code << 1) | 1.
enum class RunResult : UINT8 { Passed = 0, Failed = 1, Fault = 2 };
[[noreturn]] void EndRun(RunResult Result);
