// The register file of one simulated local APIC: what xAPIC accesses at the
// APIC base and x2APIC register MSRs read and write. Which mode decodes, and
// where an interrupt command goes, is the processor's and the machine's part
// (platform/sim/processor.h, platform/sim/ap_startup.h).
//
// Not thread-safe by itself: the owning processor calls it with its register
// mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

class LocalApicModel {
 public:
  explicit LocalApicModel(uint32_t apicId) : apicId_(apicId) { Reset(); }

  // The power-on state, which INIT and enabling a disabled APIC also give:
  // the ID stays, every other register is back to its reset value.
  void Reset();

  // An xAPIC read of the register at offset (16-byte aligned). The ICR shows
  // a send pending until the delivery time of the last command has passed.
  uint32_t Read(uint32_t offset, uint64_t nowNs) const;
  // An xAPIC write; TRUE when it was the ICR's low half, which sends.
  bool Write(uint32_t offset, uint32_t value, uint64_t nowNs, uint64_t ipiDeliveryNs);

  // An x2APIC register MSR access (RDMSR/WRMSR of index 0x800-0x8FF) in
  // x2APIC mode; a write of the ICR sends. The reason it faults, to follow
  // the instruction in the report, or nothing.
  std::optional<std::string> X2ApicAccess(uint32_t index, bool write, uint64_t* value);

  // ICR high half in 63:32, low half in 31:0.
  uint64_t InterruptCommand() const;

 private:
  static constexpr unsigned kRegisterCount = 64;  // offset / 16 of the 1 KiB register space

  uint32_t registers_[kRegisterCount] = {};
  uint64_t icrBusyUntilNs_ = 0;
  const uint32_t apicId_;
};

}  // namespace sim
