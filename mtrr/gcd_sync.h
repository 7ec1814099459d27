// One-time synchronisation of the GCD memory-space attributes with the MTRRs
// the earlier boot phase programmed. Runs while SetMemoryAttributes is still a
// no-op, so only the GCD changes.
#pragma once

#include "uefi/base.h"
#include "uefi/dxe_services.h"

// Cache-attribute bits a write replaces (UC, WC, WT, WB, UCE); every other
// attribute bit, WP among them, is carried over.
constexpr UINT64 kGcdCacheAttributeBits = 0x1F;

// Writes into the GCD the attribute the MTRRs give each range: the default
// type everywhere, then the WB pairs, then the other pairs, then the fixed
// ranges (later writes win). EFI_NOT_FOUND without a DXE services table; the
// status of GetMemorySpaceMap otherwise.
EFI_STATUS SyncGcdAttributesWithMtrrs();

// EFI_MEMORY_UC/WC/WT/WP/WB for MTRR types 0, 1, 4, 5, 6; 0 for any other.
UINT64 MtrrTypeToEfiAttribute(UINT64 Type);

// Writes Attribute over the part of every descriptor of the snapshot that
// [Base, Base + Length) touches, non-existent descriptors excepted. The
// status of FindGcdDescriptorRange when the range is not wholly described.
EFI_STATUS ApplyGcdCacheAttribute(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count, UINT64 Base, UINT64 Length,
                                  UINT64 Attribute);

// First and last descriptors the range touches: the one holding the base
// (index 0 stays when none does) and the first one holding the last byte.
// EFI_NOT_FOUND with no descriptor, or when no descriptor holds the last byte.
EFI_STATUS FindGcdDescriptorRange(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count, UINT64 Base, UINT64 Length,
                                  UINTN* First, UINTN* Last);
