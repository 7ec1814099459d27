// The platform's SMM: SMRAM that only SMM code reaches, the SMM Base pool in
// it, and the SMM code that serves the S3 CPU data request only when the
// request names a destination inside SMRAM it handed out with room for the
// block, a source outside SMRAM that starts with the block's signature, and
// only once.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/hw.h"
#include "platform/dxe/platform_protocols.h"
#include "smram_cpu_data_format.h"
#include "tests/s3/s3_fixture.h"
#include "uefi/guids.h"
#include "uefi/smm_base.h"
#include "uefi/smm_control.h"

namespace {

using s3_test::Booted;

constexpr UINTN kAllocation = 0x3000;
constexpr UINTN kBlock = 0x2000;

// A booted platform with the SMM protocols installed, one SMRAM allocation
// and a staging block that starts with the signature.
struct SmmPlatform {
  Booted booted;
  EFI_SMM_BASE_PROTOCOL* base = nullptr;
  EFI_SMM_CONTROL_PROTOCOL* control = nullptr;
  UINT64 allocation = 0;
  UINT64 staging = 0;

  SmmPlatform() : booted(s3_test::Boot({})) {
    if (!booted.platform) return;
    booted.Run([&] {
      EFI_BOOT_SERVICES* bs = booted.platform->SystemTable()->BootServices;
      ASSERT_EQ(InstallSmmProtocols(true, true), EFI_SUCCESS);
      void* interface = nullptr;
      ASSERT_EQ(bs->LocateProtocol(&EFI_SMM_BASE_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
      base = static_cast<EFI_SMM_BASE_PROTOCOL*>(interface);
      ASSERT_EQ(bs->LocateProtocol(&EFI_SMM_CONTROL_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
      control = static_cast<EFI_SMM_CONTROL_PROTOCOL*>(interface);
      void* buffer = nullptr;
      ASSERT_EQ(base->SmmAllocatePool(base, EfiRuntimeServicesData, kAllocation, &buffer), EFI_SUCCESS);
      allocation = reinterpret_cast<UINT64>(buffer);
      ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, kBlock, &buffer), EFI_SUCCESS);
      staging = reinterpret_cast<UINT64>(buffer);
      auto* bytes = static_cast<uint8_t*>(buffer);
      for (UINTN i = 0; i < kBlock; ++i) bytes[i] = static_cast<uint8_t>(i * 3);
      std::memcpy(bytes, &SMRAM_CPU_DATA_SIGNATURE_GUID, sizeof(EFI_GUID));
    });
  }

  // The driver's side of the request: the variable (unless attributes is
  // 0), the data byte, the SMI.
  void Request(SMRAM_CPU_DATA_VARIABLE variable, UINT32 attributes = kSmramCpuDataVariableAttributes,
               UINT8 data = kSmiDataCopySmramCpuData, UINT8 command = 0xB2) {
    booted.Run([&] {
      EFI_RUNTIME_SERVICES* rt = booted.platform->SystemTable()->RuntimeServices;
      (void)rt->SetVariable(kSmramCpuDataVariableName, &SMRAM_CPU_DATA_VARIABLE_GUID, 0, 0, nullptr);
      if (attributes != 0) {
        ASSERT_EQ(rt->SetVariable(kSmramCpuDataVariableName, &SMRAM_CPU_DATA_VARIABLE_GUID, attributes,
                                  sizeof(variable), &variable),
                  EFI_SUCCESS);
      }
      EFI_SMM_CONTROL_REGISTER registers{};
      ASSERT_EQ(control->GetRegisterInfo(control, &registers), EFI_SUCCESS);
      WritePort8(registers.SmiDataRegister, data);
      INT8 argument = static_cast<INT8>(command);
      UINTN size = 1;
      ASSERT_EQ(control->Trigger(control, &argument, &size, FALSE, 0), EFI_SUCCESS);
      ASSERT_EQ(control->Clear(control, FALSE), EFI_SUCCESS);
    });
  }

  std::vector<SmmCpuDataRequest> Requests() {
    UINTN count = 0;
    const SmmCpuDataRequest* requests = SmmCpuDataRequests(&count);
    return {requests, requests + count};
  }
  std::vector<uint8_t> Smram(UINT64 address, size_t length) { return booted.Machine().PeekSmram(address, length); }
};

// The pool lies in SMRAM, 8-byte aligned but not on a page boundary (the
// driver aligns its destination itself). Ordinary code reads SMRAM as
// nothing, and reaches it neither through the machine nor as SMM code
// outside an SMI.
TEST(SmmPlatform, SmramIsOnlySmmCodes) {
  SmmPlatform smm;
  ASSERT_TRUE(smm.booted.platform);
  const sim::MemoryRange smram = smm.booted.Machine().Config().smram;
  EXPECT_GE(smm.allocation, smram.base);
  EXPECT_LE(smm.allocation + kAllocation, smram.base + smram.length);
  EXPECT_EQ(smm.allocation % 8, 0U);
  EXPECT_NE(smm.allocation % 0x1000, 0U);
  smm.booted.Run([&] {
    EXPECT_EQ(MmioRead32(smm.allocation), 0xFFFFFFFFU);
    MmioWrite32(smm.allocation, 0x12345678);
    UINT32 word = 0;
    EXPECT_FALSE(smm.booted.Machine().SmramRead(smm.allocation, &word, 4));
    EXPECT_FALSE(smm.booted.Machine().SmramWrite(smm.allocation, &word, 4));
    BOOLEAN inSmm = TRUE;
    EXPECT_EQ(smm.base->InSmm(smm.base, &inSmm), EFI_SUCCESS);
    EXPECT_EQ(inSmm, FALSE);
    smm.booted.Machine().RunInSmm([&] { EXPECT_TRUE(smm.booted.Machine().SmramRead(smm.allocation, &word, 4)); });
  });
  EXPECT_EQ(smm.Smram(smm.allocation, 4), std::vector<uint8_t>(4, 0));
  uint8_t byte = 0;
  EXPECT_FALSE(smm.booted.Machine().ReadMemory(smm.allocation, &byte, 1));
}

// Each way a request can be wrong leaves SMRAM untouched; a right one is
// copied whole, and every request after it is refused.
TEST(SmmPlatform, ChecksTheRequestBeforeCopying) {
  struct Case {
    const char* what;
    UINT64 destination;  // from the allocation
    UINT64 size;
    UINT64 staging;  // 0: the staging block; 1: the allocation itself
    UINT32 attributes;
    bool badSignature;
    SmmCpuDataOutcome outcome;
  };
  const UINT64 kHole = 0xF0000000;
  const Case cases[] = {
      {"below the allocation", static_cast<UINT64>(-8), kBlock, 0, 2, false, SmmCpuDataOutcome::DestinationOutsidePool},
      {"beyond the allocation", kAllocation, 16, 0, 2, false, SmmCpuDataOutcome::DestinationOutsidePool},
      {"longer than the allocation", 0x1000, kAllocation, 0, 2, false, SmmCpuDataOutcome::SizeBeyondAllocation},
      {"shorter than the header", 0, 100, 0, 2, false, SmmCpuDataOutcome::SizeBeyondAllocation},
      {"source in SMRAM", 0x1000, 0x1000, 1, 2, false, SmmCpuDataOutcome::StagingNotReachable},
      {"source where nothing is", 0, kBlock, kHole, 2, false, SmmCpuDataOutcome::StagingNotReachable},
      {"no signature", 0, kBlock, 0, 2, true, SmmCpuDataOutcome::WrongSignature},
      {"a variable the OS can write", 0, kBlock, 0, 6, false, SmmCpuDataOutcome::WrongAttributes},
      {"no variable", 0, kBlock, 0, 0, false, SmmCpuDataOutcome::NoVariable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmmPlatform smm;
    ASSERT_TRUE(smm.booted.platform);
    if (c.badSignature) reinterpret_cast<uint8_t*>(smm.staging)[3] ^= 1;
    const UINT64 staging = c.staging == 0 ? smm.staging : c.staging == 1 ? smm.allocation : c.staging;
    smm.Request({smm.allocation + c.destination, staging, c.size}, c.attributes);
    const std::vector<SmmCpuDataRequest> requests = smm.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].Outcome, c.outcome);
    EXPECT_EQ(smm.Smram(smm.allocation, kAllocation), std::vector<uint8_t>(kAllocation, 0));
    UINT64 base = 0;
    UINT64 size = 0;
    EXPECT_FALSE(SmmCpuDataCopy(&base, &size));
  }

  SmmPlatform smm;
  ASSERT_TRUE(smm.booted.platform);
  // Another SMI, or another data byte, is no request.
  smm.Request({smm.allocation + 0x1000, smm.staging, kBlock}, 2, 0x80);
  smm.Request({smm.allocation + 0x1000, smm.staging, kBlock}, 2, kSmiDataCopySmramCpuData, 0xB3);
  EXPECT_TRUE(smm.Requests().empty());
  smm.Request({smm.allocation + 0x1000, smm.staging, kBlock});
  const std::vector<uint8_t> staged(reinterpret_cast<const uint8_t*>(smm.staging),
                                    reinterpret_cast<const uint8_t*>(smm.staging) + kBlock);
  EXPECT_EQ(smm.Smram(smm.allocation + 0x1000, kBlock), staged);
  UINT64 base = 0;
  UINT64 size = 0;
  ASSERT_TRUE(SmmCpuDataCopy(&base, &size));
  EXPECT_EQ(base, smm.allocation + 0x1000);
  EXPECT_EQ(size, kBlock);
  // One request only: a second, with other bytes, changes nothing.
  reinterpret_cast<uint8_t*>(smm.staging)[100] ^= 0xFF;
  smm.Request({smm.allocation + 0x1000, smm.staging, kBlock});
  EXPECT_EQ(smm.Smram(smm.allocation + 0x1000, kBlock), staged);
  const std::vector<SmmCpuDataRequest> requests = smm.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].Outcome, SmmCpuDataOutcome::Copied);
  EXPECT_EQ(requests[1].Outcome, SmmCpuDataOutcome::AlreadyServed);
}

}  // namespace
