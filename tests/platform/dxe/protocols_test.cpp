// The handle and protocol database: installation, look-up, notification.
#include <gmock/gmock.h>

#include "dxe_fixture.h"
#include "uefi/loaded_image.h"

namespace dxe_test {
namespace {

using testing::ElementsAre;
using testing::Pair;

constexpr EFI_GUID kProtocolA = {0xAAAA0001, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kProtocolB = {0xBBBB0002, 0x1111, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

class ProtocolsTest : public DxeCoreTest {
 protected:
  // With a null handle the core creates a new one; otherwise the protocol is added to the given
  // handle. The parameter is a local copy, so callers must use the returned value.
  EFI_HANDLE Install(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  // The tests compare just the addresses of these members, so their values do not matter.
  int interfaceA_ = 0;
  int interfaceB_ = 0;
};

TEST_F(ProtocolsTest, InstallLookUpAndUninstall) {
  EFI_HANDLE handle = Install(kProtocolA, &interfaceA_);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Install(kProtocolB, &interfaceB_, handle), handle);

  void* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kProtocolB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interfaceB_);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interfaceA_);
  EFI_GUID guids[4];
  // The protocols come back in the order they were installed, which puts A first.
  ASSERT_EQ(DxeCoreHandleProtocols(handle, guids, 4), 2u);
  EXPECT_TRUE(GuidEquals(guids[0], kProtocolA));

  EFI_HANDLE same = handle;
  // A handle can carry a protocol once, even if the second interface is a different one.
  EXPECT_EQ(bs_->InstallProtocolInterface(&same, &kProtocolA, EFI_NATIVE_INTERFACE, &interfaceB_),
            EFI_INVALID_PARAMETER);
  // Removal needs both the GUID and the interface to match what is installed.
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kProtocolA, &interfaceB_), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kProtocolA, &interfaceA_), EFI_SUCCESS);
  // The handle is still valid because B is on it, so the answer is EFI_UNSUPPORTED, and the output
  // is cleared.
  EXPECT_EQ(bs_->HandleProtocol(handle, &kProtocolA, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, nullptr, &found), EFI_NOT_FOUND);

  // The handle goes with its last protocol.
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kProtocolB, &interfaceB_), EFI_SUCCESS);
  // Now the handle itself is unknown, so the same kind of query gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs_->HandleProtocol(handle, &kProtocolB, &found), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, BadHandlesAndPointersGetInvalidParameter) {
  int notAHandle = 0;
  void* found = nullptr;
  // Points to readable memory that the core never issued as a handle, so being non-null is not
  // enough to be accepted.
  EFI_HANDLE bogus = &notAHandle;
  EXPECT_EQ(bs_->HandleProtocol(nullptr, &kProtocolA, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->HandleProtocol(bogus, &kProtocolA, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->InstallProtocolInterface(&bogus, &kProtocolA, EFI_NATIVE_INTERFACE, &interfaceA_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->InstallProtocolInterface(nullptr, &kProtocolA, EFI_NATIVE_INTERFACE, &interfaceA_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->UninstallProtocolInterface(bogus, &kProtocolA, &interfaceA_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The second argument is a registration, and an unknown one is refused rather than ignored.
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, &notAHandle, &found), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, InstallMultipleInstallsAllPairsOrNone) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(
      bs_->InstallMultipleProtocolInterfaces(&handle, &kProtocolA, &interfaceA_, &kProtocolB, &interfaceB_, nullptr),
      EFI_SUCCESS);
  void* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kProtocolB, &found), EFI_SUCCESS);

  // The second pair duplicates the first: nothing stays installed.
  EFI_HANDLE other = nullptr;
  const EFI_GUID kProtocolC = {0xCCCC0003, 0, 0, {3, 3, 3, 3, 3, 3, 3, 3}};
  EXPECT_EQ(
      bs_->InstallMultipleProtocolInterfaces(&other, &kProtocolC, &interfaceA_, &kProtocolC, &interfaceB_, nullptr),
      EFI_INVALID_PARAMETER);
  // No protocol is left on the new handle, so it does not survive, and the caller's variable stays
  // null.
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolC, nullptr, &found), EFI_NOT_FOUND);

  // B is named with the wrong interface, so the call fails as a whole and A, which did match, must
  // still be installed afterwards.
  EXPECT_EQ(
      bs_->UninstallMultipleProtocolInterfaces(handle, &kProtocolA, &interfaceA_, &kProtocolB, &interfaceA_, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kProtocolA, &found), EFI_SUCCESS);
  EXPECT_EQ(
      bs_->UninstallMultipleProtocolInterfaces(handle, &kProtocolA, &interfaceA_, &kProtocolB, &interfaceB_, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(DxeCoreHandleProtocols(handle, nullptr, 0), 0u);
}

// Holds one entry per notification, so the size gives the number of runs and the values their
// priority levels.
struct NotifyProbe {
  std::vector<EFI_TPL> Tpls;
};
void EFIAPI RecordTpl(EFI_EVENT, void* context) {
  static_cast<NotifyProbe*>(context)->Tpls.push_back(DxeCoreCurrentTpl());
}

TEST_F(ProtocolsTest, NotifyForAnInstalledProtocolRunsOnceAndLaterInstallsAreReportedOnceEach) {
  EFI_HANDLE existing = Install(kProtocolA, &interfaceA_);

  // Create, register, signal once: the driver's pattern for "also run for a
  // protocol that is already there".
  NotifyProbe probe;
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordTpl, &probe, &event), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kProtocolA, event, &registration), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  // The single entry shows that registering did not trigger the event by itself, and that the
  // notification had run at its own level by the time SignalEvent returned.
  EXPECT_THAT(probe.Tpls, ElementsAre(TPL_CALLBACK));

  EFI_HANDLE found = nullptr;
  UINTN size = sizeof(found);
  // The handle that existed before the registration is not reported here, so a driver has to find
  // it in another way.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);

  EFI_HANDLE first = Install(kProtocolA, &interfaceB_);
  EFI_HANDLE second = Install(kProtocolA, &interfaceB_);
  Install(kProtocolB, &interfaceB_, existing);  // another protocol: no notification
  // One run from the explicit signal and two from the new installations of A.
  EXPECT_EQ(probe.Tpls.size(), 3u);
  // Each call returns one new handle, in order of installation, and moves the registration
  // forward. The size is reset each time because the call can change it.
  for (EFI_HANDLE expected : {first, second}) {
    size = sizeof(found);
    ASSERT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
    EXPECT_EQ(found, expected);
  }
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);

  // LocateProtocol with a registration walks the same way, and a
  // reinstallation counts as new.
  void* interface = nullptr;
  // The loop above has already consumed both handles, and the two look-up functions share one
  // position.
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, registration, &interface), EFI_NOT_FOUND);
  ASSERT_EQ(bs_->ReinstallProtocolInterface(existing, &kProtocolA, &interfaceA_, &interfaceB_), EFI_SUCCESS);
  EXPECT_EQ(probe.Tpls.size(), 4u);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, registration, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &interfaceB_);
  EXPECT_EQ(bs_->LocateProtocol(&kProtocolA, registration, &interface), EFI_NOT_FOUND);

  // Closing the event ends the registration.
  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  Install(kProtocolA, &interfaceA_);
  // The registration no longer exists, so it is an invalid parameter and not merely one with
  // nothing new to report.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, LocateHandleReportsSizesAndLocateHandleBufferAllocates) {
  EFI_HANDLE first = Install(kProtocolA, &interfaceA_);
  Install(kProtocolB, &interfaceB_);
  EFI_HANDLE third = Install(kProtocolA, &interfaceB_);

  UINTN size = 0;
  // Size 0 with no buffer asks for the needed size, which the next call can then pass on
  // unchanged.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kProtocolA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_THAT(handles, ElementsAre(first, third));
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kProtocolA, nullptr, nullptr, handles), EFI_INVALID_PARAMETER);
  const EFI_GUID absent = {0xDEAD, 0, 0, {}};
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &absent, nullptr, &size, handles), EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(count, DxeCoreHandleCount());
  EXPECT_EQ(buffer[0], first);
  // The buffer is the only boot services pool in use, so the handle database itself does not draw
  // on the pool. The caller owns the buffer and has to free it.
  EXPECT_EQ(DxeCorePoolBytesInUse(EfiBootServicesData), count * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);
}

// The unload callback receives nothing but the image handle, so the count has to live outside the
// test.
int gUnloaded = 0;
EFI_STATUS EFIAPI CountUnload(EFI_HANDLE) {
  ++gUnloaded;
  return EFI_SUCCESS;
}

TEST_F(ProtocolsTest, ImageHandleCarriesALoadedImageThatUnloadImageUses) {
  int image = 0;
  EFI_HANDLE handle = DxeCoreCreateImageHandle(&image, sizeof(image));
  ASSERT_NE(handle, nullptr);
  void* found = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &found), EFI_SUCCESS);
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(found);
  EXPECT_EQ(loaded->SystemTable, st_);
  EXPECT_EQ(loaded->ImageBase, &image);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);

  // The image has no unload function yet, so the core cannot unload it.
  EXPECT_EQ(bs_->UnloadImage(handle), EFI_UNSUPPORTED);
  gUnloaded = 0;
  loaded->Unload = CountUnload;  // what a driver's entry point does
  EXPECT_EQ(bs_->UnloadImage(handle), EFI_SUCCESS);
  EXPECT_EQ(gUnloaded, 1);
}

}  // namespace
}  // namespace dxe_test
