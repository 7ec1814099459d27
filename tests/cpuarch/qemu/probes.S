// Instruction-level helpers of the interrupt-entry test kernel (SysV calls).

        .text

// RunInterruptWithRegisters<V>(const uint64_t in[15], uint64_t out[16]):
// loads RAX RBX RCX RDX RSI RDI RBP R8-R15 from in, executes INT V, stores
// the same registers and RFLAGS to out.
        .macro  RUN_INTERRUPT_WITH_REGISTERS name, vector
        .globl  \name
\name:
        pushq   %rbx
        pushq   %rbp
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        pushq   %rsi
        movq    0(%rdi), %rax
        movq    8(%rdi), %rbx
        movq    16(%rdi), %rcx
        movq    24(%rdi), %rdx
        movq    32(%rdi), %rsi
        movq    48(%rdi), %rbp
        movq    56(%rdi), %r8
        movq    64(%rdi), %r9
        movq    72(%rdi), %r10
        movq    80(%rdi), %r11
        movq    88(%rdi), %r12
        movq    96(%rdi), %r13
        movq    104(%rdi), %r14
        movq    112(%rdi), %r15
        movq    40(%rdi), %rdi
        int     $\vector
        pushfq
        pushq   %rdi
        movq    16(%rsp), %rdi
        movq    %rax, 0(%rdi)
        movq    %rbx, 8(%rdi)
        movq    %rcx, 16(%rdi)
        movq    %rdx, 24(%rdi)
        movq    %rsi, 32(%rdi)
        popq    %rax
        movq    %rax, 40(%rdi)
        movq    %rbp, 48(%rdi)
        movq    %r8, 56(%rdi)
        movq    %r9, 64(%rdi)
        movq    %r10, 72(%rdi)
        movq    %r11, 80(%rdi)
        movq    %r12, 88(%rdi)
        movq    %r13, 96(%rdi)
        movq    %r14, 104(%rdi)
        movq    %r15, 112(%rdi)
        popq    %rax
        movq    %rax, 120(%rdi)
        popq    %rsi
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbp
        popq    %rbx
        ret
        .endm

        RUN_INTERRUPT_WITH_REGISTERS RunInterrupt40WithRegisters, 0x40
        RUN_INTERRUPT_WITH_REGISTERS RunInterrupt41WithRegisters, 0x41

// SoftwareInterruptTable + 4v: INT v; RET.
        .p2align 4
        .globl  SoftwareInterruptTable
SoftwareInterruptTable:
        .set    vector, 0
        .rept   256
        .byte   0xCD, vector
        ret
        nop
        .set    vector, vector + 1
        .endr

// Handler (Microsoft x64 convention) that notes RSP as the entry left it,
// then continues in AlignmentProbeBody with the stack untouched.
        .globl  AlignmentProbeShim
AlignmentProbeShim:
        movq    %rsp, HandlerEntryRsp(%rip)
        jmp     AlignmentProbeBody
