/*
 * Gives the DXE core tests host memory to boot on and a CPU protocol that records calls. SetUp
 * clears the fake hardware state and boots with the defaults; a test may call Boot again with an
 * adjusted configuration, which replaces the table pointers held by the fixture. The protocol
 * functions are free functions, so they find their FakeCpuArch through a file-level pointer that
 * its constructor sets and its destructor clears. LogNotify writes to the log named by the tag
 * given as event context.
 */
#include "dxe_fixture.h"

#include <sys/mman.h>

#include <cstdlib>

namespace dxe_test {

namespace {

// The protocol functions ignore their protocol argument and write through this pointer. They may
// run only while a FakeCpuArch is alive, and the one constructed last receives the calls.
FakeCpuArch* gCurrentCpu = nullptr;

void* MapRam(void* hint, int extraFlags) {
  void* block = mmap(hint, kRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (block == MAP_FAILED) {
    std::abort();
  }
  return block;
}

EFI_STATUS EFIAPI FakeEnable(EFI_CPU_ARCH_PROTOCOL*) {
  ++gCurrentCpu->Enables;
  gCurrentCpu->InterruptsOn = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDisable(EFI_CPU_ARCH_PROTOCOL*) {
  ++gCurrentCpu->Disables;
  gCurrentCpu->InterruptsOn = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeRegister(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE vector, EFI_CPU_INTERRUPT_HANDLER handler) {
  gCurrentCpu->Registered.emplace_back(vector, handler);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  // Sampling the map inside the call lets a test tell whether the core changes its GCD record
  // before or after asking the CPU.
  DxeCoreDxeServices()->GetMemorySpaceDescriptor(base, &descriptor);
  gCurrentCpu->AttributeCalls.push_back({base, length, attributes, descriptor.Attributes});
  return gCurrentCpu->AttributesStatus;
}

}  // namespace

const TestRam& Ram() {
  // A fixed spot below 4 GB (not taken by the host in practice), and anywhere.
  static const TestRam ram = {
      reinterpret_cast<UINT64>(MapRam(reinterpret_cast<void*>(0x30000000), MAP_FIXED_NOREPLACE)),
      reinterpret_cast<UINT64>(MapRam(nullptr, 0)),
  };
  return ram;
}

std::vector<DxeMemoryRegion> DefaultRegions() {
  return {
      {Ram().LowBase, kRamSize, EfiGcdMemoryTypeSystemMemory, kRamCapabilities, 0},
      {kIoApicBase, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, kMmioCapabilities, EFI_MEMORY_UC},
      {kLocalApicBase, 0x100000, EfiGcdMemoryTypeMemoryMappedIo, kMmioCapabilities, EFI_MEMORY_UC},
      {kFlashBase, 0x1000000, EfiGcdMemoryTypeMemoryMappedIo, kMmioCapabilities, EFI_MEMORY_UC},
      {Ram().HighBase, kRamSize, EfiGcdMemoryTypeSystemMemory, kRamCapabilities, 0},
  };
}

FakeCpuArch::FakeCpuArch() {
  protocol_.EnableInterrupt = FakeEnable;
  protocol_.DisableInterrupt = FakeDisable;
  protocol_.RegisterInterruptHandler = FakeRegister;
  protocol_.SetMemoryAttributes = FakeSetMemoryAttributes;
  gCurrentCpu = this;
}

FakeCpuArch::~FakeCpuArch() { gCurrentCpu = nullptr; }

void DxeCoreTest::SetUp() {
  ResetFakeHw();
  ASSERT_NE(Boot(), nullptr);
}

EFI_SYSTEM_TABLE* DxeCoreTest::Boot(const std::function<void(DxeCoreConfig&)>& adjust) {
  regions_ = DefaultRegions();
  DxeCoreConfig config;
  // The configuration carries only a pointer and a count, so the regions sit in a member that
  // outlives this call.
  config.Regions = regions_.data();
  config.RegionCount = regions_.size();
  config.PhysicalAddressBits = 48;
  // The adjustment runs after the defaults are filled in, so it can override each of them.
  if (adjust) {
    adjust(config);
  }
  st_ = DxeCoreInitialize(config);
  bs_ = st_ != nullptr ? st_->BootServices : nullptr;
  return st_;
}

void DxeCoreTest::InstallCpu(FakeCpuArch& cpu) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &EFI_CPU_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, cpu.Protocol()),
            EFI_SUCCESS);
}

std::vector<int> NotifyLog::Order() const {
  std::vector<int> order;
  for (const auto& entry : Entries) {
    order.push_back(entry.first);
  }
  return order;
}

void EFIAPI LogNotify(EFI_EVENT, void* context) {
  auto* tag = static_cast<NotifyTag*>(context);
  tag->Log->Entries.emplace_back(tag->Value, DxeCoreCurrentTpl());
}

}  // namespace dxe_test
