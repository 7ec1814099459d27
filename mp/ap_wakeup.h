// The AP wake-up page below 1 MiB (start-up code and exchange area), the AP
// stack area, and the fix-up of the start-up code for the page it runs in.
#pragma once

#include "mp_data.h"
#include "uefi/base.h"
#include "uefi/memory_test.h"

#if defined(_WIN64)
// The start-up code inside the image (mp/ap_rendezvous.S).
extern "C" const UINT8 ApRendezvousCode[];
#endif

// Located by the MP start-up; the page search tests candidates with it.
extern EFI_GENERIC_MEMORY_TEST_PROTOCOL* GenericMemoryTest;

void GetApRendezvousCodeMap(AP_RENDEZVOUS_CODE_MAP* Map);
// The highest page from 0x87000 down to 0x2000 that passes the range test
// and can be allocated at its address; otherwise the last failure.
EFI_STATUS FindApWakeupBuffer(UINT64* Address);
// Wake-up page with the patched code, and MaxCpus stacks of 32 KiB.
EFI_STATUS PrepareApWakeupBuffer(UINT64* WakeupBuffer, UINT64* StackBase, UINTN MaxCpus);
// Patches the two far-jump targets of the code in the page MpHeader names.
void FixupApRendezvousCode();
// The same two stores for the page at Page.
void PatchApRendezvousCode(UINT64 Page);
EFI_STATUS InitializeApExchangeInfo(AP_EXCHANGE_INFO* ExchangeInfo, UINT64 StackBase, UINT64 ApFunction,
                                    UINT64 BufferStart);

void ResetApWakeupState();
