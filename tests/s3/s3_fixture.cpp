/*
 * Boots simulated platforms for the S3 tests and supplies memory with 32-bit addresses, microcode
 * patches and a fake pair of SMM protocols. The fake protocol functions receive only an interface
 * pointer, so they find their FakeSmm object through the owner pointer stored beside the
 * interfaces. Each test sets the statuses and values they answer with, and reads back the calls
 * they recorded. Setup problems are reported as non-fatal test failures, so callers still receive
 * a result and must check it.
 */
#include "tests/s3/s3_fixture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/sim/microcode_patch.h"
#include "uefi/guids.h"

namespace s3_test {

// When creation fails, the platform stays null and the report keeps its initial state, so a test
// must check platform before using either.
Booted Boot(const scenario::Options& options) {
  Booted booted;
  std::string error;
  booted.platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(booted.platform, nullptr) << error;
  if (booted.platform) booted.report = booted.platform->Boot();
  return booted;
}

scenario::Options ReadyToBoot() {
  scenario::Options options;
  options.readyToBoot = true;
  return options;
}

LowMemory::LowMemory(size_t bytes) : size_(bytes) {
  // MAP_32BIT keeps the mapping's addresses within 32 bits; without it mmap may return one above 4
  // GiB.
  void* mapping = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  data_ = mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
  EXPECT_NE(data_, nullptr) << "no memory below 4 GiB";
}

LowMemory::~LowMemory() {
  if (data_ != nullptr) munmap(data_, size_);
}

namespace {

// The cast holds only while base is the first member of FakeSmmProtocols; control lies further in,
// so FromControl subtracts its offset first.
FakeSmm* FromBase(EFI_SMM_BASE_PROTOCOL* This) { return reinterpret_cast<FakeSmmProtocols*>(This)->owner; }
FakeSmm* FromControl(EFI_SMM_CONTROL_PROTOCOL* This) {
  return reinterpret_cast<FakeSmmProtocols*>(reinterpret_cast<uint8_t*>(This) - offsetof(FakeSmmProtocols, control))
      ->owner;
}

EFI_STATUS EFIAPI FakeAllocate(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer) {
  FakeSmm* smm = FromBase(This);
  // Recorded before the status check, so refused requests are logged too; on refusal the caller's
  // Buffer is left untouched.
  smm->poolSizes.push_back(Size);
  smm->poolTypes.push_back(PoolType);
  if (EFI_ERROR(smm->poolStatus)) return smm->poolStatus;
  *Buffer = reinterpret_cast<void*>(smm->poolAddress);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeInSmm(EFI_SMM_BASE_PROTOCOL*, BOOLEAN* Result) {
  *Result = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeTrigger(EFI_SMM_CONTROL_PROTOCOL* This, INT8* Argument, UINTN* Size, BOOLEAN Periodic,
                              UINTN Interval) {
  FakeSmm::Trigger trigger{{}, Periodic, Interval};
  // The bytes are copied during the call; if either pointer is null, the recorded argument stays
  // empty.
  if (Argument != nullptr && Size != nullptr) trigger.argument.assign(Argument, Argument + *Size);
  FromControl(This)->triggers.push_back(trigger);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeClear(EFI_SMM_CONTROL_PROTOCOL* This, BOOLEAN Periodic) {
  FromControl(This)->clears.push_back(Periodic);
  return FromControl(This)->clearStatus;
}

EFI_STATUS EFIAPI FakeRegisterInfo(EFI_SMM_CONTROL_PROTOCOL* This, EFI_SMM_CONTROL_REGISTER* Registers) {
  // A failing call still fills Registers, with garbage, so a caller that ignores the status works
  // on wrong values.
  FakeSmm* smm = FromControl(This);
  *Registers = EFI_ERROR(smm->registerStatus) ? smm->garbage : smm->registers;
  return smm->registerStatus;
}

}  // namespace

FakeSmm::FakeSmm() : protocols{} {
  protocols.base.InSmm = FakeInSmm;
  protocols.base.SmmAllocatePool = FakeAllocate;
  protocols.control.Trigger = FakeTrigger;
  protocols.control.Clear = FakeClear;
  protocols.control.GetRegisterInfo = FakeRegisterInfo;
  // The owner pointer ties the protocols to this object's address, so a copied or moved FakeSmm
  // would still lead back to the original.
  protocols.owner = this;
}

void FakeSmm::Install(EFI_SYSTEM_TABLE* system, bool withBase, bool withControl) {
  EFI_BOOT_SERVICES* bs = system->BootServices;
  if (withBase) {
    // A null handle makes the core create a new one, so the two protocols sit on separate handles.
    // The core keeps pointers into this object, which must outlive their use.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, &EFI_SMM_BASE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocols.base),
              EFI_SUCCESS);
  }
  if (withControl) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(
        bs->InstallProtocolInterface(&handle, &EFI_SMM_CONTROL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &protocols.control),
        EFI_SUCCESS);
  }
}

std::vector<uint8_t> Patch(uint32_t signature, uint32_t revision) {
  sim::MicrocodePatchRecipe recipe;
  recipe.signature = signature;
  recipe.platforms = 0xFF;
  recipe.revision = revision;
  std::string error;
  std::vector<uint8_t> patch = sim::BuildMicrocodePatch(recipe, &error);
  EXPECT_FALSE(patch.empty()) << error;
  return patch;
}

}  // namespace s3_test
