// The wake-up page, the AP stacks and the start-up code's fix-up.
#include "mp/ap_wakeup.h"

#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/ap_rendezvous_layout.h"
#include "mp/local_apic.h"
#include "mp/mp_records.h"
#include "msr/misc.h"
#include "x86/control_registers.h"
#include "x86/cpuid.h"

// Sets up the memory that APs start in: one page below 1 MB for the start-up code and its exchange
// area, and reserved memory below 4 GB for the stacks and the park area. PrepareApWakeupBuffer
// claims both, then copies the code into the page and points its two far jumps at that page.
// InitializeApExchangeInfo fills in what the code reads there, and must come later because it
// passes on ApParkArea. GenericMemoryTest has to be set before the search for a page begins.
EFI_GENERIC_MEMORY_TEST_PROTOCOL* GenericMemoryTest = nullptr;
UINT64 ApParkArea = 0;

// The code and the exchange area share one page, so the code must end before the area starts. The
// asserts that follow tie the assembler's #defines to the C++ structures: a field moved on one
// side alone fails the build.
static_assert(AP_CODE_SIZE <= kApExchangeInfoOffset);
static_assert(AP_PAGE_STACK_BASE == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, StackBase));
static_assert(AP_PAGE_STACK_SIZE == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, StackSize));
static_assert(AP_PAGE_AP_FUNCTION == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, ApFunction));
static_assert(AP_PAGE_GDTR == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, Gdtr));
static_assert(AP_PAGE_IDTR == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, Idtr));
static_assert(AP_PAGE_BUFFER_START == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, BufferStart));
static_assert(AP_PAGE_CR3 == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, Cr3));
static_assert(AP_PAGE_BIST_COLLECTION == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, BistCollection));
static_assert(AP_PAGE_IDLE_MODE == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, ApIdleMode));
static_assert(AP_PAGE_APIC_ID_TABLE == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, ApicIdTable));
static_assert(AP_PAGE_EFER_EXTRA_BITS == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, EferExtraBits));
static_assert(AP_PAGE_PARK_AREA == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, ParkArea));
static_assert(AP_PAGE_NUMBER_OWNER == kApExchangeInfoOffset + offsetof(AP_EXCHANGE_INFO, NumberOwner));
static_assert(AP_NUMBER_OWNER_SCALE == sizeof(UINT32) && AP_NO_TABLE_ENTRY == kNoNumberOwner);
static_assert(AP_PARK_SLOT_SIZE == sizeof(AP_PARK_SLOT) && (1U << AP_PARK_SLOT_SHIFT) == AP_PARK_SLOT_SIZE);
static_assert(AP_PARK_LAST_SLOT == kApParkSlots - 1 && AP_PARK_AREA_COUNT == 0);
// NMI is vector 2 and a 64-bit gate takes 16 bytes, so its gate lies at 0x20. Three gates fill
// 0x30 bytes, and the limit is one less, 0x2F.
static_assert(AP_PARK_SLOT_IDT == offsetof(AP_PARK_SLOT, Idt) && AP_PARK_SLOT_NMI_GATE == 2 * 16);
static_assert(AP_PARK_SLOT_IDTR == offsetof(AP_PARK_SLOT, Idtr) && AP_PARK_IDT_LIMIT == sizeof(AP_PARK_SLOT::Idt) - 1);
static_assert(AP_PARK_SLOT_APIC_ID == offsetof(AP_PARK_SLOT, ApicId));
static_assert(AP_PARK_SLOT_PARKED == offsetof(AP_PARK_SLOT, Parked) && AP_PARK_SLOT_PARKED_MARK == kApParkedMark);
// The NMI's frame (SS, RSP, RFLAGS, CS, RIP) fits between the slot's fields
// and its top.
static_assert(offsetof(AP_PARK_SLOT, Parked) + sizeof(UINT32) + 5 * 8 <= sizeof(AP_PARK_SLOT));
static_assert(AP_CODE_PARK_IRET_OFFSET + 2 <= AP_CODE_SIZE);
static_assert(AP_APIC_ID_LIMIT == kApicIdTableEntries);
static_assert(AP_RUN_SIGNAL_VALUE == AP_RUN_SIGNAL);
static_assert(AP_APIC_ID_ENTRY_NUMBER == offsetof(AP_APIC_ID_ENTRY, Number));
static_assert(AP_APIC_ID_ENTRY_BIST == offsetof(AP_APIC_ID_ENTRY, Bist));
static_assert(AP_APIC_ID_ENTRY_SCALE == sizeof(AP_APIC_ID_ENTRY));
static_assert(AP_IDLE_MODE_STARTUP == ApIdleStartup && AP_IDLE_MODE_HLT == ApIdleHlt &&
              AP_IDLE_MODE_MWAIT == ApIdleMwait);
static_assert(AP_MAILBOX_SIZE == sizeof(AP_MAILBOX));
static_assert(AP_MAILBOX_RUN_SIGNAL == offsetof(AP_MAILBOX, RunSignal));
static_assert(AP_MAILBOX_MWAIT_HINT == offsetof(AP_MAILBOX, MwaitHint));
static_assert(AP_CODE_CPUID_FEATURES == CPUID_LEAF_FEATURES && AP_CODE_CPUID_TOPOLOGY == CPUID_LEAF_TOPOLOGY);
static_assert(AP_CODE_INITIAL_APIC_ID_SHIFT == CPUID_01_EBX_INITIAL_APIC_ID_SHIFT);
static_assert(AP_CODE_CR0_PROTECTED == (CR0_PE | CR0_MP));
static_assert(AP_CODE_CR4_LONG_MODE == (CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT));
static_assert(AP_CODE_EFER == IA32_EFER && AP_CODE_EFER_LME == IA32_EFER_LME);
static_assert(AP_CODE_CR0_PAGING == CR0_PG);
// A far jump's target is a 4-byte offset and a 2-byte selector: 0xA0 + 3 + 6 = 0xA9, which ends
// before the entry at 0xB0.
static_assert(AP_CODE_FLAT_JUMP_OFFSET + AP_CODE_FLAT_JUMP_TARGET_FIELD + 6 <= AP_CODE_PROTECTED_MODE_ENTRY_OFFSET);
static_assert(AP_CODE_LONG_JUMP_OFFSET + AP_CODE_LONG_JUMP_TARGET_FIELD + 6 <= AP_CODE_LONG_MODE_ENTRY_OFFSET);

namespace {

// A start-up IPI carries the page number in 8 bits, so the page must lie below 1 MB; 0x87000 is
// sent as 0x87.
constexpr UINT64 kFirstWakeupCandidate = 0x87000;
constexpr UINT64 kLastWakeupCandidate = 0x2000;

// Copies bytes because the jump fields are unaligned, at page offsets 0xA3 and 0xF2.
void Store32(UINT64 Address, UINT32 Value) { CopyMemory(reinterpret_cast<void*>(Address), &Value, sizeof(Value)); }

}  // namespace

void GetApRendezvousCodeMap(AP_RENDEZVOUS_CODE_MAP* Map) {
  Map->CodeAddress = reinterpret_cast<UINT64>(ApRendezvousCode.Bytes);
  Map->ProtectedModeEntryOffset = AP_CODE_PROTECTED_MODE_ENTRY_OFFSET;
  Map->FlatJumpOffset = AP_CODE_FLAT_JUMP_OFFSET;
  Map->LongModeEntryOffset = AP_CODE_LONG_MODE_ENTRY_OFFSET;
  Map->LongJumpOffset = AP_CODE_LONG_JUMP_OFFSET;
  Map->Size = AP_CODE_SIZE;
}

// Searches downwards and takes the first page that passes the memory test and can be allocated.
// The lower bound is above 0, so the unsigned candidate cannot wrap.
EFI_STATUS FindApWakeupBuffer(UINT64* Address) {
  EFI_STATUS status = EFI_NOT_FOUND;
  for (UINT64 candidate = kFirstWakeupCandidate; candidate >= kLastWakeupCandidate; candidate -= 0x1000) {
    status = GenericMemoryTest->CompatibleRangeTest(GenericMemoryTest, candidate, 0x1000);
    if (EFI_ERROR(status)) continue;
    EFI_PHYSICAL_ADDRESS page = candidate;
    // AllocateAddress grants exactly this page or fails, so a page already in use just moves the
    // search on.
    status = FirmwareBootServices->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &page);
    if (!EFI_ERROR(status)) {
      *Address = page;
      return EFI_SUCCESS;
    }
  }
  // This is the error of the last candidate tried, 0x2000, not of the first.
  return status;
}

// Writes absolute targets into the copy, so patching twice gives the same bytes. With the page at
// 0x87000, the field at 0x870A3 receives 0x870B0 and the one at 0x870F2 receives 0x87100. The
// selectors behind the offsets stay as copied.
void PatchApRendezvousCode(UINT64 Page) {
  AP_RENDEZVOUS_CODE_MAP map;
  GetApRendezvousCodeMap(&map);
  Store32(Page + map.FlatJumpOffset + AP_CODE_FLAT_JUMP_TARGET_FIELD,
          static_cast<UINT32>(Page + map.ProtectedModeEntryOffset));
  Store32(Page + map.LongJumpOffset + AP_CODE_LONG_JUMP_TARGET_FIELD,
          static_cast<UINT32>(Page + map.LongModeEntryOffset));
}

void FixupApRendezvousCode() { PatchApRendezvousCode(MpHeaderBlock->WakeupBuffer); }

// The outputs are written only on success; if the stacks cannot be had, the page is given back.
EFI_STATUS PrepareApWakeupBuffer(UINT64* WakeupBuffer, UINT64* StackBase, UINTN MaxCpus) {
  UINT64 page = 0;
  EFI_STATUS status = FindApWakeupBuffer(&page);
  if (EFI_ERROR(status)) return status;

  // The park area comes with the stacks, behind the last slot: reserved
  // memory like them, outside every numbered processor's slot.
  EFI_PHYSICAL_ADDRESS stacks = 0;
  status = AllocateReservedBelow4G(MaxCpus * kApStackSize + kApParkAreaSize, &stacks);
  if (EFI_ERROR(status)) {
    (void)FirmwareBootServices->FreePages(page, 1);
    return status;
  }
  // The stack of processor number MaxCpus - 1 ends exactly here, with its mailbox just below.
  ApParkArea = stacks + MaxCpus * kApStackSize;
  // Slot 0 counts the slots claimed, so it must start at 0, and no slot may already carry the
  // parked mark.
  ZeroMemory(reinterpret_cast<void*>(ApParkArea), kApParkAreaSize);

  AP_RENDEZVOUS_CODE_MAP map;
  GetApRendezvousCodeMap(&map);
  CopyMemory(reinterpret_cast<void*>(page), reinterpret_cast<const void*>(map.CodeAddress), map.Size);
  // Must follow the copy, which would overwrite the patched targets.
  PatchApRendezvousCode(page);
  *WakeupBuffer = page;
  *StackBase = stacks;
  return EFI_SUCCESS;
}

// Runs on the BSP: CR3, EFER and the APIC ID are read from the calling processor.
EFI_STATUS InitializeApExchangeInfo(AP_EXCHANGE_INFO* ExchangeInfo, UINT64 StackBase, UINT64 ApFunction,
                                    UINT64 BufferStart) {
  // Also leaves ApIdleMode at 0, which is ApIdleStartup.
  ZeroMemory(ExchangeInfo, kApExchangeAreaSize);
  ExchangeInfo->Reserved = 0;
  ExchangeInfo->StackBase = StackBase;
  ExchangeInfo->StackSize = kApStackSize;
  ExchangeInfo->ApFunction = ApFunction;
  CopyMemory(&ExchangeInfo->Gdtr, reinterpret_cast<const void*>(MpHeaderBlock->Gdtr), sizeof(PSEUDO_DESCRIPTOR));
  CopyMemory(&ExchangeInfo->Idtr, reinterpret_cast<const void*>(MpHeaderBlock->Idtr), sizeof(PSEUDO_DESCRIPTOR));
  ExchangeInfo->BufferStart = static_cast<UINT32>(BufferStart);
  // The field has 32 bits because CR3 is loaded before long mode is on, so the BSP's top-level
  // page table has to lie below 4 GB.
  ExchangeInfo->Cr3 = static_cast<UINT32>(ReadCr3());
  // Execute-disable bits in the BSP's page tables are reserved bits unless
  // EFER.NXE is set: an AP without it would fault on its first access.
  ExchangeInfo->EferExtraBits = (ReadMsr64(IA32_EFER) & IA32_EFER_NXE) != 0 ? static_cast<UINT32>(IA32_EFER_NXE) : 0;
  ExchangeInfo->ParkArea = ApParkArea;
  // Number 0 is the BSP's: the start-up code runs under it only on the BSP
  // itself, restarted as an AP after a role exchange.
  for (UINT32& owner : ExchangeInfo->NumberOwner) owner = kNoNumberOwner;
  ExchangeInfo->NumberOwner[0] = GetApicId(nullptr, nullptr);
  ExchangeInfo->BistCollection = 1;
  return EFI_SUCCESS;
}

// Tells whether the calling processor's APIC ID falls outside the 64-entry table, in which case
// the start-up code parks it.
BOOLEAN ParksInStartupCode() {
  // The start-up code's own test: the initial APIC ID of leaf 1, then the
  // x2APIC ID of leaf 0xB where that leaf is implemented (EBX not 0).
  UINT32 ebx = 0;
  ReadCpuid(CPUID_LEAF_FEATURES, nullptr, &ebx, nullptr, nullptr);
  // IDs 0 to 63 pass; an EBX of 0x40000000 gives 64 and returns TRUE.
  if ((ebx & CPUID_01_EBX_INITIAL_APIC_ID) >> CPUID_01_EBX_INITIAL_APIC_ID_SHIFT >= kApicIdTableEntries) return TRUE;
  UINT32 maxLeaf = 0;
  ReadCpuid(CPUID_LEAF_VENDOR, &maxLeaf, nullptr, nullptr, nullptr);
  // Above the highest supported leaf CPUID may return another leaf's data, so EBX could not be
  // relied on.
  if (maxLeaf < CPUID_LEAF_TOPOLOGY) return FALSE;
  UINT32 x2ApicId = 0;
  ReadCpuidEx(CPUID_LEAF_TOPOLOGY, 0, nullptr, &ebx, nullptr, &x2ApicId);
  // Leaf 1 has only 8 bits for the ID: x2APIC ID 0x100 appears there as 0 and is caught only here.
  return ebx != 0 && x2ApicId >= kApicIdTableEntries ? TRUE : FALSE;
}

// Forgets the pointers without freeing any memory.
void ResetApWakeupState() {
  GenericMemoryTest = nullptr;
  ApParkArea = 0;
}
