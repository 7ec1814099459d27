// The volatile variable store behind the runtime services.
#include "dxe_fixture.h"

namespace dxe_test {
namespace {

// Drives SetVariable, GetVariable and GetNextVariableName through the runtime services table of
// the booted core. Set and Get wrap the calls with one vendor GUID and a default name, so a test
// states little more than attributes and bytes. What one step stores is what the next step meets,
// so the order of calls inside a test matters.
constexpr EFI_GUID kVendor = {0x429501D9, 0xE447, 0x40F4, {0x86, 0x7B, 0x75, 0xC9, 0x3A, 0x1D, 0xB5, 0x4E}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kRt = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE;

class VariablesTest : public DxeCoreTest {
 protected:
  EFI_RUNTIME_SERVICES* rt() { return st_->RuntimeServices; }
  EFI_STATUS Set(UINT32 attributes, std::vector<UINT8> data, const CHAR16* name = u"SmramCpuDataVar") {
    return rt()->SetVariable(name, &kVendor, attributes, data.size(), data.data());
  }
  // Asks twice: a call with size 0 and no buffer learns the length, the second fetches the bytes.
  // Any first answer but EFI_BUFFER_TOO_SMALL gives an empty vector, so a missing variable and a
  // refused call look alike here.
  std::vector<UINT8> Get(const CHAR16* name = u"SmramCpuDataVar", UINT32* attributes = nullptr) {
    UINTN size = 0;
    if (rt()->GetVariable(name, &kVendor, attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    std::vector<UINT8> data(size);
    EXPECT_EQ(rt()->GetVariable(name, &kVendor, attributes, &size, data.data()), EFI_SUCCESS);
    return data;
  }
};

TEST_F(VariablesTest, AttributeRulesOfAVolatileStore) {
  struct Case {
    UINT32 Attributes;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {kBs, EFI_SUCCESS},
      {kBs | kRt, EFI_SUCCESS},
      {kRt, EFI_INVALID_PARAMETER},  // run-time access needs boot-service access
      {kNv | kBs, EFI_WRITE_PROTECTED},
      {kNv | kBs | kRt, EFI_WRITE_PROTECTED},
      {kBs | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
      {kBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {kBs | 0x100, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Set(c.Attributes, {1, 2, 3}, u"Probe"), c.Expected) << std::hex << c.Attributes;
    // Deletes the probe so that the next case creates it anew. Left in place, the variable stored
    // with kBs would make the kBs | kRt case fail for differing attributes. The status is ignored
    // because refused cases leave nothing to delete.
    rt()->SetVariable(u"Probe", &kVendor, 0, 0, nullptr);
  }
  EXPECT_EQ(rt()->SetVariable(nullptr, &kVendor, kBs, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"", &kVendor, kBs, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"Name", nullptr, kBs, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"Name", &kVendor, kBs, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, SetGetReplaceAppendAndDelete) {
  ASSERT_EQ(Set(kBs, {1, 2, 3}), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"SmramCpuDataVar", &attributes), (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(attributes, kBs);

  // One byte short of the three stored: the call must fail and still report the needed size, 3.
  UINTN size = 2;
  UINT8 small[2];
  EXPECT_EQ(rt()->GetVariable(u"SmramCpuDataVar", &kVendor, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  // A variable is identified by name and vendor together, so the same name under another GUID is
  // not found.
  const EFI_GUID otherVendor = {1, 2, 3, {4}};
  EXPECT_EQ(rt()->GetVariable(u"SmramCpuDataVar", &otherVendor, nullptr, &size, small), EFI_NOT_FOUND);

  ASSERT_EQ(Set(kBs, {9}), EFI_SUCCESS);
  EXPECT_EQ(Get(), (std::vector<UINT8>{9}));
  // Appending joins the new bytes to the old, {9} and {8, 7} giving {9, 8, 7}, where the plain
  // write before it replaced the whole value.
  ASSERT_EQ(Set(kBs | EFI_VARIABLE_APPEND_WRITE, {8, 7}), EFI_SUCCESS);
  EXPECT_EQ(Get(), (std::vector<UINT8>{9, 8, 7}));
  EXPECT_EQ(Set(kBs | kRt, {5}), EFI_INVALID_PARAMETER);  // other attributes than it has

  // Size 0 deletes; deleting what is not there is not found.
  ASSERT_EQ(rt()->SetVariable(u"SmramCpuDataVar", &kVendor, kBs, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Get().empty());
  EXPECT_EQ(rt()->SetVariable(u"SmramCpuDataVar", &kVendor, kBs, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, StoreIsBoundedAndResetWithTheCore) {
  // The refused write must not take up a slot, since the loop below needs all kDxeMaxVariables of
  // them.
  EXPECT_EQ(Set(kBs, std::vector<UINT8>(kDxeMaxVariableDataSize + 1)), EFI_OUT_OF_RESOURCES);
  for (UINTN index = 0; index < kDxeMaxVariables; ++index) {
    const std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + index));
    ASSERT_EQ(Set(kBs, {1}, name.c_str()), EFI_SUCCESS);
  }
  EXPECT_EQ(Set(kBs, {1}, u"OneTooMany"), EFI_OUT_OF_RESOURCES);
  ASSERT_NE(Boot(), nullptr);
  EXPECT_TRUE(Get(u"VarA").empty());
}

// Variable services may be called up to TPL_CALLBACK: a notification at
// TPL_NOTIFY is refused and changes nothing.
TEST_F(VariablesTest, RefusedAboveTplCallback) {
  ASSERT_EQ(Set(kBs, {1}), EFI_SUCCESS);
  for (const EFI_TPL tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    const EFI_TPL old = bs_->RaiseTPL(tpl);
    const bool allowed = tpl <= TPL_CALLBACK;
    EXPECT_EQ(Set(kBs, {2}), allowed ? EFI_SUCCESS : EFI_UNSUPPORTED) << tpl;
    // Set afresh on each pass, as the services write the resulting size back.
    UINTN size = 1;
    UINT8 byte = 0;
    EXPECT_EQ(rt()->GetVariable(u"SmramCpuDataVar", &kVendor, nullptr, &size, &byte),
              allowed ? EFI_SUCCESS : EFI_UNSUPPORTED);
    CHAR16 name[64] = {};
    EFI_GUID guid{};
    UINTN nameSize = sizeof(name);
    EXPECT_EQ(rt()->GetNextVariableName(&nameSize, name, &guid), allowed ? EFI_SUCCESS : EFI_UNSUPPORTED);
    bs_->RestoreTPL(old);
  }
  // Read only after RestoreTPL: at TPL_NOTIFY Get would be refused and come back empty.
  EXPECT_EQ(Get(), std::vector<UINT8>{2});
}

}  // namespace
}  // namespace dxe_test
