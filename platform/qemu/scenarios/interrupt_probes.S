/*
 * Instruction-level probes of the driver's interrupt entry, run by the
 * "interrupts" scenario. Each is called from C with the System V convention;
 * the handlers are EFI_CPU_INTERRUPT_HANDLERs (Microsoft x64 convention,
 * RCX = vector, RDX = EFI_SYSTEM_CONTEXT_X64 *; interrupts.cpp asserts the
 * record offsets used here).
 */
#define CONTEXT_EXCEPTION_DATA 0
#define CONTEXT_RIP 672
#define CONTEXT_RBP 744
#define CONTEXT_RBX 760
    .text

/* void ProbeSoftwareInterruptRegisters(void): loads ProbeRegisterPatterns
   into the 15 general registers other than RSP, executes INT 0x40 and stores
   the registers into ProbeRegistersAfter (same order), RSP before and after
   into ProbeRspBefore / ProbeRspAfter. Order: RAX RBX RCX RDX RSI RDI RBP
   R8-R15. */
    .globl ProbeSoftwareInterruptRegisters
ProbeSoftwareInterruptRegisters:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    mov ProbeRegisterPatterns + 0 * 8(%rip), %rax
    mov ProbeRegisterPatterns + 1 * 8(%rip), %rbx
    mov ProbeRegisterPatterns + 2 * 8(%rip), %rcx
    mov ProbeRegisterPatterns + 3 * 8(%rip), %rdx
    mov ProbeRegisterPatterns + 4 * 8(%rip), %rsi
    mov ProbeRegisterPatterns + 5 * 8(%rip), %rdi
    mov ProbeRegisterPatterns + 6 * 8(%rip), %rbp
    mov ProbeRegisterPatterns + 7 * 8(%rip), %r8
    mov ProbeRegisterPatterns + 8 * 8(%rip), %r9
    mov ProbeRegisterPatterns + 9 * 8(%rip), %r10
    mov ProbeRegisterPatterns + 10 * 8(%rip), %r11
    mov ProbeRegisterPatterns + 11 * 8(%rip), %r12
    mov ProbeRegisterPatterns + 12 * 8(%rip), %r13
    mov ProbeRegisterPatterns + 13 * 8(%rip), %r14
    mov ProbeRegisterPatterns + 14 * 8(%rip), %r15
    mov %rsp, ProbeRspBefore(%rip)
    int $0x40
    mov %rsp, ProbeRspAfter(%rip)
    mov %rax, ProbeRegistersAfter + 0 * 8(%rip)
    mov %rbx, ProbeRegistersAfter + 1 * 8(%rip)
    mov %rcx, ProbeRegistersAfter + 2 * 8(%rip)
    mov %rdx, ProbeRegistersAfter + 3 * 8(%rip)
    mov %rsi, ProbeRegistersAfter + 4 * 8(%rip)
    mov %rdi, ProbeRegistersAfter + 5 * 8(%rip)
    mov %rbp, ProbeRegistersAfter + 6 * 8(%rip)
    mov %r8, ProbeRegistersAfter + 7 * 8(%rip)
    mov %r9, ProbeRegistersAfter + 8 * 8(%rip)
    mov %r10, ProbeRegistersAfter + 9 * 8(%rip)
    mov %r11, ProbeRegistersAfter + 10 * 8(%rip)
    mov %r12, ProbeRegistersAfter + 11 * 8(%rip)
    mov %r13, ProbeRegistersAfter + 12 * 8(%rip)
    mov %r14, ProbeRegistersAfter + 13 * 8(%rip)
    mov %r15, ProbeRegistersAfter + 14 * 8(%rip)
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret

/* UINT32 ProbeSkipAfterInterrupt(UINT8 vector == 0x41 fixed): EAX = 0x5A,
   INT 0x41, then the 2-byte XOR EAX,EAX a handler that adds 2 to Rip skips.
   Returns 0x5A when it was skipped, 0 when the interrupted code resumed at
   the instruction after INT. */
    .globl ProbeSkipAfterInterrupt
ProbeSkipAfterInterrupt:
    mov $0x5A, %eax
    int $0x41
    .byte 0x31, 0xC0 /* xor %eax, %eax: exactly 2 bytes */
    ret

/* UINT32 ProbeGeneralProtection(void): loads DS with selector 0x1230, which
   lies beyond the GDT limit, so MOV DS raises #GP with error code 0x1230.
   The 2-byte MOV is what a handler adding 2 to Rip skips; DS is unchanged
   then. Returns 1 once execution continued after it. */
    .globl ProbeGeneralProtection
ProbeGeneralProtection:
    mov $0x1230, %ax
    .byte 0x8E, 0xD8 /* mov %ax, %ds: exactly 2 bytes */
    mov $1, %eax
    ret

/* UINT32 ProbeInvalidOpcode(void): UD2 (2 bytes) raises #UD, which pushes
   no error code. Returns 1 once execution continued after it. */
    .globl ProbeInvalidOpcode
ProbeInvalidOpcode:
    xor %eax, %eax
    ud2
    mov $1, %eax
    ret

/* void ProbeRegisterChange(void): RBX = RBP = ProbeRegisterPatterns[0],
   INT 0x43, then RBX and RBP into ProbeRbxAfter / ProbeRbpAfter. */
    .globl ProbeRegisterChange
ProbeRegisterChange:
    push %rbx
    push %rbp
    mov ProbeRegisterPatterns(%rip), %rbx
    mov %rbx, %rbp
    int $0x43
    mov %rbx, ProbeRbxAfter(%rip)
    mov %rbp, ProbeRbpAfter(%rip)
    pop %rbp
    pop %rbx
    ret

/* Handler (INT 0x41): Rip += 2. */
    .globl ProbeSkipHandler
ProbeSkipHandler:
    addq $2, CONTEXT_RIP(%rdx)
    incl ProbeSkipHandlerCalls(%rip)
    ret

/* Handler (#GP, #UD): keeps ExceptionData, Rip += 2 past the 2-byte faulting
   instruction. */
    .globl ProbeFaultHandler
ProbeFaultHandler:
    mov CONTEXT_EXCEPTION_DATA(%rdx), %rax
    mov %rax, ProbeExceptionData(%rip)
    addq $2, CONTEXT_RIP(%rdx)
    incl ProbeFaultHandlerCalls(%rip)
    ret

/* Handler (INT 0x43): writes ProbeRegisterPatterns[1] into the record's Rbx
   and Rbp. The entry restores RBX from the record and RBP from its own
   frame, so only RBX changes. */
    .globl ProbeRegisterChangeHandler
ProbeRegisterChangeHandler:
    mov ProbeRegisterPatterns + 8(%rip), %rax
    mov %rax, CONTEXT_RBX(%rdx)
    mov %rax, CONTEXT_RBP(%rdx)
    ret

/* Handler (INT 0x42): records RSP mod 16 at entry (8 when the entry aligned
   the stack as the calling convention wants) and, only then, does an aligned
   SSE store to its own stack, which raises #GP on a misaligned address. */
    .globl ProbeAlignmentHandler
ProbeAlignmentHandler:
    mov %rsp, %rax
    and $0xF, %eax
    mov %eax, ProbeRspModulo16(%rip)
    cmp $8, %eax
    jne 1f
    sub $40, %rsp
    movaps %xmm0, 16(%rsp)
    add $40, %rsp
    movl $1, ProbeAlignedStoreDone(%rip)
1:  ret

/* UINT64 ProbeDirectionFlag(void): INT 0x44 from code running with DF set
   (as a backward copy does); returns RFLAGS as the IRETQ left them and
   clears DF again. */
    .globl ProbeDirectionFlag
ProbeDirectionFlag:
    std
    int $0x44
    pushfq
    popq %rax
    cld
    ret

    .data
    .p2align 3
    .globl ProbeRegisterPatterns, ProbeRegistersAfter, ProbeRspBefore, ProbeRspAfter
    .globl ProbeSkipHandlerCalls, ProbeFaultHandlerCalls, ProbeExceptionData
    .globl ProbeRspModulo16, ProbeAlignedStoreDone, ProbeRbxAfter, ProbeRbpAfter
ProbeRegisterPatterns:
    .quad 0xA0A1A2A3A4A5A6A7, 0xB0B1B2B3B4B5B6B7, 0xC0C1C2C3C4C5C6C7, 0xD0D1D2D3D4D5D6D7
    .quad 0x5051525354555657, 0xD1D2D3D4D5D6D7D8, 0xBEBEBEBEB0B0B0B0, 0x8081828384858687
    .quad 0x9091929394959697, 0x1011121314151617, 0x1112131415161718, 0x1213141516171819
    .quad 0x131415161718191A, 0x1415161718191A1B, 0x15161718191A1B1C
ProbeRegistersAfter: .skip 15 * 8
ProbeRspBefore: .quad 0
ProbeRspAfter: .quad 0
ProbeExceptionData: .quad 0
ProbeRbxAfter: .quad 0
ProbeRbpAfter: .quad 0
ProbeSkipHandlerCalls: .long 0
ProbeFaultHandlerCalls: .long 0
ProbeRspModulo16: .long 0xFFFFFFFF
ProbeAlignedStoreDone: .long 0

    .section .note.GNU-stack, "", @progbits
