/*
 * Boots a simulated machine as far as the driver's entry point and gathers what the start-up left
 * behind. Boot turns the options into a machine configuration, then brings up the DXE core, the
 * platform protocols and the driver in one run on the BSP. Once that run has ended, it copies the
 * driver's summary, processor report, stops and status codes into the BootResult. The returned
 * object keeps the machine alive for further checks, and its destructor makes the final checks
 * before giving up the machine and the driver's state.
 */
#include "tests/support/booted_platform.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver_entry.h"
#include "hw/hw.h"
#include "platform/dxe/dxe_core.h"
#include "platform/dxe/platform_protocols.h"
#include "platform/scenario/scenario.h"
#include "tests/support/machine_fixture.h"
#include "uefi/guids.h"

namespace testsupport {

const MP_PROCESSOR_REPORT* BootResult::ByApicId(uint32_t apicId) const {
  for (const MP_PROCESSOR_REPORT& entry : numbered) {
    if (entry.ApicId == apicId) return &entry;
  }
  return nullptr;
}

unsigned BootResult::CountStatusCode(uint32_t type, uint32_t value) const {
  unsigned count = 0;
  for (const auto& [t, v] : statusCodes) count += (t == type && v == value) ? 1 : 0;
  return count;
}

// Also runs for the half-built object when Boot cannot create the machine, so machine_ may be null
// here.
BootedPlatform::~BootedPlatform() {
  // What no test of the start-up may leave behind: a wake-up only the
  // simulated MWAIT's safety time-out brought, a spin without PAUSE.
  if (machine_ != nullptr) {
    EXPECT_EQ(machine_->LostWakeups(), 0U) << "an AP's MWAIT wake-up was lost";
    for (unsigned i = 0; i < machine_->ProcessorCount(); ++i) {
      EXPECT_EQ(machine_->ApStartup(i).spinPassesWithoutPause, 0U) << "processor " << i << " spun without PAUSE";
    }
  }
  machine_.reset();
  ResetDriverState();
}

// Null means only that the profile or the machine failed. When the DXE core or the protocols fail,
// or the BSP stops, the caller still gets a platform and must look at entryReturned and
// entryStatus.
std::unique_ptr<BootedPlatform> BootedPlatform::Boot(const BootOptions& o, BootResult* result, std::string* error) {
  std::optional<sim::MachineConfig> loaded =
      o.syntheticProfile ? ConfigFor(*o.syntheticProfile)
                         : ConfigFor(o.profile.empty() ? sim::DefaultProfileName() : o.profile, error);
  if (!loaded) return nullptr;
  sim::MachineConfig& config = *loaded;
  config.cpuCount = o.cpus;
  config.apStartup = o.apStartup;
  if (o.timeDilation > 0) config.timeDilation = o.timeDilation;
  std::unique_ptr<BootedPlatform> platform(new BootedPlatform());
  platform->machine_ = sim::Machine::Create(config, error);
  if (!platform->machine_) return nullptr;
  sim::Machine& machine = *platform->machine_;

  std::vector<DxeMemoryRegion> regions = scenario::GcdRegionsOf(machine);
  // Lives until Boot returns because the GUID HOB below only points at its data. An engaged but
  // empty bistHob still yields a HOB, of size 0, unlike no bistHob at all.
  std::vector<CPU_BIST_ENTRY> hob = o.bistHob.value_or(std::vector<CPU_BIST_ENTRY>{});
  std::vector<DxeGuidHob> guidHobs;
  if (o.bistHob) guidHobs.push_back({CPU_BIST_HOB_GUID, hob.data(), hob.size() * sizeof(CPU_BIST_ENTRY)});

  PlatformProtocolsConfig protocols{};
  protocols.FeatureFlags[0] = o.featureFlags[0];
  protocols.FeatureFlags[1] = o.featureFlags[1];
  protocols.Settings.S3PlatformValue = o.s3PlatformValue;
  std::memcpy(protocols.MaxProcessorFactors, o.maxProcessorFactors, sizeof(o.maxProcessorFactors));

  result->entryReturned = machine.RunOnBsp([&] {
    DxeCoreConfig core{};
    core.Regions = regions.data();
    core.RegionCount = regions.size();
    core.PhysicalAddressBits = static_cast<UINT8>(machine.Config().profile.MaxPhysicalAddressBits());
    core.TscFrequencyHz = machine.TscFrequencyHz();
    core.TimerVector = machine.Config().timerVector;
    // From nanoseconds to units of 100 ns: 10,000,000 becomes 100,000, and a remainder is dropped.
    core.TimerPeriod100ns = machine.Config().timerPeriodNs / 100;
    core.GuidHobs = guidHobs.data();
    core.GuidHobCount = guidHobs.size();
    EFI_SYSTEM_TABLE* st = DxeCoreInitialize(core);
    // Leaving here keeps entryStatus at its initial EFI_ABORTED, as the entry point was not run.
    if (st == nullptr || EFI_ERROR(InstallPlatformProtocols(protocols))) return;

    EFI_HANDLE image = DxeCoreCreateImageHandle(reinterpret_cast<void*>(&CpuDriverEntry), 0x10000);
    ResetDriverState();
    const uint64_t start = machine.NowNs();
    result->entryStatus = CpuDriverEntry(image, st);
    result->entryNs = machine.NowNs() - start;
  });
  result->haveSummary = GetMpStartupSummary(&result->summary) != FALSE;
  result->numbered.resize(kMaxCpus);
  // The vector is first sized to the full capacity so the report has room, then cut to the count
  // returned; the minimum keeps that count within what was offered.
  result->numbered.resize(std::min<UINTN>(GetMpProcessorReport(result->numbered.data(), kMaxCpus), kMaxCpus));
  result->stops = machine.Stops();
  UINTN count = 0;
  const StatusCodeRecord* records = StatusCodeRecords(&count);
  for (UINTN i = 0; i < count; ++i) {
    result->statusCodes.emplace_back(records[i].Type, records[i].Value);
    // A record without data gives an empty vector, and no copy goes past kStatusCodeDataCapacity,
    // whatever DataSize says.
    const UINTN kept = records[i].HasData ? std::min<UINTN>(records[i].DataSize, kStatusCodeDataCapacity) : 0;
    result->codes.push_back(
        {records[i].Type, records[i].Value, std::vector<uint8_t>(records[i].Data, records[i].Data + kept)});
  }
  return platform;
}

}  // namespace testsupport
