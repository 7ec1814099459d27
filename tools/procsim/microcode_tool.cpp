// procsim microcode make | check.
#include "tools/procsim/microcode_tool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "microcode/microcode_match.h"
#include "platform/sim/microcode_patch.h"
#include "tools/procsim/json_writer.h"

namespace procsim {

namespace {

// Makes test microcode patches, checks patch files, and loads patches for other commands. It reads
// argv by itself, without CLI11, and reports bad usage through a return code instead of an
// exception. For make, the options fill a recipe that is built, optionally corrupted and then
// written. For check, each file is split into pieces, each piece becomes a report, and only when
// all files are read are the reports printed as text or JSON. Loading uses the same file reader
// and splitter, but keeps only pieces that hold a whole patch.
constexpr int kExitUsage = 2;

void PrintMicrocodeHelp() {
  std::printf(
      "usage: procsim microcode make --signature S --platforms MASK --revision R [--extended S:MASK ...]\n"
      "                              [--corrupt header|data|extended] [--data-size N] [--date D] [--seed N]\n"
      "                              -o FILE\n"
      "       procsim microcode check FILE... [--signature S] [--platform-id N] [--json]\n"
      "\n"
      "make writes one test patch: S, MASK, R and D hexadecimal, N decimal (0: the 2048-byte form);\n"
      "  every checksum holds unless --corrupt changes a byte under one of them.\n"
      "check reports, for every patch of every file (patches may follow each other in a file),\n"
      "  whether it is well formed (header version, sizes, checksums) and, with --signature\n"
      "  (CPUID leaf 1 EAX, hexadecimal) and --platform-id (0 to 7, default 0), whether the\n"
      "  driver would keep and load it, and why.\n");
}

struct UsageFailure {
  std::string message;
};

// Accepts text only if all of it is a number up to max, so "12k" fails at the 'k'. A leading '-'
// is refused first because strtoull would wrap it round to a large positive value. Base 16 takes
// "906EA" and "0x906EA" alike. The callers here pass a max of at most 32 bits, which is why they
// can cast the result to uint32_t without loss.
std::optional<uint64_t> Parse(const std::string& text, int base, uint64_t max) {
  if (text.empty() || text[0] == '-') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return std::nullopt;
  return value;
}

// Returns the exit code, so that a caller can print the message and leave in one statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "procsim microcode: %s (see 'procsim microcode --help')\n", message.c_str());
  return kExitUsage;
}

// Replaces what bytes held. An empty file counts as read and leaves bytes empty, so callers test
// for that themselves.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// The "matches" texts are for ClassifyMicrocodePatch's verdicts. CheckMicrocodePatchStructure uses
// MicrocodeMatchHeader to say that the structure holds, and CheckPatch words that case itself as
// "well formed".
const char* VerdictText(MICROCODE_VERDICT verdict) {
  switch (verdict) {
    case MicrocodeMatchHeader:
      return "matches through its header";
    case MicrocodeMatchExtended:
      return "matches through an extended entry";
    case MicrocodeBadHeaderVersion:
      return "header version is not 1";
    case MicrocodeBadSizeAlignment:
      return "sizes: data size or total size is not a multiple of 4";
    case MicrocodeTotalSizeTooSmall:
      return "sizes: total size is below data size + 48";
    case MicrocodeExtendedAreaTooSmall:
      return "sizes: the extended area is too small for its header and entry count";
    case MicrocodeRevisionRejected:
      return "the revision rule rejects it";
    case MicrocodeBadChecksum:
      return "checksum: header and data do not sum to 0";
    case MicrocodeNoExtendedTable:
      return "signature or platform: the header does not name this processor and there is no extended table";
    case MicrocodeBadExtendedChecksum:
      return "checksum: the extended table does not sum to 0";
    case MicrocodeNoExtendedEntries:
      return "signature or platform: the header does not name this processor and the extended table has no entry";
    case MicrocodeNoMatchingEntry:
      return "signature or platform: neither the header nor an extended entry (with a checksum matching the "
             "header's) names this processor";
  }
  return "unknown";
}

// Works in stages that each may end the run: read the options, check that the required ones were
// given, build, corrupt, write. A failure at any stage returns 2, also when the file can't be
// written.
int RunMake(int argc, char** argv) {
  sim::MicrocodePatchRecipe recipe;
  // Starts as kNone and not empty, because it is dereferenced later even without --corrupt. An
  // unknown name makes it empty, and that returns at once.
  std::optional<sim::MicrocodeCorruption> corruption = sim::MicrocodeCorruption::kNone;
  std::string output;
  // Separate flags, because 0 is an accepted value for all three and can't stand for "not given".
  bool haveSignature = false;
  bool havePlatforms = false;
  bool haveRevision = false;
  // The first three arguments are the program, "microcode" and "make".
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't see it again as an option.
    // Call it at most once per option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // A missing argument and an unreadable one both come back empty, so one message per option
    // covers both.
    auto number = [&](int base, uint64_t max) -> std::optional<uint64_t> {
      auto text = value();
      return text ? Parse(*text, base, max) : std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      PrintMicrocodeHelp();
      return 0;
    }
    std::optional<uint64_t> n;
    if (arg == "--signature") {
      // The test asks whether a number was read, not whether it is nonzero: "--signature 0" is
      // accepted.
      if (!(n = number(16, 0xFFFFFFFF))) return Usage("--signature takes a 32-bit hexadecimal value");
      recipe.signature = static_cast<uint32_t>(*n);
      haveSignature = true;
    } else if (arg == "--platforms") {
      if (!(n = number(16, 0xFFFFFFFF))) return Usage("--platforms takes a 32-bit hexadecimal mask");
      recipe.platforms = static_cast<uint32_t>(*n);
      havePlatforms = true;
    } else if (arg == "--revision") {
      if (!(n = number(16, 0xFFFFFFFF))) return Usage("--revision takes a 32-bit hexadecimal value");
      recipe.revision = static_cast<uint32_t>(*n);
      haveRevision = true;
    } else if (arg == "--date") {
      if (!(n = number(16, 0xFFFFFFFF))) return Usage("--date takes a 32-bit hexadecimal value");
      recipe.date = static_cast<uint32_t>(*n);
    } else if (arg == "--data-size") {
      if (!(n = number(10, 0xFFFFFF))) return Usage("--data-size takes a byte count");
      recipe.dataSize = static_cast<uint32_t>(*n);
    } else if (arg == "--seed") {
      if (!(n = number(10, 0xFFFFFFFF))) return Usage("--seed takes a number");
      recipe.seed = static_cast<uint32_t>(*n);
    } else if (arg == "--extended") {
      // One or more S:MASK values.
      bool any = false;
      // Takes entries until the next option: "--extended 906EA:22 906EB:2 -o out" adds two and
      // leaves -o to the outer loop. A repeated --extended adds to the same list.
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0 && std::strcmp(argv[i + 1], "-o") != 0) {
        const std::string entry = argv[++i];
        const size_t colon = entry.find(':');
        // Without a colon both halves stay empty, which avoids a substr on npos. The split is at
        // the first colon, so in "A:B:C" the mask "B:C" fails to parse.
        auto signature = colon == std::string::npos ? std::nullopt : Parse(entry.substr(0, colon), 16, 0xFFFFFFFF);
        auto mask = colon == std::string::npos ? std::nullopt : Parse(entry.substr(colon + 1), 16, 0xFFFFFFFF);
        if (!signature || !mask) return Usage("--extended takes SIGNATURE:MASK, hexadecimal");
        recipe.extended.emplace_back(static_cast<uint32_t>(*signature), static_cast<uint32_t>(*mask));
        any = true;
      }
      if (!any) return Usage("--extended takes SIGNATURE:MASK");
    } else if (arg == "--corrupt") {
      auto name = value();
      corruption = name ? sim::MicrocodeCorruptionFromName(*name) : std::nullopt;
      if (!corruption) return Usage("--corrupt takes header, data or extended");
    } else if (arg == "-o" || arg == "--output") {
      auto path = value();
      if (!path) return Usage("-o takes a file");
      output = *path;
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  if (!haveSignature || !havePlatforms || !haveRevision) {
    return Usage("make needs --signature, --platforms and --revision");
  }
  if (output.empty()) return Usage("make needs -o FILE");
  std::string error;
  std::vector<uint8_t> patch = sim::BuildMicrocodePatch(recipe, &error);
  // An empty patch is the sign of a recipe that couldn't be built; error then holds the reason.
  if (patch.empty()) return Usage(error);
  // Corruption comes after the build, so it changes a finished patch and its checksums aren't
  // worked out again over the changed byte.
  if (!sim::CorruptMicrocodePatch(&patch, *corruption)) return Usage("--corrupt extended needs --extended");
  // Opened only now because trunc empties an existing file; a bad option or recipe leaves the old
  // output untouched.
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
  if (!file) {
    std::fprintf(stderr, "procsim microcode: cannot write %s\n", output.c_str());
    return kExitUsage;
  }
  return 0;
}

struct ExtendedEntryReport {
  uint32_t signature = 0;
  uint32_t platforms = 0;
  bool checksumOk = false;
};

// The result for one piece of a file. structure tells only how the patch is built, while reason
// turns into the driver's verdict once a signature is given. matches stays empty without a
// signature, which is different from false. header holds real values only when haveHeader is set.
struct PatchReport {
  std::string file;
  size_t offset = 0;
  size_t length = 0;
  bool wellFormed = false;
  std::string reason;
  std::string structure;
  bool haveHeader = false;
  MICROCODE_HEADER header{};
  std::vector<ExtendedEntryReport> extended;
  std::optional<bool> matches;
};

// Each step makes sure of the bytes the next one reads: 48 for the header, then the extent the
// header claims, and only then the checks on the patch itself. The two truncated cases return
// early, with matches set to false if a signature was asked about.
PatchReport CheckPatch(const std::string& file, const std::vector<uint8_t>& bytes, size_t offset, size_t length,
                       std::optional<uint32_t> signature, uint32_t platformId) {
  PatchReport r;
  r.file = file;
  r.offset = offset;
  r.length = length;
  const uint8_t* patch = bytes.data() + offset;
  if (length < kMicrocodeHeaderSize) {
    r.structure = r.reason = "truncated: fewer than 48 bytes";
    if (signature) r.matches = false;
    return r;
  }
  r.haveHeader = true;
  r.header = ReadMicrocodeHeader(patch);
  // The driver reads at most this far, and only once the sizes agree.
  const uint64_t extent = r.header.DataSize == 0
                              ? kMicrocodeDefaultTotalSize
                              : (r.header.TotalSize < kMicrocodeHeaderSize ? kMicrocodeHeaderSize : r.header.TotalSize);
  // A DataSize of 0 stands for the default total size, and a TotalSize below the header size is
  // raised to it, so a claimed 16 counts as 48. A piece that ends exactly at the extent passes.
  if (extent > length) {
    r.structure = r.reason = "truncated: the file ends inside the patch";
    if (signature) r.matches = false;
    return r;
  }
  const MICROCODE_VERDICT structure = CheckMicrocodePatchStructure(patch);
  r.wellFormed = structure == MicrocodeMatchHeader;
  r.structure = r.wellFormed ? "well formed" : VerdictText(structure);
  // The entries are listed whatever the structure check said, so a patch that isn't well formed
  // can still show them.
  const UINT32 entries = MicrocodeExtendedEntryCount(patch);
  for (UINT32 i = 0; i < entries; ++i) {
    const MICROCODE_EXTENDED_SIGNATURE entry = MicrocodeExtendedEntry(patch, i);
    // Each entry's checksum is compared with the header's and only recorded here; wellFormed
    // doesn't change with it.
    r.extended.push_back(
        {entry.ProcessorSignature, entry.ProcessorFlags, MicrocodeEntryChecksumMatches(&r.header, &entry) == TRUE});
  }
  if (!signature) {
    r.reason = r.structure;
    return r;
  }
  UINT32 index = 0;
  // What discovery decides: current revision 0 under the start-up rule.
  const MICROCODE_VERDICT verdict = ClassifyMicrocodePatch(*signature, platformId, patch, 0, FALSE, &index);
  r.matches = verdict == MicrocodeMatchHeader || verdict == MicrocodeMatchExtended;
  r.reason = VerdictText(verdict);
  // The index is filled in by the classification and means something only for a match through an
  // extended entry.
  if (verdict == MicrocodeMatchExtended) r.reason += " (entry " + std::to_string(index) + ")";
  return r;
}

// Options and files may come in any order, because all arguments are read before the first file is
// opened. Nothing goes to stdout until every file has been read.
int RunCheck(int argc, char** argv) {
  std::vector<std::string> files;
  std::optional<uint32_t> signature;
  uint32_t platformId = 0;
  bool json = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintMicrocodeHelp();
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--signature") {
      // i moves on only if there is a next argument; a missing value and a bad one give the same
      // message.
      auto n = i + 1 < argc ? Parse(argv[++i], 16, 0xFFFFFFFF) : std::nullopt;
      if (!n) return Usage("--signature takes a 32-bit hexadecimal value");
      signature = static_cast<uint32_t>(*n);
    } else if (arg == "--platform-id") {
      auto n = i + 1 < argc ? Parse(argv[++i], 10, 7) : std::nullopt;
      if (!n) return Usage("--platform-id takes 0 to 7");
      platformId = static_cast<uint32_t>(*n);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option '" + arg + "'");
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage("check needs at least one FILE");

  std::vector<PatchReport> reports;
  for (const std::string& file : files) {
    std::vector<uint8_t> bytes;
    // One unreadable file ends the whole run with 2, and the reports gathered so far are dropped.
    if (!ReadFile(file, &bytes)) {
      std::fprintf(stderr, "procsim microcode: cannot read %s\n", file.c_str());
      return kExitUsage;
    }
    // An empty file gets a report of its own, not well formed, so it shows in the output and makes
    // the exit code 1.
    if (bytes.empty()) {
      PatchReport r;
      r.file = file;
      r.structure = r.reason = "truncated: empty file";
      if (signature) r.matches = false;
      reports.push_back(r);
    }
    for (const auto& [offset, length] : sim::SplitMicrocodeFile(bytes)) {
      reports.push_back(CheckPatch(file, bytes, offset, length, signature, platformId));
    }
  }

  bool allGood = true;
  // Without a signature matches is empty and counts as good, so the structure alone decides. With
  // one, a patch must be both well formed and matching.
  for (const PatchReport& r : reports) allGood = allGood && r.wellFormed && r.matches.value_or(true);

  if (json) {
    JsonWriter j;
    j.BeginArray();
    for (const PatchReport& r : reports) {
      j.BeginObject();
      j.Key("file").String(r.file);
      j.Key("offset").Number(r.offset);
      j.Key("length").Number(r.length);
      j.Key("well_formed").Bool(r.wellFormed);
      j.Key("reason").String(r.reason);
      j.Key("structure").String(r.structure);
      if (r.haveHeader) {
        j.Key("signature").Hex32(r.header.ProcessorSignature);
        j.Key("platforms").Hex32(r.header.ProcessorFlags);
        j.Key("revision").Hex32(r.header.UpdateRevision);
        j.Key("data_size").Number(r.header.DataSize);
        j.Key("total_size").Number(r.header.TotalSize);
      } else {
        // The keys stay present with null, so every object in the array has the same set of keys,
        // also for a piece too short to hold a header.
        for (const char* key : {"signature", "platforms", "revision", "data_size", "total_size"}) j.Key(key).Null();
      }
      j.Key("extended").BeginArray();
      for (const ExtendedEntryReport& e : r.extended) {
        j.BeginObject();
        j.Key("signature").Hex32(e.signature);
        j.Key("platforms").Hex32(e.platforms);
        j.Key("checksum_ok").Bool(e.checksumOk);
        j.EndObject();
      }
      j.EndArray();
      // null says that no signature was given; false says that the patch didn't match the one
      // given.
      if (r.matches) {
        j.Key("matches").Bool(*r.matches);
      } else {
        j.Key("matches").Null();
      }
      j.EndObject();
    }
    j.EndArray();
    std::cout << j.Take() << "\n";
  } else {
    for (const PatchReport& r : reports) {
      std::printf("%s @%zu (%zu bytes): ", r.file.c_str(), r.offset, r.length);
      if (r.haveHeader) {
        std::printf("signature 0x%08X platforms 0x%02X revision 0x%08X, ", r.header.ProcessorSignature,
                    r.header.ProcessorFlags, r.header.UpdateRevision);
      }
      // The joined string is a temporary that lives until the end of this printf call, which is
      // long enough for its c_str.
      std::printf("%s", r.wellFormed ? "well formed" : ("NOT well formed: " + r.structure).c_str());
      // The reason is printed only with a verdict; without a signature it would repeat the
      // structure text.
      if (r.matches) std::printf("; %s: %s", *r.matches ? "kept" : "not kept", r.reason.c_str());
      std::printf("\n");
      for (const ExtendedEntryReport& e : r.extended) {
        std::printf("    extended: signature 0x%08X platforms 0x%02X%s\n", e.signature, e.platforms,
                    e.checksumOk ? "" : " (entry checksum does not match the header's)");
      }
    }
  }
  return allGood ? 0 : 1;
}

}  // namespace

// Adds to *patches without clearing it, so after a failure the patches of earlier files are still
// there. An empty file is an error here, whereas check reports it and goes on.
bool ReadMicrocodeFiles(const std::vector<std::string>& files, std::vector<std::vector<uint8_t>>* patches,
                        std::string* error) {
  for (const std::string& file : files) {
    std::vector<uint8_t> bytes;
    if (!ReadFile(file, &bytes) || bytes.empty()) {
      *error = "cannot read microcode file " + file;
      return false;
    }
    for (const auto& [offset, length] : sim::SplitMicrocodeFile(bytes)) {
      // A piece shorter than its header says would let the driver read past
      // the buffer: only whole patches are handed out.
      const uint8_t* piece = bytes.data() + offset;
      // The length test must come first: MicrocodePatchSize reads the header, which has to lie
      // inside the buffer.
      if (length < kMicrocodeHeaderSize || MicrocodePatchSize(piece) > length) {
        std::fprintf(stderr, "procsim: %s: %zu bytes at offset %zu are not a whole patch; not handed out\n",
                     file.c_str(), length, offset);
        // A cut-off piece costs only itself. The other pieces are still taken and the function
        // still returns true, so a caller can end up with fewer patches than pieces, or none.
        continue;
      }
      // Copies the bytes, because the file's buffer ends with this turn of the loop.
      patches->emplace_back(piece, piece + length);
    }
  }
  return true;
}

// Passes argv on unshifted, so both verbs start reading their own arguments at index 3.
int RunMicrocodeCommand(int argc, char** argv) {
  if (argc < 3) return Usage("microcode needs make or check");
  const std::string verb = argv[2];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    PrintMicrocodeHelp();
    return 0;
  }
  if (verb == "make") return RunMake(argc, argv);
  if (verb == "check") return RunCheck(argc, argv);
  return Usage("unknown microcode command '" + verb + "'");
}

}  // namespace procsim
