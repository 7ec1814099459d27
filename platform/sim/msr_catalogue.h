// The MSRs a simulated processor has, and what a write to each may change.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace sim {

struct MachineConfig;
struct ProfileCpu;

// What a write does beyond the writable mask.
enum class MsrKind : uint8_t {
  kPlain,
  kTsc,                 // reads the TSC; a write sets this processor's offset
  kApicBase,            // mode transitions are checked
  kFeatureControl,      // write-once: a write while locked faults
  kAesConfig,           // write-once: a write while locked faults
  kBiosSignId,          // CPUID leaf 1 loads the microcode revision into 63:32
  kBiosUpdateTrigger,   // a write starts a microcode update (machine hook)
  kMachineCheckStatus,  // only 0 may be written
  kMtrr,                // memory types; writes are checked against the cache bracket
  kMiscEnable,          // bits 18, 22 and 34 change what CPUID reports
};

enum class MsrAccess : uint8_t {
  kReadWrite,
  kReadOnly,  // any write faults
};

// Which processors see one copy of the register.
enum class MsrScope : uint8_t {
  kThread,  // each logical processor its own
  kCore,    // the hardware threads of a core share it
};

struct MsrEntry {
  uint64_t value = 0;     // at reset
  uint64_t writable = 0;  // bits a write changes
  uint64_t ignored = 0;   // read-only bits a write leaves alone; every other bit is reserved
  MsrKind kind = MsrKind::kPlain;
  MsrAccess access = MsrAccess::kReadWrite;
  MsrScope scope = MsrScope::kThread;
};

// What the catalogue of one processor depends on.
struct MsrCatalogueInputs {
  const MachineConfig& config;
  const ProfileCpu& cpu;  // its CPUID results
  bool bsp;
  bool intel;
  unsigned physicalAddressBits;
  uint64_t microcodeRevision;
};

// The architectural MSRs the processor's CPUID advertises and, on Intel
// parts, the model-specific ones the driver programs; then the scenario's
// removals and overrides (an override of a missing MSR adds a plain one).
std::unordered_map<uint32_t, MsrEntry> BuildMsrCatalogue(const MsrCatalogueInputs& inputs);

}  // namespace sim
