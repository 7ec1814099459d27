// Cache-disable brackets and FPU set-up, built from the backend's primitives so
// both builds run the same order of register accesses.
#include "hw/hw.h"

extern "C" {

void DisableCaching() {
  UINT64 cr0 = ReadCr0();
  // A bracket opened while caching is already off must neither flush nor
  // change CR0: the caller that turned it off owns that state.
  if ((cr0 & (kCr0CacheDisable | kCr0NotWriteThrough)) != 0) {
    return;
  }
  WriteCr0(cr0 | kCr0CacheDisable | kCr0NotWriteThrough);
  WriteBackInvalidateCaches();
}

void EnableCaching() {
  WriteBackInvalidateCaches();
  WriteCr0(ReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
}

UINT64 BeginMtrrUpdate() {
  // No-fill mode (CD=1, NW=0) in one write: NW=1 with CD=0 is an invalid
  // combination that faults.
  WriteCr0((ReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
  WriteBackInvalidateCaches();
  UINT64 savedCr4 = ReadCr4();
  // Global pages survive a CR3 reload; turning PGE off makes the reload flush
  // them as well.
  WriteCr4(savedCr4 & ~kCr4Pge);
  WriteCr3(ReadCr3());
  return savedCr4;
}

void EndMtrrUpdate(UINT64 SavedCr4) {
  WriteCr3(ReadCr3());
  WriteCr0(ReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
  WriteCr4(SavedCr4);
}

void EnableCr4MachineCheck() { WriteCr4(ReadCr4() | kCr4Mce); }

void InitializeFpuSse() {
  InitializeX87();
  WriteCr4(ReadCr4() | kCr4Osfxsr);
  LoadMxcsr(kMxcsrDefault);
}

}  // extern "C"
