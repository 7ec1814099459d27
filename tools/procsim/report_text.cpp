// The text report, one function per section, for a terminal of 100 columns.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "mp_data.h"
#include "msr/feature_control.h"
#include "msr/misc.h"
#include "tools/procsim/audit_report.h"
#include "tools/procsim/cli.h"
#include "tools/procsim/report.h"
#include "uefi/status_name.h"

namespace procsim {

namespace {

// Wrap is the reader of this limit and measures against it in display columns, not bytes. Table
// does not cut or wrap its rows, so a long last cell can run past it.
constexpr size_t kColumns = 100;

// EfiStatusName hands back a null pointer for a code it has no name for. That pointer must not
// reach std::string, so the number is printed in its place.
std::string StatusName(EFI_STATUS status) {
  const char* name = EfiStatusName(status);
  return name != nullptr ? name : Hex(status, 16);
}

// Display width of UTF-8 text: continuation bytes take no column.
size_t Width(const std::string& text) {
  // A continuation byte has 10 as its top two bits, so masking with 0xC0 leaves 0x80. The bytes C3
  // A9 of one accented letter leave C0 and 80, which counts as one column. The mask also drops the
  // sign extension where char is signed.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Words of text filled into lines of at most kColumns, every line after the
// first indented like the first.
std::string Wrap(const std::string& first, const std::string& text, size_t indent) {
  // The label is copied as it stands, runs of spaces included, because callers use those to line
  // up columns. Only text is split at whitespace, so line breaks and double spaces inside it
  // collapse to single spaces.
  std::string out = first;
  size_t column = Width(first);
  // A label such as "  -" gets its separating space here, while one already padded to a column,
  // such as "Protocols    ", gets none. With an empty text the result is the label alone on its
  // line.
  if (!first.empty() && first.back() != ' ') {
    out += ' ';
    ++column;
  }
  std::istringstream words(text);
  bool start = true;
  for (std::string word; words >> word;) {
    // The 1 is the space that would precede the word. At column 95 a word of 4 ends at exactly 100
    // and stays, while a word of 5 would reach 101 and moves down. The test is skipped for the
    // first word of a line, so a word longer than the line is printed whole instead of causing
    // empty lines.
    if (!start && column + 1 + Width(word) > kColumns) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      start = true;
    }
    if (!start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += Width(word);
    start = false;
  }
  return out + "\n";
}

// A table whose columns are as wide as their widest cell; the last column
// is left as it comes.
class Table {
 public:
  // The header becomes row 0 and fixes the number of columns. The rightAligned list needs one
  // entry for each of them, since Text indexes it by column without a check.
  explicit Table(std::vector<std::string> header, std::vector<bool> rightAligned)
      : rightAligned_(std::move(rightAligned)) {
    rows_.push_back(std::move(header));
  }
  // A row may have fewer cells than the header but not more: Text sizes its widths from the header
  // and indexes them by cell.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Text() const {
    // Widths need a full pass before anything is printed, because a later row may hold the widest
    // cell. The header counts too, so a column is at least as wide as its title.
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
    }
    std::string out;
    for (const auto& row : rows_) {
      std::string line = " ";
      for (size_t c = 0; c < row.size(); ++c) {
        // The subtraction cannot wrap around, as the first pass made the column at least this
        // wide. Measuring with Width keeps cells with multi-byte characters in line.
        const std::string pad(widths[c] - Width(row[c]), ' ');
        const bool last = c + 1 == row.size();
        // Together with the space that starts the line, the first cell is indented by two columns,
        // the same gap that separates the cells.
        line += c == 0 ? " " : "  ";
        // A left-aligned last cell gets no padding, which avoids trailing spaces. A right-aligned
        // one still gets its padding in front, as the Records column of Features needs.
        line += rightAligned_[c] ? pad + row[c] : (last ? row[c] : row[c] + pad);
      }
      out += line + "\n";
    }
    return out;
  }

 private:
  std::vector<bool> rightAligned_;
  std::vector<std::vector<std::string>> rows_;
};

// The unit changes only while the division is exact, so the printed size is never rounded. 1048576
// gives "1 MiB", but 1572864 stops at "1536 KiB" because 1536 is not a multiple of 1024. Zero
// gives "0 B".
std::string Size(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  unsigned unit = 0;
  // The bound of 6 is the index of the last unit and keeps kUnits from being read past its end.
  while (unit < 6 && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + kUnits[unit];
}

std::string Address(uint64_t value) { return Hex(value, 12); }

// Processors calls this in two passes, once to fill the table and once to group what was left out.
// Both must get the same answer for a processor, or it would be listed twice or lost.
bool ShownInTable(const Report& r, const scenario::ProcessorEntry& p, const TextOptions& options) {
  if (options.verbose) return true;
  // rfind with position 0 tests for a prefix. A parked or disabled processor that stopped keeps
  // its own row, and this hangs on the wording that ProcessorCondition returns, so a change of
  // that text changes which rows appear.
  return ParkedOrDisabledCause(r, p).empty() || ProcessorCondition(r, p).rfind("stopped", 0) == 0;
}

// The phrases are written to follow the plural "APs", in Header as well as in S3AndLegacy. A mode
// without a case here is still reported, by its number.
std::string IdleModeText(uint32_t mode) {
  switch (mode) {
    case ApIdleStartup:
      return "spinning in the start-up loop (mode 0)";
    case ApIdleHlt:
      return "halted (mode 1, HLT)";
    case ApIdleMwait:
      return "waiting in MWAIT on their mailboxes (mode 2)";
    case ApIdlePoll:
      return "polling their mailboxes (mode 3)";
    default:
      return "mode " + std::to_string(mode);
  }
}

// ---- Sections ----

void Header(const Report& r, const TextOptions&, std::string& out) {
  const scenario::BootReport& b = r.boot;
  // The three counts are independent: a processor can be in more than one of them, or in none. A
  // processor without a known state does not count as disabled.
  size_t numbered = 0, parked = 0, disabled = 0;
  for (const auto& p : b.processors) {
    numbered += p.number ? 1 : 0;
    parked += p.parked ? 1 : 0;
    disabled += p.state && *p.state == CpuStateDisabled ? 1 : 0;
  }
  // The labels in this section are padded to 13 columns, so a new line needs a label of the same
  // width to stay aligned.
  out += "Profile      " + b.profile + (b.brand.empty() ? "" : ": " + b.brand) + "\n";
  out += "Processors   " + std::to_string(b.processors.size()) + " found, " + std::to_string(numbered) + " numbered, " +
         std::to_string(parked) + " parked, " + std::to_string(disabled) + " disabled";
  if (b.mp) out += " (the driver's limit: " + std::to_string(b.mp->maxCpus) + ")";
  out += "\n";
  out += "Entry point  " +
         (b.entryReturned ? "CpuDriverEntry returned " + StatusName(b.entryStatus)
                          : std::string("CpuDriverEntry did not return: the boot processor stopped")) +
         "\n";
  if (b.mp) {
    char time[64];
    // The counter is in microseconds and the division turns it into milliseconds: 12345 is printed
    // as "12.3 ms".
    std::snprintf(time, sizeof(time), "%.1f ms", static_cast<double>(b.mp->startupUs) / 1000.0);
    out += "Start-up     " + std::string(time) + " of simulated time; wake-up page " + Hex(b.mp->wakeupBuffer) +
           "; APs " + IdleModeText(b.mp->idleMode) + "\n";
    // The buffer is used a second time here. That works because the start-up line above has
    // already copied its text into out.
    std::snprintf(time, sizeof(time), "%.1f ms", static_cast<double>(b.mp->waitUs) / 1000.0);
    out += "AP reports   awaited " + std::string(time) +
           (b.mp->waitEndedByCount ? ", ended at the expected count\n" : ", until the time ran out\n");
  } else {
    out += "Start-up     the MP start-up did not run\n";
  }
  std::string protocols;
  for (const auto& p : b.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
  // The indent of 13 equals the width of the label, which puts continuation lines under the first
  // protocol name.
  out += Wrap("Protocols    ", b.protocols.empty() ? "none installed" : protocols, 13);
}

void Processors(const Report& r, const TextOptions& options, std::string& out) {
  out += "\nProcessors (number: the driver's; package, core, thread: the profile's topology)\n";
  Table table({"Number", "Role", "APIC ID", "Package", "Core", "Thread", "Condition"},
              {true, false, true, true, true, true, false});
  size_t hidden = 0;
  for (const auto& p : r.boot.processors) {
    if (!ShownInTable(r, p, options)) {
      ++hidden;
      continue;
    }
    table.Add({p.number ? std::to_string(*p.number) : "-", p.bsp ? "BSP" : "AP", std::to_string(p.apicId),
               std::to_string(p.package), std::to_string(p.core), std::to_string(p.thread), ProcessorCondition(r, p)});
  }
  out += table.Text();
  // With --verbose nothing is hidden, so the function ends here and the hint about that option is
  // not printed.
  if (hidden == 0) return;
  // The rest in one line per cause.
  std::map<std::string, std::vector<uint32_t>> byCause;
  // The condition text itself is the key, so processors share a line only when their wording is
  // identical. The map then prints the groups in alphabetical order, with the APIC IDs inside each
  // in the order of the processor list.
  for (const auto& p : r.boot.processors) {
    if (!ShownInTable(r, p, options)) byCause[ProcessorCondition(r, p)].push_back(p.apicId);
  }
  for (const auto& [condition, ids] : byCause) {
    out += Wrap("  " + std::to_string(ids.size()) + " " + condition + ":",
                "APIC ID" + std::string(ids.size() == 1 ? " " : "s ") + Ranges(ids), 4);
  }
  out += "  (--verbose lists each of them)\n";
}

void StatusCodes(const Report& r, const TextOptions&, std::string& out) {
  out += "\nStatus codes reported (" + std::to_string(r.boot.statusCodes.size()) + ")\n";
  if (r.boot.statusCodes.empty()) {
    out += "  none\n";
    return;
  }
  Table table({"From", "Kind", "Severity", "Value", "Data", "Meaning"}, {false, false, false, false, true, false});
  for (const scenario::StatusCode& s : r.boot.statusCodes) {
    // The driver's number is preferred, the APIC ID is the fallback for a reporter without one,
    // and "-" remains for a code that names no processor.
    const std::optional<unsigned> number = ReporterNumber(r, s);
    std::string from = "-";
    if (number) {
      from = "CPU " + std::to_string(*number);
    } else if (s.reporter) {
      // The reporter is an index into the processor list and is used unchecked, so it has to come
      // from the same boot report.
      from = "APIC ID " + std::to_string(r.boot.processors[*s.reporter].apicId);
    }
    // "BSP" replaces the number only when both the number and the reporter are known. A boot
    // processor without a number therefore keeps its APIC ID.
    if (number && s.reporter && r.boot.processors[*s.reporter].bsp) from = "BSP";
    table.Add({from, StatusCodeKind(s.type), StatusCodeSeverity(s.type).value_or("-"), Hex(s.value, 8),
               s.data.empty() ? "-" : std::to_string(s.dataSize) + " B",
               scenario::DescribeStatusCode(s.type, s.value)});
  }
  out += table.Text();
}

void ExceptionsAndStops(const Report& r, const TextOptions&, std::string& out) {
  // Each half appears only when it has entries, so an undisturbed boot adds nothing to the report
  // here.
  if (!r.boot.exceptions.empty()) {
    out += "\nExceptions reported (" + std::to_string(r.boot.exceptions.size()) + ")\n";
    for (const scenario::ExceptionReport& e : r.boot.exceptions) {
      out += Wrap("  processor " + std::to_string(e.processor) + ":",
                  VectorName(static_cast<int>(e.vector)) + " (vector " + std::to_string(e.vector) + "), error code " +
                      Hex(e.errorCode) + ", RIP " + Hex(e.rip) + ", status value " + Hex(e.statusValue, 8),
                  4);
    }
  }
  if (!r.boot.stops.empty()) {
    out += "\nProcessors stopped (" + std::to_string(r.boot.stops.size()) + ")\n";
    for (const scenario::ProcessorStop& s : r.boot.stops) out += Wrap("  ", s.message, 4);
  }
}

// Known bits are named from the lowest up and joined with "+", and what remains is added as one
// number. 0x4008 gives "WB+XP". For 0x102 the name WC is followed by the remainder 0x100 in
// hexadecimal. Zero gives "none".
std::string AttributeNames(uint64_t attributes) {
  static const struct {
    uint64_t bit;
    const char* name;
  } kNames[] = {{0x1, "UC"},
                {0x2, "WC"},
                {0x4, "WT"},
                {0x8, "WB"},
                {0x10, "UCE"},
                {0x1000, "WP"},
                {0x2000, "RP"},
                {0x4000, "XP"},
                {0x8000, "NV"},
                {0x20000, "RO"},
                {0x8000000000000000ULL, "RUNTIME"}};
  std::string names;
  uint64_t known = 0;
  for (const auto& n : kNames) {
    // The bit is collected whether or not it is set in the value, so that afterwards ~known holds
    // exactly the bits the table has no name for.
    known |= n.bit;
    if ((attributes & n.bit) != 0) names += (names.empty() ? "" : "+") + std::string(n.name);
  }
  if ((attributes & ~known) != 0) names += (names.empty() ? "" : "+") + Hex(attributes & ~known);
  return names.empty() ? "none" : names;
}

void Requests(const Report& r, const TextOptions&, std::string& out) {
  // Null means that no requests belong to this report and drops the section, whereas an empty list
  // still prints the heading with a count of 0.
  if (r.requests == nullptr) return;
  out += "\nSetMemoryAttributes requests (" + std::to_string(r.requests->size()) + ")\n";
  Table table({"Base", "Length", "Attributes", "Status"}, {false, false, false, false});
  for (const MtrrRequest& request : *r.requests) {
    table.Add({Address(request.base), Hex(request.length),
               Hex(request.attributes) + " (" + AttributeNames(request.attributes) + ")",
               request.ran       ? StatusName(request.status)
               : request.stopped ? "did not return: the boot processor stopped in it"
                                 : "not run: the boot processor had stopped"});
  }
  out += table.Text();
}

// Processors whose MTRRs are identical share one table.
void Mtrrs(const Report& r, const TextOptions&, std::string& out) {
  if (r.mtrrs.empty()) return;
  // Each group holds a pointer to the registers of its first member. These point into r.mtrrs,
  // which is not changed while the report is written, so they stay valid as groups grows.
  std::vector<std::pair<const sim::MtrrRegisters*, std::vector<unsigned>>> groups;  // machine indexes
  for (unsigned i = 0; i < r.mtrrs.size(); ++i) {
    // A processor is compared with the first member of each group only, which is enough as long as
    // SameMtrrs means equality. Groups come out in the order of their lowest machine index.
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return SameMtrrs(*g.first, r.mtrrs[i]); });
    if (group == groups.end()) {
      groups.push_back({&r.mtrrs[i], {i}});
    } else {
      group->second.push_back(i);
    }
  }
  for (const auto& [registers, members] : groups) {
    std::set<unsigned> numbers;
    size_t unnumbered = 0;
    for (unsigned i : members) {
      // Members are machine indexes, which may reach beyond the processor list. Such a member is
      // counted as not numbered instead of being looked up.
      if (i < r.boot.processors.size() && r.boot.processors[i].number) {
        numbers.insert(*r.boot.processors[i].number);
      } else {
        ++unnumbered;
      }
    }
    std::string who = groups.size() == 1 ? "every processor" : "";
    // With several groups the heading has to say which processors it covers. A group with the
    // numbered processor 4 and two others reads "processor 4 and 2 not numbered".
    if (groups.size() != 1) {
      if (!numbers.empty()) who = std::string(numbers.size() == 1 ? "processor " : "processors ") + Ranges(numbers);
      if (unnumbered != 0) who += (who.empty() ? "" : " and ") + std::to_string(unnumbered) + " not numbered";
    }
    const unsigned used = ValidVariablePairs(*registers);
    // Bit 11 of IA32_MTRR_DEF_TYPE is the global MTRR enable. While it is clear the processor
    // treats memory as uncacheable whatever the ranges say, so no range table follows the heading.
    const bool enabled = (registers->defType & (1ULL << 11)) != 0;
    out += "\nMTRRs of " + who + " (" + std::to_string(members.size()) +
           "): " + (enabled ? "enabled" : "disabled, every range UC") + ", default " +
           MemoryTypeName(registers->defType & 0xFF) + ", " + std::to_string(used) + " of " +
           std::to_string(registers->variable.size()) + " variable pairs used\n";
    if (!enabled) continue;
    Table table({"Range", "Size", "Type", "From"}, {false, true, false, false});
    // last is the final byte of the range, hence the + 1 for the size: 0x0 to 0x9FFFF is 0xA0000
    // bytes, printed as "640 KiB". A range that carries a note shows "-" instead of a size and the
    // note after its source.
    for (const MtrrRange& range : DecodeMtrrs(*registers)) {
      table.Add({Address(range.base) + "-" + Address(range.last),
                 range.note.empty() ? Size(range.last - range.base + 1) : "-", MemoryTypeName(range.type),
                 range.source + (range.note.empty() ? "" : ": " + range.note)});
    }
    // The default type comes from the low byte of the same register and covers the addresses that
    // no listed range matches, so this row goes last.
    table.Add({"elsewhere", "", MemoryTypeName(registers->defType & 0xFF), "default type"});
    out += table.Text();
  }
}

void MemoryMap(const Report& r, const TextOptions& options, std::string& out) {
  out += "\nMemory map" + std::string(options.verbose ? "" : " (holes left out)") + "\n";
  Table table({"Range", "Size", "Kind"}, {false, true, false});
  for (const scenario::MemoryRange& m : r.boot.memoryMap) {
    // Only the exact kind "hole" is filtered, and the heading says so whenever the filter is on.
    if (!options.verbose && m.kind == "hole") continue;
    table.Add({Address(m.base) + "-" + Address(m.base + m.length - 1), Size(m.length), m.kind});
  }
  out += table.Text();
}

void Microcode(const Report& r, const TextOptions&, std::string& out) {
  if (r.boot.microcode.empty()) return;
  out += "\nMicrocode (revision each processor runs, and the driver's load attempt)\n";
  Table table({"Number", "APIC ID", "Signature", "Revision", "Attempt"}, {true, true, false, false, false});
  for (const scenario::MicrocodeEntry& e : r.boot.microcode) {
    // A missing status means that no load was attempted on this processor, which is not the same
    // as an attempt that returned an error.
    table.Add({e.number ? std::to_string(*e.number) : "-", std::to_string(e.apicId), Hex(e.signature, 8),
               Hex(e.revision, 8), e.status ? StatusName(*e.status) : "none"});
  }
  out += table.Text();
}

void Tpm(const Report& r, const TextOptions&, std::string& out) {
  if (!r.boot.tpm) return;
  auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two digits are requested for each byte so that a leading zero survives, and substr(2)
    // removes the 0x prefix. The bytes 5 and 16 become "0510".
    for (uint8_t b : bytes) text += Hex(b, 2).substr(2);
    return text;
  };
  out += "\nTPM\n  PCR 1  " + hex(r.boot.tpm->pcr1) + "\n";
  for (const scenario::TpmEvent& e : r.boot.tpm->events) {
    out += Wrap("  event:",
                "PCR " + std::to_string(e.pcr) + ", type " + Hex(e.type) + ", digest " + hex(e.digest) + " over " +
                    std::to_string(e.hashedLength) + " bytes",
                4);
  }
}

// A value of kind kNone leaves the switch and shares the final "-". Text is quoted, which keeps an
// empty string visible and apart from a missing value.
std::string DataHubValueText(const scenario::DataHubValue& v) {
  switch (v.kind) {
    case scenario::DataHubValue::Kind::kUnsigned:
      return std::to_string(v.unsignedValue);
    case scenario::DataHubValue::Kind::kSigned:
      return std::to_string(v.signedValue);
    case scenario::DataHubValue::Kind::kText:
      return "\"" + v.text + "\"";
    case scenario::DataHubValue::Kind::kNone:
      break;
  }
  return "-";
}

// Every Data Hub record with its decoded value, strings in "en-US".
void DataHub(const Report& r, const TextOptions&, std::string& out) {
  if (r.boot.dataHub.empty()) return;
  out += "\nData Hub records (" + std::to_string(r.boot.dataHub.size()) + "; instance/sub-instance, record, value)\n";
  // Text is padded but not cut, so an overlong name pushes the value to the right instead of
  // losing characters.
  auto padded = [](std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
  };
  // The sum is the two leading spaces plus the three padded columns, 42 in all. It must follow the
  // widths used for first below, or wrapped values would no longer start under the first one.
  constexpr size_t kValueColumn = 2 + 10 + 10 + 20;
  for (const scenario::DataHubEntry& e : r.boot.dataHub) {
    std::string value;
    for (const scenario::DataHubField& field : e.value) {
      const std::string text = DataHubValueText(field.value);
      // A field without a key prints its bare value, and the others print as key=value with a
      // space between fields.
      value += (value.empty() ? "" : " ") + (field.key.empty() ? text : field.key + "=" + text);
    }
    const std::string first = "  " + padded(e.subclass, 10) +
                              padded(std::to_string(e.instance) + "/" + std::to_string(e.subInstance), 10) +
                              padded(e.name, 20);
    out += Wrap(first, value, kValueColumn);
  }
}

std::string FeatureNames(uint64_t features) {
  // The position of a name is its bit number, so 0x22 (bits 1 and 5) gives "VMX AES". The order
  // must not change, and the loop bound has to grow with the list. Bits above the last name are
  // not shown.
  static const char* const kNames[] = {"SMX", "VMX", "XD", "DCA", "x2APIC", "AES", "HT"};
  std::string names;
  for (unsigned bit = 0; bit < 7; ++bit) {
    if ((features >> bit) & 1) names += (names.empty() ? "" : " ") + std::string(kNames[bit]);
  }
  return names.empty() ? "none" : names;
}

void Features(const Report& r, const TextOptions&, std::string& out) {
  if (!r.boot.features) return;
  out += "\nProcessor features\n";
  out += "  on every processor   " + FeatureNames(r.boot.features->capability) + "\n";
  out += "  enabled by the policy " + FeatureNames(r.boot.features->enabled) + "\n";
  out += "  S3 restore log       " + std::to_string(r.boot.msrLog.size()) + " of " +
         std::to_string(kMsrRestoreLogCapacity) + " records\n";
  Table table({"Number", "APIC ID", "IA32_FEATURE_CONTROL", "XD disable", "AES config", "Records"},
              {true, true, false, false, false, true});
  // An MSR missing from the processor's map is shown as "-", which keeps it apart from a register
  // that holds 0. The default mask passes the whole value.
  auto msr = [](const scenario::ProcessorEntry& p, uint32_t index, uint64_t mask = ~0ULL) {
    auto it = p.msrs.find(index);
    return it != p.msrs.end() ? Hex(it->second & mask) : std::string("-");
  };
  for (const scenario::ProcessorEntry& p : r.boot.processors) {
    // Processors that the driver did not number get no row here, although the log total above
    // still includes records of theirs.
    if (!p.number) continue;
    size_t records = 0;
    // Log records carry an APIC ID rather than the driver's number, so they are matched on that.
    for (const scenario::MsrLogRecord& record : r.boot.msrLog) records += record.apicId == p.apicId ? 1 : 0;
    table.Add({std::to_string(*p.number), std::to_string(p.apicId), msr(p, IA32_FEATURE_CONTROL),
               msr(p, IA32_MISC_ENABLE, IA32_MISC_ENABLE_XD_DISABLE), msr(p, IA32_AES_CONFIG),
               std::to_string(records)});
  }
  out += table.Text();
}

void S3AndLegacy(const Report& r, const TextOptions&, std::string& out) {
  const scenario::EbdaReport& ebda = r.boot.ebda;
  // A page reserved for the APs counts even if the EBDA address stayed the same, since it also
  // changes the legacy memory layout.
  const bool ebdaMoved = ebda.before != ebda.after || ebda.reservedPage;
  if (!r.boot.s3 && !r.boot.idleMode && !ebdaMoved) return;
  out += "\nS3 and legacy hand-off\n";
  if (ebdaMoved) {
    out += Wrap("  EBDA",
                "moved from " + Hex(ebda.before) + " to " + Hex(ebda.after) + "; conventional memory " +
                    std::to_string(ebda.conventionalKb) + " KiB" +
                    (ebda.reservedPage ? "; page " + Hex(*ebda.reservedPage) + " kept for the APs" : ""),
                4);
  }
  if (r.boot.idleMode) {
    const scenario::IdleModeReport& idle = *r.boot.idleMode;
    out += Wrap("  Idle APs", IdleModeText(idle.mode) + (idle.hint ? ", MWAIT hint " + Hex(*idle.hint) : ""), 4);
  }
  if (!r.boot.s3) {
    // The missing copy is mentioned only beside an idle mode. If the EBDA alone brought the
    // section up, nothing is said about S3.
    if (r.boot.idleMode) out += "  S3 data: no copy in SMRAM\n";
    return;
  }
  const scenario::SmramCpuDataReport& s3 = *r.boot.s3;
  out += Wrap("  S3 data",
              std::to_string(s3.size) + " bytes copied into SMRAM at " + Hex(s3.smramBase) + " from " + Hex(s3.staging),
              4);
  Table table({"Region", "Offset", "Size"}, {false, true, true});
  for (const scenario::SmramCpuDataReport::Region& region : s3.regions) {
    table.Add({region.name, std::to_string(region.offset), std::to_string(region.size)});
  }
  out += table.Text();
}

// 'procsim boot --audit' only.
void Audit(const Report& r, const TextOptions&, std::string& out) {
  if (!r.audit) return;
  out += "\nConfiguration audit\n" + AuditText(*r.audit);
}

void WarningList(const Report& r, const TextOptions&, std::string& out) {
  const std::vector<std::string> warnings = Warnings(r);
  // This section prints a line in either case, so a reader can tell a boot without warnings from a
  // report that was cut short.
  if (warnings.empty()) {
    out += "\nNo warnings\n";
    return;
  }
  out += "\nWarnings (" + std::to_string(warnings.size()) + ")\n";
  for (const std::string& warning : warnings) out += Wrap("  -", warning, 4);
}

// The sections in the order they are printed.
const std::function<void(const Report&, const TextOptions&, std::string&)> kSections[] = {
    Header, Processors, StatusCodes, ExceptionsAndStops, Requests,    Mtrrs, Microcode,
    Tpm,    DataHub,    Features,    MemoryMap,          S3AndLegacy, Audit, WarningList,
};

}  // namespace

// The section table is filled during static initialisation, so this must not be called from the
// initialiser of a static object elsewhere.
std::string TextReport(const Report& report, const TextOptions& options) {
  std::string out;
  for (const auto& section : kSections) section(report, options, out);
  return out;
}

}  // namespace procsim
