// The microcode of the simulated processors.
//
// Each core holds one microcode revision, shared by its hardware threads;
// IA32_BIOS_SIGN_ID[63:32] shows it after CPUID leaf 1. A WRMSR to
// IA32_BIOS_UPDT_TRIG names the update data (16-byte aligned); the processor
// reads the 48-byte header in front of it and loads the update only when it
// would accept it as the vendor's update format defines:
//   - HeaderVersion 1;
//   - sizes: DataSize 0 (a 2048-byte update), or DataSize and TotalSize
//     multiples of 4 with DataSize + 48 <= TotalSize;
//   - the dwords of the whole update (TotalSize bytes, extended table
//     included) sum to 0;
//   - the header's ProcessorSignature equals the processor's CPUID leaf 1 EAX
//     and its ProcessorFlags have the platform-ID bit (IA32_PLATFORM_ID
//     52:50), or an extended table whose dwords sum to 0 has an entry with
//     both.
// A loaded update gives every thread of the core its UpdateRevision; a
// rejected one changes nothing and does not fault. The update must lie in
// the machine's RAM (or host memory above 4 GiB); nothing is read beyond
// the sizes its header gives once they are consistent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace sim {

// Why a processor with this signature and platform ID refuses the update
// (its bytes: Available of them readable), or "" when it would load it.
std::string MicrocodeUpdateRejection(const uint8_t* patch, uint64_t available, uint32_t signature, unsigned platformId);

struct MicrocodeLoadAttempt {
  unsigned processor = 0;  // machine index of the processor that wrote the trigger
  uint64_t address = 0;    // the value written: the update data
  bool loaded = false;
  std::string rejection;  // why not, when not loaded
  uint32_t revision = 0;  // the core's revision afterwards
};

class MicrocodeModel {
 public:
  // Takes the machine's update trigger for as long as it lives.
  explicit MicrocodeModel(Machine& machine);
  ~MicrocodeModel();
  MicrocodeModel(const MicrocodeModel&) = delete;
  MicrocodeModel& operator=(const MicrocodeModel&) = delete;

  // The revision processor index runs now.
  uint32_t Revision(unsigned processor) const;
  std::vector<MicrocodeLoadAttempt> Attempts() const;

 private:
  void OnUpdateTrigger(unsigned processor, uint64_t address);
  // The bytes readable at address: up to the end of its RAM range, or
  // unbounded in host memory; 0 where no memory is.
  uint64_t ReadableBytes(uint64_t address) const;

  Machine& machine_;
  std::vector<MemoryRegion> map_;
  mutable std::mutex mutex_;
  std::vector<MicrocodeLoadAttempt> attempts_;
};

}  // namespace sim
