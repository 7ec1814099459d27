// PASS/FAIL lines on the serial console.
#include "platform/qemu/base/checks.h"

#include "platform/qemu/base/console.h"

namespace {

// Counts failed checks while the run carries on, so that EndChecks can turn the total into one
// verdict line and one exit status; a single failure is enough for RunResult::Failed.
UINTN Failures = 0;

}  // namespace

void Check(bool Passed, const char* What, UINT64 Seen, UINT64 Wanted) {
  if (Passed) {
    ConsolePrint("PASS %s\n", What);
    return;
  }
  ++Failures;
  ConsolePrint("FAIL %s: got 0x%016lX want 0x%016lX\n", What, Seen, Wanted);
}

void CheckEqual(UINT64 Seen, UINT64 Wanted, const char* What) { Check(Seen == Wanted, What, Seen, Wanted); }

void EndChecks() {
  ConsoleWrite(Failures == 0 ? "ALL PASSED\n" : "SOME FAILED\n");
  EndRun(Failures == 0 ? RunResult::Passed : RunResult::Failed);
}
