// The MTRR code of the driver on a simulated machine, with stand-ins for the
// firmware tables it reaches.
#include "tests/support/mtrr_machine.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cpuarch/cpu_arch.h"
#include "driver/driver_entry.h"
#include "firmware/firmware_services.h"
#include "framework_mp_services.h"
#include "mtrr/mtrr_state.h"
#include "mtrr/set_memory_attributes.h"
#include "tests/support/machine_fixture.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

namespace mtrrtest {

namespace {

MtrrMachine* current = nullptr;

// A size of 0 is raised to 1 because malloc(0) may return null. livePoolBlocks goes up here and
// down in StandInFreePool, so a count above its starting value shows blocks not yet given back.
EFI_STATUS EFIAPI StandInAllocatePool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  *buffer = std::malloc(size == 0 ? 1 : size);
  ++current->livePoolBlocks;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInFreePool(void* buffer) {
  std::free(buffer);
  --current->livePoolBlocks;
  return EFI_SUCCESS;
}

// Runs the procedure on every processor but number 0, the BSP, and returns when all have finished.
// The single-thread and timeout arguments are ignored. With one processor neither loop runs and
// the call still succeeds.
EFI_STATUS EFIAPI StandInStartupAllAps(FRAMEWORK_EFI_MP_SERVICES_PROTOCOL*, FRAMEWORK_EFI_AP_PROCEDURE procedure,
                                       BOOLEAN, EFI_EVENT, UINTN, void* arguments, UINTN*) {
  ++current->startupAllApsCalls;
  sim::Machine& machine = current->Machine();
  // All APs are started before the first wait. Waiting inside this loop would hang a procedure in
  // which the processors wait for each other.
  for (unsigned ap = 1; ap < machine.ProcessorCount(); ++ap) {
    machine.StartProcessor(ap, [procedure, arguments] { procedure(arguments); });
  }
  for (unsigned ap = 1; ap < machine.ProcessorCount(); ++ap) {
    machine.WaitForProcessor(ap);
  }
  return EFI_SUCCESS;
}

FRAMEWORK_EFI_MP_SERVICES_PROTOCOL standInMp = {};
bool mpInstalled = false;

// The output is cleared first, so a caller that ignores the status finds null and no stale
// pointer.
EFI_STATUS EFIAPI StandInLocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  *interface = nullptr;
  if (mpInstalled && GuidEquals(*protocol, FRAMEWORK_EFI_MP_SERVICES_PROTOCOL_GUID)) {
    *interface = &standInMp;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Hands out a copy of gcdMap in a pool block that the caller has to free; it counts in
// livePoolBlocks until then. On a preset error neither output is written.
EFI_STATUS EFIAPI StandInGetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  if (EFI_ERROR(current->getMemorySpaceMapStatus)) {
    return current->getMemorySpaceMapStatus;
  }
  const size_t bytes = current->gcdMap.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  void* buffer = nullptr;
  StandInAllocatePool(EfiBootServicesData, bytes, &buffer);
  if (bytes != 0) std::memcpy(buffer, current->gcdMap.data(), bytes);
  *count = current->gcdMap.size();
  *map = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buffer);
  return EFI_SUCCESS;
}

// Only logs the request. gcdMap stays as it is, so a later GetMemorySpaceMap does not show the new
// attributes.
EFI_STATUS EFIAPI StandInSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  current->gcdWrites.push_back({base, length, attributes});
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES standInBootServices = {};
EFI_DXE_SERVICES standInDxeServices = {};

// What SetMemoryAttributes returns when the BSP stopped before the driver's function could give a
// status.
constexpr EFI_STATUS kBspStopped = EfiError(0xDEAD);

// All address bits of the given width: 36 gives 0xFFFFFFFFF. The width must be below 64, as a
// shift by 64 is undefined.
uint64_t AddressBits(unsigned width) { return (1ULL << width) - 1; }

}  // namespace

MtrrMachine::MtrrMachine(const MachineOptions& options, const oracle::MtrrImage& image) : options_(options) {
  if (current != nullptr) throw std::logic_error("one MtrrMachine at a time");
  std::string error;
  const std::string profileName = options.profile.empty() ? sim::DefaultProfileName() : options.profile;
  std::optional<sim::MachineConfig> config = testsupport::ConfigFor(profileName, &error);
  if (!config) throw std::runtime_error("profile " + profileName + ": " + error);
  config->cpuCount = options.cpus;
  config->mtrrVariableCount = options.vcnt;
  config->msrOverrides = options.msrOverrides;
  config->timerPeriodNs = 0;
  machine_ = sim::Machine::Create(*config, &error);
  if (!machine_) throw std::runtime_error("machine: " + error);
  width_ = config->profile.MaxPhysicalAddressBits();
  current = this;
  Load(image);

  // The reset comes before the tables are installed, since the pointers set below belong to the
  // state the driver works with.
  testsupport::ResetDriverState();
  standInBootServices = {};
  standInBootServices.AllocatePool = StandInAllocatePool;
  standInBootServices.FreePool = StandInFreePool;
  standInBootServices.LocateProtocol = StandInLocateProtocol;
  standInDxeServices = {};
  standInDxeServices.GetMemorySpaceMap = StandInGetMemorySpaceMap;
  standInDxeServices.SetMemorySpaceAttributes = StandInSetMemorySpaceAttributes;
  standInMp = {};
  standInMp.StartupAllAPs = StandInStartupAllAps;
  mpInstalled = options.mpServices;
  FirmwareBootServices = &standInBootServices;
  FirmwareDxeServices = &standInDxeServices;
  CpuInitInProgress = 0;
  if (options.initializeMask && !RunOnBsp([] { InitializePhysicalAddressMask(); })) {
    throw std::runtime_error("InitializePhysicalAddressMask stopped the BSP");
  }
}

MtrrMachine::~MtrrMachine() {
  testsupport::ResetDriverState();
  machine_.reset();
  current = nullptr;
}

::testing::AssertionResult MtrrMachine::RunOnBsp(const std::function<void()>& fn) {
  return testsupport::RunsOnBsp(*machine_, fn);
}

EFI_STATUS MtrrMachine::SetMemoryAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  EFI_STATUS status = kBspStopped;
  // The leading :: selects the driver's function; without it the name would mean this method.
  RunOnBsp([&] { status = ::SetMemoryAttributes(&CpuArchProtocol, base, length, attributes); });
  return status;
}

uint64_t MtrrMachine::Peek(uint32_t msr, unsigned processor) const {
  // An MSR for which the machine gives no value reads as this pattern, so it stands out in a
  // comparison or a dump.
  return machine_->PeekMsr(processor, msr).value_or(0xBAD0BAD0BAD0BAD0ULL);
}

oracle::MtrrImage MtrrMachine::Image(unsigned processor) const {
  oracle::MtrrImage image;
  image.maxPhysicalAddressBits = width_;
  image.defType = Peek(0x2FF, processor);
  for (int k = 0; k < 11; ++k) image.fixed[k] = Peek(oracle::kFixedMsrs[k], processor);
  // Each pair takes two consecutive MSRs, base then mask: pair 3 is at 0x206 and 0x207.
  for (unsigned n = 0; n < options_.vcnt; ++n) {
    image.variable.push_back({Peek(0x200 + 2 * n, processor), Peek(0x201 + 2 * n, processor)});
  }
  return image;
}

// Gives every processor the same MTRRs, so they start out consistent.
void MtrrMachine::Load(const oracle::MtrrImage& image) {
  for (unsigned p = 0; p < machine_->ProcessorCount(); ++p) {
    machine_->PopulateMsr(p, 0x2FF, image.defType);
    for (int k = 0; k < 11; ++k) machine_->PopulateMsr(p, oracle::kFixedMsrs[k], image.fixed[k]);
    for (unsigned n = 0; n < options_.vcnt; ++n) {
      // Pairs the machine has but the image lacks get a default pair, so nothing from an earlier
      // load remains. Pairs of the image beyond vcnt are not loaded.
      const oracle::VariablePair pair = n < image.variable.size() ? image.variable[n] : oracle::VariablePair{};
      machine_->PopulateMsr(p, 0x200 + 2 * n, pair.base);
      machine_->PopulateMsr(p, 0x201 + 2 * n, pair.mask);
    }
  }
}

oracle::MtrrImage ResetImage(unsigned vcnt, unsigned width) {
  oracle::MtrrImage image;
  image.maxPhysicalAddressBits = width;
  image.variable.resize(vcnt);
  return image;
}

oracle::MtrrImage CleanImage(unsigned vcnt, unsigned width, int defaultType) {
  oracle::MtrrImage image = ResetImage(vcnt, width);
  // Bits 11 and 10 enable the MTRRs and the fixed ranges; default type 6 gives 0xC06.
  image.defType = 0xC00 | static_cast<uint64_t>(defaultType);
  return image;
}

// Encodes a block as a base and mask register pair. Size must be a power of two and base a
// multiple of it, or the mask does not describe one block. With width 36, size 0x10000000 negated
// and cut to the page bits is 0xFF0000000, and the valid bit 0x800 makes it 0xFF0000800.
oracle::VariablePair Pair(uint64_t base, uint64_t size, int type, unsigned width) {
  const uint64_t pageBits = AddressBits(width) & ~0xFFFULL;
  return {(base & pageBits) | static_cast<uint64_t>(type), ((0 - size) & pageBits) | 0x800};
}

// A fixed-range MSR holds eight one-byte types, so the multiplication copies the type into each: 6
// gives 0x0606060606060606.
uint64_t FixedPattern(int type) { return 0x0101010101010101ULL * static_cast<uint64_t>(type); }

// Collects addresses on both sides of the places where the memory type can change. Neighbouring
// edges may add the same address twice.
std::vector<uint64_t> EdgesOf(const oracle::MtrrImage& image) {
  std::vector<uint64_t> edges;
  auto add = [&](uint64_t address) {
    for (int64_t delta : {-0x1000LL, 0LL}) {
      const uint64_t a = address + static_cast<uint64_t>(delta);
      // Drops addresses outside the physical range. Below address 0 the subtraction wraps to a
      // huge value and is dropped too, as is the end of a block that reaches the top.
      if (a < (1ULL << image.maxPhysicalAddressBits)) edges.push_back(a);
    }
  };
  // Follows the fixed ranges: steps of 64 KiB up to 0x80000, 16 KiB up to 0xC0000, then 4 KiB up
  // to 1 MiB.
  for (uint64_t a = 0; a < 0x100000; a += a < 0x80000 ? 0x10000 : a < 0xC0000 ? 0x4000 : 0x1000) add(a);
  for (const oracle::VariablePair& pair : image.variable) {
    // A pair without the valid bit covers no memory and has no edges.
    if ((pair.mask & 0x800) == 0) continue;
    const uint64_t base = oracle::PairBlockBase(pair, image.maxPhysicalAddressBits);
    add(base);
    add(base + oracle::PairBlockSize(pair, image.maxPhysicalAddressBits));
  }
  return edges;
}

std::string Describe(const oracle::MtrrImage& image) {
  std::string text;
  char line[128];
  std::snprintf(line, sizeof(line), "DEF_TYPE 0x%" PRIX64 "\n", image.defType);
  text += line;
  for (int k = 0; k < 11; ++k) {
    std::snprintf(line, sizeof(line), "  fixed 0x%X = 0x%016" PRIX64 "\n", oracle::kFixedMsrs[k], image.fixed[k]);
    text += line;
  }
  for (size_t n = 0; n < image.variable.size(); ++n) {
    const oracle::VariablePair& pair = image.variable[n];
    if ((pair.mask & 0x800) == 0) continue;
    std::snprintf(line, sizeof(line),
                  "  pair %zu: base 0x%" PRIX64 " mask 0x%" PRIX64 " (%s, block 0x%" PRIX64 " + 0x%" PRIX64 ")\n", n,
                  pair.base, pair.mask, oracle::TypeName(static_cast<int>(pair.base & 0xFF)).c_str(),
                  oracle::PairBlockBase(pair, image.maxPhysicalAddressBits),
                  oracle::PairBlockSize(pair, image.maxPhysicalAddressBits));
    text += line;
  }
  return text;
}

// Maps each MSR that differs to its value in the after image. When the images have different
// numbers of pairs, only those present in both are compared.
std::map<uint32_t, uint64_t> ChangedMsrs(const oracle::MtrrImage& before, const oracle::MtrrImage& after) {
  std::map<uint32_t, uint64_t> changed;
  if (before.defType != after.defType) changed[0x2FF] = after.defType;
  for (int k = 0; k < 11; ++k) {
    if (before.fixed[k] != after.fixed[k]) changed[oracle::kFixedMsrs[k]] = after.fixed[k];
  }
  for (size_t n = 0; n < after.variable.size() && n < before.variable.size(); ++n) {
    const uint32_t base = static_cast<uint32_t>(0x200 + 2 * n);
    if (before.variable[n].base != after.variable[n].base) changed[base] = after.variable[n].base;
    if (before.variable[n].mask != after.variable[n].mask) changed[base + 1] = after.variable[n].mask;
  }
  return changed;
}

std::vector<std::string> UnbracketedWrites(sim::Machine& machine) {
  std::vector<std::string> lines;
  for (const sim::UnbracketedMtrrWrite& write : machine.UnbracketedMtrrWrites()) {
    char line[160];
    // The line names what was wrong with the write, for instance "processor 0 WRMSR 0x200 0x6 with
    // caching on IF set".
    std::snprintf(line, sizeof(line), "processor %u WRMSR 0x%X 0x%" PRIX64 " with%s%s", write.processor, write.msr,
                  write.value, write.cacheDisabled ? "" : " caching on", write.interruptsEnabled ? " IF set" : "");
    lines.push_back(line);
  }
  return lines;
}

void ExpectEveryWriteBracketed(MtrrMachine& machine) {
  // Comparing with an empty list, not just testing for emptiness, makes a failure print the
  // offending writes.
  EXPECT_EQ(UnbracketedWrites(machine.Machine()), std::vector<std::string>{});
  // Bits 30 and 29 of CR0 are CD and NW; both must be clear again on processor 0.
  EXPECT_EQ(machine.Machine().PeekControlRegister(0, sim::ControlRegister::kCr0) & (3ULL << 29), 0u)
      << "caching left off";
}

}  // namespace mtrrtest
