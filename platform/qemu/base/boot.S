/*
 * Multiboot (version 1) entry of every bare-metal kernel on QEMU.
 *
 * QEMU's loader enters here in flat 32-bit protected mode with paging off,
 * EAX = 0x2BADB002 and EBX = the multiboot information. This code zeroes
 * .bss, builds an identity map of the first 4 GiB with 2 MiB pages, loads a
 * GDT laid out like the driver's own (boot_layout.h), enters long mode and
 * calls KernelEntry(magic, info) on a 16-byte aligned stack.
 *
 * It also holds the 256 stubs of the early IDT (early_idt.cpp): every vector
 * is fatal until a kernel loads an IDT of its own.
 */
#include "platform/qemu/base/boot_layout.h"

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003 /* modules page aligned, memory information */

#define PAGE_PRESENT_WRITABLE 0x3
#define PAGE_LARGE 0x80

    .section .multiboot, "a"
    .p2align 2
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .section .text.boot32, "ax"
    .code32
    .globl BootEntry32
BootEntry32:
    cli
    cld
    mov %eax, BootMultibootMagic
    mov %ebx, BootMultibootInfo

    /* .bss (page tables and stack included) is zeroed here rather than
       trusted to the loader. */
    mov $KernelBssStart, %edi
    mov $KernelBssEnd, %ecx
    sub %edi, %ecx
    shr $2, %ecx
    xor %eax, %eax
    rep stosl
    mov $boot_stack_top, %esp

    lgdt boot_gdt_descriptor
    ljmp $BOOT_SELECTOR_CODE32, $1f
1:  mov $BOOT_SELECTOR_DATA32, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs

    mov $(boot_page_tables + 0x1000 + PAGE_PRESENT_WRITABLE), %eax
    mov %eax, boot_page_tables
    mov $(boot_page_tables + 0x1000), %edi
    mov $(boot_page_tables + 0x2000 + PAGE_PRESENT_WRITABLE), %eax
    mov $BOOT_PAGE_DIRECTORIES, %ecx
2:  mov %eax, (%edi)
    add $0x1000, %eax
    add $8, %edi
    loop 2b
    mov $(boot_page_tables + 0x2000), %edi
    mov $(PAGE_PRESENT_WRITABLE | PAGE_LARGE), %eax
    xor %edx, %edx
    mov $(BOOT_PAGE_DIRECTORIES * 512), %ecx
3:  mov %eax, (%edi)
    mov %edx, 4(%edi)
    add $0x200000, %eax
    adc $0, %edx
    add $8, %edi
    loop 3b

    mov $boot_page_tables, %eax
    mov %eax, %cr3
    mov %cr4, %eax
    or $(BOOT_CR4_PAE | BOOT_CR4_OSFXSR | BOOT_CR4_OSXMMEXCPT), %eax
    mov %eax, %cr4
    mov $BOOT_MSR_EFER, %ecx
    rdmsr
    or $BOOT_EFER_LME, %eax
    wrmsr
    mov %cr0, %eax
    and $~BOOT_CR0_EM, %eax
    or $(BOOT_CR0_PG | BOOT_CR0_MP | BOOT_CR0_NE), %eax
    mov %eax, %cr0
    ljmp $BOOT_SELECTOR_CODE64, $long_mode_entry

    .code64
long_mode_entry:
    mov $BOOT_SELECTOR_DATA64, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $boot_stack_top, %rsp
    xor %ebp, %ebp
    mov BootMultibootMagic(%rip), %edi
    mov BootMultibootInfo(%rip), %esi
    call KernelEntry
4:  cli
    hlt
    jmp 4b

/* ---- early IDT stubs: 256 of 16 bytes, each pushes a dummy error code where
   the processor pushes none, then the vector, and joins the common path ---- */
    .text
    .p2align 4
    .globl EarlyInterruptStubs
EarlyInterruptStubs:
    .set vector, 0
    .rept 256
    .balign BOOT_EARLY_STUB_SIZE
    .if (vector == 8) || (vector == 10) || (vector == 11) || (vector == 12) || (vector == 13) || (vector == 14) || (vector == 17) || (vector == 21) || (vector == 29) || (vector == 30)
    .else
    pushq $0
    .endif
    pushq $vector
    jmp early_interrupt_common
    .set vector, vector + 1
    .endr

early_interrupt_common:
    push %rax
    push %rcx
    push %rdx
    push %rbx
    push %rbp
    push %rsi
    push %rdi
    push %r8
    push %r9
    push %r10
    push %r11
    push %r12
    push %r13
    push %r14
    push %r15
    cld
    mov %rsp, %rdi
    and $~0xF, %rsp
    call EarlyTrap /* reports and ends the run; never returns */
5:  cli
    hlt
    jmp 5b

    .section .rodata
    .p2align 3
/* The driver's layout: flat data at 0x08, 0x18, 0x30; flat 32-bit code at
   0x10 and 0x20; 64-bit code at 0x38. */
boot_gdt:
    .quad 0
    .quad 0x00CF93000000FFFF
    .quad 0x00CF9B000000FFFF
    .quad 0x00CF93000000FFFF
    .quad 0x00CF9B000000FFFF
    .quad 0
    .quad 0x00CF93000000FFFF
    .quad 0x00AF9B000000FFFF
    .quad 0
boot_gdt_end:
    .if (boot_gdt_end - boot_gdt) - 8 * BOOT_GDT_ENTRY_COUNT
    .error "the GDT must have BOOT_GDT_ENTRY_COUNT entries"
    .endif
boot_gdt_descriptor:
    .word boot_gdt_end - boot_gdt - 1
    .quad boot_gdt

    .data
    .p2align 2
BootMultibootMagic: .long 0
BootMultibootInfo:  .long 0

    .bss
    .p2align 12
boot_page_tables:
    .skip BOOT_PAGE_TABLE_PAGES * 4096
    .p2align 4
    .skip BOOT_STACK_SIZE
boot_stack_top:

    .section .note.GNU-stack, "", @progbits
