// COM1 output and the debug-exit port.
#include "platform/qemu/base/console.h"

#include <stdarg.h>

#include "hw/hw.h"
#include "platform/qemu/base/format.h"

namespace {

// Drives the UART by polling, so output needs no interrupts. Text reaches PutChar and then PutRaw,
// one byte at a time, from ConsoleWriteBytes or from the formatter behind ConsolePrint; both hold
// ConsoleLock for the whole text. ConsoleInitialize sets the line up first, and EndRun stops the
// machine without touching the lock.
constexpr UINT16 kCom1 = 0x3F8;
constexpr UINT16 kUartData = 0;                   // THR (DLAB=0) / divisor low (DLAB=1)
constexpr UINT16 kUartInterruptEnable = 1;        // IER / divisor high
constexpr UINT16 kUartFifoControl = 2;            // FCR
constexpr UINT16 kUartLineControl = 3;            // LCR
constexpr UINT16 kUartModemControl = 4;           // MCR
constexpr UINT16 kUartLineStatus = 5;             // LSR
constexpr UINT8 kLineStatusTransmitEmpty = 0x20;  // LSR.THRE
constexpr UINT8 kLineStatusDataReady = 0x01;      // LSR.DR
constexpr UINT8 kLineControlDivisorLatch = 0x80;  // LCR.DLAB
constexpr UINT8 kLineControl8N1 = 0x03;
constexpr UINT16 kDivisor115200 = 1;

constexpr UINT16 kDebugExitPort = 0xF4;

SPIN_LOCK8 ConsoleLock = kSpinLockFree;

void PutRaw(char c) {
  while ((ReadPort8(kCom1 + kUartLineStatus) & kLineStatusTransmitEmpty) == 0) {
    CpuPause();
  }
  WritePort8(kCom1 + kUartData, static_cast<UINT8>(c));
}

void PutChar(char c) {
  if (c == '\n') {
    PutRaw('\r');
  }
  PutRaw(c);
}

}  // namespace

bool ConsoleReadByte(UINT8* Byte) {
  // Returns at once when nothing has arrived and leaves *Byte unchanged.
  if ((ReadPort8(kCom1 + kUartLineStatus) & kLineStatusDataReady) == 0) return false;
  *Byte = ReadPort8(kCom1 + kUartData);
  return true;
}

void ConsoleInitialize() {
  WritePort8(kCom1 + kUartInterruptEnable, 0x00);
  // With the divisor latch open, offsets 0 and 1 take the divisor (1, so low byte 1 and high byte
  // 0). The 8N1 write below closes the latch, turning them back into data and interrupt enable.
  WritePort8(kCom1 + kUartLineControl, kLineControlDivisorLatch);
  WritePort8(kCom1 + kUartData, static_cast<UINT8>(kDivisor115200));
  WritePort8(kCom1 + kUartInterruptEnable, static_cast<UINT8>(kDivisor115200 >> 8));
  WritePort8(kCom1 + kUartLineControl, kLineControl8N1);
  WritePort8(kCom1 + kUartFifoControl, 0xC7);   // enable, clear both, 14-byte threshold
  WritePort8(kCom1 + kUartModemControl, 0x03);  // DTR, RTS
}

void ConsoleWriteBytes(const char* Text, UINTN Length) {
  AcquireSpinLock(&ConsoleLock);
  for (UINTN i = 0; i < Length; ++i) PutChar(Text[i]);
  ReleaseSpinLock(&ConsoleLock);
}

void ConsoleWrite(const char* Text) {
  UINTN length = 0;
  while (Text[length] != '\0') ++length;
  ConsoleWriteBytes(Text, length);
}

void ConsolePrint(const char* Format, ...) {
  va_list args;
  va_start(args, Format);
  AcquireSpinLock(&ConsoleLock);
  // The sink uses PutChar, which takes no lock, because this call already holds it.
  FormatText([](char c, void*) { PutChar(c); }, nullptr, Format, args);
  ReleaseSpinLock(&ConsoleLock);
  va_end(args);
}

void EndRun(RunResult Result) {
  WritePort8(kDebugExitPort, static_cast<UINT8>(Result));
  // Without the exit device (QEMU started without it), stop here for good.
  for (;;) {
    // Masking interrupts keeps them from ending the halt; the loop halts again after any other
    // wake-up.
    ClearInterruptFlag();
    CpuHalt();
  }
}
