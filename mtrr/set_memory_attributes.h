// Memory cache attributes programmed into the MTRRs: SetMemoryAttributes of
// EFI_CPU_ARCH_PROTOCOL and the operations it is built from. All of them run
// on the boot processor.
#pragma once

#include "cpu_arch_protocol.h"
#include "uefi/base.h"

struct VARIABLE_MTRR_SHADOW;

// Sets the cache type of [BaseAddress, BaseAddress + Length): fixed-range
// bytes below 1 MiB, variable pairs above, merged with the pairs in place and
// kept within min(VCNT, 10) pairs; then every application processor receives
// the boot processor's MTRR image.
EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes);

// Set during one call when it programmed a variable pair / assigned a fixed
// sub-range; either one makes the call propagate the image.
extern UINT8 VariableMtrrsChanged;
extern UINT8 FixedMtrrsChanged;

// How a range is split into pairs.
enum VARIABLE_MTRR_METHOD : UINT8 {
  // Naturally aligned blocks of the requested type that tile the range.
  VariableMtrrMethodAdditive,
  // One block of the requested type, at the base, of the power of two above
  // the length, with the excess above the range tiled by UC blocks (UC wins
  // over every other type).
  VariableMtrrMethodSubtractive,
};

// Assigns Type to the sub-ranges of the one fixed MTRR that holds *Base,
// advancing *Base and shrinking *Length; the result waits in FixedMtrrShadow.
// EFI_UNSUPPORTED when *Base is no sub-range start, or the range ends inside
// a sub-range.
EFI_STATUS UpdateFixedMtrrShadow(UINT8 Type, UINT64* Base, UINT64* Length);
// Writes the dirty fixed MTRRs, inside the write bracket.
void FlushFixedMtrrShadow();
// Rebuilds VariableMtrrShadow, VariableMtrrCount and DefaultMemoryType from
// the MSRs.
void RefreshVariableMtrrShadow();
// Whether a valid shadow entry intersects [First, Last].
BOOLEAN OverlapsVariableMtrr(UINT64 First, UINT64 Last);
// Merges the request with the pairs it overlaps: pairs inside it, and pairs of
// its type that it overlaps (the request grows to their union), are marked
// in Replaced for the caller to free. A pair of the same type holding the
// whole request leaves *Length 0. EFI_ACCESS_DENIED for an overlap the
// processor cannot resolve to the request's favour or the pair's.
// Nothing is freed here: the caller frees the marked pairs only once it
// knows the new pairs fit.
EFI_STATUS CombineWithVariableMtrrs(UINT8 Type, UINT64* Base, UINT64* Length,
                                    UINT8 Replaced[/* kMaxVariableMtrrPairs */]);
// Pairs needed for [Base, Base + Length) and the method that needs fewer; the
// subtractive method only when strictly fewer. AddressLimit is 2^width.
void CountVariableMtrrs(UINT64 Base, UINT64 Length, UINT64 AddressLimit, UINT32* Count, VARIABLE_MTRR_METHOD* Method);
// Writes one pair for a naturally aligned block; inside the write bracket.
// Sets VariableMtrrsChanged; the shadow is left alone.
void ProgramVariableMtrr(UINT32 PhysBaseMsr, UINT64 Base, UINT64 Length, UINT64 Type);
// Invalidates one pair and drops it from the count; inside the write bracket.
void FreeVariableMtrr(UINT32 PhysBaseMsr, VARIABLE_MTRR_SHADOW* Entry);
// The largest power of two not above Value; 0 for 0.
UINT64 PowerOfTwoFloor64(UINT64 Value);
// The largest naturally aligned power-of-two block that starts at Base and
// fits in Length (Base and Length 4 KiB multiples, Length not 0).
UINT64 LargestAlignedBlock(UINT64 Base, UINT64 Length);
