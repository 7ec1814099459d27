/*
 * Serves a handful of boot services from static callbacks that find their instance through
 * current_. The constructor fills the table and publishes it in FirmwareBootServices, so the
 * driver's calls land here until the destructor withdraws it. Pages and pool share one bump
 * pointer that only moves up, and no memory is reused.
 */
#include "tests/support/fake_boot_services.h"

#include <cstring>

#include "firmware/firmware_services.h"
#include "hw/hw.h"

namespace testsupport {

FakeBootServices* FakeBootServices::current_ = nullptr;

namespace {
constexpr uint64_t kPoolBase = 0x20000000;  // inside the machine's RAM at 0x10000000
}

FakeBootServices::FakeBootServices(sim::Machine* machine) : machine_(machine), next_(kPoolBase) {
  table_.Stall = Stall;
  table_.AllocatePages = AllocatePages;
  table_.FreePages = FreePages;
  table_.AllocatePool = AllocatePool;
  table_.LocateProtocol = LocateProtocol;
  current_ = this;
  FirmwareBootServices = &table_;
}

FakeBootServices::~FakeBootServices() {
  // Both pointers are cleared only if they still name this object, so a newer instance stays
  // installed.
  if (current_ == this) current_ = nullptr;
  if (FirmwareBootServices == &table_) FirmwareBootServices = nullptr;
}

EFI_STATUS EFIAPI FakeBootServices::Stall(UINTN Microseconds) {
  ++current_->stalls[Microseconds];
  // Asking for 10 with an overhead of 5 waits 15,000 ns, yet is counted under 10.
  const uint64_t end = current_->machine_->NowNs() + (Microseconds + current_->stallOverheadUs) * 1000;
  while (current_->machine_->NowNs() < end) CpuPause();
  if (current_->afterStall) current_->afterStall();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                                  EFI_PHYSICAL_ADDRESS* Memory) {
  FakeBootServices& self = *current_;
  if (Type == AllocateAddress) {
    // A fixed-address request is only recorded and answered; it neither moves next_ nor touches
    // the memory.
    self.addressRequests.push_back(*Memory);
    return self.onAllocateAddress ? self.onAllocateAddress(*Memory) : EFI_SUCCESS;
  }
  if (Type == AllocateMaxAddress && self.failMaxAddressPages) return EFI_OUT_OF_RESOURCES;
  // Rounds up to a 4 KiB page, as pool requests may have left next_ anywhere: 0x20000010 becomes
  // 0x20001000.
  self.next_ = (self.next_ + 0xFFF) & ~0xFFFULL;
  *Memory = self.next_;
  std::memset(reinterpret_cast<void*>(self.next_), 0, Pages * 0x1000);
  self.next_ += Pages * 0x1000;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN) {
  current_->freedPages.push_back(Memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  FakeBootServices& self = *current_;
  if (self.failPool) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Rounds up to 16 bytes; unlike pages, the block is not zeroed.
  self.next_ = (self.next_ + 15) & ~15ULL;
  *Buffer = reinterpret_cast<void*>(self.next_);
  self.next_ += Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::LocateProtocol(const EFI_GUID* Protocol, void*, void** Interface) {
  for (const auto& [guid, interface] : current_->protocols) {
    if (GuidEquals(guid, *Protocol)) {
      *Interface = interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace testsupport
