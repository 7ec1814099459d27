// Spin locks and interlocked counters shared between processors.
#include "hw/hw.h"

extern "C" {

void AcquireSpinLock(SPIN_LOCK8* Lock) {
  // XCHG with memory is locked by the processor. No owner is recorded: a
  // processor that takes a lock it already holds spins for ever.
  while (__atomic_exchange_n(Lock, kSpinLockHeld, __ATOMIC_ACQUIRE) != kSpinLockFree) {
    CpuPause();
  }
}

void ReleaseSpinLock(SPIN_LOCK8* Lock) { (void)__atomic_exchange_n(Lock, kSpinLockFree, __ATOMIC_RELEASE); }

BOOLEAN TryAcquireSpinLock(SPIN_LOCK8* Lock) {
  return __atomic_exchange_n(Lock, kSpinLockHeld, __ATOMIC_ACQUIRE) == kSpinLockFree ? TRUE : FALSE;
}

UINT32 InterlockedIncrement32(UINT32* Value) {
  (void)__atomic_fetch_add(Value, 1U, __ATOMIC_SEQ_CST);
  // The counter as read afterwards: another processor's increment may already
  // be included, which is what the pollers of these counters expect.
  return __atomic_load_n(Value, __ATOMIC_SEQ_CST);
}

}  // extern "C"
