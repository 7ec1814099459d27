// The BIOS E820 memory map an operating system is handed, derived from the
// UEFI memory map and the GCD memory-space map at the hand-off.
//
// Memory that only served the boot (boot-services code and data, loader code
// and data, free memory) becomes usable; reserved and runtime-services memory
// stays reserved, so the pages the processor driver keeps (the MP block, AP
// stacks, the moved wake-up page, the EBDA) are never handed to the OS. The
// GCD's reserved and MMIO ranges, which the UEFI memory map of this core does
// not list, become reserved too. Where two inputs claim the same bytes, the
// more restrictive type wins.
#pragma once

#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

// Address range types of the E820 map.
enum E820_TYPE : UINT32 {
  E820Usable = 1,
  E820Reserved = 2,
  E820AcpiReclaimable = 3,
  E820AcpiNvs = 4,
  E820Unusable = 5,
  E820Persistent = 7,
};

// One entry as the boot protocol's zero page holds it.
struct __attribute__((packed)) E820_ENTRY {
  UINT64 Address;
  UINT64 Size;
  UINT32 Type;
};
static_assert(sizeof(E820_ENTRY) == 20);

// The E820 type a UEFI memory type is reported as.
E820_TYPE E820TypeOfMemoryType(UINT32 MemoryType);

// Builds the map, sorted by address, adjacent ranges of one type merged, holes
// left out. MemoryMap holds MemoryMapSize bytes of descriptors DescriptorSize
// apart (as GetMemoryMap returns them); Gcd the GCD descriptors (system-memory
// descriptors among them are ignored: the memory map describes that RAM).
// Returns the number of entries, or 0 when the inputs are malformed or the map
// needs more than Capacity entries.
UINTN BuildE820Map(const void* MemoryMap, UINTN MemoryMapSize, UINTN DescriptorSize,
                   const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Gcd, UINTN GcdCount, E820_ENTRY* Entries, UINTN Capacity);
