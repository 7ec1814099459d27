// Boot services with only what driver code on a bare simulated machine calls
// (no DXE core): Stall on the machine's clock, pages and pool from an
// identity-mapped range of the machine's RAM, LocateProtocol from a list.
// Each call can be made to fail. Installed as the driver's boot services
// table for as long as it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "platform/sim/machine.h"
#include "uefi/system_table.h"

namespace testsupport {

class FakeBootServices {
 public:
  explicit FakeBootServices(sim::Machine* machine);
  ~FakeBootServices();
  FakeBootServices(const FakeBootServices&) = delete;
  FakeBootServices& operator=(const FakeBootServices&) = delete;
  EFI_BOOT_SERVICES* Table() { return &table_; }

  // AllocateAddress requests are answered by this (default: succeed).
  std::function<EFI_STATUS(EFI_PHYSICAL_ADDRESS)> onAllocateAddress;
  bool failPool = false;
  bool failMaxAddressPages = false;
  std::vector<EFI_PHYSICAL_ADDRESS> addressRequests;  // AllocateAddress, in order
  std::vector<EFI_PHYSICAL_ADDRESS> freedPages;
  std::map<UINTN, uint64_t> stalls;  // microseconds -> calls
  uint64_t stallOverheadUs = 0;      // every stall lasts this much longer than asked
  std::function<void()> afterStall;  // called at the end of every stall, on the caller's thread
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

}  // namespace testsupport
