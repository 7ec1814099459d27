// A simulated machine with the MTRR code of the driver loaded on it, without
// the rest of the start-up: the firmware tables the MTRR code reaches are
// small fakes (LocateProtocol, pool, GCD map), and the Framework MP services
// protocol, when asked for, is a stand-in whose StartupAllAPs runs the
// procedure on every other simulated processor. Tests set MTRR values on the
// processors, run the driver's operations on the BSP and read the registers
// back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "tests/support/mtrr_oracle.h"
#include "uefi/base.h"
#include "uefi/dxe_services.h"

namespace mtrrtest {

using oracle::MtrrImage;

constexpr unsigned kWidth = 39;  // address bits of the default profile
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kGiB = 1ULL << 30;

struct MachineOptions {
  std::string profile;  // empty: the simulator's default (39 address bits)
  unsigned cpus = 2;
  unsigned vcnt = 10;
  // Installs the MP services stand-in, so SetMemoryAttributes propagates.
  bool mpServices = true;
  // Runs InitializePhysicalAddressMask on the BSP after the MTRRs are set.
  bool initializeMask = true;
  // Extra MSR values given to every processor before start (MTRRCAP, ...).
  std::map<uint32_t, uint64_t> msrOverrides;
};

// One GCD write the synchronisation made.
struct GcdWrite {
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  bool operator==(const GcdWrite&) const = default;
};

class MtrrMachine {
 public:
  // Builds the machine with every MTRR of every processor as in Image, then
  // loads the driver's MTRR state (with InitializePhysicalAddressMask unless
  // the options say otherwise). Only one can be alive at a time.
  MtrrMachine(const MachineOptions& options, const oracle::MtrrImage& image);
  ~MtrrMachine();

  sim::Machine& Machine() { return *machine_; }
  unsigned Width() const { return width_; }
  unsigned Vcnt() const { return options_.vcnt; }

  // Runs fn as the BSP; a failure naming the stop when the BSP stopped (a
  // fault, e.g. #GP).
  ::testing::AssertionResult RunOnBsp(const std::function<void()>& fn);
  // SetMemoryAttributes on the BSP; EFI_ABORTED-like 0xDEAD when the BSP
  // stopped instead of returning.
  EFI_STATUS SetMemoryAttributes(uint64_t base, uint64_t length, uint64_t attributes);

  // The MTRR registers of a processor, read without the processor's rules.
  oracle::MtrrImage Image(unsigned processor = 0) const;
  // Writes an image into every processor's registers (no rules applied).
  void Load(const oracle::MtrrImage& image);
  uint64_t Peek(uint32_t msr, unsigned processor = 0) const;

  // The GCD map the DXE services stand-in reports; every
  // SetMemorySpaceAttributes call is recorded in GcdWrites.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcdMap;
  EFI_STATUS getMemorySpaceMapStatus = EFI_SUCCESS;
  std::vector<GcdWrite> gcdWrites;
  unsigned startupAllApsCalls = 0;
  // Pool blocks handed out and not yet freed.
  int livePoolBlocks = 0;

 private:
  MachineOptions options_;
  std::unique_ptr<sim::Machine> machine_;
  unsigned width_ = 36;
};

// ---- Images ----

// MTRRs disabled, everything zero: what a processor holds after reset.
oracle::MtrrImage ResetImage(unsigned vcnt, unsigned width);
// MTRRs and fixed ranges enabled, default type as given, fixed ranges all
// UC, no valid pair.
oracle::MtrrImage CleanImage(unsigned vcnt, unsigned width, int defaultType = oracle::kUC);
// A pair for the naturally aligned block [base, base + size).
oracle::VariablePair Pair(uint64_t base, uint64_t size, int type, unsigned width);
// Fixed MTRR values with Type in every byte.
uint64_t FixedPattern(int type);

// Every address that starts or ends a fixed sub-range or a valid pair of the
// image, with one page either side: the points where a type can change.
std::vector<uint64_t> EdgesOf(const oracle::MtrrImage& image);

std::string Describe(const oracle::MtrrImage& image);

// The MTRR MSRs whose values differ between two images, with the new value.
std::map<uint32_t, uint64_t> ChangedMsrs(const oracle::MtrrImage& before, const oracle::MtrrImage& after);

// "WRMSR 0x201 ..." lines of the MTRR writes made while caching was on or
// interrupts were enabled; empty when every write was bracketed.
std::vector<std::string> UnbracketedWrites(sim::Machine& machine);

// Every MTRR write of every processor was made with caching off and
// interrupts disabled, and the BSP has caching back on.
void ExpectEveryWriteBracketed(MtrrMachine& machine);

}  // namespace mtrrtest
