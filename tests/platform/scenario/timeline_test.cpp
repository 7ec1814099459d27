// The boot timeline as the platform records it: the entry point's steps in
// order with their status, the MP start-up's phases, and on each processor
// what its bus showed, including procedures handed out later, their
// time-outs, INIT restarts and a role exchange.
#include "platform/scenario/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "pi_mp_services.h"
#include "platform/scenario/scenario.h"
#include "platform/sim/machine.h"
#include "uefi/guids.h"

namespace {

using scenario::Timeline;
using scenario::TimelineCategory;
using scenario::TimelineItem;
using scenario::TimelineTrack;

// Boots with recording on, provokes a time-out, a restart and a change of BSP through the MP
// services, then reads the recorded timeline back. Its first track is the platform's sequence of
// steps and calls; the others belong to one processor each. Small helpers look up tracks, items
// and arguments, and another checks that spans nest. The procedure here never returns by itself,
// so the INIT that follows its time-out is what ends it.
void EFIAPI SpinUntilInit(void*) {
  for (;;) CpuPause();
}

// Runs on an AP while the test reads the flag elsewhere; the release store pairs with the acquire
// load there.
void EFIAPI ReturnAtOnce(void* argument) { __atomic_store_n(static_cast<int*>(argument), 1, __ATOMIC_RELEASE); }

// Returns a reference into the timeline, which must outlive it and have at least one track. The
// sequence track has no processor and is passed over. When nothing matches, the failure is
// recorded and the first track returned, so that the caller still holds a valid reference.
const TimelineTrack& TrackOf(const Timeline& timeline, unsigned index) {
  for (const TimelineTrack& track : timeline.tracks) {
    if (track.processor && *track.processor == index) return track;
  }
  ADD_FAILURE() << "no track for processor " << index;
  return timeline.tracks.front();
}

// A missing key gives an empty string, which callers use to tell that an item has no such
// argument.
std::string Arg(const TimelineItem& item, const std::string& key) {
  for (const auto& [k, v] : item.args) {
    if (k == key) return v;
  }
  return "";
}

// Index of the first item at or after `from` whose name starts with prefix.
size_t Find(const std::vector<TimelineItem>& items, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < items.size(); ++i) {
    // The search is pinned to position 0, so a match further into the name does not count. Without
    // a match the result is items.size(), which callers must rule out before indexing.
    if (items[i].name.rfind(prefix, 0) == 0) return i;
  }
  return items.size();
}

// Every span lies inside the span that contains its start: what trace
// viewers need to pair begin and end.
void ExpectNested(const TimelineTrack& track) {
  // The stack of spans that enclose the current item, innermost last. It holds pointers into
  // track.items, which stays unchanged throughout.
  std::vector<const TimelineItem*> open;
  double last = 0;
  for (const TimelineItem& item : track.items) {
    EXPECT_GE(item.beginUs, last) << item.name;
    last = item.beginUs;
    EXPECT_LE(item.beginUs, item.endUs) << item.name;
    // Drops spans that are over by the time this item starts. With a span from 0 to 10, another
    // span starting at 10 is its successor and removes it, while an instant at 10 still counts as
    // inside.
    while (!open.empty() && open.back()->endUs <= item.beginUs &&
           !(item.instant && open.back()->endUs == item.beginUs)) {
      open.pop_back();
    }
    // An instant has no length and can enclose nothing, so it is never pushed.
    if (item.instant) continue;
    if (!open.empty()) {
      // Inside an open span from 0 to 10, an item from 4 to 12 would fail here.
      EXPECT_LE(item.endUs, open.back()->endUs) << item.name << " leaves " << open.back()->name;
    }
    open.push_back(&item);
  }
}

TEST(BootTimelineTest, StepsPhasesProceduresTimeOutsRestartsAndRoleExchange) {
  scenario::Options options;
  // Without this RecordedTimeline yields no value, as the last test shows.
  options.recordTimeline = true;
  // The timeline's content is checked, not the start-up's timing: slow
  // enough that a loaded host starts every AP within the check-in window.
  options.timeDilation = std::max(sim::DefaultTimeDilation(), 10.0);
  std::string error;
  auto platform = scenario::Platform::Create(options, &error);
  ASSERT_NE(platform, nullptr) << error;
  ASSERT_EQ(platform->Boot().entryStatus, EFI_SUCCESS);

  int returned = 0;
  // Each status starts at a value other than the one asserted later, so a lambda that gives up
  // early cannot pass for success.
  EFI_STATUS timedOut = EFI_SUCCESS;
  EFI_STATUS restarted = EFI_NOT_STARTED;
  EFI_STATUS switched = EFI_NOT_STARTED;
  // The lookups on processor number 2's track find the procedures by these names.
  platform->NameProcedure(reinterpret_cast<const void*>(&SpinUntilInit), "SpinUntilInit");
  platform->NameProcedure(reinterpret_cast<const void*>(&ReturnAtOnce), "ReturnAtOnce");
  ASSERT_TRUE(platform->RunOnBsp([&] {
    void* interface = nullptr;
    ASSERT_EQ(
        platform->SystemTable()->BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &interface),
        EFI_SUCCESS);
    auto* mp = static_cast<EFI_MP_SERVICES_PROTOCOL*>(interface);
    // Brackets the service call, so that it appears as a span in the sequence and its procedure
    // knows its caller. The first two arguments come back joined as "the test:
    // StartupThisAP(SpinUntilInit, 2, 2 ms)".
    auto call = platform->BeginMpServicesCall("the test", "StartupThisAP(SpinUntilInit, 2, 2 ms)",
                                              reinterpret_cast<const void*>(&SpinUntilInit), 2, 2000);
    // With no event the call blocks, and returns once the 2000 microseconds have run out.
    timedOut = mp->StartupThisAP(mp, SpinUntilInit, 2, nullptr, 2000, nullptr, nullptr);
    platform->EndMpServicesCall(call, timedOut);
    call = platform->BeginMpServicesCall("the test", "StartupThisAP(ReturnAtOnce, 2)",
                                         reinterpret_cast<const void*>(&ReturnAtOnce), 2, 0);
    // The same processor as before, so this dispatch has to bring it back from the INIT. A
    // time-out of 0 means waiting without limit.
    restarted = mp->StartupThisAP(mp, ReturnAtOnce, 2, nullptr, 0, &returned, nullptr);
    platform->EndMpServicesCall(call, restarted);
    // Comes last, since from here on another processor is the BSP. It is not bracketed like the
    // calls above, and the timeline names the driver as the caller of the exchange.
    switched = mp->SwitchBSP(mp, 3, TRUE);
  }));
  ASSERT_EQ(timedOut, EFI_TIMEOUT);
  ASSERT_EQ(restarted, EFI_SUCCESS);
  ASSERT_EQ(switched, EFI_SUCCESS);
  EXPECT_EQ(__atomic_load_n(&returned, __ATOMIC_ACQUIRE), 1);

  const scenario::BootReport report = platform->Collect();
  const std::optional<Timeline> recorded = platform->RecordedTimeline(report);
  ASSERT_TRUE(recorded.has_value());
  const Timeline& timeline = *recorded;
  // One sequence track and one track per processor.
  ASSERT_EQ(timeline.tracks.size(), 1 + report.processors.size());
  for (const TimelineTrack& track : timeline.tracks) ExpectNested(track);

  // The entry point's steps, in the driver's order, every one successful.
  const std::vector<TimelineItem>& sequence = timeline.tracks.front().items;
  std::vector<std::string> steps;
  for (const TimelineItem& item : sequence) {
    // The sequence also carries the calls made after the boot, which are not steps.
    if (item.category != TimelineCategory::kStep) continue;
    steps.push_back(item.name);
    if (!Arg(item, "status").empty()) {
      EXPECT_EQ(Arg(item, "status"), "EFI_SUCCESS") << item.name;
    }
  }
  const std::vector<std::string> expected = {"CpuDriverEntry returned EFI_SUCCESS",
                                             "descriptor tables and exception reporters",
                                             "install EFI_CPU_ARCH_PROTOCOL",
                                             "install MTRR_SYNC_PROTOCOL",
                                             "GCD synchronisation",
                                             "locate the platform policy",
                                             "locate the Data Hub",
                                             "microcode discovery",
                                             "locate the metronome",
                                             "HII registration",
                                             "SMM Base notification",
                                             "MP block",
                                             "MP start-up",
                                             "MP data and wake-up page",
                                             "wake-up: INIT and 2 start-up IPIs",
                                             "check-in wait",
                                             "AP initialisation rendezvous",
                                             "per-processor configuration",
                                             "install the MP services protocols"};
  ASSERT_EQ(steps.size(), expected.size());
  // Only the start of each name is compared, so details after it may vary, but order and number
  // must match exactly.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(steps[i].rfind(expected[i], 0), 0U) << steps[i];

  // Every AP arrived inside the wake-up, and was initialised after the wait.
  ASSERT_TRUE(timeline.checkInWaitUs.has_value());
  const auto [waitBegin, waitEnd] = *timeline.checkInWaitUs;
  for (const scenario::ProcessorEntry& p : report.processors) {
    const TimelineTrack& track = TrackOf(timeline, p.index);
    // Processor 0 is the BSP, which sends the wake-up and so has no arrival.
    if (p.index == 0) {
      EXPECT_FALSE(timeline.arrivalUs[p.index].has_value());
      continue;
    }
    ASSERT_TRUE(timeline.arrivalUs[p.index].has_value()) << p.index;
    // Only the end of the wait limits an arrival.
    EXPECT_LE(*timeline.arrivalUs[p.index], waitEnd);
    const size_t init = Find(track.items, "AP initialisation");
    ASSERT_LT(init, track.items.size()) << p.index;
    EXPECT_GE(track.items[init].beginUs, waitEnd);
    for (const char* part : {"microcode", "MTRR restore", "local APIC", "record"}) {
      // Searches from the initialisation on, so that an earlier item of the same name is not taken
      // for one of its parts.
      const size_t at = Find(track.items, part, init);
      ASSERT_LT(at, track.items.size()) << part << " on " << p.index;
      EXPECT_LE(track.items[at].endUs, track.items[init].endUs) << part;
    }
  }
  (void)waitBegin;

  // Processor number 2: the procedure that timed out ends with the INIT,
  // the next dispatch restarts it through the start-up code.
  unsigned two = 0;
  unsigned three = 0;
  // The MP services take processor numbers while tracks are found by index, so the numbers 2 and 3
  // used above are translated here.
  for (const scenario::ProcessorEntry& p : report.processors) {
    if (p.number == 2U) two = p.index;
    if (p.number == 3U) three = p.index;
  }
  const std::vector<TimelineItem>& cpu2 = TrackOf(timeline, two).items;
  const size_t spin = Find(cpu2, "SpinUntilInit");
  ASSERT_LT(spin, cpu2.size());
  EXPECT_EQ(cpu2[spin].category, TimelineCategory::kProcedure);
  EXPECT_TRUE(cpu2[spin].failed);
  EXPECT_EQ(Arg(cpu2[spin], "caller"), "the test: StartupThisAP(SpinUntilInit, 2, 2 ms)");
  EXPECT_EQ(Arg(cpu2[spin], "ended").rfind("INIT", 0), 0U);
  // Starts from the timed-out procedure, so an earlier item cannot match.
  const size_t again = Find(cpu2, "arrived again", spin);
  const size_t quick = Find(cpu2, "ReturnAtOnce", spin);
  ASSERT_LT(quick, cpu2.size());
  // Also fails when there was no second arrival: Find then gives the size of the list, which is
  // beyond quick.
  EXPECT_LT(again, quick);
  EXPECT_EQ(Arg(cpu2[quick], "restarted"), "INIT and start-up IPI");
  EXPECT_EQ(Arg(cpu2[quick], "ended"), "returned");
  EXPECT_FALSE(cpu2[quick].failed);

  // The role exchange: the BSP role moves from processor 0 to number 3, whose
  // procedure ends there.
  const std::vector<TimelineItem>& cpu0 = TrackOf(timeline, 0).items;
  const std::vector<TimelineItem>& cpu3 = TrackOf(timeline, three).items;
  const size_t gaveUp = Find(cpu0, "gives up the BSP role");
  const size_t took = Find(cpu3, "takes the BSP role");
  ASSERT_LT(gaveUp, cpu0.size());
  ASSERT_LT(took, cpu3.size());
  // The old BSP lets go before the new one takes over, so the record never shows two at once.
  EXPECT_LT(cpu0[gaveUp].beginUs, cpu3[took].beginUs);
  const size_t exchange = Find(cpu3, "role exchange");
  ASSERT_LT(exchange, cpu3.size());
  EXPECT_EQ(Arg(cpu3[exchange], "caller"), "the driver");
  // Exact equality is meant: the exchange procedure ends at the very moment the role is taken.
  EXPECT_EQ(cpu3[exchange].endUs, cpu3[took].beginUs);

  // The platform's calls are on the sequence, after the entry point: the one
  // that timed out lasted its time-out, and its procedure ended inside it.
  const size_t call = Find(sequence, "StartupThisAP(SpinUntilInit");
  ASSERT_LT(call, sequence.size());
  EXPECT_EQ(sequence[call].category, TimelineCategory::kCall);
  EXPECT_EQ(Arg(sequence[call], "status"), "EFI_TIMEOUT");
  EXPECT_EQ(Arg(sequence[call], "timeout_us"), "2000");
  // Only a lower bound, as the call may last longer than its time-out but must not return earlier.
  EXPECT_GE(sequence[call].endUs - sequence[call].beginUs, 2000.0);
  EXPECT_GE(cpu2[spin].beginUs, sequence[call].beginUs);
  EXPECT_LE(cpu2[spin].endUs, sequence[call].endUs);
}

TEST(BootTimelineTest, NothingIsRecordedUnlessAsked) {
  std::string error;
  // Default options leave recording off; the boot itself is not judged here.
  auto platform = scenario::Platform::Create({}, &error);
  ASSERT_NE(platform, nullptr) << error;
  const scenario::BootReport report = platform->Boot();
  EXPECT_FALSE(platform->RecordedTimeline(report).has_value());
}

}  // namespace
