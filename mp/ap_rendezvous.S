// The AP start-up code: copied to the wake-up page below 1 MiB, entered in
// real mode after a start-up IPI naming that page (CS = page >> 4, IP = 0),
// it records the processor, climbs to long mode and waits in the rendezvous
// loop for procedures.
//
// The image format has no 16-bit relocations and the page moves, so nothing
// here names a symbol: data are page offsets (DS = CS in real mode, RSI =
// page address later), and the two far-jump targets are 32-bit fields the
// copier patches with page + entry offset.
//
// Register use across the parts: EBP = BIST (then the extra EFER bits),
// EDI = initial APIC ID (AP_NO_TABLE_ENTRY for a processor the table does
// not cover), EDX/ESI = page address, ECX = CR3.

#include "mp/ap_rendezvous_layout.h"

        .text
        .p2align 4
        .globl  ApRendezvousCode
ApRendezvousCode:

// ---- 16-bit part ----
        .code16
        movl    %eax, %ebp                      // BIST result at reset
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        xorw    %ax, %ax
        movw    %ax, %fs
        movw    %ax, %gs

        // The table has one entry per initial APIC ID up to the limit; a
        // processor beyond it must neither write past the table nor share a
        // number: it records nothing and parks once in long mode.
        movl    $AP_CODE_CPUID_FEATURES, %eax
        cpuid
        shrl    $AP_CODE_INITIAL_APIC_ID_SHIFT, %ebx
        movl    %ebx, %edi
        cmpl    $AP_APIC_ID_LIMIT, %edi
        jae     NoTableEntry
        // The 8-bit initial ID is only the low byte of a wider x2APIC ID:
        // where leaf 0xB reports that ID, it decides.
        xorl    %eax, %eax
        cpuid
        cmpl    $AP_CODE_CPUID_TOPOLOGY, %eax
        jb      1f
        movl    $AP_CODE_CPUID_TOPOLOGY, %eax
        xorl    %ecx, %ecx
        cpuid
        testl   %ebx, %ebx                      // EBX = 0: the leaf is not implemented
        jz      1f
        cmpl    $AP_APIC_ID_LIMIT, %edx
        jae     NoTableEntry
1:
        cmpl    $0, AP_PAGE_BIST_COLLECTION
        je      2f
        movl    %ebp, AP_PAGE_APIC_ID_TABLE + AP_APIC_ID_ENTRY_BIST(,%edi,AP_APIC_ID_ENTRY_SCALE)
        movl    $1, AP_PAGE_APIC_ID_TABLE + AP_APIC_ID_ENTRY_NUMBER(,%edi,AP_APIC_ID_ENTRY_SCALE)
        jmp     2f
NoTableEntry:
        movl    $AP_NO_TABLE_ENTRY, %edi
2:
        movl    AP_PAGE_EFER_EXTRA_BITS, %ebp
        movl    AP_PAGE_BUFFER_START, %edx
        movl    AP_PAGE_CR3, %ecx
        lgdtl   AP_PAGE_GDTR
        lidtl   AP_PAGE_IDTR
        xorw    %ax, %ax
        movw    %ax, %ds
        movl    %cr0, %eax
        orl     $AP_CODE_CR0_PROTECTED, %eax
        movl    %eax, %cr0
        // Far jump ptr16:32 to the 32-bit part; the copier patches the
        // offset field with page + entry offset.
        .org    ApRendezvousCode + AP_CODE_FLAT_JUMP_OFFSET, 0x90
        .byte   0x66, 0x67, 0xEA
        .long   AP_CODE_PROTECTED_MODE_ENTRY_OFFSET
        .short  AP_CODE_CODE32_SELECTOR

// ---- 32-bit part ----
        .code32
        .org    ApRendezvousCode + AP_CODE_PROTECTED_MODE_ENTRY_OFFSET, 0xCC
        movw    $AP_CODE_DATA32_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %fs
        movw    %ax, %gs
        movw    %ax, %ss
        movl    %cr4, %eax
        orl     $AP_CODE_CR4_LONG_MODE, %eax
        movl    %eax, %cr4
        movl    %ecx, %cr3
        movl    %edx, %esi
        movl    $AP_CODE_EFER, %ecx
        rdmsr
        orl     $AP_CODE_EFER_LME, %eax
        orl     %ebp, %eax                      // NXE when the BSP runs with it
        wrmsr
        movl    %cr0, %eax
        orl     $AP_CODE_CR0_PAGING, %eax       // IA-32e compatibility mode
        movl    %eax, %cr0
        .org    ApRendezvousCode + AP_CODE_LONG_JUMP_OFFSET, 0x90
        .byte   0x67, 0xEA
        .long   AP_CODE_LONG_MODE_ENTRY_OFFSET
        .short  AP_CODE_CODE64_SELECTOR

// ---- 64-bit part ----
        .code64
        .org    ApRendezvousCode + AP_CODE_LONG_MODE_ENTRY_OFFSET, 0xCC
        movw    $AP_CODE_DATA64_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        // The upper halves are undefined after the mode switch.
        movl    %esi, %esi
        movl    %edi, %edi
        cmpl    $AP_NO_TABLE_ENTRY, %edi
        je      Park
WaitForFunction:
        cmpq    $0, AP_PAGE_AP_FUNCTION(%rsi)
        jne     1f
        pause
        jmp     WaitForFunction
1:
        // The number is this processor's only when the BSP gave it to this
        // APIC ID: a presence mark that landed after the numbering reads as
        // 1, and an entry the BSP left unnumbered as 0, the numbers of
        // other processors. Either parks before touching any stack.
        movl    AP_PAGE_APIC_ID_TABLE + AP_APIC_ID_ENTRY_NUMBER(%rsi,%rdi,AP_APIC_ID_ENTRY_SCALE), %eax
        cmpl    $AP_APIC_ID_LIMIT, %eax
        jae     Park
        cmpl    %edi, AP_PAGE_NUMBER_OWNER(%rsi,%rax,AP_NUMBER_OWNER_SCALE)
        jne     Park
        // RSP = StackBase + (Number + 1) * StackSize - mailbox size: this AP's mailbox.
        incq    %rax
        imulq   AP_PAGE_STACK_SIZE(%rsi), %rax
        addq    AP_PAGE_STACK_BASE(%rsi), %rax
        subq    $AP_MAILBOX_SIZE, %rax
        movq    %rax, %rsp
        movl    $AP_RUN_SIGNAL_VALUE, %ebx
        orl     %edi, %ebx                      // the run signal this AP answers to

Rendezvous:
        movq    AP_PAGE_AP_FUNCTION(%rsi), %rax
        testq   %rax, %rax
        jz      1f
        subq    $32, %rsp                       // shadow space; RSP stays 16-byte aligned
        callq   *%rax
        addq    $32, %rsp
1:
        cmpl    $AP_IDLE_MODE_STARTUP, AP_PAGE_IDLE_MODE(%rsi)
        jne     IdleStep
        xorl    %eax, %eax                      // clear RunSignal .. MwaitHint
        .set    field, AP_MAILBOX_RUN_SIGNAL
        .rept   (AP_MAILBOX_MWAIT_HINT - AP_MAILBOX_RUN_SIGNAL) / 8 + 1
        movq    %rax, field(%rsp)
        .set    field, field + 8
        .endr

IdleStep:
        movl    AP_PAGE_IDLE_MODE(%rsi), %eax
        cmpl    $AP_IDLE_MODE_HLT, %eax
        je      HaltForever
        cmpl    $AP_IDLE_MODE_MWAIT, %eax
        jne     SpinStep
        cli
        movq    %rsp, %rax
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        monitor
        // A run signal stored before MONITOR armed would not end MWAIT:
        // look once more after arming.
        cmpq    %rbx, AP_MAILBOX_RUN_SIGNAL(%rsp)
        je      Rendezvous
        movl    AP_MAILBOX_MWAIT_HINT(%rsp), %eax
        xorl    %ecx, %ecx
        mwait
        jmp     CheckRunSignal
SpinStep:
        // Modes 0 and 3 spin on the mailbox: PAUSE leaves the core's
        // resources to its other hardware thread, which may be the BSP.
        pause
CheckRunSignal:
        cmpq    %rbx, AP_MAILBOX_RUN_SIGNAL(%rsp)
        je      Rendezvous
        jmp     IdleStep

HaltForever:
        cli
        hlt
        jmp     HaltForever

// A processor without a number of its own parks here, before it has used any
// stack. It claims a park slot of its own with a locked add (slot 0 holds
// the counter; the last slot is shared once every other one is taken) and
// loads an IDT of its own there whose only gate is the NMI's, leading to an
// IRETQ: with interrupts off only an NMI (or SMI, INIT) can reach it, and
// the NMI's frame lands in the slot and returns into this loop. Every
// processor enters the loop with the same flags, so even in the shared
// slot all frames are the same but for a RIP inside the loop.
Park:
        movq    AP_PAGE_PARK_AREA(%rsi), %rdx
        movl    $1, %eax
        lock xaddl %eax, AP_PARK_AREA_COUNT(%rdx)
        incl    %eax
        movl    $AP_PARK_LAST_SLOT, %ecx
        cmpl    %ecx, %eax
        cmoval  %ecx, %eax
        shlq    $AP_PARK_SLOT_SHIFT, %rax
        leaq    (%rdx,%rax), %r8                // R8 = this processor's park slot
        xorl    %eax, %eax
        movq    %rax, AP_PARK_SLOT_IDT(%r8)     // gates 0 and 1: not present
        movq    %rax, AP_PARK_SLOT_IDT + 8(%r8)
        movq    %rax, AP_PARK_SLOT_IDT + 16(%r8)
        movq    %rax, AP_PARK_SLOT_IDT + 24(%r8)
        leaq    AP_CODE_PARK_IRET_OFFSET(%rsi), %rcx
        movw    %cx, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_OFFSET_LOW(%r8)
        movw    $AP_CODE_CODE64_SELECTOR, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_SELECTOR(%r8)
        movw    $AP_IDT_GATE_INTERRUPT_PRESENT, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_ATTRIBUTES(%r8)
        shrq    $16, %rcx
        movw    %cx, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_OFFSET_MIDDLE(%r8)
        shrq    $16, %rcx
        movl    %ecx, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_OFFSET_HIGH(%r8)
        movl    %eax, AP_PARK_SLOT_NMI_GATE + AP_IDT_GATE_RESERVED(%r8)
        movw    $AP_PARK_IDT_LIMIT, AP_PARK_SLOT_IDTR(%r8)
        leaq    AP_PARK_SLOT_IDT(%r8), %rcx
        movq    %rcx, AP_PARK_SLOT_IDTR + 2(%r8)
        lidt    AP_PARK_SLOT_IDTR(%r8)
        // Its APIC ID (the x2APIC ID where leaf 0xB has one), then the mark
        // that says the slot is filled, for the BSP's report.
        movl    $AP_CODE_CPUID_FEATURES, %eax
        cpuid
        shrl    $AP_CODE_INITIAL_APIC_ID_SHIFT, %ebx
        movl    %ebx, %r9d
        xorl    %eax, %eax
        cpuid
        cmpl    $AP_CODE_CPUID_TOPOLOGY, %eax
        jb      1f
        movl    $AP_CODE_CPUID_TOPOLOGY, %eax
        xorl    %ecx, %ecx
        cpuid
        testl   %ebx, %ebx
        jz      1f
        movl    %edx, %r9d
1:
        movl    %r9d, AP_PARK_SLOT_APIC_ID(%r8)
        movl    $AP_PARK_SLOT_PARKED_MARK, AP_PARK_SLOT_PARKED(%r8)
        leaq    AP_PARK_SLOT_SIZE(%r8), %rsp
        xorl    %eax, %eax
        cmpl    %eax, %eax                      // every arithmetic flag defined
ParkLoop:
        cli
        hlt
        jmp     ParkLoop

        .org    ApRendezvousCode + AP_CODE_PARK_IRET_OFFSET, 0xCC
        iretq

        .org    ApRendezvousCode + AP_CODE_SIZE, 0xCC
        .globl  ApRendezvousCodeEnd
ApRendezvousCodeEnd:
