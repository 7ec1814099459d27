// More processors than the policy's limit: the driver numbers as many as its
// stack slots allow and the others park in the start-up code. The numbered
// APs run procedures on their own slots, before and after the harness has
// read every vCPU's registers; the harness then finds each parked processor
// on a stack of its own, outside every numbered slot.
#include "hw/hw.h"
#include "mp_data.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/scenarios/scenario_support.h"

namespace {

UINT64 StackSeen[kMaxProcessors];
UINT32 Runs[kMaxProcessors];

void EFIAPI RecordStackProcedure(void* Argument) {
  volatile UINT32 onStack = 0;
  const UINTN n = OwnProcessorNumber();
  if (n >= kMaxProcessors) return;
  SharedStore(&StackSeen[n], reinterpret_cast<UINT64>(&onStack));
  InterlockedIncrement32(&Runs[n]);
}

// Every AP ran the procedure the given number of times.
bool EveryApRan(UINT32 Times) {
  for (UINTN n = 1; n < Processors.Count; ++n) {
    if (SharedLoad(&Runs[n]) != Times) return false;
  }
  return true;
}

// The line the harness waits for, then its answer on the serial input:
// it reads the registers of every vCPU in between.
bool HandOverToHarness(const RunState& State) {
  ConsolePrint("harness: read the registers of every vCPU, then send a line\n");
  const UINT64 deadline = ReadTsc() + 60 * State.TscFrequency;
  UINT8 byte = 0;
  while (ReadTsc() < deadline) {
    if (ConsoleReadByte(&byte)) return true;
    CpuPause();
  }
  return false;
}

}  // namespace

void ParkedScenario(RunState& State) {
  EFI_MP_SERVICES_PROTOCOL* mp = StartMpScenario(State);
  if (mp == nullptr) return;
  const UINT32 limit =
      State.MaxCpus != 0 && State.MaxCpus < State.QemuProcessorCount ? State.MaxCpus : State.QemuProcessorCount;
  RecordCheck("numbered as far as the limit allows", Processors.Count == limit, "%lu numbered, limit %u of %u",
              Processors.Count, State.MaxCpus, State.QemuProcessorCount);

  EFI_STATUS status = mp->StartupAllAPs(mp, RecordStackProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  RecordCheck("the numbered APs run a procedure", status == EFI_SUCCESS && EveryApRan(1), "StartupAllAPs 0x%lx",
              status);

  // Slot n's top lies on a page boundary (the area is whole pages) just
  // above the procedure's frame: each AP's stack pointer gives the area.
  StackReport& stacks = State.Stacks;
  stacks.Slots = limit;
  bool agree = true;
  for (UINTN n = 1; n < Processors.Count && n < kMaxReportedStacks; ++n) {
    const UINT64 seen = SharedLoad(&StackSeen[n]);
    const UINT64 top = (seen + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    const UINT64 base = top - (n + 1) * kApStackSize;
    if (stacks.Count == 0) stacks.StackBase = base;
    agree = agree && base == stacks.StackBase;
    stacks.Number[stacks.Count] = static_cast<UINT32>(n);
    stacks.ApicId[stacks.Count] = Processors.ApicId[n];
    stacks.StackPointer[stacks.Count] = seen;
    ++stacks.Count;
  }
  stacks.Valid = stacks.Count > 0 && agree;
  RecordCheck("each AP on the slot of its number", stacks.Valid, "stack area at 0x%lx", stacks.StackBase);

  const bool answered = HandOverToHarness(State);
  RecordCheck("the harness read the registers", answered, "%s",
              answered ? "a line came on the serial input" : "no line on the serial input in 60 s");

  status = mp->StartupAllAPs(mp, RecordStackProcedure, FALSE, nullptr, 0, nullptr, nullptr);
  bool same = true;
  for (UINTN i = 0; i < stacks.Count; ++i)
    same = same && SharedLoad(&StackSeen[stacks.Number[i]]) == stacks.StackPointer[i];
  RecordCheck("they run procedures after it, on the same stacks", status == EFI_SUCCESS && EveryApRan(2) && same,
              "StartupAllAPs 0x%lx", status);
}
