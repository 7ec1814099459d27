// Fixtures of the MP tests: a simulated machine (a real profile, or a
// synthetic one whose topology a test chooses) with the driver's state as at
// load, and small boot services whose allocations and stalls a test controls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "hw/hw.h"
#include "mp/mp_startup.h"
#include "platform/sim/machine.h"

namespace mp_test {

// Boot services with only what the MP code calls: Stall on the machine's
// clock, pages and pool from an identity-mapped range, LocateProtocol from a
// list. Each call can be made to fail.
class FakeBootServices {
 public:
  explicit FakeBootServices(sim::Machine* machine);
  ~FakeBootServices();
  EFI_BOOT_SERVICES* Table() { return &table_; }

  // AllocateAddress requests are answered by this (default: succeed).
  std::function<EFI_STATUS(EFI_PHYSICAL_ADDRESS)> onAllocateAddress;
  bool failPool = false;
  bool failMaxAddressPages = false;
  std::vector<EFI_PHYSICAL_ADDRESS> addressRequests;  // AllocateAddress, in order
  std::vector<EFI_PHYSICAL_ADDRESS> freedPages;
  std::map<UINTN, uint64_t> stalls;  // microseconds -> calls
  std::vector<std::pair<EFI_GUID, void*>> protocols;

 private:
  static FakeBootServices* current_;
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS* Memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* Protocol, void* Registration, void** Interface);

  sim::Machine* machine_;
  EFI_BOOT_SERVICES table_{};
  uint64_t next_;  // bump pointer in the machine's high RAM
};

// Logical processors of a synthetic profile: packages x cores x threads,
// APIC ID = (package << packageShift) | (core << coreShift) | thread.
using Topology = sim::SyntheticTopology;
using sim::SyntheticProfile;

class MpMachineTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Builds the machine; fails the test when it cannot.
  void CreateMachine(const sim::Profile& profile, unsigned cpuCount = 0);
  void CreateMachine(const std::string& profileName, unsigned cpuCount = 0);
  template <typename Fn>
  void OnBsp(Fn&& fn) {
    ASSERT_TRUE(machine_->RunOnBsp(std::forward<Fn>(fn))) << "the BSP stopped";
  }

  std::unique_ptr<sim::Machine> machine_;
  std::unique_ptr<FakeBootServices> boot_;
};

}  // namespace mp_test
