// Shared by the S3 suites: a booted platform kept for the test, scratch
// memory below 4 GiB for the records that hold 32-bit addresses, and fake
// SMM protocols whose calls the tests inspect.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "uefi/smm_base.h"
#include "uefi/smm_control.h"

namespace s3_test {

struct Booted {
  std::unique_ptr<scenario::Platform> platform;
  scenario::BootReport report;
  sim::Machine& Machine() { return platform->Machine(); }
  bool Run(const std::function<void()>& fn) { return platform->RunOnBsp(fn); }
};
// Builds and boots; a failure to build fails the test and leaves platform
// null.
Booted Boot(const scenario::Options& options);
// The default options with the ready-to-boot step after the entry point.
scenario::Options ReadyToBoot();

// Host memory below 4 GiB, zeroed.
class LowMemory {
 public:
  explicit LowMemory(size_t bytes);
  ~LowMemory();
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;
  uint8_t* data() { return data_; }
  uint64_t address() const { return reinterpret_cast<uint64_t>(data_); }

 private:
  uint8_t* data_;
  size_t size_;
};

// EFI_SMM_BASE_PROTOCOL and EFI_SMM_CONTROL_PROTOCOL that record what they
// are asked. The pool hands out poolAddress (an address nothing reads).
struct FakeSmm;
struct FakeSmmProtocols {
  EFI_SMM_BASE_PROTOCOL base;
  EFI_SMM_CONTROL_PROTOCOL control;
  FakeSmm* owner;
};
struct FakeSmm {
  FakeSmmProtocols protocols;
  UINT64 poolAddress = 0x7F000010;
  EFI_STATUS poolStatus = EFI_SUCCESS;
  std::vector<UINTN> poolSizes;
  std::vector<EFI_MEMORY_TYPE> poolTypes;
  EFI_STATUS registerStatus = EFI_SUCCESS;
  EFI_SMM_CONTROL_REGISTER registers{0xB2, 0xB3};
  // What a failing GetRegisterInfo leaves in the caller's buffer.
  EFI_SMM_CONTROL_REGISTER garbage{0xCF, 0x92};
  struct Trigger {
    std::vector<INT8> argument;
    BOOLEAN periodic;
    UINTN interval;
  };
  std::vector<Trigger> triggers;
  std::vector<BOOLEAN> clears;
  EFI_STATUS clearStatus = EFI_SUCCESS;

  FakeSmm();
  FakeSmm(const FakeSmm&) = delete;
  FakeSmm& operator=(const FakeSmm&) = delete;
  // Installs the two protocols (each when asked) on new handles; on the BSP.
  void Install(EFI_SYSTEM_TABLE* system, bool withBase, bool withControl);
};

// A valid microcode patch for the signature.
std::vector<uint8_t> Patch(uint32_t signature, uint32_t revision);

}  // namespace s3_test
