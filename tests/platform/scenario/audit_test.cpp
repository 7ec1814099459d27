// The configuration audit against a platform whose processors are then made
// to differ one register at a time: each check names the processor, the
// register, and the value expected and found.
#include "platform/scenario/audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "msr/feature_control.h"
#include "msr/misc.h"
#include "msr/mtrr.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"

namespace {

// Boots a new platform for each case, alters registers of one processor, and compares what
// RunAudit reports with a table of expected findings. The change falls between Boot and Collect,
// so the report sees the new value while the driver's restore log keeps the one it recorded.
// Findings are compared as text and position by position, so the order in which the audit reports
// them counts too.
struct Expected {
  std::string check;
  unsigned index;
  std::string reg;
  std::string expected;
  std::string found;
};

TEST(ConfigurationAudit, EachCheckNamesWhatDiffers) {
  struct Case {
    const char* what;
    std::function<void(sim::Machine&)> change;
    // In restore-log rows the roles turn round: expected is the value now in the register, found
    // is the one in the log. Feature control set to 0xFF05 therefore reads 0xFF07 against 0xFF05
    // in its own check, and 0xFF05 against 0xFF07 in the log check.
    std::vector<Expected> findings;
  };
  // One change can give several findings, and an empty list demands silence. The microcode
  // revision sits in the upper half of its MSR, so 0x2A shifted left by 32 is reported as 0x2A.
  const Case cases[] = {
      {"nothing changed", [](sim::Machine&) {}, {}},
      {"feature control of one processor",
       [](sim::Machine& m) { m.PopulateMsr(3, IA32_FEATURE_CONTROL, 0xFF05); },
       {{"feature-control", 3, "MSR 0x3A", "0xFF07", "0xFF05"},
        {"restore-log", 3, "MSR 0x3A in the restore log", "0xFF05", "0xFF07"}}},
      {"feature control unlocked",
       [](sim::Machine& m) { m.PopulateMsr(2, IA32_FEATURE_CONTROL, 0xFF06); },
       {{"feature-control", 2, "MSR 0x3A", "0xFF07", "0xFF06"},
        {"feature-control", 2, "MSR 0x3A", "0xFF07", "0xFF06"},
        {"restore-log", 2, "MSR 0x3A in the restore log", "0xFF06", "0xFF07"}}},
      // One configuration per core: both threads of core 2 show it; only the
      // primary thread wrote it, so only its record is found wanting.
      {"AES unlocked on a core",
       [](sim::Machine& m) { m.PopulateMsr(4, IA32_AES_CONFIG, 0x2); },
       {{"aes-locked", 4, "MSR 0x13C", "0x3", "0x2"},
        {"aes-locked", 5, "MSR 0x13C", "0x3", "0x2"},
        {"restore-log", 4, "MSR 0x13C in the restore log", "0x2", "0x3"}}},
      {"execute disable differs",
       [](sim::Machine& m) {
         // Keeps the other bits as they were, so that bit 34 alone differs: 1 << 34 is the
         // 0x400000000 reported as found.
         m.PopulateMsr(1, IA32_MISC_ENABLE, *m.PeekMsr(1, IA32_MISC_ENABLE) | IA32_MISC_ENABLE_XD_DISABLE);
       },
       {{"execute-disable", 1, "MSR 0x1A0 bit 34", "0x0", "0x400000000"}}},
      {"a value the log does not hold",
       [](sim::Machine& m) { m.PopulateMsr(6, 0x2E, 0x400); },
       {{"restore-log", 6, "MSR 0x2E in the restore log", "0x400", "0x0"}}},
      {"MTRRs differ",
       [](sim::Machine& m) { m.PopulateMsr(7, IA32_MTRR_PHYSBASE0 + 4, 0x80000000); },
       {{"mtrrs", 7, "MSR 0x204", "0x0", "0x80000000"}}},
      {"two microcode revisions of one signature",
       [](sim::Machine& m) { m.PopulateMsr(5, 0x8B, 0x2AULL << 32); },
       {{"microcode", 5, "IA32_BIOS_SIGN_ID revision of signature 0x306C3", "0x0", "0x2A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario::Options options;
    options.featureFlags[0] = 0xFF;  // every feature the policy can allow
    options.featureFlags[1] = 0x3F;
    std::string error;
    auto platform = scenario::Platform::Create(options, &error);
    ASSERT_NE(platform, nullptr) << error;
    ASSERT_EQ(platform->Boot().entryStatus, EFI_SUCCESS);
    c.change(platform->Machine());
    const scenario::BootReport report = platform->Collect();
    std::vector<Expected> found;
    for (const scenario::AuditFinding& f : scenario::RunAudit(*platform, report)) {
      // The table holds only the index; the APIC ID is checked here against the machine's own.
      EXPECT_EQ(f.apicId, platform->Machine().ApicId(f.index));
      ASSERT_TRUE(f.number.has_value());
      found.push_back({f.check, f.index, f.reg, f.expected, f.found});
    }
    // Catches missing and surplus findings alike, and keeps the indexing below within both
    // vectors.
    ASSERT_EQ(found.size(), c.findings.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].check, c.findings[i].check);
      EXPECT_EQ(found[i].index, c.findings[i].index);
      EXPECT_EQ(found[i].reg, c.findings[i].reg);
      EXPECT_EQ(found[i].expected, c.findings[i].expected);
      EXPECT_EQ(found[i].found, c.findings[i].found);
    }
  }
}

}  // namespace
