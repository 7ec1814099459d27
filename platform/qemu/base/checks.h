// The checks of a test kernel: one line per check on the serial console
// ("PASS what", or "FAIL what: got X want Y"), then "ALL PASSED" or
// "SOME FAILED", which the test matches.
#pragma once

#include "uefi/base.h"

void Check(bool Passed, const char* What, UINT64 Seen = 0, UINT64 Wanted = 0);
void CheckEqual(UINT64 Seen, UINT64 Wanted, const char* What);
// Prints the verdict and ends the run.
[[noreturn]] void EndChecks();
