// Multiboot entry of the AP start-up test kernel: identity-maps the first
// 4 GiB with 2 MiB pages and enters long mode on a GDT laid out as the
// driver's (data 0x18 and 0x30, 32-bit code 0x20, 64-bit code 0x38), which
// the start-up code under test relies on, then calls KernelMain.
        .set    MULTIBOOT_MAGIC, 0x1BADB002
        .set    MULTIBOOT_FLAGS, 0
        .section .multiboot, "a"
        .p2align 2
        .long   MULTIBOOT_MAGIC
        .long   MULTIBOOT_FLAGS
        .long   -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

        .bss
        .p2align 12
        .globl  KernelPml4
KernelPml4:
        .skip   4096
Pdpt:   .skip   4096
PageDirectories:
        .skip   4 * 4096
        .p2align 4
BootStack:
        .skip   64 * 1024
BootStackTop:

        .data
        .p2align 3
        .globl  KernelGdt, KernelGdtEnd
KernelGdt:
        .quad   0
        .quad   0x00CF93000000FFFF      // 0x08 data
        .quad   0x00CF9B000000FFFF      // 0x10 32-bit code
        .quad   0x00CF93000000FFFF      // 0x18 data
        .quad   0x00CF9B000000FFFF      // 0x20 32-bit code
        .quad   0
        .quad   0x00CF93000000FFFF      // 0x30 data
        .quad   0x00AF9B000000FFFF      // 0x38 64-bit code
KernelGdtEnd:
BootGdtr:
        .short  KernelGdtEnd - KernelGdt - 1
        .quad   KernelGdt

        .text
        .code32
        .globl  _start
_start:
        cli
        movl    $BootStackTop, %esp
        movl    $KernelPml4, %edi
        xorl    %eax, %eax
        movl    $(6 * 4096 / 4), %ecx
        rep stosl
        movl    $Pdpt, %eax
        orl     $3, %eax
        movl    %eax, KernelPml4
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
        orl     $0x620, %eax
        movl    %eax, %cr4
        movl    $KernelPml4, %eax
        movl    %eax, %cr3
        movl    $0xC0000080, %ecx
        rdmsr
        orl     $0x100, %eax
        wrmsr
        movl    %cr0, %eax
        andl    $~0x4, %eax
        orl     $0x80000023, %eax
        movl    %eax, %cr0
        lgdt    BootGdtr
        ljmp    $0x38, $LongModeEntry
        .code64
LongModeEntry:
        movl    $0x30, %eax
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
