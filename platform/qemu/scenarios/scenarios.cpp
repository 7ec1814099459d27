// The scenario table.
#include "platform/qemu/scenarios/scenarios.h"

#include "platform/qemu/scenarios/scenario_support.h"

namespace {

// Looks a name up in a constant table and runs the first entry whose text matches, on the caller's
// RunState; a scenario can be chosen only through its row there.
void BootScenario(RunState& State) { CheckEntry(State); }

struct Scenario {
  const char* Name;
  void (*Run)(RunState& State);
};

constexpr Scenario kScenarios[] = {
    {"boot", BootScenario},
    {"timer", TimerScenario},
    {"interrupts", InterruptScenario},
    {"mtrrs", MtrrScenario},
    {"framebuffer", FrameBufferScenario},
    {"apfault", ApFaultScenario},
    {"timeout", TimeoutScenario},
    {"allaps_timeout", AllApsTimeoutScenario},
    {"switchbsp", SwitchBspScenario},
    {"async", AsyncScenario},
    {"info", InfoScenario},
    {"parked", ParkedScenario},
    {"hang", HangScenario},
    {"features", FeaturesScenario},
    {"preboot", PrebootScenario},
};

bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // Equal only if both strings ended together: "boot" against "boots" stops at '\0' versus 's' and
  // gives false.
  return *a == *b;
}

}  // namespace

bool RunScenario(const char* Name, RunState& State) {
  for (const Scenario& scenario : kScenarios) {
    if (SameText(scenario.Name, Name)) {
      scenario.Run(State);
      // True means the name was found, even when the scenario returned early or recorded failed
      // checks.
      return true;
    }
  }
  return false;
}
