// ExchangeRole(MyInfo = RCX, OthersInfo = RDX), run at once by the processor
// giving up the BSP role and the one taking it. Each saves its registers on
// its own stack, publishes the stack pointer and its descriptor tables, then
// takes the other's: it returns to the other's call site with the other's
// registers, control registers, flags, GDT and IDT.

#include "mp/exchange_role_layout.h"

// Takes the one-byte lock of the block \info points at: exchange 0xFF in
// until the old value was free, PAUSE between tries. Clobbers AL.
.macro  ACQUIRE_LOCK info
1:      mov     $EXCHANGE_ROLE_LOCK_HELD, %al
        xchg    %al, EXCHANGE_ROLE_LOCK(\info)
        test    %al, %al
        jz      2f
        pause
        jmp     1b
2:
.endm

// One step of the handshake: publishes \state in MyInfo (RCX), then waits
// until OthersInfo (RDX) shows at least \state. Both looks at State are made
// under the block's lock. Clobbers AL and BL.
.macro  HANDSHAKE state
        ACQUIRE_LOCK %rcx
        movb    $\state, EXCHANGE_ROLE_STATE(%rcx)
        movb    $EXCHANGE_ROLE_LOCK_FREE, EXCHANGE_ROLE_LOCK(%rcx)
3:      ACQUIRE_LOCK %rdx
        mov     EXCHANGE_ROLE_STATE(%rdx), %bl
        movb    $EXCHANGE_ROLE_LOCK_FREE, EXCHANGE_ROLE_LOCK(%rdx)
        cmp     $\state, %bl
        jae     4f
        pause
        jmp     3b
4:
.endm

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

        sgdt    EXCHANGE_ROLE_GDTR(%rcx)
        sidt    EXCHANGE_ROLE_IDTR(%rcx)
        mov     %rsp, EXCHANGE_ROLE_STACK_POINTER(%rcx)

        // Own context saved; wait until the other has saved its context.
        HANDSHAKE EXCHANGE_ROLE_STATE_CONTEXT_SAVED

        lgdt    EXCHANGE_ROLE_GDTR(%rdx)
        lidt    EXCHANGE_ROLE_IDTR(%rdx)
        mov     EXCHANGE_ROLE_STACK_POINTER(%rdx), %rsp

        // Now on the other's stack. Neither leaves before both stand on the
        // other's stack.
        HANDSHAKE EXCHANGE_ROLE_STATE_STACK_SWITCHED

        popfq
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
