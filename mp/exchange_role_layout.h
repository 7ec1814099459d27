// Layout of CPU_EXCHANGE_ROLE_INFO as mp/exchange_role.S uses it, and the
// states of the handshake. Only #defines: the assembler reads this file too;
// mp/mp_services.h ties each value to the C++ record with static_asserts.
#pragma once

#define EXCHANGE_ROLE_LOCK 0x00           // SPIN_LOCK8 guarding State
#define EXCHANGE_ROLE_STATE 0x01          // UINT8
#define EXCHANGE_ROLE_STACK_POINTER 0x08  // UINT64
#define EXCHANGE_ROLE_GDTR 0x10           // PSEUDO_DESCRIPTOR
#define EXCHANGE_ROLE_IDTR 0x1A           // PSEUDO_DESCRIPTOR

// State: each side publishes how far it got; neither goes on before the
// other has got as far.
#define EXCHANGE_ROLE_STATE_START 0
#define EXCHANGE_ROLE_STATE_CONTEXT_SAVED 1   // registers saved, stack pointer and tables published
#define EXCHANGE_ROLE_STATE_STACK_SWITCHED 2  // running on the other's stack

#define EXCHANGE_ROLE_LOCK_HELD 0xFF
#define EXCHANGE_ROLE_LOCK_FREE 0x00
