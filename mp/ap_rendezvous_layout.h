// Layout of the AP start-up code, shared by the assembly (which places each
// part at its offset with .org, so a part that grows past the next one fails
// the build) and by the C++ that copies and patches it. Only #defines: the
// assembler reads this file too.
#pragma once

// Page offsets of the parts and of the two far jumps whose 32-bit target
// fields the copier patches (16-bit jump: two prefixes, field at +3; 32-bit
// jump: one prefix, field at +2).
#define AP_CODE_FLAT_JUMP_OFFSET 0xA0
#define AP_CODE_PROTECTED_MODE_ENTRY_OFFSET 0xB0
#define AP_CODE_LONG_JUMP_OFFSET 0xF0
#define AP_CODE_LONG_MODE_ENTRY_OFFSET 0x100
// The IRETQ the NMI gate of a parked processor leads to.
#define AP_CODE_PARK_IRET_OFFSET 0x2A0
#define AP_CODE_SIZE 0x2B0

#define AP_CODE_FLAT_JUMP_TARGET_FIELD 3
#define AP_CODE_LONG_JUMP_TARGET_FIELD 2

// Selectors of the copied GDT the code uses.
#define AP_CODE_DATA32_SELECTOR 0x18
#define AP_CODE_CODE32_SELECTOR 0x20
#define AP_CODE_DATA64_SELECTOR 0x30
#define AP_CODE_CODE64_SELECTOR 0x38

// Page offsets of the exchange area fields the code reads or writes.
#define AP_PAGE_STACK_BASE 0xC08
#define AP_PAGE_STACK_SIZE 0xC10
#define AP_PAGE_AP_FUNCTION 0xC18
#define AP_PAGE_GDTR 0xC20
#define AP_PAGE_IDTR 0xC2A
#define AP_PAGE_BUFFER_START 0xC34
#define AP_PAGE_CR3 0xC38
#define AP_PAGE_BIST_COLLECTION 0xC3C
#define AP_PAGE_IDLE_MODE 0xC40
#define AP_PAGE_APIC_ID_TABLE 0xC44
#define AP_PAGE_EFER_EXTRA_BITS 0xE44
#define AP_PAGE_PARK_AREA 0xE48
#define AP_PAGE_NUMBER_OWNER 0xE50

#define AP_APIC_ID_LIMIT 64
// An APIC ID table entry (AP_APIC_ID_ENTRY): 8 bytes, indexed by APIC ID.
#define AP_APIC_ID_ENTRY_NUMBER 0
#define AP_APIC_ID_ENTRY_BIST 4
#define AP_APIC_ID_ENTRY_SCALE 8
// What EDI holds for a processor the table does not cover (APIC ID beyond it).
#define AP_NO_TABLE_ENTRY 0xFFFFFFFF
// NumberOwner: one u32 per processor number, the APIC ID the BSP gave it to.
#define AP_NUMBER_OWNER_SCALE 4
#define AP_RUN_SIGNAL_VALUE 0x6E755200

// Idle modes (AP_IDLE_MODE) the rendezvous loop tells apart.
#define AP_IDLE_MODE_STARTUP 0
#define AP_IDLE_MODE_HLT 1
#define AP_IDLE_MODE_MWAIT 2

// The AP's mailbox (AP_MAILBOX) at the top of its stack, where RSP points
// between procedures; in the start-up idle mode the code clears RunSignal
// through MwaitHint after every call.
#define AP_MAILBOX_SIZE 64
#define AP_MAILBOX_RUN_SIGNAL 0x00
#define AP_MAILBOX_MWAIT_HINT 0x28

// The park area (AP_PARK_SLOT records of 128 bytes; slot 0 holds the count
// of slots claimed) and, in each slot, the IDT of three gates of which only
// the NMI's is present, its pseudo-descriptor, the parked processor's APIC
// ID and the mark written last; the NMI frame goes to the slot's top.
#define AP_PARK_AREA_COUNT 0
#define AP_PARK_SLOT_SHIFT 7
#define AP_PARK_SLOT_SIZE 128
#define AP_PARK_LAST_SLOT 255
#define AP_PARK_SLOT_IDT 0x00
#define AP_PARK_SLOT_NMI_GATE 0x20
#define AP_PARK_SLOT_IDTR 0x30
#define AP_PARK_SLOT_APIC_ID 0x3C
#define AP_PARK_SLOT_PARKED 0x40
#define AP_PARK_SLOT_PARKED_MARK 0x4B524150  // "PARK"
#define AP_PARK_IDT_LIMIT 0x2F               // gates 0, 1 and 2
// A 64-bit IDT gate: offset 15:0, selector, IST and type/DPL/P, offset
// 31:16, offset 63:32, reserved.
#define AP_IDT_GATE_OFFSET_LOW 0
#define AP_IDT_GATE_SELECTOR 2
#define AP_IDT_GATE_ATTRIBUTES 4
#define AP_IDT_GATE_OFFSET_MIDDLE 6
#define AP_IDT_GATE_OFFSET_HIGH 8
#define AP_IDT_GATE_RESERVED 12
#define AP_IDT_GATE_INTERRUPT_PRESENT 0x8E00  // IST 0, 64-bit interrupt gate, DPL 0, present

// Architectural values the code loads on its way to long mode.
#define AP_CODE_CPUID_FEATURES 0x01  // EBX 31:24 initial APIC ID
#define AP_CODE_CPUID_TOPOLOGY 0x0B  // EDX x2APIC ID, EBX 0 when absent
#define AP_CODE_INITIAL_APIC_ID_SHIFT 24
#define AP_CODE_CR0_PROTECTED 0x3      // CR0.PE | CR0.MP
#define AP_CODE_CR4_LONG_MODE 0x620    // CR4.PAE | CR4.OSFXSR | CR4.OSXMMEXCPT
#define AP_CODE_EFER 0xC0000080        // IA32_EFER
#define AP_CODE_EFER_LME 0x100         // IA32_EFER.LME
#define AP_CODE_CR0_PAGING 0x80000000  // CR0.PG
