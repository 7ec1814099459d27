// The timeline as a self-contained SVG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "tools/procsim/cli.h"
#include "tools/procsim/timeline_output.h"
#include "uefi/status_name.h"

namespace procsim {

namespace {

using scenario::TimelineCategory;
using scenario::TimelineItem;
using scenario::TimelineTrack;

// Draws a simulated boot as one SVG string. TimelineSvg settles the time scale and the whole
// vertical layout first, because the root element needs the final height, and then appends the
// elements in painting order, from the header down to the legend. Picture owns the output string
// and the mapping from time to x; its Item method and TimelineSvg append to that same string, so a
// group must be opened before the Item calls that belong in it and closed after them. Depths turns
// a track's start-ordered items into nesting levels, which become rows in the sequence, insets in
// processor lanes and a filter in folded strips.
constexpr double kWidth = 1500;
constexpr double kLabelWidth = 420;
// The plot runs from x = 430 to x = 1480, so 1050 px stand for the whole time axis; labels use the
// space to its left.
constexpr double kPlotLeft = kLabelWidth + 10;
constexpr double kPlotRight = kWidth - 20;
constexpr double kLaneHeight = 22;
constexpr double kSequenceRowHeight = 16;
// Nesting levels 0 to 4 get a row each; deeper items of the sequence share the last row.
constexpr unsigned kSequenceRows = 5;
constexpr double kStripHeight = 3;
constexpr double kCharWidth = 6.3;  // of the 11 px sans-serif labels, to decide what fits

struct Category {
  TimelineCategory category;
  const char* color;
  const char* legend;
};
// The legend shows the entries in this order and CategoryOf falls back to the first one, so
// reordering affects both. A category without an entry would be drawn in the first entry's colour
// and be absent from the legend.
constexpr Category kCategories[] = {
    {TimelineCategory::kStep, "#4c72b0", "start-up step or phase"},
    {TimelineCategory::kService, "#9ecae1", "boot or DXE service call"},
    {TimelineCategory::kCall, "#dd8452", "MP services call of the platform"},
    {TimelineCategory::kIpi, "#8c564b", "IPI sent or received"},
    {TimelineCategory::kStartup, "#55a868", "start-up code"},
    {TimelineCategory::kArrival, "#1b7837", "arrival in the start-up code"},
    {TimelineCategory::kInit, "#8172b3", "AP initialisation"},
    {TimelineCategory::kProcedure, "#e377c2", "procedure through the MP services"},
    {TimelineCategory::kMicrocode, "#ccb974", "microcode"},
    {TimelineCategory::kMtrr, "#64b5cd", "MTRR writes"},
    {TimelineCategory::kApic, "#b07aa1", "local APIC programming"},
    {TimelineCategory::kMsr, "#7f7f7f", "other MSR write"},
    {TimelineCategory::kIdle, "#e0e0e0", "idle"},
    {TimelineCategory::kException, "#d62728", "exception"},
    {TimelineCategory::kStop, "#111111", "stop"},
    {TimelineCategory::kStatusCode, "#bcbd22", "status code"},
    {TimelineCategory::kRole, "#17becf", "BSP role change"},
};

const Category& CategoryOf(TimelineCategory category) {
  for (const Category& c : kCategories) {
    if (c.category == category) return c;
  }
  return kCategories[0];
}

// Prepares text for element content and for attributes in double quotes. Newlines survive because
// tooltips separate their lines with them. Text has to be shortened before it comes here, since a
// later cut could split an entity.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // The cast matters: the bytes of multi-byte UTF-8 characters are 0x80 and above, and where
      // char is signed they would compare as negative and be dropped.
      default:
        // Control characters have no place in XML text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
    }
  }
  return out;
}

// At most maxChars characters of UTF-8 text, cut at a character and ended
// with an ellipsis when it was longer.
std::string Shorten(const std::string& text, size_t maxChars) {
  // UTF-8 continuation bytes have 10 as their top two bits; another byte starts a character, so
  // characters can be counted without decoding them.
  auto starts = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) chars += starts(i) ? 1 : 0;
  if (chars <= maxChars) return text;
  if (maxChars == 0) return "";
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The ellipsis counts towards the limit: with maxChars 5, "abcdefg" is cut where its fifth
    // character starts, giving "abcd" and the ellipsis. With maxChars 1 just the ellipsis is left.
    if (starts(i) && kept++ == maxChars - 1) return text.substr(0, i) + "…";
  }
  return text;
}

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

std::string Duration(double us) {
  char text[32];
  if (us >= 1000.0) {
    std::snprintf(text, sizeof(text), "%.2f ms", us / 1000.0);
  } else {
    std::snprintf(text, sizeof(text), "%.1f us", us);
  }
  return text;
}

// The result is plain text with a line per argument and is not yet escaped; Item passes it through
// Escape.
std::string Tooltip(const TimelineItem& item) {
  std::string text = item.name + "\n";
  if (item.instant) {
    text += "at " + Duration(item.beginUs);
  } else {
    text += Duration(item.beginUs) + " to " + Duration(item.endUs) + " (" + Duration(item.endUs - item.beginUs) + ")";
  }
  for (const auto& [key, value] : item.args) {
    text += "\n";
    text += key;
    text += ": ";
    text += value;
  }
  return text;
}

class Picture {
 public:
  // A length of at least 1 us keeps the division in X defined when the timeline has no extent.
  Picture(double beginUs, double endUs) : beginUs_(beginUs), spanUs_(std::max(endUs - beginUs, 1.0)) {}

  // With an axis from 20000 to 103000 us, the time 61500 is halfway and maps to 430 + 525 = 955.
  // Times outside the axis are clamped to its ends, so a mark cannot start in the label column.
  double X(double us) const {
    return kPlotLeft + (kPlotRight - kPlotLeft) * std::clamp((us - beginUs_) / spanUs_, 0.0, 1.0);
  }
  // The reference stays valid while the Picture lives, so TimelineSvg fetches it once and mixes
  // its own appends with those of Item.
  std::string& Out() { return out_; }

  // One item: a bar (nested ones inset by depth) or a tick for an instant.
  void Item(const TimelineItem& item, double top, double height, unsigned depth, bool labels) {
    const Category& category = CategoryOf(item.category);
    const std::string cls =
        std::string("item ") + scenario::TimelineCategoryName(item.category) + (item.failed ? " failed" : "");
    // Instants have a width that does not depend on the time scale; depth and labels play no part
    // in this branch.
    if (item.instant) {
      const double x = X(item.beginUs);
      if (item.category == TimelineCategory::kException || item.category == TimelineCategory::kStop) {
        // What went wrong must be seen at any zoom: a mark wider than a tick.
        const double r = std::min(height / 2, 5.0);
        const double cy = top + height / 2;
        // The diamond starts at its top corner and goes round in relative moves of r. In an 18 px
        // lane r is min(9, 5) = 5.
        out_ += "<path class=\"" + cls + "\" d=\"M" + Num(x) + " " + Num(cy - r) + " l" + Num(r) + " " + Num(r) + " l" +
                Num(-r) + " " + Num(r) + " l" + Num(-r) + " " + Num(-r) + " z\" fill=\"" + category.color +
                "\" stroke=\"#ffffff\" stroke-width=\"0.8\"><title>" + Escape(Tooltip(item)) + "</title></path>\n";
        return;
      }
      if (item.category == TimelineCategory::kArrival) {
        // A triangle 8 px wide with its tip on the lower edge at the time of arrival. Its height
        // is limited by the lane, so in a 3 px strip it is 3 px high.
        out_ += "<path class=\"" + cls + " arrival\" d=\"M" + Num(x) + " " + Num(top + height) + " l-4 " +
                Num(-std::min(height, 8.0)) + " h8 z\" fill=\"" + category.color + "\"><title>" +
                Escape(Tooltip(item)) + "</title></path>\n";
        return;
      }
      out_ += "<rect class=\"" + cls + "\" x=\"" + Num(x - 0.75) + "\" y=\"" + Num(top) + "\" width=\"1.5\" height=\"" +
              Num(height) + "\" fill=\"" + category.color + "\"><title>" + Escape(Tooltip(item)) + "</title></rect>\n";
      return;
    }
    // Nested bars lose 2.5 px per level at top and bottom, so the outer ones stay visible around
    // them. In an 18 px lane depth 1 leaves a bar of 13 px and depth 2 one of 8 px; from depth 3
    // on the cap of 7 px applies and leaves 4 px.
    const double inset = std::min(depth * 2.5, height / 2 - 2);
    const double x = X(item.beginUs);
    // Spans narrower than a pixel are widened to one, or they would vanish: with 83 ms over 1050
    // px a pixel stands for about 79 us.
    const double width = std::max(1.0, X(item.endUs) - x);
    const double y = top + inset;
    const double h = height - 2 * inset;
    out_ += "<rect class=\"" + cls + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(width) +
            "\" height=\"" + Num(h) + "\" fill=\"" + category.color + "\"" +
            (item.failed ? " stroke=\"#d62728\" stroke-width=\"1.2\"" : "") + "><title>" + Escape(Tooltip(item)) +
            "</title></rect>\n";
    // The bar must be high enough for the text and wider than 37.8 px, which leaves room for at
    // least five characters: (37.8 - 6) / 6.3 is just over 5.
    if (labels && h >= 10 && width > kCharWidth * 6) {
      const std::string label = Shorten(item.name, static_cast<size_t>((width - 6) / kCharWidth));
      // These three categories have light fills, on which white text would be hard to read.
      const bool dark = item.category != TimelineCategory::kIdle && item.category != TimelineCategory::kService &&
                        item.category != TimelineCategory::kMicrocode;
      out_ += "<text class=\"item-label\" x=\"" + Num(x + 3) + "\" y=\"" + Num(y + h / 2 + 4) + "\" fill=\"" +
              (dark ? "#ffffff" : "#222222") + "\">" + Escape(label) + "</text>\n";
    }
  }

 private:
  double beginUs_;
  double spanUs_;
  std::string out_;
};

// Depth of each item of a track: how many spans contain it.
std::vector<unsigned> Depths(const std::vector<TimelineItem>& items) {
  std::vector<unsigned> depths;
  // End times of the spans still open, outermost first. This relies on items sorted by start and
  // on spans that nest properly, so that the last entry is the first to end.
  std::vector<double> open;
  for (const TimelineItem& item : items) {
    // A span that starts where another ends is its sibling, while an instant at that moment still
    // counts as inside. With one open span from 10 to 20, a span starting at 20 gets depth 0 and
    // an instant at 20 gets depth 1.
    while (!open.empty() && (open.back() < item.beginUs || (open.back() == item.beginUs && !item.instant))) {
      open.pop_back();
    }
    depths.push_back(static_cast<unsigned>(open.size()));
    if (!item.instant) open.push_back(item.endUs);
  }
  return depths;
}

// Tick spacing of 1, 2 or 5 times a power of ten giving about ten ticks.
double TickStep(double endUs) {
  // The argument is used as the length of the axis. For 80000 us rough is 8000 and power is 1000;
  // 1000, 2000 and 5000 are too small, so the step becomes 10000.
  const double rough = endUs / 10.0;
  // The lower bound of 1 keeps log10 away from zero and the step from falling below 1 us, even for
  // a timeline without extent.
  const double power = std::pow(10.0, std::floor(std::log10(std::max(rough, 1.0))));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) return m * power;
  }
  return 10.0 * power;
}

// In milliseconds, with as many decimals as the spacing needs.
std::string TickLabel(double us, double step) {
  // The step is in microseconds but the label in milliseconds: a step of 10000 needs no decimals,
  // 500 needs one (0.5 ms), 20 needs two (0.02 ms) and a step below 10 needs three.
  const int decimals = step >= 10000.0 ? 0 : step >= 100.0 ? 1 : step >= 10.0 ? 2 : 3;
  char text[32];
  std::snprintf(text, sizeof(text), "%.*f ms", decimals, us / 1000.0);
  return text;
}

// Decides who keeps a lane once packages are folded. The track is searched as well as the
// condition, so a processor reported as idle still stands out if it had an exception or a stop on
// the way.
bool Notable(const Report& report, const scenario::ProcessorEntry& p, const TimelineTrack& track) {
  if (p.bsp || ProcessorCondition(report, p) != "idle") return true;
  return std::any_of(track.items.begin(), track.items.end(), [](const TimelineItem& item) {
    return item.category == TimelineCategory::kException || item.category == TimelineCategory::kStop;
  });
}

}  // namespace

std::string TimelineSvg(const Report& report, const scenario::Timeline& timeline) {
  // The axis starts at the tick before the first event: the machine exists a
  // while before the entry point runs.
  double firstUs = timeline.endUs;
  // Looking at the first item of a track is enough because items are in start order. If all tracks
  // are empty, firstUs stays at the end time.
  for (const TimelineTrack& track : timeline.tracks) {
    if (!track.items.empty()) firstUs = std::min(firstUs, track.items.front().beginUs);
  }
  const double step = TickStep(timeline.endUs - firstUs);
  // With events from 23000 to 103000 us the step is 10000 and the axis starts at 20000, so ticks
  // fall on multiples of the step.
  const double beginUs = std::floor(firstUs / step) * step;
  Picture picture(beginUs, timeline.endUs);
  std::string& out = picture.Out();

  // Lanes: the driver's numbers first, unnumbered processors after them.
  std::vector<const scenario::ProcessorEntry*> order;
  for (const scenario::ProcessorEntry& p : report.boot.processors) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // Past this test either both processors have a number or neither has, so the next line
    // compares number with number or index with index.
    if (a->number.has_value() != b->number.has_value()) return a->number.has_value();
    return a->number && b->number ? *a->number < *b->number : a->index < b->index;
  });
  // Looks up by processor index, which is neither the position in the sorted order nor the
  // driver's number.
  auto trackOf = [&](unsigned index) -> const TimelineTrack& {
    for (const TimelineTrack& track : timeline.tracks) {
      if (track.processor && *track.processor == index) return track;
    }
    return timeline.tracks.front();
  };
  const bool folded = order.size() > kUnfoldedProcessorLanes;
  std::vector<const scenario::ProcessorEntry*> ownLanes;
  std::map<uint32_t, std::vector<const scenario::ProcessorEntry*>> packageLanes;
  for (const auto* p : order) {
    // Up to the limit all processors go to ownLanes and packageLanes stays empty, so the package
    // loops further down do nothing.
    if (!folded || Notable(report, *p, trackOf(p->index))) {
      ownLanes.push_back(p);
    } else {
      packageLanes[p->package].push_back(p);
    }
  }

  const double headerHeight = 78;
  const double sequenceTop = headerHeight + 10;
  const double sequenceHeight = kSequenceRows * kSequenceRowHeight;
  double y = sequenceTop + sequenceHeight + 10;
  const double lanesTop = y;
  std::map<const scenario::ProcessorEntry*, double> laneTop;
  // y moves down as lanes are placed; the drawing loops look the positions up later, so they must
  // go through the same containers.
  for (const auto* p : ownLanes) {
    laneTop[p] = y;
    y += kLaneHeight;
  }
  std::map<uint32_t, double> packageTop;
  std::map<uint32_t, double> packageHeight;
  for (const auto& [package, members] : packageLanes) {
    packageTop[package] = y;
    // Strips take 3 px each, plus 3 px of margin above and below: 64 members need 198 px, while
    // five or fewer get the normal lane height.
    packageHeight[package] = std::max(kLaneHeight, kStripHeight * static_cast<double>(members.size()) + 6);
    y += packageHeight[package] + 2;
  }
  const double lanesBottom = y;
  const double axisY = lanesBottom + 16;
  const double legendTop = axisY + 26;
  // 17 categories in rows of four make five rows, or 90 px. The four must match the one in the
  // legend loop.
  const double legendHeight = 18.0 * std::ceil(static_cast<double>(std::size(kCategories)) / 4.0);
  const double height = legendTop + legendHeight + 10;

  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" + Num(height) +
         "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) + "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  out += "<title>" + Escape("procinit boot on " + report.boot.profile) + "</title>\n";
  out +=
      "<style>.lane-label{font-size:11px;fill:#222}.package-label{font-size:11px;fill:#222}"
      ".item-label{font-size:10px;pointer-events:none}.axis text{fill:#444;font-size:10px}"
      ".header{font-size:13px;fill:#111}.subheader{font-size:11px;fill:#444}</style>\n";
  out += "<rect x=\"0\" y=\"0\" width=\"" + Num(kWidth) + "\" height=\"" + Num(height) + "\" fill=\"#ffffff\"/>\n";

  // ---- Header ----
  std::string status = report.boot.entryReturned ? "returned " : "did not return";
  if (report.boot.entryReturned) {
    // A status without a name is printed in hexadecimal instead.
    const char* name = EfiStatusName(report.boot.entryStatus);
    status += name != nullptr ? name : Hex(report.boot.entryStatus);
  }
  unsigned numbered = 0;
  for (const auto& p : report.boot.processors) numbered += p.number ? 1 : 0;
  out += "<g id=\"header\"><text class=\"header\" x=\"10\" y=\"22\">" +
         Escape("procinit boot on " + report.boot.profile + ": " + report.boot.brand) + "</text>\n";
  std::string summary = "CpuDriverEntry " + status + " · " + std::to_string(report.boot.processors.size()) +
                        " processors, " + std::to_string(numbered) + " numbered";
  if (timeline.checkInWaitUs) {
    summary += " · check-in wait " + Duration(timeline.checkInWaitUs->second - timeline.checkInWaitUs->first);
  }
  if (report.boot.mp) summary += " · start-up " + Duration(static_cast<double>(report.boot.mp->startupUs));
  out += "<text class=\"subheader\" x=\"10\" y=\"42\">" + Escape(summary) + "</text>\n";
  out += "<text class=\"subheader\" x=\"10\" y=\"60\">" +
         Escape(std::string("Simulated time. One lane per processor") +
                (folded ? "; beyond " + std::to_string(kUnfoldedProcessorLanes) +
                              " processors those of a package share a lane, one thin strip each (the BSP and "
                              "processors that are not idle keep their own)"
                        : "") +
                ". Hover over a mark for its details.") +
         "</text></g>\n";

  // ---- Check-in wait across every lane ----
  if (timeline.checkInWaitUs) {
    const double x0 = picture.X(timeline.checkInWaitUs->first);
    const double x1 = picture.X(timeline.checkInWaitUs->second);
    out += "<g id=\"check-in-wait\"><rect x=\"" + Num(x0) + "\" y=\"" + Num(sequenceTop) + "\" width=\"" +
           Num(std::max(1.0, x1 - x0)) + "\" height=\"" + Num(lanesBottom - sequenceTop) +
           "\" fill=\"#4c72b0\" fill-opacity=\"0.07\" stroke=\"#4c72b0\" stroke-opacity=\"0.4\" "
           "stroke-dasharray=\"4 3\"/>\n";
    out += "<text class=\"subheader\" x=\"" + Num(x0 + 4) + "\" y=\"" + Num(sequenceTop - 3) + "\">" +
           Escape("check-in wait " + Duration(timeline.checkInWaitUs->second - timeline.checkInWaitUs->first)) +
           "</text></g>\n";
  }

  // ---- The sequence ----
  const TimelineTrack& sequence = timeline.tracks.front();
  out += "<g class=\"lane\" id=\"lane-sequence\" data-lane=\"sequence\">\n";
  out += "<rect x=\"0\" y=\"" + Num(sequenceTop) + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(sequenceHeight) +
         "\" fill=\"#f3f6fb\"/>\n";
  out += "<text class=\"lane-label\" x=\"10\" y=\"" + Num(sequenceTop + 14) +
         "\">start-up sequence (firmware on the "
         "BSP)</text>\n";
  out += "<text class=\"subheader\" x=\"10\" y=\"" + Num(sequenceTop + 30) +
         "\">steps, MP start-up phases, service calls</text>\n";
  {
    const std::vector<unsigned> depths = Depths(sequence.items);
    for (size_t i = 0; i < sequence.items.size(); ++i) {
      const unsigned row = std::min(depths[i], kSequenceRows - 1);
      // The row already shows the nesting, so Item gets depth 0 and the bar keeps its full 14 px,
      // enough for a label.
      picture.Item(sequence.items[i], sequenceTop + row * kSequenceRowHeight + 1, kSequenceRowHeight - 2, 0, true);
    }
  }
  out += "</g>\n";

  // ---- Processors with a lane of their own ----
  bool shade = false;
  for (const auto* p : ownLanes) {
    const double top = laneTop[p];
    const TimelineTrack& track = trackOf(p->index);
    const std::string condition = ProcessorCondition(report, *p);
    std::string label = ProcessorTrackName(*p);
    // arrivalUs is indexed by processor index; an index past its end is treated like a processor
    // that has not arrived.
    const std::optional<double> arrival =
        p->index < timeline.arrivalUs.size() ? timeline.arrivalUs[p->index] : std::nullopt;
    if (arrival) label += " · arrived " + Duration(*arrival);
    if (condition != "idle") label += " · " + condition;
    // A long condition can be cut here; the tooltip of the lane's background carries it in full.
    label = Shorten(label, 68);
    out += "<g class=\"lane processor\" id=\"lane-cpu-" + std::to_string(p->index) + "\" data-processor=\"" +
           std::to_string(p->index) + "\" data-apic-id=\"" + Hex(p->apicId) + "\"" +
           (p->number ? " data-number=\"" + std::to_string(*p->number) + "\"" : "") + ">\n";
    out += "<rect x=\"0\" y=\"" + Num(top) + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kLaneHeight) +
           "\" fill=\"" + (shade ? "#f7f7f7" : "#ffffff") + "\"><title>" +
           Escape(ProcessorTrackName(*p) + "\npackage " + std::to_string(p->package) + ", core " +
                  std::to_string(p->core) + ", thread " + std::to_string(p->thread) + "\n" + condition) +
           "</title></rect>\n";
    shade = !shade;
    out += "<text class=\"lane-label\" x=\"10\" y=\"" + Num(top + 15) + "\">" + Escape(label) + "</text>\n";
    const std::vector<unsigned> depths = Depths(track.items);
    for (size_t i = 0; i < track.items.size(); ++i) {
      // Outermost spans alone are labelled, because the text of nested bars would be written over
      // theirs.
      picture.Item(track.items[i], top + 2, kLaneHeight - 4, depths[i], depths[i] == 0);
    }
    out += "</g>\n";
  }

  // ---- Folded packages ----
  for (const auto& [package, members] : packageLanes) {
    const double top = packageTop[package];
    std::set<unsigned> numbers;
    // Earliest and latest arrival among the members that have one. Both stay empty if nobody
    // arrived, and the line with the range is then left out.
    std::optional<double> first;
    std::optional<double> last;
    for (const auto* p : members) {
      if (p->number) numbers.insert(*p->number);
      const std::optional<double> arrival =
          p->index < timeline.arrivalUs.size() ? timeline.arrivalUs[p->index] : std::nullopt;
      if (!arrival) continue;
      first = first ? std::min(*first, *arrival) : *arrival;
      last = last ? std::max(*last, *arrival) : *arrival;
    }
    out += "<g class=\"lane package\" id=\"lane-package-" + std::to_string(package) + "\" data-package=\"" +
           std::to_string(package) + "\" data-processors=\"" + std::to_string(members.size()) + "\">\n";
    out += "<rect x=\"0\" y=\"" + Num(top) + "\" width=\"" + Num(kWidth) + "\" height=\"" +
           Num(packageHeight[package]) + "\" fill=\"#f7f7f7\"/>\n";
    out += "<text class=\"package-label\" x=\"10\" y=\"" + Num(top + 14) + "\">" +
           Escape("package " + std::to_string(package) + " · CPU " + Ranges(numbers) + " · " +
                  std::to_string(members.size()) + " processors") +
           "</text>\n";
    if (first) {
      out += "<text class=\"subheader\" x=\"10\" y=\"" + Num(top + 28) + "\">" +
             Escape("arrived " + Duration(*first) + " to " + Duration(*last)) + "</text>\n";
    }
    double stripTop = top + 3;
    // Members kept the sorted order when they were distributed, so strips run from top to bottom
    // by number, with unnumbered processors last.
    for (const auto* p : members) {
      const TimelineTrack& track = trackOf(p->index);
      out += "<g class=\"strip\" data-processor=\"" + std::to_string(p->index) + "\" data-apic-id=\"" + Hex(p->apicId) +
             "\"><title>" + Escape(ProcessorTrackName(*p)) + "</title>\n";
      const std::vector<unsigned> depths = Depths(track.items);
      for (size_t i = 0; i < track.items.size(); ++i) {
        // A strip shows the outer spans and the arrival; the rest is in the
        // trace.
        const bool arrival = track.items[i].category == TimelineCategory::kArrival;
        // The arrival is exempt from both tests, since it is an instant and may lie inside a span.
        if (!arrival && (depths[i] != 0 || track.items[i].instant)) continue;
        picture.Item(track.items[i], stripTop, kStripHeight, 0, false);
      }
      out += "</g>\n";
      stripTop += kStripHeight;
    }
    out += "</g>\n";
  }

  // ---- Time axis ----
  out += "<g class=\"axis\" id=\"axis\">\n";
  out += "<line x1=\"" + Num(kPlotLeft) + "\" y1=\"" + Num(axisY) + "\" x2=\"" + Num(kPlotRight) + "\" y2=\"" +
         Num(axisY) + "\" stroke=\"#444\"/>\n";
  // The small addition rescues a last tick whose quotient comes out just under a whole number,
  // such as 7.9999999.
  const auto ticks = static_cast<unsigned>((timeline.endUs - beginUs) / step + 1e-3);
  for (unsigned tick = 0; tick <= ticks; ++tick) {
    // Multiplying by the index, rather than adding up steps, keeps rounding errors from
    // accumulating.
    const double t = beginUs + tick * step;
    const double x = picture.X(t);
    // Each tick extends upwards as a faint line through the lanes; it comes after them in the
    // file, so their backgrounds do not hide it.
    out += "<line x1=\"" + Num(x) + "\" y1=\"" + Num(lanesTop) + "\" x2=\"" + Num(x) + "\" y2=\"" + Num(axisY + 4) +
           "\" stroke=\"#000\" stroke-opacity=\"0.08\"/>\n";
    out += "<text x=\"" + Num(x) + "\" y=\"" + Num(axisY + 15) + "\" text-anchor=\"middle\">" + TickLabel(t, step) +
           "</text>\n";
  }
  out += "<text x=\"10\" y=\"" + Num(axisY + 15) + "\">simulated time</text>\n";
  out += "</g>\n";

  // ---- Legend ----
  out += "<g id=\"legend\">\n";
  for (size_t i = 0; i < std::size(kCategories); ++i) {
    // Columns are 370 px apart: index 5 goes to the second column of the second row, at x = 380.
    const double x = 10 + static_cast<double>(i % 4) * 370;
    const size_t row = i / 4;  // four entries a row
    const double ly = legendTop + static_cast<double>(row) * 18.0;
    out += "<g class=\"legend-entry\"><rect x=\"" + Num(x) + "\" y=\"" + Num(ly) +
           "\" width=\"14\" height=\"10\" fill=\"" + kCategories[i].color + "\"/><text x=\"" + Num(x + 20) + "\" y=\"" +
           Num(ly + 9) + "\">" + Escape(kCategories[i].legend) + "</text></g>\n";
  }
  out += "</g>\n</svg>\n";
  return out;
}

}  // namespace procsim
