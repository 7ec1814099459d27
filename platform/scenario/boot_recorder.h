// The recording behind a scenario's timeline (platform/scenario/timeline.h):
// a probe on the machine, a tap on the service tables the driver is handed,
// the time of each status code, and the MP services calls the platform
// makes. Built only when a scenario asks for a timeline; otherwise none of
// it exists and the machine's probe stays detached.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scenario/scenario.h"
#include "platform/scenario/timeline.h"
#include "platform/sim/probe.h"
#include "uefi/base.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace sim {
class Machine;
class MicrocodeModel;
}  // namespace sim

namespace scenario {

class BootRecorder final : public sim::Probe {
 public:
  // Attaches itself to the machine's probe.
  BootRecorder(sim::Machine& machine, const sim::MicrocodeModel& microcode);
  // Restores the service tables. The machine must be destroyed first: it
  // keeps the probe attached while its processors' threads end.
  ~BootRecorder();
  BootRecorder(const BootRecorder&) = delete;
  BootRecorder& operator=(const BootRecorder&) = delete;

  void Observe(const sim::ProbeEvent& event) override;

  // Taps the boot services and DXE services tables of the system table: the
  // calls the driver makes through them are recorded from now on.
  void TapServices(EFI_SYSTEM_TABLE* systemTable);
  void EntryBegins();
  void EntryEnds(bool returned, EFI_STATUS status);
  // A status code was stored; called in the order of the records.
  void StatusCodeStored();

  // An MP services call the platform makes: caller, the call in words, the
  // procedure it hands out and the processor number it names (none: all).
  size_t BeginPlatformCall(const std::string& caller, const std::string& call, const void* procedure,
                           std::optional<unsigned> processor, uint64_t timeoutUs);
  void EndPlatformCall(size_t call, EFI_STATUS status);
  // Names a procedure the platform hands to processors.
  void NameProcedure(const void* procedure, const std::string& name);

  // The service calls of the tap: those the entry point makes, and those
  // made inside the platform's own MP services calls (the driver's). The
  // platform's calls of its own are not the driver's and are left out.
  bool RecordsServiceCalls() const;
  size_t BeginServiceCall(const char* service, std::string detail);
  void EndServiceCall(size_t call, EFI_STATUS status);

  // The recording read as a timeline, with the report of the same moment
  // (numbers, status codes).
  Timeline Build(const BootReport& report) const;

  // The recorder attached now (one platform lives at a time), or null.
  static BootRecorder* Active();

  struct Event {
    sim::ProbeEvent probe;
    uint64_t procedure = 0;  // for a call of the wrapper: the procedure its record names
  };
  struct ServiceCall {
    std::string service;
    std::string detail;
    uint64_t beginNs = 0;
    uint64_t endNs = 0;
    EFI_STATUS status = EFI_SUCCESS;
    bool returned = false;
  };
  struct PlatformCall {
    std::string caller;
    std::string call;
    uint64_t procedure = 0;
    std::optional<unsigned> processor;
    uint64_t timeoutUs = 0;
    uint64_t beginNs = 0;
    uint64_t endNs = 0;
    EFI_STATUS status = EFI_SUCCESS;
    bool returned = false;
  };

 private:
  void Untap();
  uint64_t Now() const;

  sim::Machine& machine_;
  const sim::MicrocodeModel& microcode_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<ServiceCall> services_;
  std::vector<PlatformCall> calls_;
  std::vector<uint64_t> statusCodeNs_;
  std::map<uint64_t, std::string> procedureNames_;
  std::optional<uint64_t> entryBeginNs_;
  std::optional<uint64_t> entryEndNs_;
  bool entryReturned_ = false;
  bool inEntry_ = false;
  unsigned platformCallsUnderWay_ = 0;
  EFI_STATUS entryStatus_ = EFI_SUCCESS;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  EFI_DXE_SERVICES* dxeServices_ = nullptr;
};

}  // namespace scenario
