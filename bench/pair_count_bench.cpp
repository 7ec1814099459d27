// Variable MTRR pairs SetMemoryAttributes uses for a few realistic memory
// maps, next to the fewest pairs that give the same memory types, found by a
// brute-force search checked with the independent evaluator.
//
// Each benchmark programs its map into a clean machine (default type UC,
// nothing described) through SetMemoryAttributes on the simulated BSP and
// reports:
//   pairs_used      valid pairs after the last request
//   pairs_minimum   the search's minimum for the same map
//   failed_requests requests that did not return EFI_SUCCESS
//   items_per_second SetMemoryAttributes calls per second, timed on the BSP
//                   around the calls alone (one processor: nothing to
//                   propagate; the iteration time is that of the calls)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpuarch/cpu_arch.h"
#include "mtrr/set_memory_attributes.h"
#include "tests/support/mtrr_machine.h"
#include "uefi/system_table.h"

namespace {

constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;

struct Region {
  uint64_t base;
  uint64_t length;
  uint64_t attribute;
  int type;
};

struct MemoryMap {
  const char* name;
  // In the order firmware would set them; the first starts at 1 MiB, as the
  // fixed ranges below it are programmed on their own.
  std::vector<Region> regions;
  uint64_t top;   // the search considers [0, top)
  uint64_t cell;  // every region edge is a multiple of this
};

const std::vector<MemoryMap>& Maps() {
  static const std::vector<MemoryMap> maps = {
      {"2GiB", {{kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB, oracle::kWB}}, 4 * kGiB, 256 * kMiB},
      {"3.5GiB_pci_hole", {{kMiB, 3584 * kMiB - kMiB, EFI_MEMORY_WB, oracle::kWB}}, 4 * kGiB, 256 * kMiB},
      {"4GiB_plus_high_memory",
       {{kMiB, 3 * kGiB - kMiB, EFI_MEMORY_WB, oracle::kWB}, {4 * kGiB, 3 * kGiB, EFI_MEMORY_WB, oracle::kWB}},
       8 * kGiB,
       512 * kMiB},
      {"3GiB_wc_frame_buffer",
       {{kMiB, 3 * kGiB - kMiB, EFI_MEMORY_WB, oracle::kWB}, {0xD0000000, 256 * kMiB, EFI_MEMORY_WC, oracle::kWC}},
       4 * kGiB,
       256 * kMiB},
      {"3.5GiB_wc_frame_buffer_in_hole",
       {{kMiB, 3584 * kMiB - kMiB, EFI_MEMORY_WB, oracle::kWB}, {0xE0000000, 256 * kMiB, EFI_MEMORY_WC, oracle::kWC}},
       4 * kGiB,
       256 * kMiB},
  };
  return maps;
}

// The type the map asks for in [address, address + cell): the last region
// that holds it, UC (the default) where none does.
int TargetType(const MemoryMap& map, uint64_t address) {
  int type = oracle::kUC;
  for (const Region& r : map.regions) {
    const uint64_t base = r.base == kMiB ? 0 : r.base;
    if (address >= base && address < r.base + r.length) type = r.type;
  }
  return type;
}

struct Candidate {
  uint64_t base;
  uint64_t size;
  int type;
};

// A block of some type can be part of a minimal layout only if every cell it
// covers either wants that type, or wants UC (another pair can force that),
// or wants WT over a WB block.
std::vector<Candidate> Candidates(const MemoryMap& map, const std::vector<int>& target) {
  std::vector<int> types = {oracle::kUC};
  for (const Region& r : map.regions) {
    if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
  }
  std::vector<Candidate> candidates;
  for (uint64_t size = map.cell; size <= map.top; size *= 2) {
    for (uint64_t base = 0; base + size <= map.top; base += size) {
      for (int type : types) {
        bool useful = false;
        bool possible = true;
        for (uint64_t a = base; a < base + size; a += map.cell) {
          const int want = target[a / map.cell];
          if (want == type) useful = true;
          if (type == oracle::kUC
                  ? want != oracle::kUC
                  : !(want == type || want == oracle::kUC || (want == oracle::kWT && type == oracle::kWB))) {
            possible = false;
          }
        }
        if (useful && possible) candidates.push_back({base, size, type});
      }
    }
  }
  return candidates;
}

bool Matches(const MemoryMap& map, const std::vector<int>& target, const std::vector<Candidate>& chosen) {
  oracle::MtrrImage image;
  image.maxPhysicalAddressBits = 39;
  image.defType = 0xC00;
  for (const Candidate& c : chosen) image.variable.push_back(mtrrtest::Pair(c.base, c.size, c.type, 39));
  for (uint64_t a = kMiB; a < map.top; a = (a < map.cell ? map.cell : a + map.cell)) {
    if (oracle::EffectiveType(image, a) != target[a / map.cell]) return false;
  }
  return true;
}

bool Search(const MemoryMap& map, const std::vector<int>& target, const std::vector<Candidate>& candidates, size_t from,
            size_t left, std::vector<Candidate>& chosen) {
  if (left == 0) return Matches(map, target, chosen);
  for (size_t i = from; i + left <= candidates.size(); ++i) {
    chosen.push_back(candidates[i]);
    if (Search(map, target, candidates, i + 1, left - 1, chosen)) return true;
    chosen.pop_back();
  }
  return false;
}

// The fewest pairs giving the map's types everywhere in [1 MiB, top); nullopt
// when ten do not suffice.
std::optional<unsigned> MinimumPairs(const MemoryMap& map) {
  std::vector<int> target;
  for (uint64_t a = 0; a < map.top; a += map.cell) target.push_back(TargetType(map, a));
  const std::vector<Candidate> candidates = Candidates(map, target);
  for (unsigned k = 0; k <= 10; ++k) {
    std::vector<Candidate> chosen;
    if (Search(map, target, candidates, 0, k, chosen)) return k;
  }
  return std::nullopt;
}

void BM_PairsForMemoryMap(benchmark::State& state) {
  const MemoryMap& map = Maps()[static_cast<size_t>(state.range(0))];
  state.SetLabel(map.name);
  static std::map<std::string, std::optional<unsigned>> minimum;
  if (minimum.find(map.name) == minimum.end()) minimum[map.name] = MinimumPairs(map);

  mtrrtest::MachineOptions options;
  options.cpus = 1;
  const oracle::MtrrImage clean = mtrrtest::CleanImage(10, 39);
  mtrrtest::MtrrMachine machine(options, clean);
  unsigned failed = 0;
  for ([[maybe_unused]] auto _ : state) {
    machine.Load(clean);
    failed = 0;
    double seconds = 0;
    (void)machine.RunOnBsp([&] {
      const auto begin = std::chrono::steady_clock::now();
      for (const Region& r : map.regions) {
        if (::SetMemoryAttributes(&CpuArchProtocol, r.base, r.length, r.attribute) != EFI_SUCCESS) ++failed;
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    });
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * map.regions.size()));
  unsigned used = 0;
  for (const oracle::VariablePair& pair : machine.Image().variable) used += (pair.mask & 0x800) != 0 ? 1 : 0;
  state.counters["pairs_used"] = used;
  state.counters["pairs_minimum"] = minimum[map.name] ? *minimum[map.name] : -1;
  state.counters["failed_requests"] = failed;
}
BENCHMARK(BM_PairsForMemoryMap)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
