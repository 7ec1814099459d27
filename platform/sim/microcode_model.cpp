// The simulated processors' microcode: per-core revisions and the
// processor's acceptance of an update.
#include "platform/sim/microcode_model.h"

#include <cstring>

#include "msr/misc.h"

namespace sim {

namespace {

// A write to MSR 0x79 reaches OnUpdateTrigger through the handler the constructor registers. It
// steps back from the address written to the update's header, asks MicrocodeUpdateRejection for a
// verdict and, when that is empty, stores the new revision in IA32_BIOS_SIGN_ID of every hardware
// thread of the core. Accepted or not, the trigger leaves a record in attempts_, guarded by
// mutex_. Revisions live only in the MSRs.
constexpr uint64_t kHeaderSize = 48;
constexpr uint64_t kDefaultTotalSize = 2048;
constexpr uint64_t kExtendedHeaderSize = 20;
constexpr uint64_t kExtendedEntrySize = 12;
constexpr uint64_t kHostMemoryBase = 0x100000000ULL;

uint32_t Dword(const uint8_t* p, uint64_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, p + offset, sizeof(value));
  return value;
}

// Wraps modulo 2^32. A tail shorter than 4 bytes would be ignored, but both callers pass multiples
// of 4.
uint32_t Sum(const uint8_t* p, uint64_t bytes) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i + 4 <= bytes; i += 4) sum += Dword(p, i);
  return sum;
}

// Bit n of flags stands for platform ID n: flags 0x04 serve ID 2 only. The bound keeps the shift
// defined.
bool Serves(uint32_t flags, unsigned platformId) { return platformId < 8 && ((flags >> platformId) & 1U) != 0; }

}  // namespace

// An empty result means accepted. The order matters: each size check covers the reads after it, so
// patch is not touched until the header is known to be readable.
std::string MicrocodeUpdateRejection(const uint8_t* patch, uint64_t available, uint32_t signature,
                                     unsigned platformId) {
  if (available < kHeaderSize) return "the header lies outside memory";
  if (Dword(patch, 0) != 1) return "header version is not 1";
  const uint32_t dataSize = Dword(patch, 28);
  const uint32_t totalSize = Dword(patch, 32);
  uint64_t total = kDefaultTotalSize;
  // With a data size of 0 the total size field is ignored and 2048 bytes are checked.
  if (dataSize != 0) {
    if (dataSize % 4 != 0 || totalSize % 4 != 0) return "sizes are not multiples of 4";
    // The 64-bit sum cannot wrap, and passing this keeps the subtraction for the extended table
    // from going below zero.
    if (uint64_t{dataSize} + kHeaderSize > totalSize) return "total size below data size + 48";
    total = totalSize;
  }
  if (available < total) return "the update runs past the end of memory";
  if (Sum(patch, total) != 0) return "checksum of the update is not 0";

  if (Dword(patch, 12) == signature && Serves(Dword(patch, 24), platformId)) return "";
  // Data size 2000 and total 2080 leave 32 bytes: the 20-byte table header and one 12-byte entry.
  const uint64_t extended = dataSize == 0 ? 0 : total - dataSize - kHeaderSize;
  if (extended == 0) return "signature or platform differs and there is no extended table";
  if (extended < kExtendedHeaderSize) return "extended table shorter than its header";
  const uint8_t* table = patch + kHeaderSize + dataSize;
  const uint64_t count = Dword(table, 0);
  // A 32-bit count times 12 fits in 64 bits, so a huge count fails here instead of wrapping.
  if (kExtendedHeaderSize + count * kExtendedEntrySize > extended) return "extended entries run past the update";
  if (Sum(table, kExtendedHeaderSize + count * kExtendedEntrySize) != 0) return "extended table checksum is not 0";
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = kExtendedHeaderSize + i * kExtendedEntrySize;
    if (Dword(table, entry) == signature && Serves(Dword(table, entry + 4), platformId)) return "";
  }
  return "no extended entry for this signature and platform";
}

MicrocodeModel::MicrocodeModel(Machine& machine) : machine_(machine), map_(machine.MemoryMap()) {
  machine_.SetMicrocodeUpdateHandler(
      [this](unsigned processor, uint64_t address) { OnUpdateTrigger(processor, address); });
}

// The handler captures this, so it must be gone before the object is.
MicrocodeModel::~MicrocodeModel() { machine_.SetMicrocodeUpdateHandler(nullptr); }

uint32_t MicrocodeModel::Revision(unsigned processor) const {
  return static_cast<uint32_t>(machine_.PeekMsr(processor, IA32_BIOS_SIGN_ID).value_or(0) >> 32);
}

std::vector<MicrocodeLoadAttempt> MicrocodeModel::Attempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempts_;
}

uint64_t MicrocodeModel::ReadableBytes(uint64_t address) const {
  for (const MemoryRegion& region : map_) {
    if (region.kind == MemoryKind::kRam && address >= region.base && address < region.base + region.length) {
      return region.base + region.length - address;
    }
  }
  // Host memory has no known end here, so the limit is the top of the address space; elsewhere 0
  // gets the update rejected before it is read.
  return address >= kHostMemoryBase ? ~0ULL - address : 0;
}

void MicrocodeModel::OnUpdateTrigger(unsigned processor, uint64_t address) {
  const MachineConfig& config = machine_.Config();
  const ProfileCpu& cpu = config.profile.cpus.at(processor);
  const CpuidLeaf* leaf1 = cpu.Find(1);
  const uint32_t signature = leaf1 != nullptr ? leaf1->eax : 0;
  const auto platformId = static_cast<unsigned>(
      (machine_.PeekMsr(processor, IA32_PLATFORM_ID).value_or(0) & IA32_PLATFORM_ID_MASK) >> IA32_PLATFORM_ID_SHIFT);

  MicrocodeLoadAttempt attempt;
  attempt.processor = processor;
  attempt.address = address;
  // Held until the record is stored, so attempts_ lists loads in the order they took effect.
  std::lock_guard<std::mutex> lock(mutex_);
  if (address % 16 != 0) {
    attempt.rejection = "update data not 16-byte aligned";
  } else if (address < kHeaderSize) {
    attempt.rejection = "the header lies outside memory";
  } else {
    // The trigger address points at the update data, 48 bytes past the header.
    const uint64_t header = address - kHeaderSize;
    attempt.rejection = MicrocodeUpdateRejection(reinterpret_cast<const uint8_t*>(header), ReadableBytes(header),
                                                 signature, platformId);
  }
  if (attempt.rejection.empty()) {
    attempt.loaded = true;
    uint32_t revision = 0;
    std::memcpy(&revision, reinterpret_cast<const uint8_t*>(address - kHeaderSize) + 4, sizeof(revision));
    // Hardware threads of one core share their microcode.
    for (unsigned i = 0; i < machine_.ProcessorCount(); ++i) {
      const ProfileCpu& other = config.profile.cpus.at(i);
      if (other.package == cpu.package && other.core == cpu.core) {
        machine_.PopulateMsr(i, IA32_BIOS_SIGN_ID, uint64_t{revision} << 32);
      }
    }
  }
  // Read back after the store: the new revision if loaded, else the one kept.
  attempt.revision = Revision(processor);
  attempts_.push_back(attempt);
}

}  // namespace sim
