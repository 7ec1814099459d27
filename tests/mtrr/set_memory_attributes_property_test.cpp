// Seeded random sequences of SetMemoryAttributes requests, each checked
// against the independent evaluator of the processor's rules: after every
// call, on the edges of the request, of every pair and fixed sub-range, and
// on random addresses,
//   - inside a successful request the type is the requested one, or one that
//     wins over it in the processor (UC over every type, WT over WB);
//   - outside it nothing changed, except UC in a new UC pair just above the
//     range (the excess of the subtractive split);
//   - a failed call changed nothing, or (conflict, budget) only fixed ranges
//     inside the request, to the requested type;
//   - every valid pair describes a naturally aligned block;
//   - both processors hold the same MTRRs, and every write was bracketed.
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>
#include <set>

#include "tests/support/mtrr_machine.h"
#include "tests/support/mtrr_promises.h"
#include "uefi/system_table.h"

namespace mtrrtest {
namespace {

constexpr uint64_t kSpan = 16 * kGiB;  // requests and samples stay below this
// Every propagation starts a host thread per application processor; the
// thread sanitizer can track only a few thousand threads in one process, so
// its build runs a tenth of the sequences.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kSequencesPerCount = 150;
#else
constexpr unsigned kSequencesPerCount = 1500;
#endif
constexpr unsigned kRequestsPerSequence = 12;

struct Attribute {
  uint64_t value;
  int type;
};
constexpr Attribute kAttributes[] = {{EFI_MEMORY_UC, oracle::kUC},
                                     {EFI_MEMORY_WC, oracle::kWC},
                                     {EFI_MEMORY_WT, oracle::kWT},
                                     {EFI_MEMORY_WB, oracle::kWB},
                                     {EFI_MEMORY_WP, oracle::kWP}};

// The three starting points: nothing described; a typical PC (WB below the
// PCI hole, UC default, ROM areas WP); default WB with UC pairs carving the
// MMIO holes.
MtrrImage InitialImage(unsigned which, unsigned vcnt, unsigned width) {
  MtrrImage image = CleanImage(vcnt, width, which == 2 ? oracle::kWB : oracle::kUC);
  if (which == 0) return image;
  image.fixed[0] = FixedPattern(oracle::kWB);
  image.fixed[1] = FixedPattern(oracle::kWB);
  image.fixed[2] = FixedPattern(oracle::kUC);
  for (int k = 3; k < 11; ++k) image.fixed[k] = FixedPattern(k < 7 ? oracle::kWP : oracle::kWB);
  if (which == 1) {
    image.variable[0] = Pair(0, 2 * kGiB, oracle::kWB, width);
    image.variable[1] = Pair(2 * kGiB, kGiB, oracle::kWB, width);
    image.variable[2] = Pair(4 * kGiB, 4 * kGiB, oracle::kWB, width);
  } else {
    image.variable[0] = Pair(3 * kGiB, kGiB, oracle::kUC, width);
    image.variable[1] = Pair(0xD0000000, 256 * kMiB, oracle::kUC, width);
  }
  return image;
}

struct Request {
  uint64_t base;
  uint64_t length;
  Attribute attribute;
};

class RequestGenerator {
 public:
  explicit RequestGenerator(uint64_t seed) : random_(seed) {}

  Request Next() {
    Request r;
    r.attribute = kAttributes[Pick(5)];
    const unsigned kind = Pick(100);
    if (kind < 25) {                                             // below 1 MiB, on fixed sub-range boundaries or not
      const uint64_t grain = uint64_t{0x1000} << (2 * Pick(3));  // 4, 16 or 64 KiB
      r.base = Pick(static_cast<unsigned>(kMiB / grain)) * grain;
      r.length = (1 + Pick(8)) * grain;
      if (r.base + r.length > kMiB) r.length = kMiB - r.base;
    } else if (kind < 40) {  // across 1 MiB
      r.base = 0xC0000 + Pick(64) * 0x1000;
      r.length = kMiB - r.base + (uint64_t{1} << (20 + Pick(12))) - kMiB * Pick(2);
    } else if (kind < 95) {  // above 1 MiB: aligned blocks and sums of them
      const unsigned alignment = 12 + Pick(22);
      r.base = (uint64_t{1} << alignment) * (1 + Pick(7));
      r.length = 0;
      for (unsigned i = 0, n = 1 + Pick(3); i < n; ++i) r.length += uint64_t{1} << (12 + Pick(20));
      if (Pick(8) == 0) r.length = (1 + Pick(0x3000)) * 0x1000;  // any page count
    } else {                                                     // argument errors
      r.base = 0x100000000 + Pick(3) * 0x800;
      r.length = Pick(2) * 0x1000;
      if (Pick(2) == 0) r.attribute = {EFI_MEMORY_WB | EFI_MEMORY_UC, -2};
    }
    if (r.base >= kSpan) r.base %= kSpan;
    if (r.base + r.length > kSpan) r.length = kSpan - r.base;
    return r;
  }

  uint64_t Address() { return (random_() % (kSpan / 0x1000)) * 0x1000; }

 private:
  unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
  std::mt19937_64 random_;
};

class SetMemoryAttributesProperty : public ::testing::TestWithParam<unsigned> {};

TEST_P(SetMemoryAttributesProperty, RandomSequencesKeepEveryPromise) {
  const unsigned vcnt = GetParam();
  MachineOptions options;
  options.vcnt = vcnt;
  MtrrMachine m(options, CleanImage(vcnt, 39));
  unsigned reported = 0;
  std::map<EFI_STATUS, unsigned> statuses;
  for (unsigned sequence = 0; sequence < kSequencesPerCount && reported < 3; ++sequence) {
    const uint64_t seed = vcnt * 1000003ULL + sequence;
    RequestGenerator generate(seed);
    const MtrrImage initial = InitialImage(sequence % 3, vcnt, m.Width());
    m.Load(initial);
    std::vector<std::string> history;
    for (unsigned call = 0; call < kRequestsPerSequence; ++call) {
      const Request r = generate.Next();
      const MtrrImage before = m.Image(0);
      const EFI_STATUS status = m.SetMemoryAttributes(r.base, r.length, r.attribute.value);
      ++statuses[status];
      const MtrrImage after = m.Image(0);

      std::vector<uint64_t> samples = CallSamples(before, after, r.base, r.length);
      for (int i = 0; i < 24; ++i) samples.push_back(generate.Address());

      std::vector<std::string> problems =
          CheckSetMemoryAttributesCall(r.base, r.length, r.attribute.type, status, before, after, samples);
      if (!ChangedMsrs(after, m.Image(1)).empty()) problems.push_back("the processors disagree");
      for (const std::string& line : UnbracketedWrites(m.Machine())) problems.push_back(line);

      char line[160];
      std::snprintf(line, sizeof(line), "SetMemoryAttributes(0x%" PRIX64 ", 0x%" PRIX64 ", %s) = 0x%" PRIX64, r.base,
                    r.length, oracle::TypeName(r.attribute.type).c_str(), status);
      history.push_back(line);
      if (!problems.empty()) {
        std::string message =
            "seed " + std::to_string(seed) + ", initial layout " + std::to_string(sequence % 3) + ":\n";
        for (const std::string& h : history) message += "  " + h + "\n";
        message += "before:\n" + Describe(before) + "after:\n" + Describe(after);
        for (size_t i = 0; i < problems.size() && i < 8; ++i) message += "  " + problems[i] + "\n";
        ADD_FAILURE() << message;
        ++reported;
        break;
      }
    }
  }
  // The generator must reach every outcome, or the checks above prove little.
  for (EFI_STATUS status :
       {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES}) {
    EXPECT_GT(statuses[status], 20u) << "status 0x" << std::hex << status << " seldom reached";
  }
}

INSTANTIATE_TEST_SUITE_P(PairCounts, SetMemoryAttributesProperty, ::testing::Values(8u, 10u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Vcnt" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace mtrrtest
