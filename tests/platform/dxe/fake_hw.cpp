#include "fake_hw.h"

#include "hw/hw.h"

namespace dxe_test {
namespace {
UINT64 gTsc = 0;
UINT64 gPauses = 0;
std::function<void()> gPauseHook;
}  // namespace

void ResetFakeHw() {
  gTsc = 0;
  gPauses = 0;
  gPauseHook = nullptr;
}
UINT64 FakeTsc() { return gTsc; }
UINT64 PauseCount() { return gPauses; }
void SetPauseHook(std::function<void()> hook) { gPauseHook = std::move(hook); }

}  // namespace dxe_test

extern "C" UINT64 ReadTsc() { return dxe_test::gTsc; }

extern "C" void CpuPause() {
  dxe_test::gTsc += dxe_test::kTscTicksPerPause;
  ++dxe_test::gPauses;
  if (dxe_test::gPauseHook) {
    dxe_test::gPauseHook();
  }
}
