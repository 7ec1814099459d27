// ExchangeRole(MyInfo = RCX, OthersInfo = RDX), run at once by the processor
// giving up the BSP role and the one taking it. Each saves its registers on
// its own stack, publishes the stack pointer and its descriptor tables, then
// takes the other's: it returns to the other's call site with the other's
// registers, control registers, flags, GDT and IDT.
// CPU_EXCHANGE_ROLE_INFO: Lock 0x00, State 0x01, StackPointer 0x08,
// Gdtr 0x10, Idtr 0x1A.

        .text
        .globl  ExchangeRole
ExchangeRole:
        push    %rax
        push    %rbx
        push    %rcx
        push    %rdx
        push    %rsi
        push    %rdi
        push    %rbp
        push    %r8
        push    %r9
        push    %r10
        push    %r11
        push    %r12
        push    %r13
        push    %r14
        push    %r15
        mov     %cr0, %rax
        push    %rax
        mov     %cr4, %rax
        push    %rax
        pushfq

        sgdt    0x10(%rcx)
        sidt    0x1A(%rcx)
        mov     %rsp, 0x08(%rcx)

        // Own context saved.
1:      mov     $0xFF, %al
        xchg    %al, 0x00(%rcx)
        test    %al, %al
        jz      2f
        pause
        jmp     1b
2:      movb    $1, 0x01(%rcx)
        movb    $0, 0x00(%rcx)

        // Wait until the other has saved its context.
3:      mov     $0xFF, %al
        xchg    %al, 0x00(%rdx)
        test    %al, %al
        jz      4f
        pause
        jmp     3b
4:      mov     0x01(%rdx), %bl
        movb    $0, 0x00(%rdx)
        cmp     $1, %bl
        jae     5f
        pause
        jmp     3b

5:      lgdt    0x10(%rdx)
        lidt    0x1A(%rdx)
        mov     0x08(%rdx), %rsp

        // Now on the other's stack.
6:      mov     $0xFF, %al
        xchg    %al, 0x00(%rcx)
        test    %al, %al
        jz      7f
        pause
        jmp     6b
7:      movb    $2, 0x01(%rcx)
        movb    $0, 0x00(%rcx)

        // Neither leaves before both stand on the other's stack.
8:      mov     $0xFF, %al
        xchg    %al, 0x00(%rdx)
        test    %al, %al
        jz      9f
        pause
        jmp     8b
9:      mov     0x01(%rdx), %bl
        movb    $0, 0x00(%rdx)
        cmp     $2, %bl
        jae     10f
        pause
        jmp     8b

10:     popfq
        pop     %rax
        mov     %rax, %cr4
        pop     %rax
        mov     %rax, %cr0
        pop     %r15
        pop     %r14
        pop     %r13
        pop     %r12
        pop     %r11
        pop     %r10
        pop     %r9
        pop     %r8
        pop     %rbp
        pop     %rdi
        pop     %rsi
        pop     %rdx
        pop     %rcx
        pop     %rbx
        pop     %rax
        ret
