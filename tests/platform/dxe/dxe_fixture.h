// Shared fixture of the DXE core tests: host memory handed to the core as
// identity-mapped RAM, a machine layout around it, and a fake CPU
// architectural protocol that records what the core asks of it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_hw.h"
#include "platform/dxe/dxe_core.h"
#include "uefi/guids.h"

namespace dxe_test {

constexpr UINT64 kRamCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP;
constexpr UINT64 kMmioCapabilities = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;
constexpr UINT64 kRamSize = 4ULL << 20;
constexpr UINT64 kIoApicBase = 0xFEC00000;
constexpr UINT64 kLocalApicBase = 0xFEE00000;
constexpr UINT64 kFlashBase = 0xFF000000;

// Two blocks of host memory, mapped once per process: one below 4 GB and one
// wherever the host puts it (above 4 GB in practice).
struct TestRam {
  UINT64 LowBase;
  UINT64 HighBase;
};
const TestRam& Ram();

// Low RAM, the I/O APIC, the local APIC, flash up to 4 GB, high RAM; the
// address space is 48 bits wide so the host's high mappings fit.
std::vector<DxeMemoryRegion> DefaultRegions();

class FakeCpuArch {
 public:
  struct AttributeCall {
    UINT64 Base;
    UINT64 Length;
    UINT64 Attributes;
    UINT64 GcdAttributesDuringCall;  // what the GCD said about Base while the call ran
  };

  FakeCpuArch();
  ~FakeCpuArch();
  EFI_CPU_ARCH_PROTOCOL* Protocol() { return &protocol_; }

  int Enables = 0;
  int Disables = 0;
  bool InterruptsOn = false;
  std::vector<std::pair<EFI_EXCEPTION_TYPE, EFI_CPU_INTERRUPT_HANDLER>> Registered;
  std::vector<AttributeCall> AttributeCalls;
  EFI_STATUS AttributesStatus = EFI_SUCCESS;

 private:
  EFI_CPU_ARCH_PROTOCOL protocol_{};
};

class DxeCoreTest : public testing::Test {
 protected:
  void SetUp() override;
  // Re-initialises the core with the default configuration as adjusted.
  EFI_SYSTEM_TABLE* Boot(const std::function<void(DxeCoreConfig&)>& adjust = {});
  // Installs the fake CPU protocol on a new handle.
  void InstallCpu(FakeCpuArch& cpu);
  EFI_DXE_SERVICES* Dxe() { return DxeCoreDxeServices(); }

  std::vector<DxeMemoryRegion> regions_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_BOOT_SERVICES* bs_ = nullptr;
};

// A notify function that appends (context value, TPL at the time) to a log.
struct NotifyLog {
  std::vector<std::pair<int, EFI_TPL>> Entries;
  std::vector<int> Order() const;
};
struct NotifyTag {
  NotifyLog* Log;
  int Value;
};
void EFIAPI LogNotify(EFI_EVENT event, void* context);

}  // namespace dxe_test
