// The Framework EFI_SMM_CONTROL_PROTOCOL: raising and clearing software SMIs
// and naming the two I/O ports that carry them.
#pragma once

#include "uefi/base.h"

// The ports of a software SMI: a byte written to the trigger (command) port
// raises the SMI; the data port holds a byte the SMI handler reads.
struct EFI_SMM_CONTROL_REGISTER {
  UINT8 SmiTriggerRegister;
  UINT8 SmiDataRegister;
};
static_assert(sizeof(EFI_SMM_CONTROL_REGISTER) == 2);
static_assert(offsetof(EFI_SMM_CONTROL_REGISTER, SmiDataRegister) == 1);

struct EFI_SMM_CONTROL_PROTOCOL {
  // Raises a software SMI; ArgumentBuffer (ArgumentBufferSize bytes, both
  // optional) holds the byte written to the trigger port.
  EFI_STATUS(EFIAPI* Trigger)
  (EFI_SMM_CONTROL_PROTOCOL* This, INT8* ArgumentBuffer, UINTN* ArgumentBufferSize, BOOLEAN Periodic,
   UINTN ActivationInterval);
  // Acknowledges the SMI source.
  EFI_STATUS(EFIAPI* Clear)(EFI_SMM_CONTROL_PROTOCOL* This, BOOLEAN Periodic);
  EFI_STATUS(EFIAPI* GetRegisterInfo)(EFI_SMM_CONTROL_PROTOCOL* This, EFI_SMM_CONTROL_REGISTER* SmiRegister);
  UINTN MinimumTriggerPeriod;  // 10 ns units
};
static_assert(offsetof(EFI_SMM_CONTROL_PROTOCOL, Clear) == 8);
static_assert(offsetof(EFI_SMM_CONTROL_PROTOCOL, GetRegisterInfo) == 16);
static_assert(sizeof(EFI_SMM_CONTROL_PROTOCOL) == 32);
