// Microcode on the assembled platform: the start-up pass on every processor,
// the pre-boot pass, discovery from the policy and the TPM measurement. The
// simulated processors load an update only when they would accept it, and a
// core's threads share it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "microcode/microcode_discovery.h"
#include "microcode/microcode_load.h"
#include "mp/mp_records.h"
#include "mp_header.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "platform/sim/microcode_model.h"
#include "platform/sim/microcode_patch.h"
#include "tests/microcode/patch_bytes.h"
#include "tests/support/guarded_buffer.h"
#include "uefi/tcg.h"

namespace {

constexpr uint32_t kHaswell = 0x000306C3;  // the default profile: 4 cores, 2 threads each
constexpr uint32_t kOtherStepping = 0x000306C4;
constexpr uint32_t kReportType = 0x40000002;
constexpr uint32_t kLoadFailed = 0x0001100A;
constexpr uint32_t kNoUpdate = 0x0001100D;

std::vector<uint8_t> Patch(uint32_t signature, uint32_t revision, uint32_t platforms = 0x01,
                           std::vector<std::pair<uint32_t, uint32_t>> extended = {}, uint32_t seed = 1) {
  sim::MicrocodePatchRecipe recipe;
  recipe.signature = signature;
  recipe.platforms = platforms;
  recipe.revision = revision;
  recipe.extended = std::move(extended);
  recipe.seed = seed;
  std::string error;
  return sim::BuildMicrocodePatch(recipe, &error);
}

struct Booted {
  std::unique_ptr<scenario::Platform> platform;
  scenario::BootReport report;

  unsigned CountCode(uint32_t value) const {
    unsigned n = 0;
    for (const auto& code : report.statusCodes) n += code.type == kReportType && code.value == value ? 1 : 0;
    return n;
  }
  unsigned MicrocodeCodes() const { return CountCode(kLoadFailed) + CountCode(kNoUpdate); }
};

Booted Boot(const scenario::Options& options) {
  Booted b;
  std::string error;
  b.platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(b.platform, nullptr) << error;
  if (b.platform == nullptr) return b;
  b.report = b.platform->Boot();
  EXPECT_TRUE(b.report.entryReturned);
  EXPECT_EQ(b.report.entryStatus, EFI_SUCCESS);
  return b;
}

// Haswell numbers its threads 2k (primary) and 2k + 1.
bool IsSecondary(uint32_t apicId) { return (apicId & 1) != 0; }

TEST(MicrocodeBoot, EveryProcessorEndsWithTheFirstMatchingPatchAndSecondaryThreadsLoadNothing) {
  struct Case {
    const char* profile;
    bool hyperThreading;
  };
  for (const Case& c : {Case{"", true}, Case{"GenuineIntel00006F6_Conroe", false}}) {
    SCOPED_TRACE(c.profile);
    scenario::Options o;
    o.profile = c.profile;
    const uint32_t signature = c.hyperThreading ? kHaswell : 0x000006F6;
    // Another processor's patch, then two that fit: the first one in list
    // order is loaded although the second is newer.
    o.microcodePatches = {Patch(kOtherStepping, 0x30), Patch(signature, 0x1C), Patch(signature, 0x2C)};
    Booted b = Boot(o);
    ASSERT_FALSE(b.report.microcode.empty());
    for (const auto& m : b.report.microcode) {
      SCOPED_TRACE(m.apicId);
      EXPECT_EQ(m.revision, 0x1CU);
      ASSERT_TRUE(m.status.has_value());
      EXPECT_EQ(*m.status, c.hyperThreading && IsSecondary(m.apicId) ? EFI_NOT_FOUND : EFI_SUCCESS);
    }
    for (const sim::MicrocodeLoadAttempt& attempt : b.platform->Microcode().Attempts()) {
      EXPECT_TRUE(attempt.loaded) << attempt.rejection;
      EXPECT_FALSE(c.hyperThreading && IsSecondary(b.platform->Machine().ApicId(attempt.processor)))
          << "a secondary thread loaded what its core already runs";
    }
    EXPECT_EQ(b.MicrocodeCodes(), 0U);
  }
}

TEST(MicrocodeBoot, StartupLoadsOnlyOnProcessorsWithoutMicrocode) {
  scenario::Options o;
  o.microcodeRevision = 0x10;
  o.microcodeRevisions = {{2, 0}, {3, 0}};  // core 1 runs no microcode
  o.microcodePatches = {Patch(kHaswell, 0x08)};
  Booted b = Boot(o);
  for (const auto& m : b.report.microcode) {
    SCOPED_TRACE(m.apicId);
    const bool coreOne = m.apicId == 2 || m.apicId == 3;
    // A lower revision than the others run: the start-up rule looks only at
    // whether the processor runs any microcode.
    EXPECT_EQ(m.revision, coreOne ? 0x08U : 0x10U);
    EXPECT_EQ(*m.status, m.apicId == 2 ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  EXPECT_EQ(b.platform->Microcode().Attempts().size(), 1U);
  EXPECT_EQ(b.MicrocodeCodes(), 0U);
}

TEST(MicrocodeBoot, FailuresAreReportedForEveryApByTheBsp) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> patches;
    EFI_STATUS status;  // of every processor
    uint32_t code;
  };
  std::vector<uint8_t> brokenTable = Patch(kHaswell, 0x1C, 0x01, {{kOtherStepping, 0x01}});
  // The driver's matcher leaves the extended table alone when the header
  // names the processor; the processor sums the whole update and refuses it.
  sim::CorruptMicrocodePatch(&brokenTable, sim::MicrocodeCorruption::kExtended);
  const Case cases[] = {
      {"no patch at all", {}, EFI_NOT_FOUND, kNoUpdate},
      {"a patch of revision 0 leaves the revision at 0", {Patch(kHaswell, 0)}, EFI_LOAD_ERROR, kLoadFailed},
      {"the processor refuses the update", {brokenTable}, EFI_LOAD_ERROR, kLoadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario::Options o;
    o.microcodePatches = c.patches;
    Booted b = Boot(o);
    for (const auto& m : b.report.microcode) EXPECT_EQ(*m.status, c.status) << m.apicId;
    // Step 15 reports the APs; the BSP's own result is not reported.
    EXPECT_EQ(b.CountCode(c.code), b.report.microcode.size() - 1);
    EXPECT_EQ(b.MicrocodeCodes(), b.report.microcode.size() - 1);
  }
}

TEST(MicrocodeBoot, MixedSteppingsKeepOnlyTheBspsPatchesUnlessAnExtendedEntryServesTheOthers) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "with an extended entry" : "without");
    scenario::Options o;
    o.signatures = {{4, kOtherStepping}, {5, kOtherStepping}};
    o.microcodePatches = {Patch(kOtherStepping, 0x40),
                          extended ? Patch(kHaswell, 0x1C, 0x01, {{kOtherStepping, 0x01}}) : Patch(kHaswell, 0x1C)};
    Booted b = Boot(o);
    ASSERT_NE(MicrocodePatchList, nullptr);
    EXPECT_NE(MicrocodePatchList[0], 0U);
    EXPECT_EQ(MicrocodePatchList[1], 0U) << "the other stepping's own patch is not kept";
    for (const auto& m : b.report.microcode) {
      SCOPED_TRACE(m.apicId);
      const bool other = m.apicId == 4 || m.apicId == 5;
      EXPECT_EQ(m.revision, other && !extended ? 0U : 0x1CU);
    }
    EXPECT_EQ(b.CountCode(kNoUpdate), extended ? 0U : 2U);
  }
}

TEST(MicrocodeBoot, DiscoveryKeepsTheFirstElevenMatchingPatchesAndAsksNoMore) {
  scenario::Options o;
  o.microcodeRevision = 0x50;
  o.microcodePatches.push_back(Patch(kHaswell, 0x60, 0x02));  // another platform ID
  for (uint32_t i = 0; i < 12; ++i) o.microcodePatches.push_back(Patch(kHaswell, 0x10 + i, 0x01, {}, i + 1));
  Booted b = Boot(o);
  ASSERT_NE(MicrocodePatchList, nullptr);
  for (unsigned slot = 0; slot < kMicrocodePatchListSlots; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_NE(MicrocodePatchList[slot], 0U);
    // Copies in reserved pages below 4 GiB, lower revisions than the
    // processors run included, in the policy's order.
    EXPECT_LT(MicrocodePatchList[slot], 0x100000000ULL);
    const auto* copy = reinterpret_cast<const MICROCODE_HEADER*>(MicrocodePatchList[slot]);
    EXPECT_EQ(copy->UpdateRevision, 0x10 + slot);
    EXPECT_EQ(std::memcmp(copy, o.microcodePatches[slot + 1].data(), o.microcodePatches[slot + 1].size()), 0);
  }
  EXPECT_EQ(PolicyPatchCallCount(), 12U) << "the policy is not asked again once 11 patches are kept";
}

// A full list has no NULL slot: the search reads the 11th slot and stops.
TEST(MicrocodeBoot, AFullListIsSearchedThroughItsEleventhSlotAndNoFurther) {
  scenario::Options o;
  Booted b = Boot(o);
  const std::vector<uint8_t> other = Patch(kOtherStepping, 0x10);
  const std::vector<uint8_t> fitting = Patch(kHaswell, 0x1C);
  for (const bool lastFits : {true, false}) {
    SCOPED_TRACE(lastFits ? "the 11th fits" : "none fits");
    std::vector<uint8_t> slots(kMicrocodePatchListSize);
    for (unsigned slot = 0; slot < kMicrocodePatchListSlots; ++slot) {
      const uint64_t address = reinterpret_cast<uint64_t>(slot == 10 && lastFits ? fitting.data() : other.data());
      std::memcpy(slots.data() + 8 * slot, &address, 8);
    }
    testsupport::GuardedBuffer list(slots);  // a 12th slot would be read from the guard page
    const void* found = reinterpret_cast<const void*>(1);
    EFI_STATUS status = EFI_ABORTED;
    UINT32 revision = 0xFFFF;
    ASSERT_TRUE(b.platform->RunOnBsp([&] {
      found = FindMicrocodePatch(kHaswell, reinterpret_cast<const UINT64*>(list.data()), 0);
      ResetMicrocodeLoadCounter();
      status = LoadMicrocodeOnThisProcessor(reinterpret_cast<const UINT64*>(list.data()), &revision);
    }));
    EXPECT_EQ(found, lastFits ? static_cast<const void*>(fitting.data()) : nullptr);
    EXPECT_EQ(status, lastFits ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(revision, 0x1CU);  // the loaded patch's, then the revision the BSP runs
    EXPECT_EQ(MicrocodeLoadCounter, 1U) << "the attempt counts whatever its result";
  }
}

// The reserved pages that hold a copy of the patch's first bytes.
unsigned ReservedCopiesOf(scenario::Platform& platform, const std::vector<uint8_t>& patch) {
  unsigned copies = 0;
  platform.RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
    UINTN size = 0;
    UINTN key = 0;
    UINTN descriptorSize = 0;
    UINT32 version = 0;
    (void)bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
    std::vector<uint8_t> map(size + 4096);
    size = map.size();
    if (EFI_ERROR(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descriptorSize,
                                   &version))) {
      return;
    }
    for (UINTN offset = 0; offset + descriptorSize <= size; offset += descriptorSize) {
      const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + offset);
      if (d->Type != EfiReservedMemoryType || d->PhysicalStart < 0x100000) continue;
      for (UINT64 page = 0; page < d->NumberOfPages; ++page) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(d->PhysicalStart + page * 4096);
        if (std::memcmp(bytes, patch.data(), 64) == 0) ++copies;
      }
    }
  });
  return copies;
}

TEST(MicrocodeBoot, AFailedCopyAllocationFreesTheCopiesAlreadyMade) {
  const std::vector<uint8_t> first = Patch(kHaswell, 0x1C, 0x01, {}, 7);
  const std::vector<uint8_t> second = Patch(kHaswell, 0x2C, 0x01, {}, 8);
  // The page allocation that fails is counted from the core's set-up: find
  // the one that is the second copy's (the first copy made, the second not).
  bool found = false;
  for (uint64_t k = 1; k <= 8 && !found; ++k) {
    scenario::Options o;
    o.microcodePatches = {first, second};
    o.failPageAllocation = k;
    Booted b = Boot(o);
    if (PolicyPatchCallCount() != 2) continue;
    found = true;
    ASSERT_NE(MicrocodePatchList, nullptr) << "the list itself stays";
    for (unsigned slot = 0; slot < kMicrocodePatchListSlots; ++slot) EXPECT_EQ(MicrocodePatchList[slot], 0U);
    EXPECT_EQ(ReservedCopiesOf(*b.platform, first), 0U) << "the first copy's pages were not freed";
    // Nothing to load: every AP reports that it runs no microcode.
    EXPECT_EQ(b.CountCode(kNoUpdate), b.report.microcode.size() - 1);
    EXPECT_EQ(b.report.tpm->events.size(), 0U) << "no notification after a failed discovery";
  }
  EXPECT_TRUE(found);
  // The same two patches without a failure: the copy stays reserved.
  scenario::Options o;
  o.microcodePatches = {first, second};
  Booted b = Boot(o);
  EXPECT_EQ(ReservedCopiesOf(*b.platform, first), 1U);
}

std::vector<uint8_t> Sha1(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> digest(20);
  scenario::Sha1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

TEST(MicrocodeBoot, TheLastKeptPatchIsMeasuredIntoPcr1WhicheverComesFirst) {
  enum class Tcg { kBeforeDriver, kAfterDriver };
  for (const Tcg tcg : {Tcg::kBeforeDriver, Tcg::kAfterDriver}) {
    SCOPED_TRACE(tcg == Tcg::kBeforeDriver ? "TCG first" : "TCG later");
    scenario::Options o;
    o.tcgAfterEntry = tcg == Tcg::kAfterDriver;
    o.microcodePatches = {Patch(kHaswell, 0x1C, 0x01, {}, 1), Patch(kHaswell, 0x2C, 0x01, {}, 2),
                          Patch(kOtherStepping, 0x3C), Patch(kHaswell, 0x0C, 0x01, {{kOtherStepping, 1}}, 3)};
    Booted b = Boot(o);
    ASSERT_TRUE(b.report.tpm.has_value());
    ASSERT_EQ(b.report.tpm->events.size(), 1U);
    const scenario::TpmEvent& event = b.report.tpm->events[0];
    const std::vector<uint8_t>& measured = o.microcodePatches[3];  // the third kept
    EXPECT_EQ(event.pcr, 1U);
    EXPECT_EQ(event.type, EV_CPU_MICROCODE);
    EXPECT_EQ(event.hashedLength, measured.size());
    EXPECT_EQ(event.digest, Sha1(measured));
    ASSERT_EQ(event.data.size(), 8U);
    uint64_t address = 0;
    std::memcpy(&address, event.data.data(), 8);
    EXPECT_EQ(address, MicrocodePatchList[2]);
    // PCR 1 started at zeros: SHA-1(zeros || digest).
    std::vector<uint8_t> joined(20, 0);
    joined.insert(joined.end(), event.digest.begin(), event.digest.end());
    EXPECT_EQ(b.report.tpm->pcr1, Sha1(joined));
  }
}

TEST(MicrocodeBoot, NothingIsMeasuredWithoutAKeptPatchOrWithoutTheProtocol) {
  {
    scenario::Options o;
    o.microcodePatches = {Patch(kOtherStepping, 0x1C)};
    Booted b = Boot(o);
    ASSERT_TRUE(b.report.tpm.has_value());
    EXPECT_TRUE(b.report.tpm->events.empty());
    EXPECT_EQ(b.report.tpm->pcr1, std::vector<uint8_t>(20, 0));
  }

  scenario::Options absent;
  absent.absentProtocols = {scenario::PlatformProtocol::Tcg};
  absent.microcodePatches = {Patch(kHaswell, 0x1C)};
  Booted without = Boot(absent);
  EXPECT_FALSE(without.report.tpm.has_value());
  for (const auto& m : without.report.microcode) EXPECT_EQ(m.revision, 0x1CU);
}

// The pre-boot pass, run on the BSP as the pre-boot preparation runs it.
EFI_STATUS Reload(Booted& b) {
  EFI_STATUS status = EFI_ABORTED;
  EXPECT_TRUE(b.platform->RunOnBsp([&] { status = ReloadMicrocodeOnAllProcessors(); }));
  return status;
}

TEST(MicrocodeBoot, PreBootPassLoadsTheFirstNewerPatchOnEveryCore) {
  scenario::Options o;
  o.microcodeRevision = 0x20;
  // Older, equal, newer: only the newer one is loaded, once per core.
  o.microcodePatches = {Patch(kHaswell, 0x10, 1, {}, 1), Patch(kHaswell, 0x20, 1, {}, 2),
                        Patch(kHaswell, 0x28, 1, {}, 3)};
  Booted b = Boot(o);
  EXPECT_TRUE(b.platform->Microcode().Attempts().empty()) << "the start-up pass loads onto no running microcode";
  const size_t codesBefore = b.report.statusCodes.size();
  EXPECT_EQ(Reload(b), EFI_SUCCESS);
  for (const auto& m : b.platform->MicrocodeReport()) EXPECT_EQ(m.revision, 0x28U) << m.apicId;
  for (const sim::MicrocodeLoadAttempt& attempt : b.platform->Microcode().Attempts()) {
    EXPECT_FALSE(IsSecondary(b.platform->Machine().ApicId(attempt.processor)));
  }
  EXPECT_EQ(b.platform->Microcode().Attempts().size(), 4U);  // one per core
  UINTN count = 0;
  (void)StatusCodeRecords(&count);
  EXPECT_EQ(count, codesBefore) << "nothing to report";
}

TEST(MicrocodeBoot, PreBootReportsAreMadeByTheBspInProcessorOrder) {
  scenario::Options o;
  Booted b = Boot(o);
  UINTN before = 0;
  (void)StatusCodeRecords(&before);
  sim::Machine& machine = b.platform->Machine();
  machine.ClearAccessLog();
  machine.EnableAccessLog(true);
  EXPECT_EQ(Reload(b), EFI_SUCCESS);
  machine.EnableAccessLog(false);
  UINTN after = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&after);
  // The BSP and every AP run no microcode and have none to load.
  ASSERT_EQ(after - before, machine.ProcessorCount());
  for (UINTN i = before; i < after; ++i) {
    EXPECT_EQ(records[i].Value, kNoUpdate);
    // A firmware service raises and restores the one global TPL: an AP that
    // reported would enable its interrupts and run notifications.
    EXPECT_TRUE(records[i].ReportedByBsp) << "report " << i - before << " made by an AP";
  }
  for (const sim::Access& access : machine.AccessLog()) {
    EXPECT_FALSE(access.kind == sim::AccessKind::kSti && access.processor != 0)
        << "processor " << access.processor << " enabled its interrupts";
  }
}

// Secondary threads wait for primary threads; the wait must end even when
// primaries are missing from the pass or the BSP itself is a secondary.
TEST(MicrocodeBoot, SecondaryThreadsDoNotWaitForPrimariesThatTakeNoPart) {
  struct Case {
    const char* name;
    std::set<uint32_t> absent;
    std::map<uint32_t, uint32_t> bist;
  };
  const Case cases[] = {
      {"a primary thread that never starts", {2}, {}},
      {"two of them", {2, 6}, {}},
      {"a primary disabled by its self-test (out of the pre-boot pass)", {}, {{4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario::Options o;
    o.absentAps = c.absent;
    o.resetBist = c.bist;
    o.microcodePatches = {Patch(kHaswell, 0x1C), Patch(kHaswell, 0x2C, 1, {}, 2)};
    Booted b = Boot(o);
    for (const auto& m : b.report.microcode) {
      if (m.number) {
        EXPECT_EQ(m.revision, 0x1CU) << m.apicId;
      }
    }
    // The pre-boot pass skips disabled processors.
    EXPECT_EQ(Reload(b), EFI_SUCCESS);
    for (const auto& m : b.platform->MicrocodeReport()) {
      // A disabled primary takes no part; its secondary thread loads the
      // update for their core.
      if (m.number) {
        EXPECT_EQ(m.revision, 0x2CU) << m.apicId;
      }
    }
  }
}

TEST(MicrocodeBoot, ABspThatIsASecondaryThreadNeverWaits) {
  scenario::Options o;
  o.bspApicId = 1;  // thread 1 of core 0
  o.microcodePatches = {Patch(kHaswell, 0x1C), Patch(kHaswell, 0x2C, 1, {}, 2)};
  Booted b = Boot(o);
  ASSERT_EQ(b.report.microcode.size(), 8U);
  for (const auto& m : b.report.microcode) EXPECT_EQ(m.revision, 0x1CU) << m.apicId;
  // In the pre-boot pass the BSP goes first: a wait for its primary would
  // never end.
  EXPECT_EQ(Reload(b), EFI_SUCCESS);
  for (const auto& m : b.platform->MicrocodeReport()) EXPECT_EQ(m.revision, 0x2CU) << m.apicId;
}

}  // namespace
