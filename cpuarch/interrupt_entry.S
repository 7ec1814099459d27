// The 256 interrupt stubs and the common interrupt entry.
//
// Every IDT gate leads to a stub; the stub CALLs CommonInterruptEntry only to
// hand it the address of its vector number. The entry saves the interrupted
// processor state as an EFI_SYSTEM_CONTEXT_X64 on the interrupted stack, calls
// the handler registered for the vector (Microsoft x64 convention), loads back
// what the handler may have changed and returns with IRETQ.

        .text

// ---- Stubs: 8 bytes each, stub v at InterruptStubs + 8v ----
//   E8 rel32   call CommonInterruptEntry
//   vv vv      the vector number (u16)
//   90         nop

        .p2align 4
        .globl  InterruptStubs
InterruptStubs:
        .set    vector, 0
        .rept   256
        call    CommonInterruptEntry
        .short  vector
        nop
        .set    vector, vector + 1
        .endr
InterruptStubsEnd:
        .if     (InterruptStubsEnd - InterruptStubs) - 2048
        .error  "interrupt stubs must be 8 bytes each"
        .endif

// ---- CommonInterruptEntry ----
//
// Stack at entry, from RSP upwards: the stub's return address (the address of
// its vector number), [error code], RIP, CS, RFLAGS, RSP, SS. The processor
// aligned RSP to 16 bytes before pushing its frame.
//
// After the set-up below, relative to RBP:
//   +56 SS  +48 RSP  +40 RFLAGS  +32 CS  +24 RIP
//   +16 error code (0 when the vector has none)
//   +8  interrupted RCX, then the vector number
//   +0  interrupted RBP
// and the 856-byte record from RSP upwards in its published field order.

// Bit v set: the processor pushed an error code for vector v (8, 10-14, 17).
        .set    ERROR_CODE_VECTOR_MASK, 0x00027D00
// CR4.DE (bit 3) and CR4.OSFXSR (bit 9).
        .set    CR4_DE_OSFXSR, 0x208

        .p2align 4
        .globl  CommonInterruptEntry
CommonInterruptEntry:
        cli
        // Interrupt delivery leaves RFLAGS.DF as the interrupted code had it
        // (a backward copy runs with DF set), and the handler is called by a
        // convention that wants DF clear. The interrupted RFLAGS, DF
        // included, stays in the processor's frame and comes back with IRETQ.
        cld
        // Swap the interrupted RCX into the return-address slot; RCX now
        // points at the stub's vector number.
        xchgq   %rcx, (%rsp)
        movzwl  (%rcx), %ecx

        // Vectors without an error code get a 0 in its place, so both cases
        // share one layout: saved RCX, error code, processor frame.
        // RAX is borrowed for the test; POP leaves the flags alone.
        cmpl    $32, %ecx
        jae     1f
        pushq   %rax
        movl    $ERROR_CODE_VECTOR_MASK, %eax
        btl     %ecx, %eax
        popq    %rax
        jc      2f
1:      pushq   (%rsp)
        movq    $0, 8(%rsp)
2:
        pushq   %rbp
        movq    %rsp, %rbp

        // General registers, last field first: R15 ... R8, Rax, Rcx, Rdx,
        // Rbx, Rsp, Rbp, Rsi, Rdi.
        pushq   %r15
        pushq   %r14
        pushq   %r13
        pushq   %r12
        pushq   %r11
        pushq   %r10
        pushq   %r9
        pushq   %r8
        pushq   %rax
        pushq   8(%rbp)                 // interrupted RCX
        pushq   %rdx
        pushq   %rbx
        pushq   48(%rbp)                // interrupted RSP
        pushq   (%rbp)                  // interrupted RBP
        pushq   %rsi
        pushq   %rdi

        // Segment registers: Ss, Cs from the frame, then Ds, Es, Fs, Gs.
        pushq   56(%rbp)
        pushq   32(%rbp)
        movq    %ds, %rax
        pushq   %rax
        movq    %es, %rax
        pushq   %rax
        movq    %fs, %rax
        pushq   %rax
        movq    %gs, %rax
        pushq   %rax

        // The RCX slot now only carries the vector number to the call.
        movq    %rcx, 8(%rbp)

        pushq   24(%rbp)                // Rip

        // Idtr then Gdtr: 16 bytes each, the 10-byte image in the first 10.
        subq    $16, %rsp
        sidt    (%rsp)
        subq    $16, %rsp
        sgdt    (%rsp)

        xorl    %eax, %eax
        strw    %ax
        pushq   %rax                    // Tr
        sldtw   %ax
        pushq   %rax                    // Ldtr

        pushq   40(%rbp)                // Rflags

        movq    %cr8, %rax
        pushq   %rax
        // Debug extensions and FXSAVE support on, so DR4/DR5 fault instead of
        // aliasing DR6/DR7 and the SSE state below is saved.
        movq    %cr4, %rax
        orq     $CR4_DE_OSFXSR, %rax
        movq    %rax, %cr4
        pushq   %rax
        movq    %cr3, %rax
        pushq   %rax
        movq    %cr2, %rax
        pushq   %rax
        pushq   $0                      // Cr1 does not exist
        movq    %cr0, %rax
        pushq   %rax

        // DR7 and DR6 are cleared once saved, so no breakpoint fires inside
        // the handler and its DR6 starts clean.
        movq    %dr7, %rax
        pushq   %rax
        xorl    %eax, %eax
        movq    %rax, %dr7
        movq    %dr6, %rax
        pushq   %rax
        xorl    %eax, %eax
        movq    %rax, %dr6
        movq    %dr3, %rax
        pushq   %rax
        movq    %dr2, %rax
        pushq   %rax
        movq    %dr1, %rax
        pushq   %rax
        movq    %dr0, %rax
        pushq   %rax

        // 64 bytes above the aligned frame start plus 336 bytes of fields:
        // RSP is 16-byte aligned here, as FXSAVE requires.
        subq    $512, %rsp
        fxsave  (%rsp)

        pushq   16(%rbp)                // ExceptionData: the error code

        // RSP (the record) is now 8 bytes off a 16-byte boundary (920 bytes
        // below the aligned frame start). The callee must start 8 bytes below
        // a boundary, so before the CALL the stack must be aligned: 32 bytes
        // of argument home area plus 8 bytes of padding.
        movq    InterruptDispatchTable(%rip), %rax
        testq   %rax, %rax
        jz      3f
        movq    8(%rbp), %rcx           // vector
        movq    (%rax,%rcx,8), %rax
        testq   %rax, %rax
        jz      3f
        movq    %rsp, %rdx              // EFI_SYSTEM_CONTEXT: the record
        subq    $40, %rsp
        callq   *%rax
        addq    $40, %rsp
3:
        cli

        addq    $8, %rsp                // ExceptionData
        fxrstor (%rsp)
        addq    $512, %rsp

        popq    %rax
        movq    %rax, %dr0
        popq    %rax
        movq    %rax, %dr1
        popq    %rax
        movq    %rax, %dr2
        popq    %rax
        movq    %rax, %dr3
        addq    $8, %rsp                // Dr6 is status, not restored
        popq    %rax
        movq    %rax, %dr7

        popq    %rax
        movq    %rax, %cr0
        addq    $8, %rsp                // Cr1
        popq    %rax
        movq    %rax, %cr2
        popq    %rax
        movq    %rax, %cr3
        popq    %rax
        movq    %rax, %cr4
        popq    %rax
        movq    %rax, %cr8

        popq    40(%rbp)                // Rflags
        addq    $48, %rsp               // Ldtr, Tr, Gdtr, Idtr are not reloaded
        popq    24(%rbp)                // Rip

        addq    $16, %rsp               // Gs, Fs are not reloaded
        popq    %rax
        movl    %eax, %es
        popq    %rax
        movl    %eax, %ds
        popq    32(%rbp)                // Cs
        popq    56(%rbp)                // Ss

        popq    %rdi
        popq    %rsi
        addq    $8, %rsp                // Rbp: restored from the saved value below
        popq    48(%rbp)                // Rsp
        popq    %rbx
        popq    %rdx
        popq    %rcx
        popq    %rax
        popq    %r8
        popq    %r9
        popq    %r10
        popq    %r11
        popq    %r12
        popq    %r13
        popq    %r14
        popq    %r15

        popq    %rbp
        addq    $16, %rsp               // vector slot and error code
        iretq
