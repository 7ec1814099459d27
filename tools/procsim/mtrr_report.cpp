// The MTRR and GCD parts of the procsim report.
#include "tools/procsim/mtrr_report.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "cpu_arch_protocol.h"
#include "uefi/dxe_services.h"
#include "uefi/guids.h"
#include "uefi/system_table.h"

namespace procsim {

void WriteMtrrs(JsonWriter& j, const sim::MtrrRegisters& registers) {
  j.BeginObject();
  j.Key("vcnt").Number(registers.variableCount);
  j.Key("maxphyaddr").Number(registers.maxPhysicalAddressBits);
  j.Key("def_type").Hex(registers.defType);
  j.Key("fixed").BeginArray();
  for (uint64_t value : registers.fixed) j.Hex(value);
  j.EndArray();
  j.Key("variable").BeginArray();
  for (const auto& pair : registers.variable) {
    j.BeginObject();
    j.Key("base").Hex(pair.base);
    j.Key("mask").Hex(pair.mask);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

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
      map.push_back({descriptors[i].BaseAddress, descriptors[i].Length, descriptors[i].Attributes});
    }
    (void)st->BootServices->FreePool(descriptors);
  });
  return map;
}

void WriteGcd(JsonWriter& j, const std::vector<GcdRange>& map) {
  j.BeginArray();
  for (const GcdRange& range : map) {
    j.BeginObject();
    j.Key("base").Hex(range.base);
    j.Key("length").Hex(range.length);
    j.Key("attributes").Hex(range.attributes);
    j.EndObject();
  }
  j.EndArray();
}

bool ParseMtrrRequests(const std::string& text, std::vector<MtrrRequest>* requests, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  unsigned number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words.size() != 3) {
      *error = "line " + std::to_string(number) + ": expected 'base length attribute'";
      return false;
    }
    uint64_t values[3];
    for (int k = 0; k < 3; ++k) {
      char* end = nullptr;
      errno = 0;
      values[k] = std::strtoull(words[k].c_str(), &end, 16);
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
          request.ran = true;
        })) {
      break;  // the BSP stopped; later requests cannot run
    }
  }
  return true;
}

}  // namespace procsim
