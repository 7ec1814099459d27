// Cache-disable brackets and FPU set-up, built from the backend's primitives so
// both builds run the same order of register accesses.
#include "hw/hw.h"

extern "C" {

void DisableCaching() {
  UINT64 cr0 = ReadCr0();
  // A bracket opened while caching is already off must neither flush nor
  // change CR0: the caller that turned it off owns that state.
  if ((cr0 & (CR0_CD | CR0_NW)) != 0) {
    return;
  }
  WriteCr0(cr0 | CR0_CD | CR0_NW);
  WriteBackInvalidateCaches();
}

void EnableCaching() {
  WriteBackInvalidateCaches();
  WriteCr0(ReadCr0() & ~(CR0_CD | CR0_NW));
}

UINT64 BeginMtrrUpdate() {
  // No-fill mode (CD=1, NW=0) in one write: NW=1 with CD=0 is an invalid
  // combination that faults.
  WriteCr0((ReadCr0() | CR0_CD) & ~CR0_NW);
  WriteBackInvalidateCaches();
  UINT64 savedCr4 = ReadCr4();
  // Global pages survive a CR3 reload; turning PGE off makes the reload flush
  // them as well.
  WriteCr4(savedCr4 & ~CR4_PGE);
  WriteCr3(ReadCr3());
  return savedCr4;
}

void EndMtrrUpdate(UINT64 SavedCr4) {
  WriteCr3(ReadCr3());
  WriteCr0(ReadCr0() & ~(CR0_CD | CR0_NW));
  WriteCr4(SavedCr4);
}

void EnableCr4MachineCheck() { WriteCr4(ReadCr4() | CR4_MCE); }

void InitializeFpuSse() {
  InitializeX87();
  WriteCr4(ReadCr4() | CR4_OSFXSR);
  LoadMxcsr(kMxcsrDefault);
}

}  // extern "C"
