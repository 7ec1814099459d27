/* Every bare-metal kernel on QEMU: loaded at 1 MiB by the multiboot loader,
   which places every segment at its physical address. */
ENTRY(BootEntry32)

SECTIONS
{
    . = 0x100000;
    KernelImageStart = .;
    /* The multiboot header must lie in the first 8 KiB of the file. */
    .text : {
        KEEP(*(.multiboot))
        *(.text.boot32)
        *(.text .text.*)
    }
    .rodata : ALIGN(4096) { *(.rodata .rodata.*) }
    .init_array : {
        KernelInitArrayStart = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        KernelInitArrayEnd = .;
    }
    .data : ALIGN(4096) { *(.data .data.*) }
    /* Zeroed by the entry, a word at a time. */
    .bss : ALIGN(4096) {
        KernelBssStart = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        KernelBssEnd = .;
    }
    . = ALIGN(4096);
    KernelImageEnd = .;
    /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.fini_array*) }
}
