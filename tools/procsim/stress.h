// procsim stress: a random mix of MP services calls on a booted platform,
// checked call by call against what each call must do.
#pragma once

namespace procsim {

// argv[1] is "stress". Returns the exit code: 0 passed, 1 a violation (seed,
// call and state printed), 2 a usage error.
int RunStressCommand(int argc, char** argv);

}  // namespace procsim
