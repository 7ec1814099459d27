// The Data Hub records of a booted platform: which processor records each
// processor gets, their payloads and sizes, the cache records CPUID leaf 4
// yields (real dumps and chosen leaves), and the processors' locations the
// PI MP services report.
#include "info/data_hub_records.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "msr/misc.h"
#include "pi_mp_services.h"
#include "platform/dxe/platform_protocols.h"
#include "tests/info/info_fixture.h"
#include "uefi/guids.h"

namespace info_test {
namespace {

// Boots simulated platforms with chosen processors, policy values and CPUID leaves, then checks
// the records the driver logged to the Data Hub. Each test fills scenario options, boots, and
// filters the report by subclass; cache records are folded into one row per cache before they are
// compared. Some tests install a second hub on the booted platform, which makes the driver log
// again, and look at what that pass added or read. The last test compares processor locations with
// the ones worked out from APIC IDs.
std::map<uint32_t, std::set<uint32_t>> InstancesByType(const std::vector<scenario::DataHubEntry>& records) {
  std::map<uint32_t, std::set<uint32_t>> byType;
  for (const auto& r : records) byType[r.type].insert(r.instance);
  return byType;
}

// Returns the first match, so in a log holding two passes it gives the record of the earlier one.
// The pointer refers into the vector passed in and is valid only as long as that vector. A miss
// records a failure without ending the test and returns null.
const scenario::DataHubEntry* Find(const std::vector<scenario::DataHubEntry>& records, uint32_t type,
                                   uint32_t instance = 1) {
  for (const auto& r : records) {
    if (r.type == type && r.instance == instance) return &r;
  }
  ADD_FAILURE() << "no record of type " << type << " instance " << instance;
  return nullptr;
}

TEST(ProcessorRecordsTest, FourProcessorsGetTheirOwnRecordsAndTheFirstTheRest) {
  scenario::Options options;
  options.cpus = 4;
  Booted booted = Boot(options);
  const auto processor = RecordsOf(booted.report.dataHub, "processor");
  const std::map<uint32_t, std::set<uint32_t>> byType = InstancesByType(processor);
  const std::set<uint32_t> everyProcessor = {10, 11, 12, 13, 20, 22, 23};
  // Type 17 belongs here because cache associations are logged under the first processor, however
  // many caches there are.
  const std::set<uint32_t> firstOnly = {1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17, 18, 19, 21, 24, 25, 26, 27, 28, 30};
  for (uint32_t type : everyProcessor) EXPECT_EQ(byType.at(type), (std::set<uint32_t>{1, 2, 3, 4})) << type;
  for (uint32_t type : firstOnly) EXPECT_EQ(byType.at(type), (std::set<uint32_t>{1})) << type;
  // The two sets hold 7 and 22 types, so a total of 29 shows that no unexpected type was logged.
  EXPECT_EQ(byType.size(), everyProcessor.size() + firstOnly.size());

  // Each processor's records once, in the logging order, with the sizes of
  // the record layouts.
  const std::vector<std::pair<uint32_t, uint32_t>> firstOrder = {
      {1, 20},  {2, 20},  {3, 18},  {4, 18},  {6, 32},  {7, 20},  {8, 20},  {9, 20},  {10, 24}, {11, 20},
      {12, 20}, {13, 24}, {14, 20}, {21, 24}, {24, 20}, {5, 18},  {15, 20}, {16, 18}, {18, 20}, {19, 18},
      {20, 20}, {22, 24}, {23, 24}, {30, 18}, {28, 18}, {25, 17}, {26, 17}, {27, 17}};
  // The same relative order as in the first processor's list, with the types that only the first
  // processor gets left out.
  const std::vector<std::pair<uint32_t, uint32_t>> otherOrder = {{10, 24}, {11, 20}, {12, 20}, {13, 24},
                                                                 {20, 20}, {22, 24}, {23, 24}};
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> seen;
  for (const auto& r : processor) {
    EXPECT_EQ(r.subInstance, 0xFFFFU);
    // The number of type 17 records depends on the caches, so they are kept out of the fixed
    // order; ExpectAssociations checks them.
    if (r.type != 17) seen[r.instance].push_back({r.type, r.size});
  }
  EXPECT_EQ(seen[1], firstOrder);
  for (uint32_t instance = 2; instance <= 4; ++instance) EXPECT_EQ(seen[instance], otherOrder) << instance;
  // Every processor's APIC ID under its own instance.
  for (uint32_t instance = 1; instance <= 4; ++instance) {
    // Instances count from 1 while the report's processors are indexed from 0.
    const scenario::DataHubEntry* apic = Find(processor, 11, instance);
    ASSERT_NE(apic, nullptr);
    EXPECT_EQ(FieldOf(*apic), booted.report.processors[instance - 1].apicId);
  }
}

TEST(ProcessorRecordsTest, PayloadsCarryTheBlockThePolicyAndTheMsrs) {
  scenario::Options options;
  options.cpus = 2;
  options.coreVoltageMv = 1100;
  options.microcodeRevision = 0x27;
  // The policy values differ from what the processor itself reports, so a record filled from the
  // wrong source shows up: the policy's maximum is 3900, while the current frequency in record 1
  // is 3400.
  PLATFORM_PROCESSOR_INFO& info = options.processorInfo;
  info.SocketType = 0x2D;
  info.SocketNameStringId = 3;
  info.MaxCoreFrequencyValue = 3900;
  info.MaxCoreFrequencyExponent = 6;
  info.MaxFsbFrequencyValue = 100;
  info.MaxFsbFrequencyExponent = 6;
  info.CoreFrequencyList = 0x1122334455667788ULL;
  info.FsbFrequencyList = 0x99;
  info.AssetTagStringId = 5;
  info.SerialNumberStringId = 6;
  info.PartNumberStringId = 7;
  Booted booted = Boot(options);
  const auto records = RecordsOf(booted.report.dataHub, "processor");

  struct Expectation {
    uint32_t type;
    const char* key;
    uint64_t value;
  };
  // Frequencies and voltage are a value times a power of ten: 3400 with exponent 6 is 3.4 GHz,
  // 1100 with exponent -3 is 1.1 V. The -3 is widened to 64 bits with its sign so that it compares
  // equal to the field as FieldOf returns it.
  const Expectation expectations[] = {
      {1, "value", 3400},
      {1, "exponent", 6},
      {2, "value", 100},
      {2, "exponent", 6},
      {4, "string_id", 4},
      {7, "", 3},
      {8, "", 0xC6},
      {9, "value", 1100},
      {9, "exponent", static_cast<uint64_t>(-3)},
      {10, "", 0xFEE00000},
      {13, "microcode_type", 1},
      {13, "revision", 0x27},
      {14, "", 0x341},
      {21, "", 0},
      {24, "", 1},
      {5, "string_id", 6},
      {15, "", 0x2D},
      {16, "string_id", 3},
      {18, "value", 3900},
      {18, "exponent", 6},
      {19, "string_id", 5},
      {20, "value", 100},
      {22, "", 0x1122334455667788ULL},
      {23, "", 0x99},
      {30, "string_id", 7},
      {28, "", 4},
      {25, "", 4},
      {26, "", 4},
      {27, "", 8},
  };
  for (const Expectation& e : expectations) {
    const scenario::DataHubEntry* record = Find(records, e.type);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(FieldOf(*record, e.key), e.value) << "type " << e.type << " " << e.key;
  }
  const scenario::DataHubEntry* id = Find(records, 6);
  ASSERT_NE(id, nullptr);
  // The leaf 1 signature decodes to family 6, model 0x3C, stepping 3. In EBX the top byte is APIC
  // ID 0, the next holds 16 logical processor IDs, and the 8 below it is the cache line flush size
  // in units of 8 bytes.
  EXPECT_EQ(FieldOf(*id, "eax"), 0x000306C3U);
  EXPECT_EQ(FieldOf(*id, "ebx"), 0x00100800U);
  // The second processor's microcode revision and policy frequency too.
  EXPECT_EQ(FieldOf(*Find(records, 13, 2), "revision"), 0x27U);
  EXPECT_EQ(FieldOf(*Find(records, 20, 2), "value"), 100U);

  // The policy was asked once per processor with its location, APIC ID and
  // the driver's package list.
  UINTN count = 0;
  const PolicyProcessorInfoCall* calls = PolicyProcessorInfoCalls(&count);
  // Must hold before calls[0] and calls[1] are read.
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(calls[0].ApicId, 0U);
  EXPECT_EQ(calls[1].ApicId, 1U);
  EXPECT_EQ(calls[1].Location.Package, 0U);
  EXPECT_EQ(calls[1].Location.Core, 0U);
  // APIC ID 1 is the second thread of core 0, because the thread number takes the lowest bit.
  EXPECT_EQ(calls[1].Location.Thread, 1U);
  ASSERT_GE(HiiPackageListCount(), 1U);
  EXPECT_EQ(calls[0].HiiHandle, reinterpret_cast<UINT64>(HiiPackageList(0)->HiiHandle));
}

// One cache, gathered from its ten records. The level comes from the records' sub-instance, and
// the size is sizeValue shifted left by sizeExponent: 32 and 10 mean 32 KB, 64 and 20 mean 64 MB.
// The expected tables fill the fields by position, so their order matters.
struct CacheRow {
  uint32_t instance, level, sizeValue;
  int32_t sizeExponent;
  uint32_t socketId, ecc, systemType, associativity, configuration;
};

// Groups records purely by position: each run of ten must be types 1 to 10 of one cache, all with
// the same instance and level. A log without cache records gives no rows and no failure, which the
// tests for processors without leaf 4 avoid relying on by checking the records directly.
std::vector<CacheRow> CacheRows(const std::vector<scenario::DataHubEntry>& all) {
  std::vector<CacheRow> rows;
  const auto cache = RecordsOf(all, "cache");
  // Written as i + 10 <= size because size - 10 would wrap around for an empty list.
  for (size_t i = 0; i + 10 <= cache.size(); i += 10) {
    CacheRow row{cache[i].instance, cache[i].subInstance, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < 10; ++k) {
      const scenario::DataHubEntry& r = cache[i + k];
      EXPECT_EQ(r.type, k + 1);
      EXPECT_EQ(r.instance, row.instance);
      EXPECT_EQ(r.subInstance, row.level);
      // Type 4 carries a string ID and is two bytes shorter than the other nine.
      EXPECT_EQ(r.size, r.type == 4 ? 18U : 20U);
    }
    row.sizeValue = static_cast<uint32_t>(FieldOf(cache[i], "value"));
    row.sizeExponent = static_cast<int32_t>(FieldOf(cache[i], "exponent"));
    EXPECT_EQ(FieldOf(cache[i + 1], "value"), row.sizeValue);  // maximum size
    EXPECT_EQ(FieldOf(cache[i + 2], "value"), 0U);             // no speed
    row.socketId = static_cast<uint32_t>(FieldOf(cache[i + 3], "string_id"));
    EXPECT_EQ(FieldOf(cache[i + 4]), 2U);
    EXPECT_EQ(FieldOf(cache[i + 5]), 2U);
    row.ecc = static_cast<uint32_t>(FieldOf(cache[i + 6]));
    row.systemType = static_cast<uint32_t>(FieldOf(cache[i + 7]));
    row.associativity = static_cast<uint32_t>(FieldOf(cache[i + 8]));
    row.configuration = static_cast<uint32_t>(FieldOf(cache[i + 9]));
    rows.push_back(row);
  }
  // An incomplete last group is not turned into a row, so it has to be caught here.
  EXPECT_EQ(cache.size() % 10, 0U);
  return rows;
}

// Lets EXPECT_EQ compare whole vectors of rows. A field added to CacheRow must be added to both
// tuples, or differences in it go unnoticed.
bool operator==(const CacheRow& a, const CacheRow& b) {
  return std::tie(a.instance, a.level, a.sizeValue, a.sizeExponent, a.socketId, a.ecc, a.systemType, a.associativity,
                  a.configuration) == std::tie(b.instance, b.level, b.sizeValue, b.sizeExponent, b.socketId, b.ecc,
                                               b.systemType, b.associativity, b.configuration);
}
// Used by the failure messages. The stream keeps its number base, so it is set back to decimal or
// the next row would print in hexadecimal.
std::ostream& operator<<(std::ostream& out, const CacheRow& r) {
  return out << "{instance " << r.instance << " L" << r.level << " " << r.sizeValue << "<<" << r.sizeExponent
             << " socket " << r.socketId << " ecc " << r.ecc << " type " << r.systemType << " ways " << r.associativity
             << " config 0x" << std::hex << r.configuration << std::dec << "}";
}

// Each cache is followed by its association record in the processor
// subclass, under the first processor's header.
void ExpectAssociations(const std::vector<scenario::DataHubEntry>& all) {
  // The latest cache record not yet claimed by an association. It is cleared after each match, so
  // two associations in a row fail. Requiring type 10 shows that the association came after the
  // cache's last record, not in the middle of its ten.
  const scenario::DataHubEntry* lastCache = nullptr;
  for (const auto& r : all) {
    if (r.subclass == "cache") lastCache = &r;
    if (r.subclass != "processor" || r.type != 17) continue;
    ASSERT_NE(lastCache, nullptr);
    EXPECT_EQ(lastCache->type, 10U);
    EXPECT_EQ(r.instance, 1U);
    EXPECT_EQ(r.subInstance, 0xFFFFU);
    EXPECT_EQ(r.size, 36U);
    EXPECT_EQ(FieldOf(r, "instance"), lastCache->instance);
    EXPECT_EQ(FieldOf(r, "sub_instance"), lastCache->subInstance);
    lastCache = nullptr;
  }
}

TEST(CacheRecordsTest, TheCachesOfARealProcessor) {
  scenario::Options options;
  options.cpus = 2;  // only the first processor's caches are logged
  Booted booted = Boot(options);
  // Instances count separately for each level: the two L1 caches are 1 and 2, and L2 and L3 start
  // again at 1. In these rows the configuration is 0x80 plus the level, with 0x100 added for L3.
  const std::vector<CacheRow> expected = {
      {1, 1, 32, 10, 5, 4, 4, 7, 0x81},     // L1 data, 8-way
      {2, 1, 32, 10, 5, 4, 3, 7, 0x81},     // L1 instruction
      {1, 2, 256, 10, 6, 6, 5, 7, 0x82},    // L2 unified
      {1, 3, 8192, 10, 7, 6, 5, 8, 0x183},  // L3 8 MB, 16-way, write-back
  };
  EXPECT_EQ(CacheRows(booted.report.dataHub), expected);
  ExpectAssociations(booted.report.dataHub);
  for (const auto& r : RecordsOf(booted.report.dataHub, "cache")) {
    if (r.type == 4) {
      // The label depends on the level alone, so the L1 data and instruction caches share the text
      // L1-Cache.
      EXPECT_EQ(TextOf(r), "L" + std::to_string(r.subInstance) + "-Cache");
    }
  }
}

TEST(CacheRecordsTest, WaysSizesAndLevelsOfChosenCaches) {
  sim::Profile profile = OneProcessorOf();
  // Arguments are type, level, ways, line size, sets and, optionally, partitions; their product is
  // the size. The first is 12 * 64 * 64 = 49152 bytes, or 48 KB, and the last 2 * 64 * 512 * 2 =
  // 128 KB. The two entries with unlogged levels stand in the middle, so the caches after them
  // show that enumeration goes on past them.
  SetCaches(&profile, {
                          Cache(1, 1, 12, 64, 64),     // 48 KB, 12-way
                          Cache(2, 1, 20, 64, 32),     // 40 KB, 20-way: no code
                          Cache(3, 0, 8, 64, 64),      // level 0: not logged
                          Cache(3, 2, 24, 64, 1024),   // 1.5 MB, 24-way
                          Cache(3, 5, 16, 64, 4096),   // level 5: not logged
                          Cache(3, 3, 16, 64, 65536),  // 64 MB: in MB
                          Cache(3, 4, 2, 64, 512, 2),  // level 4, 2 partitions
                      });
  scenario::Options options;
  options.profileData = profile;
  Booted booted = Boot(options);
  // The associativity column is a code, not a count: 12 ways give 9, 24 give 10, 16 give 8 and 2
  // give 4, while 20 ways fall back to 2. The 1.5 MB cache stays in KB as 1536; the 64 MB one is
  // given in MB.
  const std::vector<CacheRow> expected = {
      {1, 1, 48, 10, 5, 4, 4, 9, 0x81},  {2, 1, 40, 10, 5, 4, 3, 2, 0x81},  {1, 2, 1536, 10, 6, 6, 5, 10, 0x82},
      {1, 3, 64, 20, 7, 6, 5, 8, 0x183}, {1, 4, 128, 10, 3, 6, 5, 4, 0x84},
  };
  EXPECT_EQ(CacheRows(booted.report.dataHub), expected);
  ExpectAssociations(booted.report.dataHub);
}

TEST(CacheRecordsTest, LeafFourEnumerationIsBounded) {
  // A processor that never reports the end of its caches.
  sim::Profile endless = OneProcessorOf();
  // Each of these caches would be logged, so the number of rows equals the number of sub-leaves
  // the driver accepted. All are level 1, so the last instance number must equal the limit too.
  std::vector<CacheLeaf> caches(40, Cache(1, 1, 8, 64, 64));
  SetCaches(&endless, caches);
  scenario::Options options;
  options.profileData = endless;
  Booted booted = Boot(options);
  const std::vector<CacheRow> rows = CacheRows(booted.report.dataHub);
  ASSERT_EQ(rows.size(), kCacheSubLeafLimit);
  EXPECT_EQ(rows.back().instance, kCacheSubLeafLimit);
}

// Installs the platform's Data Hub interface once more on a new handle: the
// driver's notification logs everything again.
void InstallSecondDataHub(Booted& booted) {
  // Boot services are called on the BSP. An ASSERT inside the lambda leaves only the lambda, and
  // the outer one leaves only this helper, so the calling test carries on after a failure.
  ASSERT_TRUE(booted.platform->RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = booted.platform->SystemTable()->BootServices;
    void* hub = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_DATA_HUB_PROTOCOL_GUID, nullptr, &hub), EFI_SUCCESS);
    // A null handle asks the boot services to create a new one. The interface is the one already
    // installed, so the second pass is appended to the same log.
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&handle, &EFI_DATA_HUB_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, hub),
              EFI_SUCCESS);
  }));
}

TEST(CacheRecordsTest, NoCacheRecordsWhereLeafFourIsBeyondTheHighestLeaf) {
  struct Case {
    const char* what;
    scenario::Options options;
  };
  sim::Profile leaf3 = OneProcessorOf();
  SetVendor(&leaf3, "GenuineIntel", 3);
  Case cases[2];
  cases[0].what = "highest basic leaf 3";
  cases[0].options.profileData = leaf3;
  // The CPUID limit (IA32_MISC_ENABLE bit 22, as the earlier boot phase or
  // the policy leaves it) makes leaf 2 the highest; leaf 4 then answers with
  // leaf 2's descriptors, whose type field is never 0.
  cases[1].what = "the CPUID limit";
  cases[1].options.msrOverrides[IA32_MISC_ENABLE] = 0x00051889 | IA32_MISC_ENABLE_LIMIT_CPUID;
  // The policy asks for the limit as well, so that it is still in force when the driver logs.
  cases[1].options.featureFlags[0] = 0x01 | kPolicyLimitCpuidMaxVal;
  for (const Case& c : cases) {
    Booted booted = Boot(c.options);
    EXPECT_TRUE(RecordsOf(booted.report.dataHub, "cache").empty()) << c.what;
    // Logged again for a second hub: leaf 4 is not even read.
    booted.platform->Machine().EnableAccessLog(true);
    InstallSecondDataHub(booted);
    unsigned leaf4Reads = 0;
    // Access logging was switched on after the boot, so only the second pass is counted.
    for (const sim::Access& access : booted.platform->Machine().AccessLog()) {
      if (access.kind == sim::AccessKind::kCpuid && access.index == 4) ++leaf4Reads;
    }
    EXPECT_EQ(leaf4Reads, 0U) << c.what;
    // Proves that the second pass really logged something; without it, zero reads of leaf 4 could
    // just mean that the driver did nothing.
    EXPECT_GT(DataHubRecordCount(), booted.report.dataHub.size()) << c.what;
    EXPECT_NE(Find(booted.report.dataHub, 1), nullptr) << c.what;
    for (const auto& r : booted.report.dataHub) {
      // The subclass is tested too because type numbers are only meaningful within a subclass.
      EXPECT_FALSE(r.type == 17 && r.subclass == "processor") << c.what;
    }
  }
}

TEST(CacheRecordsTest, ALaterDataHubGetsEverythingAgainWithTheCachesNumberedOn) {
  scenario::Options options;
  options.cpus = 2;
  Booted booted = Boot(options);
  const size_t before = DataHubRecordCount();
  // The BSP role moves before the second hub arrives: the status word is
  // recomputed at logging time.
  ASSERT_TRUE(booted.platform->RunOnBsp([&] {
    EFI_BOOT_SERVICES* bs = booted.platform->SystemTable()->BootServices;
    void* mp = nullptr;
    ASSERT_EQ(bs->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &mp), EFI_SUCCESS);
    auto* services = static_cast<EFI_MP_SERVICES_PROTOCOL*>(mp);
    // Makes processor 1 the BSP; TRUE keeps the old BSP enabled, so processor 0 loses only the BSP
    // bit of its status word.
    ASSERT_EQ(services->SwitchBSP(services, 1, TRUE), EFI_SUCCESS);
  }));
  InstallSecondDataHub(booted);
  const std::vector<scenario::DataHubEntry> all = DataHubRecordsNow();
  // Every record appears a second time, no more and no fewer. The check must stop the test on
  // failure because the next line steps that far into the vector.
  ASSERT_EQ(all.size(), 2 * before);
  const std::vector<scenario::DataHubEntry> second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const std::vector<CacheRow> rows = CacheRows(second);
  ASSERT_EQ(rows.size(), 4U);
  // The counters of each level carry on from the first pass, which used L1 instances 1 and 2 and
  // one instance each of L2 and L3.
  EXPECT_EQ(rows[0].instance, 3U);  // L1 data
  EXPECT_EQ(rows[1].instance, 4U);  // L1 instruction
  EXPECT_EQ(rows[2].instance, 2U);  // L2
  EXPECT_EQ(rows[3].instance, 2U);  // L3
  ExpectAssociations(second);
  // The full log yields the first pass's record, written while processor 0 was still the BSP. The
  // second pass gives 0x141, which is 0x341 without the 0x200 bit.
  EXPECT_EQ(FieldOf(*Find(RecordsOf(all, "processor"), 14)), 0x341U);
  EXPECT_EQ(FieldOf(*Find(RecordsOf(second, "processor"), 14)), 0x141U);
}

// ---- Locations through the PI MP services ----

TEST(ProcessorLocationTest, EveryProcessorHasItsOwnPackageCoreAndThread) {
  struct Case {
    const char* what;
    sim::SyntheticTopology topology;
  };
  // The first two cases describe the same machine, so both ways of reading the topology must give
  // the same locations.
  Case cases[3];
  cases[0] = {"2 packages of 4 cores of 2 threads, leaves 1 and 4", {}};
  cases[0].topology.packages = 2;
  cases[0].topology.cores = 4;
  cases[0].topology.threadsPerCore = 2;
  cases[1] = cases[0];
  cases[1].what = "the same through leaf 0xB";
  cases[1].topology.leafB = true;
  cases[2] = {"one package of 4 cores of 2 threads", {}};
  cases[2].topology.packages = 1;
  cases[2].topology.cores = 4;
  cases[2].topology.threadsPerCore = 2;
  for (const Case& c : cases) {
    scenario::Options options;
    options.profileData = sim::SyntheticProfile(c.topology);
    Booted booted = Boot(options);
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> triples;
    for (const scenario::ProcessorEntry& p : booted.report.processors) {
      // The location is optional in the report and must be present before it is read below.
      ASSERT_TRUE(p.location.has_value())
          << c.what << ": processor " << p.index << " APIC ID " << p.apicId << " number "
          << (p.number ? std::to_string(*p.number) : "-") << " " << p.startup;
      // APIC IDs are packed: thread bit, then core bits, then package.
      EXPECT_EQ(p.location->thread, p.apicId & 1) << c.what << " APIC ID " << p.apicId;
      // Four cores take two bits, hence the mask 3. APIC ID 13 is binary 1101: thread 1, core 2,
      // package 1.
      EXPECT_EQ(p.location->core, (p.apicId >> 1) & 3) << c.what << " APIC ID " << p.apicId;
      EXPECT_EQ(p.location->package, p.apicId >> 3) << c.what << " APIC ID " << p.apicId;
      triples.insert({p.location->package, p.location->core, p.location->thread});
    }
    // The set drops duplicates, so reaching the full product, 16 for two packages, shows that no
    // processor is missing and no two share a location.
    EXPECT_EQ(triples.size(), c.topology.packages * c.topology.cores * c.topology.threadsPerCore) << c.what;
  }
}

}  // namespace
}  // namespace info_test
