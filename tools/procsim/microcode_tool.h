// procsim microcode: test patches in the vendor's update format (make) and
// the driver's verdict on patches a firmware engineer is about to put into
// the policy (check).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace procsim {

// argv[1] is "microcode". Returns the exit code: make 0 written; check 0 when
// every patch is well formed (and matches, with --signature), 1 otherwise;
// 2 a usage error or an unreadable file.
int RunMicrocodeCommand(int argc, char** argv);

// The patches of microcode files, in file order and in each file back to
// back, as the policy hands them out. False with *error for an unreadable
// or empty file.
bool ReadMicrocodeFiles(const std::vector<std::string>& files, std::vector<std::vector<uint8_t>>* patches,
                        std::string* error);

}  // namespace procsim
