// Multiboot entry of the interrupt-entry test kernel: identity-maps the first
// 4 GiB with 2 MiB pages, enters long mode on a flat GDT and calls
// KernelMain. Code 0x08, data 0x10.

        .set    MULTIBOOT_MAGIC, 0x1BADB002
        .set    MULTIBOOT_FLAGS, 0

        .section .multiboot, "a"
        .p2align 2
        .long   MULTIBOOT_MAGIC
        .long   MULTIBOOT_FLAGS
        .long   -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

        .bss
        .p2align 12
Pml4:   .skip   4096
Pdpt:   .skip   4096
PageDirectories:
        .skip   4 * 4096
        .p2align 4
BootStack:
        .skip   64 * 1024
BootStackTop:

        .data
        .p2align 3
BootGdt:
        .quad   0
        .quad   0x00AF9A000000FFFF      // 0x08 64-bit code
        .quad   0x00CF92000000FFFF      // 0x10 data
BootGdtEnd:
BootGdtr:
        .short  BootGdtEnd - BootGdt - 1
        .quad   BootGdt

        .text
        .code32
        .globl  _start
_start:
        cli
        movl    $BootStackTop, %esp

        // Page tables, zeroed first: the loader is not trusted with .bss.
        movl    $Pml4, %edi
        xorl    %eax, %eax
        movl    $(6 * 4096 / 4), %ecx
        rep stosl

        movl    $Pdpt, %eax
        orl     $3, %eax
        movl    %eax, Pml4
        movl    $PageDirectories, %eax
        orl     $3, %eax
        xorl    %ecx, %ecx
1:      movl    %eax, Pdpt(,%ecx,8)
        addl    $4096, %eax
        incl    %ecx
        cmpl    $4, %ecx
        jb      1b
        xorl    %ecx, %ecx
2:      movl    %ecx, %eax
        shll    $21, %eax
        orl     $0x83, %eax             // present, writable, 2 MiB
        movl    %eax, PageDirectories(,%ecx,8)
        incl    %ecx
        cmpl    $2048, %ecx
        jb      2b

        movl    %cr4, %eax
        orl     $0x620, %eax            // PAE, OSFXSR, OSXMMEXCPT
        movl    %eax, %cr4
        movl    $Pml4, %eax
        movl    %eax, %cr3
        movl    $0xC0000080, %ecx       // IA32_EFER
        rdmsr
        orl     $0x100, %eax            // LME
        wrmsr
        movl    %cr0, %eax
        andl    $~0x4, %eax             // EM off: SSE instructions execute
        orl     $0x80000023, %eax       // PG, NE, MP, PE
        movl    %eax, %cr0

        lgdt    BootGdtr
        ljmp    $0x08, $LongModeEntry

        .code64
LongModeEntry:
        movl    $0x10, %eax
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        movq    $BootStackTop, %rsp
        call    KernelMain
3:      cli
        hlt
        jmp     3b
