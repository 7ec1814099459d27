// The AP start-up code of the host build. The simulated machine performs the
// code's steps itself (platform/sim/ap_startup.h); what the wake-up page
// receives is a stand-in with the image code's size and its two far jumps at
// the same offsets, so that the driver's copy and fix-up run unchanged and
// the machine can check them, and the IRETQ a parked processor's NMI gate
// leads to. Every other byte is INT3.
#include "mp/ap_wakeup.h"

namespace {

constexpr UINT8 kInt3 = 0xCC;

constexpr AP_RENDEZVOUS_CODE BuildStandIn() {
  AP_RENDEZVOUS_CODE code = {};
  for (UINT8& byte : code.Bytes) byte = kInt3;
  // JMP ptr16:32 behind its prefixes (16-bit code: operand and address
  // size; 32-bit code: address size). The offset field holds the entry's
  // page offset until the copier patches it.
  auto farJump = [&code](UINTN At, const UINT8* Prefixes, UINTN PrefixCount, UINT32 Target, UINT16 Selector) {
    UINTN i = At;
    for (UINTN p = 0; p < PrefixCount; ++p) code.Bytes[i++] = Prefixes[p];
    code.Bytes[i++] = 0xEA;
    for (UINTN b = 0; b < 4; ++b) code.Bytes[i++] = static_cast<UINT8>(Target >> (8 * b));
    code.Bytes[i++] = static_cast<UINT8>(Selector);
    code.Bytes[i++] = static_cast<UINT8>(Selector >> 8);
  };
  const UINT8 flatPrefixes[] = {0x66, 0x67};
  const UINT8 longPrefixes[] = {0x67};
  static_assert(sizeof(flatPrefixes) + 1 == AP_CODE_FLAT_JUMP_TARGET_FIELD);
  static_assert(sizeof(longPrefixes) + 1 == AP_CODE_LONG_JUMP_TARGET_FIELD);
  farJump(AP_CODE_FLAT_JUMP_OFFSET, flatPrefixes, sizeof(flatPrefixes), AP_CODE_PROTECTED_MODE_ENTRY_OFFSET,
          AP_CODE_CODE32_SELECTOR);
  farJump(AP_CODE_LONG_JUMP_OFFSET, longPrefixes, sizeof(longPrefixes), AP_CODE_LONG_MODE_ENTRY_OFFSET,
          AP_CODE_CODE64_SELECTOR);
  code.Bytes[AP_CODE_PARK_IRET_OFFSET] = 0x48;  // REX.W IRET
  code.Bytes[AP_CODE_PARK_IRET_OFFSET + 1] = 0xCF;
  return code;
}

}  // namespace

extern "C" {
alignas(16) constexpr AP_RENDEZVOUS_CODE ApRendezvousCode = BuildStandIn();
}
