// A protocol-notify event made by the firmware helper runs for a protocol
// installed before the registration, once, at its own TPL.
#include <gtest/gtest.h>

#include "firmware/firmware_services.h"
#include "platform/dxe/dxe_core.h"
#include "platform/scenario/scenario.h"
#include "uefi/guids.h"

namespace {

struct NotifyLog {
  int calls = 0;
  EFI_TPL tplSeen = 0;
};

void EFIAPI RecordNotify(EFI_EVENT Event, void* Context) {
  auto* log = static_cast<NotifyLog*>(Context);
  ++log->calls;
  log->tplSeen = DxeCoreCurrentTpl();
}

TEST(ProtocolNotifyTest, AlreadyInstalledProtocolNotifiesOnceAtItsTpl) {
  std::string error;
  auto platform = scenario::Platform::Create(scenario::Options{}, &error);
  ASSERT_NE(platform, nullptr) << error;
  ASSERT_EQ(platform->Boot().entryStatus, EFI_SUCCESS);

  NotifyLog log;
  void* registration = nullptr;
  ASSERT_TRUE(platform->RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = FirmwareBootServices;
    // Registered from a higher TPL: the signal is held until the TPL drops.
    EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
    CreateProtocolNotifyEvent(&EFI_CPU_ARCH_PROTOCOL_GUID, TPL_CALLBACK, RecordNotify, &log, &registration);
    EXPECT_EQ(log.calls, 0);
    bs->RestoreTPL(old);
  }));
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.tplSeen, TPL_CALLBACK);
  EXPECT_NE(registration, nullptr);
}

}  // namespace
