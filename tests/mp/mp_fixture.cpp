/*
 * Builds the simulated processors a test runs on and the fake boot services that the driver calls
 * there. SyntheticProfile turns a Topology into CPUID leaves; CreateMachine makes a machine from
 * such a profile, resets the driver's global state and then installs the boot services. The
 * service functions carry no object argument, so they find their object through a static pointer,
 * which allows one active instance at a time. Memory comes from a pointer that only moves up
 * through the machine's RAM, and TearDown removes the boot services before the machine they point
 * to.
 */
#include "tests/mp/mp_fixture.h"

#include <cstring>

#include "mp/mp_startup.h"

namespace mp_test {

FakeBootServices* FakeBootServices::current_ = nullptr;

namespace {
constexpr uint64_t kPoolBase = 0x20000000;  // inside the machine's RAM at 0x10000000
}

FakeBootServices::FakeBootServices(sim::Machine* machine) : machine_(machine), next_(kPoolBase) {
  table_.Stall = Stall;
  table_.AllocatePages = AllocatePages;
  table_.FreePages = FreePages;
  table_.AllocatePool = AllocatePool;
  table_.LocateProtocol = LocateProtocol;
  current_ = this;
  FirmwareBootServices = &table_;
}

FakeBootServices::~FakeBootServices() {
  // Unhooks only what is still its own, so destroying an older object cannot disconnect a newer
  // one.
  if (current_ == this) current_ = nullptr;
  if (FirmwareBootServices == &table_) FirmwareBootServices = nullptr;
}

EFI_STATUS EFIAPI FakeBootServices::Stall(UINTN Microseconds) {
  // Counted by duration, so a test can ask how often a given stall was requested.
  ++current_->stalls[Microseconds];
  // Waits on the machine's clock, not the host's: 10 microseconds end 10,000 ns after the current
  // simulated time.
  const uint64_t end = current_->machine_->NowNs() + Microseconds * 1000;
  while (current_->machine_->NowNs() < end) CpuPause();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE, UINTN Pages,
                                                  EFI_PHYSICAL_ADDRESS* Memory) {
  FakeBootServices& self = *current_;
  // A request for a fixed address is recorded even if the hook then refuses it. It neither moves
  // next_ nor clears the memory.
  if (Type == AllocateAddress) {
    self.addressRequests.push_back(*Memory);
    return self.onAllocateAddress ? self.onAllocateAddress(*Memory) : EFI_SUCCESS;
  }
  if (Type == AllocateMaxAddress && self.failMaxAddressPages) return EFI_OUT_OF_RESOURCES;
  // Rounds up to a page: 0x20000010 becomes 0x20001000, and an aligned value stays as it is.
  self.next_ = (self.next_ + 0xFFF) & ~0xFFFULL;
  *Memory = self.next_;
  std::memset(reinterpret_cast<void*>(self.next_), 0, Pages * 0x1000);
  self.next_ += Pages * 0x1000;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN) {
  // Only noted; the pages are never handed out again, so their contents stay until the test
  // overwrites them.
  current_->freedPages.push_back(Memory);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::AllocatePool(EFI_MEMORY_TYPE, UINTN Size, void** Buffer) {
  FakeBootServices& self = *current_;
  if (self.failPool) {
    *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Keeps pool blocks 16-byte aligned, so 0x20000005 becomes 0x20000010. Unlike pages, pool memory
  // is not cleared here.
  self.next_ = (self.next_ + 15) & ~15ULL;
  *Buffer = reinterpret_cast<void*>(self.next_);
  self.next_ += Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeBootServices::LocateProtocol(const EFI_GUID* Protocol, void*, void** Interface) {
  // The first match wins if a GUID is listed twice.
  for (const auto& [guid, interface] : current_->protocols) {
    if (GuidEquals(guid, *Protocol)) {
      *Interface = interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

namespace {

void AddLeaf(sim::ProfileCpu& cpu, uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
             uint32_t edx) {
  cpu.leaves.push_back({leaf, subLeaf, eax, ebx, ecx, edx});
}

// The smallest width that can number count items: 1 gives 0, 2 gives 1 and 5 gives 3.
unsigned BitsFor(unsigned count) {
  unsigned bits = 0;
  while ((1U << bits) < count) ++bits;
  return bits;
}

}  // namespace

sim::Profile SyntheticProfile(const Topology& t) {
  sim::Profile profile;
  profile.name = "synthetic";
  profile.vendor = "GenuineIntel";
  profile.brand = "Synthetic processor";
  profile.ratio = 20;
  profile.busMhz = 100;
  const unsigned threadBits = BitsFor(t.threadsPerCore);
  const unsigned coreBits = BitsFor(t.cores);
  std::vector<sim::ProfileCpu> cpus;
  auto add = [&](uint32_t apicId, uint32_t package, uint32_t core, uint32_t thread) {
    sim::ProfileCpu cpu;
    cpu.apicId = apicId;
    cpu.package = package;
    cpu.core = core;
    cpu.thread = thread;
    const uint32_t logical = t.cores * t.threadsPerCore;
    // EAX is the highest basic leaf, so without leaf 0xB the driver sees 4 and has to use the
    // older leaves.
    AddLeaf(cpu, 0, 0, t.leafB ? 0xB : 4, 0x756E6547, 0x6C65746E, 0x49656E69);  // "GenuineIntel"
    const uint32_t ecx = (t.monitor ? 1U << 3 : 0) | (t.x2apic ? 1U << 21 : 0) | (1U << 0);
    const uint32_t edx = (t.htt ? 1U << 28 : 0) | (1U << 9) | (1U << 5) | (1U << 12);  // HTT, APIC, MSR, MTRR
    // EBX holds only the low 8 bits of the APIC ID, so 0x105 shows as 0x05. The logical processor
    // count of the package goes in bits 23:16.
    AddLeaf(cpu, 1, 0, 0x000506E3, ((apicId & 0xFF) << 24) | ((logical & 0xFF) << 16) | 0x0800, ecx, edx);
    for (uint32_t sub = 0; sub < 4; ++sub) {
      AddLeaf(cpu, 4, sub, ((t.cores - 1) << 26) | ((sub + 1) << 5) | (sub == 0 ? 1 : (sub == 1 ? 2 : 3)), 0, 0, 0);
    }
    // Cache type 0 ends the list for code that walks the sub-leaves.
    AddLeaf(cpu, 4, 4, 0, 0, 0, 0);
    if (t.leafB) {
      // EAX is the number of ID bits to shift out to reach the next level. With 2 threads and 4
      // cores the two levels give 1 and 3. EDX carries the full APIC ID, and the third sub-leaf
      // has level type 0, which ends the walk.
      AddLeaf(cpu, 0xB, 0, threadBits, t.threadsPerCore, 0x100, apicId);
      AddLeaf(cpu, 0xB, 1, threadBits + coreBits, logical, 0x201, apicId);
      AddLeaf(cpu, 0xB, 2, 0, 0, 2, apicId);
    }
    AddLeaf(cpu, 0x80000000, 0, 0x80000008, 0, 0, 0);
    AddLeaf(cpu, 0x80000001, 0, 0, 0, 0, 1U << 20 | 1U << 29);
    AddLeaf(cpu, 0x80000008, 0, 39, 0, 0, 0);
    cpus.push_back(cpu);
  };
  if (!t.apicIds.empty()) {
    // Listed IDs override the package count: one processor per entry, duplicates included, all in
    // package 0. With 2 threads per core, ID 7 becomes core 3, thread 1.
    for (uint32_t id : t.apicIds) add(id, 0, id >> threadBits, id & ((1U << threadBits) - 1));
  } else {
    for (unsigned p = 0; p < t.packages; ++p) {
      for (unsigned c = 0; c < t.cores; ++c) {
        for (unsigned th = 0; th < t.threadsPerCore; ++th) {
          // Each field has a whole number of bits, so other counts leave gaps: with 3 cores of 2
          // threads, package 0 ends at ID 5 and package 1 starts at 8.
          add((p << (threadBits + coreBits)) | (c << threadBits) | th, p, c, th);
        }
      }
    }
  }
  profile.cpus = cpus;
  return profile;
}

void MpMachineTest::CreateMachine(const sim::Profile& profile, unsigned cpuCount) {
  // One machine at a time owns the identity-mapped ranges.
  boot_.reset();
  machine_.reset();
  sim::MachineConfig config;
  config.profile = profile;
  config.cpuCount = cpuCount;
  // No ticks by default; a test that needs them arms the timer itself.
  config.timerPeriodNs = 0;
  config.printStops = false;
  std::string error;
  machine_ = sim::Machine::Create(config, &error);
  // A fatal failure returns from this function only, so the calling test goes on unless it checks
  // for it.
  ASSERT_NE(machine_, nullptr) << error;
  // Comes before the boot services are created, because their constructor sets the driver's
  // FirmwareBootServices pointer.
  ResetDriverStateForLoad();
  ResetMpState();
  boot_ = std::make_unique<FakeBootServices>(machine_.get());
}

void MpMachineTest::CreateMachine(const std::string& profileName, unsigned cpuCount) {
  std::string error;
  auto profile = sim::LoadProfile(profileName, &error);
  ASSERT_TRUE(profile.has_value()) << error;
  CreateMachine(*profile, cpuCount);
}

void MpMachineTest::TearDown() {
  boot_.reset();
  machine_.reset();
  ResetDriverStateForLoad();
  ResetMpState();
}

}  // namespace mp_test
