// The AP start-up code of the host build. The simulated machine performs the
// code's steps itself (platform/sim/ap_startup.h); what the wake-up page
// receives is a stand-in with the image code's size and its two far jumps at
// the same offsets, so that the driver's copy and fix-up run unchanged and
// the machine can check them. Every other byte is INT3.
#include "mp/ap_wakeup.h"

namespace {

constexpr UINT8 kInt3 = 0xCC;

constexpr AP_RENDEZVOUS_CODE BuildStandIn() {
  AP_RENDEZVOUS_CODE code = {};
  for (UINT8& byte : code.Bytes) byte = kInt3;
  // 16-bit code: operand- and address-size prefixes, JMP ptr16:32.
  const UINT8 flatJump[] = {0x66, 0x67, 0xEA, AP_CODE_PROTECTED_MODE_ENTRY_OFFSET, 0, 0, 0, AP_CODE_CODE32_SELECTOR, 0};
  // 32-bit code: address-size prefix, JMP ptr16:32.
  const UINT8 longJump[] = {0x67, 0xEA, AP_CODE_LONG_MODE_ENTRY_OFFSET, 0, 0, 0, AP_CODE_CODE64_SELECTOR, 0};
  for (UINTN i = 0; i < sizeof(flatJump); ++i) code.Bytes[AP_CODE_FLAT_JUMP_OFFSET + i] = flatJump[i];
  for (UINTN i = 0; i < sizeof(longJump); ++i) code.Bytes[AP_CODE_LONG_JUMP_OFFSET + i] = longJump[i];
  return code;
}

}  // namespace

extern "C" {
alignas(16) constexpr AP_RENDEZVOUS_CODE ApRendezvousCode = BuildStandIn();
}
