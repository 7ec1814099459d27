/* The driver image, byte for byte as the firmware build wrote it. */
    .section .rodata.procinit_image, "a"
    .p2align 12
    .globl ProcinitImageStart, ProcinitImageEnd
ProcinitImageStart:
    .incbin PROCINIT_IMAGE_PATH
ProcinitImageEnd:

    .section .note.GNU-stack, "", @progbits
