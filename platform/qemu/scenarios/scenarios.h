// Scenarios: what the firmware does with the driver after its entry point
// returned, chosen on the kernel command line ("scenario=NAME"; "boot" when
// absent). Each records checks; the report carries them.
#pragma once

#include "platform/qemu/run_report.h"

// False when no scenario has that name.
bool RunScenario(const char* Name, RunState& State);
