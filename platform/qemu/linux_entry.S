/*
 * The last instructions of the firmware on the boot processor: onto the
 * Linux boot GDT and into the kernel's 64-bit entry.
 *
 * EnterLinux64(entry = RDI, boot_params = RSI, gdtr = RDX), System V. RSI
 * already holds the zero page, which is all the entry reads; the other
 * registers are cleared so nothing of the firmware looks meaningful.
 */
#include "platform/qemu/linux_entry.h"

    .text
    .code64
    .globl EnterLinux64
EnterLinux64:
    cli
    cld
    lgdt (%rdx)
    mov $LINUX_BOOT_SELECTOR_DATA, %eax
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %ss
    mov %eax, %fs
    mov %eax, %gs
    /* A far return onto the new code selector. */
    pushq $LINUX_BOOT_SELECTOR_CODE
    pushq %rdi
    xor %eax, %eax
    xor %ebx, %ebx
    xor %ecx, %ecx
    xor %edx, %edx
    xor %edi, %edi
    xor %ebp, %ebp
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %r12d, %r12d
    xor %r13d, %r13d
    xor %r14d, %r14d
    xor %r15d, %r15d
    lretq

    .section .note.GNU-stack, "", @progbits
