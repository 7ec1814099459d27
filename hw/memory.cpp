// Arithmetic and memory helpers shared by both builds.
#include "hw/hw.h"

UINT64 LeftShift64(UINT64 Value, UINTN Count) { return Value << (Count & 63); }

UINT64 RightShift64(UINT64 Value, UINTN Count) { return Value >> (Count & 63); }

UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder) {
  if (Remainder != nullptr) {
    *Remainder = static_cast<UINT32>(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

INTN HighestSetBit32(UINT32 Value) {
  if (Value == 0) {
    return -1;
  }
  return 31 - __builtin_clz(Value);
}

UINT32 PowerOfTwoFloor32(UINT32 Value) {
  if (Value == 0) {
    return 0;
  }
  return 1U << HighestSetBit32(Value);
}

void* CopyMemory(void* Destination, const void* Source, UINTN Length) {
  auto* destination = static_cast<UINT8*>(Destination);
  const auto* source = static_cast<const UINT8*>(Source);
  if (Length == 0 || destination == source) {
    return Destination;
  }
  const auto destinationAddress = reinterpret_cast<UINTN>(destination);
  const auto sourceAddress = reinterpret_cast<UINTN>(source);
  if (sourceAddress >= destinationAddress || destinationAddress > sourceAddress + Length - 1) {
    // Forward: eight-byte words, then the tail. Safe when the destination
    // lies below the source or beyond its last byte.
    UINTN words = Length / 8;
    for (UINTN i = 0; i < words; ++i) {
      UINT64 word;
      __builtin_memcpy(&word, source + i * 8, 8);
      __builtin_memcpy(destination + i * 8, &word, 8);
    }
    for (UINTN i = words * 8; i < Length; ++i) {
      destination[i] = source[i];
    }
  } else {
    // The destination starts inside the source: copy backward byte by byte
    // so no source byte is overwritten before it is read.
    for (UINTN i = Length; i > 0; --i) {
      destination[i - 1] = source[i - 1];
    }
  }
  return Destination;
}

void* ZeroMemory(void* Buffer, UINTN Length) {
  auto* bytes = static_cast<UINT8*>(Buffer);
  UINTN words = Length / 8;
  const UINT64 zero = 0;
  for (UINTN i = 0; i < words; ++i) {
    __builtin_memcpy(bytes + i * 8, &zero, 8);
  }
  for (UINTN i = words * 8; i < Length; ++i) {
    bytes[i] = 0;
  }
  return Buffer;
}
