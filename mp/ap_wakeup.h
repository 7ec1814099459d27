// The AP wake-up page below 1 MiB (start-up code and exchange area), the AP
// stack area, and the fix-up of the start-up code for the page it runs in.
#pragma once

#include "mp/ap_rendezvous_layout.h"
#include "mp_data.h"
#include "uefi/base.h"
#include "uefi/memory_test.h"

// The start-up code the page receives, instruction-level code of the image
// (mp/ap_rendezvous.S). The host build runs on the simulated machine, which
// performs the code's steps itself; its backend (hw/sim) holds a stand-in of
// the same size with the same two far jumps at the same offsets, so that the
// copy and the fix-up are the image's and the machine can check them.
struct AP_RENDEZVOUS_CODE {
  UINT8 Bytes[AP_CODE_SIZE];
};
extern "C" const AP_RENDEZVOUS_CODE ApRendezvousCode;

// Located by the MP start-up; the page search tests candidates with it.
extern EFI_GENERIC_MEMORY_TEST_PROTOCOL* GenericMemoryTest;
// The park area (AP_PARK_SLOT records) behind the stack slots; 0 before
// PrepareApWakeupBuffer.
extern UINT64 ApParkArea;

void GetApRendezvousCodeMap(AP_RENDEZVOUS_CODE_MAP* Map);
// The highest page from 0x87000 down to 0x2000 that passes the range test
// and can be allocated at its address; otherwise the last failure.
EFI_STATUS FindApWakeupBuffer(UINT64* Address);
// Wake-up page with the patched code, and MaxCpus stacks of 32 KiB followed
// by the park area.
EFI_STATUS PrepareApWakeupBuffer(UINT64* WakeupBuffer, UINT64* StackBase, UINTN MaxCpus);
// Patches the two far-jump targets of the code in the page MpHeader names.
void FixupApRendezvousCode();
// The same two stores for the page at Page.
void PatchApRendezvousCode(UINT64 Page);
EFI_STATUS InitializeApExchangeInfo(AP_EXCHANGE_INFO* ExchangeInfo, UINT64 StackBase, UINT64 ApFunction,
                                    UINT64 BufferStart);

// Whether the calling processor, restarted by INIT and start-up IPIs, would
// park in the start-up code rather than come back as an AP: its APIC ID lies
// beyond the APIC ID table.
BOOLEAN ParksInStartupCode();

void ResetApWakeupState();
