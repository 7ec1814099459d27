// Fixtures of the processor-information tests: a one-processor machine made
// from a real dump with chosen CPUID leaves and MSRs replaced, the MP data
// the status word reads, and booted platforms whose Data Hub and HII
// database the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mp_data.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "platform/sim/profile.h"

namespace info_test {

constexpr char kHaswell[] = "GenuineIntel00306C3_Haswell";

// The first processor of a dump, alone.
sim::Profile OneProcessorOf(const std::string& name = kHaswell);
// Replaces (or adds) a leaf on every processor of the profile.
void SetLeaf(sim::Profile* profile, uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
             uint32_t edx);
// Removes every sub-leaf of a leaf.
void RemoveLeaf(sim::Profile* profile, uint32_t leaf);
// Leaves 0x80000002-0x80000004 spelling Text (padded with NULs to 48 bytes).
void SetBrand(sim::Profile* profile, const std::string& text);
// Leaf 0 reports the vendor and this highest basic leaf.
void SetVendor(sim::Profile* profile, const std::string& vendor, uint32_t highestBasicLeaf);
// Leaf 4 replaced by these sub-leaves (EAX, EBX, ECX each), then the
// terminating sub-leaf of type 0.
struct CacheLeaf {
  uint32_t eax, ebx, ecx;
};
// A leaf 4 sub-leaf: cache type (1 data, 2 instruction, 3 unified), level,
// ways, partitions, line size and sets.
CacheLeaf Cache(uint32_t type, uint32_t level, uint32_t ways, uint32_t lineSize, uint32_t sets,
                uint32_t partitions = 1);
void SetCaches(sim::Profile* profile, const std::vector<CacheLeaf>& caches);

// A machine of one processor from the profile; Adjust changes its
// configuration (MSR values, voltage) before it is built.
class OneProcessorMachine {
 public:
  explicit OneProcessorMachine(const sim::Profile& profile,
                               const std::function<void(sim::MachineConfig&)>& adjust = {});
  ~OneProcessorMachine();
  // Runs fn on the processor; a failure naming the stop when it stopped
  // instead.
  ::testing::AssertionResult Run(const std::function<void()>& fn);
  CPU_INFO_BLOCK Collect();  // CollectCpuInfo of processor 0
  MP_DATA& Data() { return *data_; }
  sim::Machine& Machine() { return *machine_; }

 private:
  std::unique_ptr<MP_DATA> data_;
  std::unique_ptr<sim::Machine> machine_;
};

// A booted platform; the test fails when it cannot be built or the entry
// point does not return EFI_SUCCESS.
struct Booted {
  std::unique_ptr<scenario::Platform> platform;
  scenario::BootReport report;
};
Booted Boot(const scenario::Options& options);

// Every record the platform's Data Hub holds now, decoded (strings not
// looked up).
std::vector<scenario::DataHubEntry> DataHubRecordsNow();
// The decoded records of one subclass ("processor" or "cache"), in order.
std::vector<scenario::DataHubEntry> RecordsOf(const std::vector<scenario::DataHubEntry>& records,
                                              const std::string& subclass);
// The value of a record's field (or its plain value with an empty key).
uint64_t FieldOf(const scenario::DataHubEntry& entry, const std::string& key = "");
std::string TextOf(const scenario::DataHubEntry& entry);

}  // namespace info_test
