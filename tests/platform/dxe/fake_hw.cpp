/*
 * Implements the processor primitives over file-level state shared by the whole process. Tests
 * steer it through the hook setters and must call ResetFakeHw first, or the counter and hooks of
 * an earlier test carry over. Reading the counter does not move it, so a wait loop ends only if it
 * pauses.
 */
#include "fake_hw.h"

#include "hw/hw.h"

namespace dxe_test {
namespace {
UINT64 gTsc = 0;
UINT64 gPauses = 0;
std::function<void()> gPauseHook;
std::function<void(UINT16, UINT8)> gPortWrite;
std::function<UINT8(UINT16)> gPortRead;
}  // namespace

void ResetFakeHw() {
  gTsc = 0;
  gPauses = 0;
  gPauseHook = nullptr;
  gPortWrite = nullptr;
  gPortRead = nullptr;
}
UINT64 FakeTsc() { return gTsc; }
UINT64 PauseCount() { return gPauses; }
void SetPauseHook(std::function<void()> hook) { gPauseHook = std::move(hook); }
void SetPortHooks(std::function<void(UINT16, UINT8)> onWrite, std::function<UINT8(UINT16)> onRead) {
  gPortWrite = std::move(onWrite);
  gPortRead = std::move(onRead);
}

}  // namespace dxe_test

extern "C" UINT64 ReadTsc() { return dxe_test::gTsc; }

extern "C" void CpuPause() {
  // Time advances before the hook runs, so a hook that reads the counter sees the pause already
  // counted.
  dxe_test::gTsc += dxe_test::kTscTicksPerPause;
  ++dxe_test::gPauses;
  if (dxe_test::gPauseHook) {
    dxe_test::gPauseHook();
  }
}

extern "C" void WritePort8(UINT16 Port, UINT8 Value) {
  if (dxe_test::gPortWrite) dxe_test::gPortWrite(Port, Value);
}

extern "C" UINT8 ReadPort8(UINT16 Port) { return dxe_test::gPortRead ? dxe_test::gPortRead(Port) : 0xFF; }

extern "C" UINT8 MmioRead8(UINT64 Address) { return *reinterpret_cast<volatile const UINT8*>(Address); }

extern "C" void MmioWrite8(UINT64 Address, UINT8 Value) { *reinterpret_cast<volatile UINT8*>(Address) = Value; }
