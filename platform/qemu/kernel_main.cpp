// The QEMU test firmware: from the long-mode entry to the DXE environment,
// the driver's start and the run report.
#include "cpuarch/descriptor_tables.h"
#include "hw/hw.h"
#include "platform/qemu/acpi_madt.h"
#include "platform/qemu/base/console.h"
#include "platform/qemu/base/kernel.h"
#include "platform/qemu/driver_image.h"
#include "platform/qemu/dxe_platform.h"
#include "platform/qemu/firmware_gdt.h"
#include "platform/qemu/legacy_timer.h"
#include "platform/qemu/linux_handoff.h"
#include "platform/qemu/multiboot.h"
#include "platform/qemu/run_report.h"
#include "platform/qemu/scenarios/scenarios.h"

namespace {

// IRQ 0-15 of the 8259 pair: clear of the exception vectors and of the
// vectors the scenarios raise by software.
constexpr UINT8 kLegacyPicVectorBase = 0x68;

BootInformation Boot;
DriverImage Image;
// Holds the default before the lookup in KernelMain, which does not test whether the option was
// found.
char ScenarioName[32] = "boot";
char MaxCpusText[16] = "";
char GdtLayout[8] = "";

// The loop stops at the first difference or at the end of A, so the last comparison holds only
// when both strings end together: "cs0" against "cs08" compares NUL with '8' and fails.
bool SameText(const char* A, const char* B) {
  while (*A != '\0' && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

[[noreturn]] void Stop(const char* Reason) {
  ConsolePrint("firmware stopped: %s\n", Reason);
  EndRun(RunResult::Failed);
}

}  // namespace

// Failures of the set-up end the run through Stop, without a report. From the driver's load on,
// failures are recorded as checks instead, so the report still comes out and the final result
// reflects them.
void KernelMain(UINT32 MultibootMagic, UINT32 MultibootInfo) {
  // Before anything can enable interrupts: the loader left the 8259 at
  // vector 8.
  InitializeLegacyPic(kLegacyPicVectorBase);
  if (!CaptureBootInformation(MultibootMagic, MultibootInfo, &Boot)) Stop("no multiboot memory map");
  FindCommandLineValue(Boot, "scenario", ScenarioName, sizeof(ScenarioName));
  ConsolePrint("procinit QEMU firmware: scenario %s, command line '%s'\n", ScenarioName, Boot.CommandLine);
  const bool ownGdt = FindCommandLineValue(Boot, "gdt", GdtLayout, sizeof(GdtLayout));
  if (ownGdt) {
    if (!SameText(GdtLayout, "cs08")) Stop("gdt= takes cs08");
    // Switched before the driver is loaded, so that its entry starts on selectors other than its
    // own; the check after the entry depends on this.
    EnterFirmwareGdt();
    RecordCheck("firmware on its own GDT", ReadCodeSegment() == kFirmwareGdtCodeSelector, "CS 0x%lx",
                ReadCodeSegment());
  }

  RunState state = {};
  state.Scenario = ScenarioName;
  state.Boot = &Boot;
  state.Image = &Image;
  state.TscFrequency = MeasureTscFrequency();
  state.QemuProcessorCount = QemuProcessorCount();
  state.QemuApicIdCount = ReadMadtApicIds(state.QemuApicIds, sizeof(state.QemuApicIds) / sizeof(state.QemuApicIds[0]));
  // The policy's processor limit, as a board's states its sockets, cores and
  // threads: the machine's processors, or maxcpus=N on the command line.
  state.MaxCpus = state.QemuProcessorCount;
  if (FindCommandLineValue(Boot, "maxcpus", MaxCpusText, sizeof(MaxCpusText))) {
    state.MaxCpus = 0;
    // Parsing ends at the first character that is not a digit: "12" gives 1, then 1 * 10 + 2 = 12.
    // Text without a leading digit leaves 0, which selects the platform protocols' default limit.
    for (const char* c = MaxCpusText; *c >= '0' && *c <= '9'; ++c) state.MaxCpus = state.MaxCpus * 10 + (*c - '0');
  }
  state.BspApicId = ReadLocalApicId();
  // Comes before StartDxePlatform, which starts the legacy timer and unmasks its interrupt.
  EnableVirtualWireMode();
  ConsolePrint("TSC %lu Hz; %u processors; BSP APIC ID %u\n", state.TscFrequency, state.QemuProcessorCount,
               state.BspApicId);

  QemuPlatformConfig config = {};
  config.Boot = &Boot;
  config.TscFrequency = state.TscFrequency;
  config.MaxCpus = state.MaxCpus;
  // The platform reserves this range in the GCD map, which keeps page allocations off the running
  // firmware's code, stacks and tables.
  config.FirmwareStart = reinterpret_cast<UINT64>(KernelImageStart);
  config.FirmwareEnd = reinterpret_cast<UINT64>(KernelImageEnd);
  state.System = StartDxePlatform(config);
  if (state.System == nullptr) Stop("the DXE core did not start");
  // Must precede LoadDriverImage, whose page allocation could otherwise land on a module.
  if (!ClaimBootModules(state.System, Boot)) Stop("a multiboot module is not in free RAM");

  if (LoadDriverImage(state.System, &Image)) {
    // Taken before the entry runs, since afterwards the driver's own installations could not be
    // told from earlier ones.
    FindDriverProtocols(state.System, state.PresentBeforeEntry);
    StartDriverImage(state.System, &Image);
    // An error status does not stop the run here; the scenario still runs with the status kept in
    // Image.
    ConsolePrint("CpuDriverEntry returned 0x%lx\n", Image.EntryStatus);
    if (ownGdt) {
      // The driver moved the processor onto its own selectors.
      RecordCheck("driver's selectors after the entry", ReadCodeSegment() == kGdtSelectorLongModeCode, "CS 0x%lx",
                  ReadCodeSegment());
    }
    if (!RunScenario(ScenarioName, state)) RecordCheck("scenario known", false, "no scenario '%s'", ScenarioName);
  } else {
    // LoadDriverImage can fail with the status Loaded in just one way, when no image handle was
    // created, so that case gets its own text.
    RecordCheck("image loaded", false, "%s (embedded image %lu bytes)",
                Image.LoadStatus == PeLoadStatus::Loaded ? "the DXE core gave no image handle"
                                                         : PeLoadStatusName(Image.LoadStatus),
                Image.FileSize);
  }
  EmitRunReport(state);
  if (LinuxKernelGiven(Boot)) {
    // The report is already out at this point, so a failed check costs only the Linux boot.
    if (!AllChecksPassed()) Stop("a check failed; Linux is not started");
    BootLinux(state.System, Boot);
    Stop("the Linux hand-off failed");
  }
  EndRun(AllChecksPassed() ? RunResult::Passed : RunResult::Failed);
}
