// The MTRR and GCD parts of the procsim report.
#include "tools/procsim/mtrr_report.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "cpu_arch_protocol.h"
#include "tools/procsim/cli.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

namespace procsim {

namespace {

// The fixed-range MTRRs in register order: first address and size of each of
// the eight byte-wide fields.
struct FixedMtrr {
  // Address of field 0; field n starts n * fieldSize above it.
  uint64_t base;
  uint64_t fieldSize;
};
// Row r describes registers.fixed[r], so the order must match that array. The rows join without a
// gap: eight fields of 0x10000 from 0 end at 0x80000, where the next row begins, and the last row
// ends at 0xFFFFF.
constexpr FixedMtrr kFixedMtrrs[11] = {
    {0x00000, 0x10000},                                                           // IA32_MTRR_FIX64K_00000
    {0x80000, 0x4000},  {0xA0000, 0x4000},                                        // IA32_MTRR_FIX16K_80000, _A0000
    {0xC0000, 0x1000},  {0xC8000, 0x1000}, {0xD0000, 0x1000}, {0xD8000, 0x1000},  // IA32_MTRR_FIX4K_C0000 ...
    {0xE0000, 0x1000},  {0xE8000, 0x1000}, {0xF0000, 0x1000}, {0xF8000, 0x1000},  // ... IA32_MTRR_FIX4K_F8000
};
constexpr uint64_t kDefTypeEnable = 1ULL << 11;       // IA32_MTRR_DEF_TYPE[11]: MTRRs enabled
constexpr uint64_t kDefTypeFixedEnable = 1ULL << 10;  // IA32_MTRR_DEF_TYPE[10]: fixed ranges enabled
constexpr uint64_t kPhysMaskValid = 1ULL << 11;       // IA32_MTRR_PHYSMASKn[11]

}  // namespace

// The gaps at 2 and 3 are reserved encodings, so they print as "type 2" and "type 3" like any
// value above 6.
std::string MemoryTypeName(uint64_t type) {
  switch (type) {
    case 0:
      return "UC";
    case 1:
      return "WC";
    case 4:
      return "WT";
    case 5:
      return "WP";
    case 6:
      return "WB";
    default:
      return "type " + std::to_string(type);
  }
}

// Turns raw register values into address ranges. Fixed and variable ranges are listed side by
// side; overlaps between them are not resolved, so an address can appear in more than one range.
std::vector<MtrrRange> DecodeMtrrs(const sim::MtrrRegisters& registers) {
  std::vector<MtrrRange> ranges;
  // With the enable bit clear the processor ignores both kinds of range, so the result is empty
  // whatever the other registers hold.
  if ((registers.defType & kDefTypeEnable) == 0) return ranges;
  if ((registers.defType & kDefTypeFixedEnable) != 0) {
    for (unsigned r = 0; r < 11; ++r) {
      for (unsigned field = 0; field < 8; ++field) {
        // Field 0 is the lowest byte. For r = 1 and field = 2 the type is bits 16 to 23, base is
        // 0x80000 + 2 * 0x4000 = 0x88000 and last is 0x8BFFF.
        const uint8_t type = static_cast<uint8_t>(registers.fixed[r] >> (8 * field));
        const uint64_t base = kFixedMtrrs[r].base + field * kFixedMtrrs[r].fieldSize;
        const uint64_t last = base + kFixedMtrrs[r].fieldSize - 1;
        // Merging also works across register boundaries, since it compares only type and address.
        // Eleven registers filled with one type give a single range from 0 to 0xFFFFF.
        if (!ranges.empty() && ranges.back().type == type && ranges.back().last + 1 == base) {
          ranges.back().last = last;
        } else {
          ranges.push_back({base, last, type, "fixed", ""});
        }
      }
    }
  }
  // A width of 0 means the model states none; 36 bits is then assumed, the architecture's default
  // when CPUID does not report a width.
  const unsigned width = registers.maxPhysicalAddressBits != 0 ? registers.maxPhysicalAddressBits : 36;
  // A shift by 64 is undefined in C++, hence the separate case. The low 12 bits are cleared
  // because they hold the type and valid flag, not address bits. A width of 36 gives 0xFFFFFF000.
  const uint64_t addressMask = (width >= 64 ? ~0ULL : (1ULL << width) - 1) & ~0xFFFULL;
  for (size_t n = 0; n < registers.variable.size(); ++n) {
    const auto& pair = registers.variable[n];
    // Skipped pairs still count in n, so "pair 3" names the register pair 3 and not the third
    // valid one.
    if ((pair.mask & kPhysMaskValid) == 0) continue;
    const uint64_t mask = pair.mask & addressMask;
    const uint64_t base = pair.base & addressMask;
    // The zero bits of the mask give the size. With 36 bits, mask 0xFF0000000 leaves 0x00FFFF000,
    // and adding 0x1000 makes 0x10000000, which is 256 MiB; base 0xC0000000 then ends at
    // 0xCFFFFFFF.
    const uint64_t size = (~mask & addressMask) + 0x1000;
    MtrrRange range{base, base + size - 1, static_cast<uint8_t>(pair.base & 0xFF), "pair " + std::to_string(n), ""};
    // A mask whose ones are not all above its zeros matches several blocks.
    if (((size - 1) & mask) != 0 || (size & (size - 1)) != 0) {
      range.last = base;
      range.note = "mask " + Hex(pair.mask) + " does not give one range";
    } else if ((base & (size - 1)) != 0) {
      range.note = "base not aligned to the size";
    }
    ranges.push_back(range);
  }
  return ranges;
}

// Looks at the valid bit alone, so pairs count even while IA32_MTRR_DEF_TYPE has MTRRs disabled
// and DecodeMtrrs returns nothing.
unsigned ValidVariablePairs(const sim::MtrrRegisters& registers) {
  unsigned valid = 0;
  for (const auto& pair : registers.variable) valid += (pair.mask & kPhysMaskValid) != 0 ? 1 : 0;
  return valid;
}

bool SameMtrrs(const sim::MtrrRegisters& a, const sim::MtrrRegisters& b) {
  if (a.defType != b.defType || a.variable.size() != b.variable.size()) return false;
  for (unsigned r = 0; r < 11; ++r) {
    if (a.fixed[r] != b.fixed[r]) return false;
  }
  for (size_t n = 0; n < a.variable.size(); ++n) {
    if (a.variable[n].base != b.variable[n].base || a.variable[n].mask != b.variable[n].mask) return false;
  }
  return true;
}

// Finds the DXE services through the configuration table, then asks for the map on the boot
// processor. The result is empty when there is no system table, no DXE services table, or the call
// fails.
std::vector<GcdRange> ReadGcdMap(scenario::Platform& platform) {
  std::vector<GcdRange> map;
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  EFI_DXE_SERVICES* dxe = nullptr;
  for (UINTN i = 0; st != nullptr && i < st->NumberOfTableEntries; ++i) {
    if (GuidEquals(st->ConfigurationTable[i].VendorGuid, EFI_DXE_SERVICES_TABLE_GUID)) {
      dxe = static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
    }
  }
  if (dxe == nullptr) return map;
  platform.RunOnBsp([&] {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptors = nullptr;
    if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &descriptors))) return;
    for (UINTN i = 0; i < count; ++i) {
      // Each descriptor is copied out here because GetMemorySpaceMap allocates the array from pool
      // and leaves it to the caller to free, which happens right after the loop.
      map.push_back({descriptors[i].BaseAddress, descriptors[i].Length, descriptors[i].Attributes});
    }
    (void)st->BootServices->FreePool(descriptors);
  });
  return map;
}

// Appends to requests without clearing it, and stops at the first bad line. On false, requests may
// hold the lines before that one, and error names the line and what is wrong with it.
bool ParseMtrrRequests(const std::string& text, std::vector<MtrrRequest>* requests, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  unsigned number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so the number in a message matches what
    // an editor shows.
    ++number;
    const size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    std::istringstream fields(line);
    std::vector<std::string> words;
    // Splitting on white space also drops the carriage return of a file with Windows line ends.
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words.size() != 3) {
      *error = "line " + std::to_string(number) + ": expected 'base length attribute'";
      return false;
    }
    uint64_t values[3];
    for (int k = 0; k < 3; ++k) {
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an earlier error
      // would otherwise fail a good number. Seventeen F digits overflow and are refused; sixteen
      // fit.
      errno = 0;
      values[k] = std::strtoull(words[k].c_str(), &end, 16);
      // The end pointer must reach the end of the word, which refuses "12G". The minus sign needs
      // its own test because strtoull accepts "-1" and returns it wrapped to 0xFFFFFFFFFFFFFFFF.
      if (errno != 0 || end == nullptr || *end != '\0' || words[k][0] == '-') {
        *error = "line " + std::to_string(number) + ": bad hexadecimal number '" + words[k] + "'";
        return false;
      }
    }
    MtrrRequest request;
    request.base = values[0];
    request.length = values[1];
    request.attributes = values[2];
    requests->push_back(request);
  }
  return true;
}

// Looks up the protocol once, then runs each request as a separate call on the boot processor and
// stores the outcome in the request itself. True means the protocol was found, not that the
// requests succeeded.
bool RunMtrrRequests(scenario::Platform& platform, std::vector<MtrrRequest>* requests) {
  EFI_CPU_ARCH_PROTOCOL* cpu = nullptr;
  platform.RunOnBsp([&] {
    void* interface = nullptr;
    EFI_BOOT_SERVICES* bs = platform.SystemTable()->BootServices;
    if (!EFI_ERROR(bs->LocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &interface))) {
      cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
    }
  });
  if (cpu == nullptr) return false;
  for (MtrrRequest& request : *requests) {
    if (!platform.RunOnBsp([&] {
          request.status = cpu->SetMemoryAttributes(cpu, request.base, request.length, request.attributes);
          // Set only after the call has returned. Until then status is just its initial
          // EFI_SUCCESS, so readers must check ran before they use it.
          request.ran = true;
        })) {
      request.stopped = true;
      break;  // the BSP stopped; later requests cannot run
    }
  }
  return true;
}

}  // namespace procsim
