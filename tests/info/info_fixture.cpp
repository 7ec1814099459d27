/*
 * Prepares simulated processors for the tests and reads back what the driver reports about them. A
 * test cuts a profile to one processor, edits its CPUID leaves, with SetLeaf doing the writing for
 * the brand, vendor and cache helpers, and then builds a OneProcessorMachine from it. That machine
 * points the global MpData at its own data, so two must not be alive at once. Boot instead starts
 * a whole platform, whose records are then searched with RecordsOf, FieldOf and TextOf.
 */
#include "tests/info/info_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/driver_entry.h"
#include "info/cpu_info.h"
#include "mp/mp_records.h"
#include "tests/support/machine_fixture.h"

namespace info_test {

sim::Profile OneProcessorOf(const std::string& name) {
  std::string error;
  std::optional<sim::Profile> profile = sim::LoadProfile(name, &error);
  EXPECT_TRUE(profile.has_value()) << error;
  // A failed load is recorded but does not stop the test, which goes on with an empty profile.
  if (!profile) return {};
  profile->cpus.resize(1);
  return *profile;
}

void SetLeaf(sim::Profile* profile, uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
             uint32_t edx) {
  for (sim::ProfileCpu& cpu : profile->cpus) {
    // Leaf and sub-leaf together form the key, so setting a pair again overwrites it and adds no
    // duplicate.
    auto it = std::find_if(cpu.leaves.begin(), cpu.leaves.end(),
                           [&](const sim::CpuidLeaf& l) { return l.leaf == leaf && l.subLeaf == subLeaf; });
    const sim::CpuidLeaf value{leaf, subLeaf, eax, ebx, ecx, edx};
    if (it != cpu.leaves.end()) {
      *it = value;
    } else {
      cpu.leaves.push_back(value);
    }
  }
}

void RemoveLeaf(sim::Profile* profile, uint32_t leaf) {
  for (sim::ProfileCpu& cpu : profile->cpus) {
    std::erase_if(cpu.leaves, [&](const sim::CpuidLeaf& l) { return l.leaf == leaf; });
  }
}

void SetBrand(sim::Profile* profile, const std::string& text) {
  // Forty-eight bytes, NUL-padded; a brand of all 48 has no terminator.
  uint8_t bytes[48] = {};
  // Longer text is cut at 48 bytes; each of the three leaves then takes 16 of them.
  std::copy_n(text.begin(), std::min<size_t>(text.size(), sizeof(bytes)), bytes);
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    uint32_t words[4];
    std::memcpy(words, bytes + 16 * leaf, sizeof(words));
    SetLeaf(profile, 0x80000002 + leaf, 0, words[0], words[1], words[2], words[3]);
  }
}

void SetVendor(sim::Profile* profile, const std::string& vendor, uint32_t highestBasicLeaf) {
  // "GenuineIntel" splits into "Genu", "ineI" and "ntel". SetLeaf takes ECX before EDX, so the
  // third word is passed before the second.
  uint32_t words[3] = {};
  std::memcpy(words, vendor.data(), std::min<size_t>(vendor.size(), sizeof(words)));
  // CPUID leaf 0 spells the vendor in EBX, EDX, ECX.
  SetLeaf(profile, 0, 0, highestBasicLeaf, words[0], words[2], words[1]);
  profile->vendor = vendor;
}

CacheLeaf Cache(uint32_t type, uint32_t level, uint32_t ways, uint32_t lineSize, uint32_t sets, uint32_t partitions) {
  // Ways, partitions, line size and sets are stored minus one, so none may be 0. Cache(1, 1, 8,
  // 64, 64) gives EAX 0x121, EBX 0x1C0003F and ECX 63, that is 8 * 64 * 64 = 32 KiB. Bit 8 of EAX
  // marks the cache as self-initializing.
  return {type | (level << 5) | (1U << 8), ((ways - 1) << 22) | ((partitions - 1) << 12) | (lineSize - 1), sets - 1};
}

void SetCaches(sim::Profile* profile, const std::vector<CacheLeaf>& caches) {
  // Without this, sub-leaves of the dump beyond the new terminator would stay in the profile.
  RemoveLeaf(profile, 4);
  for (uint32_t i = 0; i < caches.size(); ++i) SetLeaf(profile, 4, i, caches[i].eax, caches[i].ebx, caches[i].ecx, 0);
  SetLeaf(profile, 4, static_cast<uint32_t>(caches.size()), 0, 0, 0, 0);
}

OneProcessorMachine::OneProcessorMachine(const sim::Profile& profile,
                                         const std::function<void(sim::MachineConfig&)>& adjust)
    : data_(std::make_unique<MP_DATA>()) {
  sim::MachineConfig config = testsupport::ConfigFor(profile);
  if (adjust) adjust(config);
  machine_ = testsupport::MakeMachine(config);
  testsupport::ResetDriverState();
  std::memset(data_.get(), 0, sizeof(MP_DATA));
  data_->NumberOfCpus = 1;
  data_->BspNumber = 0;
  // Set after ResetDriverState, so the reset cannot undo it.
  MpData = data_.get();
}

OneProcessorMachine::~OneProcessorMachine() {
  // The machine goes first; data_ is a member and is freed only after this body, so MP_DATA
  // outlives both steps.
  machine_.reset();
  testsupport::ResetDriverState();
}

::testing::AssertionResult OneProcessorMachine::Run(const std::function<void()>& fn) {
  if (!machine_) return ::testing::AssertionFailure() << "no machine";
  return testsupport::RunsOnBsp(*machine_, fn);
}

CPU_INFO_BLOCK OneProcessorMachine::Collect() {
  CPU_INFO_BLOCK info;
  // The pattern exposes fields that CollectCpuInfo leaves unwritten, which zeros would hide.
  std::memset(&info, 0xA5, sizeof(info));
  EXPECT_TRUE(Run([&] { EXPECT_EQ(CollectCpuInfo(0, &info), EFI_SUCCESS); }));
  return info;
}

Booted Boot(const scenario::Options& givenOptions) {
  Booted booted;
  std::string error;
  // These tests read what every processor reports, so every AP must be
  // numbered: on a busy host an AP's thread can start too late for the
  // start-up's check-in window, which slower simulated time keeps open.
  scenario::Options options = givenOptions;
  // Only a dilation of 1.0 or less is replaced; a test that asks for a slower clock keeps its own
  // value.
  if (options.timeDilation <= 1.0) options.timeDilation = 3 * sim::DefaultTimeDilation();
  booted.platform = scenario::Platform::Create(options, &error);
  EXPECT_NE(booted.platform, nullptr) << error;
  if (!booted.platform) return booted;
  booted.report = booted.platform->Boot();
  EXPECT_TRUE(booted.report.entryReturned);
  EXPECT_EQ(booted.report.entryStatus, EFI_SUCCESS);
  return booted;
}

std::vector<scenario::DataHubEntry> DataHubRecordsNow() {
  return scenario::DecodeDataHubRecords(scenario::PlatformDataHubRecords(), {});
}

std::vector<scenario::DataHubEntry> RecordsOf(const std::vector<scenario::DataHubEntry>& all,
                                              const std::string& subclass) {
  std::vector<scenario::DataHubEntry> records;
  for (const auto& entry : all) {
    if (entry.subclass == subclass) records.push_back(entry);
  }
  return records;
}

uint64_t FieldOf(const scenario::DataHubEntry& entry, const std::string& key) {
  for (const auto& field : entry.value) {
    if (field.key == key) {
      // A negative value is returned as its 64-bit two's complement: -1 becomes
      // 0xFFFFFFFFFFFFFFFF.
      return field.value.kind == scenario::DataHubValue::Kind::kSigned ? static_cast<uint64_t>(field.value.signedValue)
                                                                       : field.value.unsignedValue;
    }
  }
  ADD_FAILURE() << "record " << entry.name << " has no field '" << key << "'";
  return 0;
}

// Unlike FieldOf, a missing field is no failure here and gives an empty string.
std::string TextOf(const scenario::DataHubEntry& entry) {
  for (const auto& field : entry.value) {
    if (field.key == "text") return field.value.text;
  }
  return {};
}

}  // namespace info_test
