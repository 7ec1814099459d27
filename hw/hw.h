// The processor access layer. Every contact of the driver with the processor
// (CPUID, MSRs, control and descriptor-table registers, the time-stamp
// counter, caches, the interrupt flag, I/O ports, fixed physical addresses and
// words shared between processors) goes through these operations.
//
// Two backends implement the primitives: hw/x64 with the real instructions
// (the firmware image) and hw/sim, which forwards to the simulated processor
// the calling host thread currently is. The sequences built from primitives
// (cache brackets, locks, memory helpers) are shared by both.
#pragma once

#include "pseudo_descriptor.h"
#include "spin_lock.h"
#include "system_context.h"
#include "uefi/base.h"
#include "x86/control_registers.h"

// x87 control word and MXCSR loaded by InitializeFpuSse: every exception
// masked, 53-bit precision, round to nearest, no flush-to-zero.
constexpr UINT16 kFpuControlWord = 0x027F;
constexpr UINT32 kMxcsrDefault = 0x1F80;

extern "C" {

// ---- Primitives (one per backend) ----

// CPUID with EAX = leaf; ECX is not set, so only for leaves without
// sub-leaves. A NULL output is not stored.
void ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
// CPUID with EAX = leaf and ECX = sub-leaf.
void ReadCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT64 ReadMsr64(UINT32 Index);
// Returns the value written.
UINT64 WriteMsr64(UINT32 Index, UINT64 Value);

UINT64 ReadTsc();
void CpuPause();
void CpuHalt();  // HLT
void CpuMonitor(const void* Address, UINT32 Extensions, UINT32 Hints);
void CpuMwait(UINT32 Hints, UINT32 Extensions);
void ClearInterruptFlag();
void SetInterruptFlag();
// RFLAGS.IF of the calling processor.
BOOLEAN GetInterruptFlag();
void WritePort8(UINT16 Port, UINT8 Value);
UINT8 ReadPort8(UINT16 Port);

UINT64 ReadCodeSegment();
UINT64 ReadCr0();
void WriteCr0(UINT64 Value);
UINT64 ReadCr2();
UINT64 ReadCr3();
void WriteCr3(UINT64 Value);
UINT64 ReadCr4();
void WriteCr4(UINT64 Value);
void LoadGdtr(const PSEUDO_DESCRIPTOR* Gdtr);
void LoadIdtr(const PSEUDO_DESCRIPTOR* Idtr);
// Far return to CodeSelector (reloads CS), then SS, DS, ES, FS and GS from
// DataSelector; both name descriptors of the GDT loaded now. In 64-bit mode
// the loads of FS and GS also zero their bases.
void LoadSegmentRegisters(UINT16 CodeSelector, UINT16 DataSelector);
void StoreGdtr(PSEUDO_DESCRIPTOR* Gdtr);
void StoreIdtr(PSEUDO_DESCRIPTOR* Idtr);

void WriteBackInvalidateCaches();  // WBINVD
void InvalidateCaches();           // INVD: caches discarded without write-back
// FWAIT; FNINIT; FLDCW kFpuControlWord. CR4.OSFXSR is set separately.
void InitializeX87();
// LDMXCSR; needs CR4.OSFXSR.
void LoadMxcsr(UINT32 Value);

// Names the table of 256 handlers the common interrupt entry calls through.
void SetInterruptDispatchTable(EFI_CPU_INTERRUPT_HANDLER* Table);

// Accesses to fixed physical addresses: the local APIC, the I/O APIC and the
// BIOS data area.
UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
void MmioWrite8(UINT64 Address, UINT8 Value);
void MmioWrite16(UINT64 Address, UINT16 Value);
void MmioWrite32(UINT64 Address, UINT32 Value);

// ---- Sequences shared by both backends ----

// Read CR0; only when CD and NW are both clear, set both, then WBINVD.
void DisableCaching();
// WBINVD, then clear CD and NW.
void EnableCaching();
// CD set and NW clear in one write; WBINVD; save CR4; clear PGE; reload CR3.
// Returns the saved CR4.
UINT64 BeginMtrrUpdate();
// Reload CR3; clear CD and NW; write the saved CR4 back.
void EndMtrrUpdate(UINT64 SavedCr4);
void EnableCr4MachineCheck();
// FWAIT; FNINIT; x87 control word 0x027F; CR4.OSFXSR; MXCSR 0x1F80.
void InitializeFpuSse();

// Exchange 0xFF in until the old value was 0; PAUSE between tries, for ever.
void AcquireSpinLock(SPIN_LOCK8* Lock);
void ReleaseSpinLock(SPIN_LOCK8* Lock);
// One exchange of 0xFF into the lock: TRUE when it was free (now taken).
BOOLEAN TryAcquireSpinLock(SPIN_LOCK8* Lock);
// Locked increment; returns the counter as read afterwards.
UINT32 InterlockedIncrement32(UINT32* Value);

}  // extern "C"

#if defined(PROCINIT_SIMULATED_MACHINE)
// Host build: a store another processor may wait for in MWAIT. The simulated
// machine ends the MWAIT of every processor that monitors the line written,
// as the monitor hardware does on the store itself.
extern "C" void SimNoteSharedStore(const void* Word);
#endif

// Words shared between processors that another processor polls: plain stores
// and loads on x86, made atomic so the compiler neither caches nor tears them.
template <typename T>
inline T SharedLoad(const T* Word) {
  return __atomic_load_n(Word, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void SharedStore(T* Word, T Value) {
  __atomic_store_n(Word, Value, __ATOMIC_RELEASE);
#if defined(PROCINIT_SIMULATED_MACHINE)
  SimNoteSharedStore(Word);
#endif
}

// ---- Arithmetic and memory helpers ----

UINT64 LeftShift64(UINT64 Value, UINTN Count);
UINT64 RightShift64(UINT64 Value, UINTN Count);
UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier);
// The divisor is never 0; Remainder may be NULL.
UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32* Remainder);
// Index of the highest set bit, or -1 for 0.
INTN HighestSetBit32(UINT32 Value);
// The largest power of two not above the value, or 0 for 0.
UINT32 PowerOfTwoFloor32(UINT32 Value);
// Overlap-safe copy; returns Destination.
void* CopyMemory(void* Destination, const void* Source, UINTN Length);
void* ZeroMemory(void* Buffer, UINTN Length);
