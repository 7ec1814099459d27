// The role exchange of the host build. The two host threads of the exchange
// swap which simulated processor each one is, and each takes its saved
// control registers, flags and descriptor tables along to the processor it
// becomes: the same outcome as the two processors swapping stacks and
// contexts, with the same two-step handshake through the two blocks.
#include <map>
#include <mutex>

#include "hw/hw.h"
#include "mp/mp_services.h"
#include "mp_data.h"
#include "platform/sim/machine.h"
#include "platform/sim/processor.h"

namespace {

struct SavedContext {
  unsigned processor = 0;
  UINT64 cr0 = 0;
  UINT64 cr4 = 0;
  bool interrupts = false;
};

std::mutex gSavedMutex;
std::map<const CPU_EXCHANGE_ROLE_INFO*, SavedContext> gSaved;

void SetState(CPU_EXCHANGE_ROLE_INFO* Info, UINT8 State) {
  AcquireSpinLock(&Info->Lock);
  SharedStore(&Info->State, State);
  ReleaseSpinLock(&Info->Lock);
}

void WaitForState(CPU_EXCHANGE_ROLE_INFO* Info, UINT8 State) {
  for (;;) {
    AcquireSpinLock(&Info->Lock);
    const UINT8 now = SharedLoad(&Info->State);
    ReleaseSpinLock(&Info->Lock);
    if (now >= State) return;
    CpuPause();
  }
}

}  // namespace

extern "C" void EFIAPI ExchangeRole(CPU_EXCHANGE_ROLE_INFO* MyInfo, CPU_EXCHANGE_ROLE_INFO* OthersInfo) {
  sim::Machine* machine = sim::Machine::Current();
  SavedContext mine;
  mine.processor = sim::Processor::Current()->Index();
  mine.cr0 = ReadCr0();
  mine.cr4 = ReadCr4();
  mine.interrupts = GetInterruptFlag() != FALSE;
  StoreGdtr(&MyInfo->Gdtr);
  StoreIdtr(&MyInfo->Idtr);
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    gSaved[MyInfo] = mine;
  }
  SetState(MyInfo, EXCHANGE_ROLE_STATE_CONTEXT_SAVED);
  WaitForState(OthersInfo, EXCHANGE_ROLE_STATE_CONTEXT_SAVED);

  unsigned other = 0;
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    other = gSaved[OthersInfo].processor;
  }
  machine->BecomeProcessor(other);
  machine->PopulateControlRegister(other, sim::ControlRegister::kCr0, mine.cr0);
  machine->PopulateControlRegister(other, sim::ControlRegister::kCr4, mine.cr4);
  machine->PopulateInterruptFlag(other, mine.interrupts);
  LoadGdtr(&MyInfo->Gdtr);
  LoadIdtr(&MyInfo->Idtr);
  SetState(MyInfo, EXCHANGE_ROLE_STATE_STACK_SWITCHED);
  WaitForState(OthersInfo, EXCHANGE_ROLE_STATE_STACK_SWITCHED);
}
