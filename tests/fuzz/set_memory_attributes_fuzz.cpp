// SetMemoryAttributes request sequences made of the input, each call held
// against the independent evaluator of the processor's MTRR rules.
//
// Input: byte 0 picks the number of variable pairs (kPairCounts) and byte 1
// the MTRRs the earlier phase left (default type UC or WB; fixed ranges all
// UC or a PC's WB/UC/WP layout); then up to kMaxRequests requests of
// kRequestSize bytes each:
//   byte 0     the attribute: UC, WC, WT, WB, WP, or one that is no single
//              cache type (none, two at once, WB with a protection bit);
//   byte 1     bit 7 set: a request below 1 MiB, on the fixed ranges' 4 KiB
//              grid; clear: bits 4:0 pick the base's alignment (2^12 to
//              2^43), bit 5 makes the base unaligned to a page, bit 6 the
//              length;
//   bytes 2-3  the base in units of that alignment;
//   byte 4     the length's unit, 2^12 to 2^43;
//   bytes 5-6  the length in those units (0 is a zero length).
// After every call the promises of tests/support/mtrr_promises.h hold on the
// edges of the request, of every pair and of every fixed sub-range, both
// processors hold the same MTRRs, every MTRR write was made inside the
// cache-disable bracket, and the call gave back the pool it took. (The
// processors are host threads that end after each propagation; the leak
// checker could take the one still ending for a leak, so the fuzzer runs
// without it and the pool is counted here instead.)
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/mtrr_machine.h"
#include "tests/support/mtrr_promises.h"
#include "uefi/system_table.h"

namespace {

constexpr unsigned kPairCounts[] = {2, 8, 10};
constexpr size_t kRequestSize = 7;
constexpr size_t kMaxRequests = 16;

struct Attribute {
  uint64_t value;
  int type;  // the oracle's type; kNoType for an attribute that is none
};
constexpr int kNoType = -2;
constexpr Attribute kAttributes[] = {
    {EFI_MEMORY_UC, oracle::kUC},
    {EFI_MEMORY_WC, oracle::kWC},
    {EFI_MEMORY_WT, oracle::kWT},
    {EFI_MEMORY_WB, oracle::kWB},
    {EFI_MEMORY_WP, oracle::kWP},
    {0, kNoType},
    {EFI_MEMORY_WB | EFI_MEMORY_UC, kNoType},
    {EFI_MEMORY_WB | EFI_MEMORY_XP, kNoType},
};

// One machine for every input (building one starts its processors): it is
// rebuilt only when an input asks for another pair count.
std::unique_ptr<mtrrtest::MtrrMachine> gMachine;
unsigned gMachinePairs = 0;

mtrrtest::MtrrMachine& MachineWith(unsigned pairs) {
  if (!gMachine || gMachinePairs != pairs) {
    gMachine.reset();
    mtrrtest::MachineOptions options;
    options.vcnt = pairs;
    gMachine = std::make_unique<mtrrtest::MtrrMachine>(options, mtrrtest::CleanImage(pairs, 39));
    gMachinePairs = pairs;
  }
  return *gMachine;
}

oracle::MtrrImage InitialImage(uint8_t choice, unsigned pairs, unsigned width) {
  oracle::MtrrImage image = mtrrtest::CleanImage(pairs, width, (choice & 1) != 0 ? oracle::kWB : oracle::kUC);
  if ((choice & 2) != 0) {
    image.fixed[0] = mtrrtest::FixedPattern(oracle::kWB);
    image.fixed[1] = mtrrtest::FixedPattern(oracle::kWB);
    image.fixed[2] = mtrrtest::FixedPattern(oracle::kUC);
    for (int k = 3; k < 11; ++k) image.fixed[k] = mtrrtest::FixedPattern(k < 7 ? oracle::kWP : oracle::kWB);
  }
  return image;
}

struct Request {
  uint64_t base;
  uint64_t length;
  Attribute attribute;
};

Request Decode(const uint8_t* bytes) {
  Request r;
  r.attribute = kAttributes[bytes[0] % std::size(kAttributes)];
  const uint64_t baseUnits = bytes[2] | (uint64_t{bytes[3]} << 8);
  const uint64_t lengthUnits = bytes[5] | (uint64_t{bytes[6]} << 8);
  if ((bytes[1] & 0x80) != 0) {
    r.base = (baseUnits % 256) * 0x1000;
    r.length = (lengthUnits % 257) * 0x1000;
  } else {
    r.base = baseUnits << (12 + bytes[1] % 32);
    r.length = lengthUnits << (12 + bytes[4] % 32);
    if ((bytes[1] & 0x20) != 0) r.base += 0x800;
    if ((bytes[1] & 0x40) != 0) r.length += 0x800;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const unsigned pairs = kPairCounts[Data[0] % std::size(kPairCounts)];
  mtrrtest::MtrrMachine& m = MachineWith(pairs);
  m.Load(InitialImage(Data[1], pairs, m.Width()));

  std::vector<std::string> history;
  for (size_t at = 2; at + kRequestSize <= Size && history.size() < kMaxRequests; at += kRequestSize) {
    const Request r = Decode(Data + at);
    const oracle::MtrrImage before = m.Image(0);
    const int poolBlocks = m.livePoolBlocks;
    const EFI_STATUS status = m.SetMemoryAttributes(r.base, r.length, r.attribute.value);
    const oracle::MtrrImage after = m.Image(0);
    char line[160];
    std::snprintf(line, sizeof(line), "SetMemoryAttributes(0x%" PRIX64 ", 0x%" PRIX64 ", 0x%" PRIX64 ") = 0x%" PRIX64,
                  r.base, r.length, r.attribute.value, status);
    history.push_back(line);

    std::vector<std::string> problems =
        mtrrtest::CheckSetMemoryAttributesCall(r.base, r.length, r.attribute.type, status, before, after,
                                               mtrrtest::CallSamples(before, after, r.base, r.length));
    if (r.attribute.type == kNoType && status != EFI_UNSUPPORTED && status != EFI_INVALID_PARAMETER) {
      problems.push_back("an attribute that is no single cache type was taken");
    }
    if (!mtrrtest::ChangedMsrs(after, m.Image(1)).empty()) problems.push_back("the processors disagree");
    if (m.livePoolBlocks != poolBlocks) problems.push_back("pool allocated by the call was not freed");
    for (const std::string& write : mtrrtest::UnbracketedWrites(m.Machine())) problems.push_back(write);
    if (!problems.empty()) {
      std::fprintf(stderr, "%u pairs, initial layout %u:\n", pairs, Data[1] & 3U);
      for (const std::string& h : history) std::fprintf(stderr, "  %s\n", h.c_str());
      std::fprintf(stderr, "before:\n%safter:\n%s", mtrrtest::Describe(before).c_str(),
                   mtrrtest::Describe(after).c_str());
      for (const std::string& p : problems) std::fprintf(stderr, "  %s\n", p.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
