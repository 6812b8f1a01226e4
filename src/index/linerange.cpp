/*
 * Answers requests for part of a project file in two forms: the numbered lines of a "path:from-to"
 * range, or an outline of the symbols the store holds for the file. For a range, the argument is
 * parsed, the path is checked against the root and the deny rules, and the file is split into
 * lines and cut to at most kReadWindow of them, with Next telling where to go on. The outline
 * takes its rows from the store and reads the disk only for its head line. Both return an empty
 * answer when the argument is not of their form, and record the tokens of what they answer.
 */
#include "index/linerange.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/makestat.h"
#include "index/store.h"
#include "projects/registry.h"

namespace zv::index {

// A decimal integer with an optional sign, the whole text; nullopt otherwise
// (also on overflow).
std::optional<int64_t> atoi64(std::string_view s) {
  // An empty text is no number; contextRangeSpec relies on this to turn the missing end of
  // "a.go:10-" into 0.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying that v * 10 + digit stays within 2^63, one more than INT64_MAX, so
    // that the magnitude of INT64_MIN still fits. With v = 922337203685477580, the digit 8 passes
    // and 9 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) + 1 - static_cast<uint64_t>(c - '0')) / 10)
      return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // 2^63 is valid only with a minus sign.
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Negating in unsigned arithmetic avoids the signed overflow that -INT64_MIN would be.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Estimates four bytes a token, rounded up: 0 bytes give 0, 4 give 1 and 5 give 2.
int64_t tokensOfBytes(size_t n) {
  return static_cast<int64_t>((n + 3) / 4);
}

namespace {

void recordSaving(const projects::SessionsDBPtr& sdb, std::string_view tool, std::string_view query,
                  std::string_view sender, int64_t tokens) {
  // Without a sessions database the answer is still given, just not recorded.
  if (!sdb) return;
  projects::SavedRecord rec = index::makeStat(tool, query, sender, tokens);
  projects::SavingsStore(sdb).Append(std::move(rec));
}

// Symbols with all the symbols nested in them.
int64_t symCount(const std::vector<Symbol>& syms) {
  // Must count the same symbols as outlineWalk visits, since the outline reports total minus
  // written as the rows left out. A class with two methods counts 3.
  int64_t n = 0;
  for (const auto& s : syms)
    n += 1 + symCount(s.methods);
  return n;
}

}  // namespace

std::string ReadRange::header() const {
  std::string h =
      fmt::format("{} lines {}-{} of {} (~{} tokens)", File, From, To, TotalLines, Tokens);
  if (Next > 0) h += fmt::format(" \u00b7 next: from={}", Next);
  if (Truncated) h += fmt::format(" \u00b7 cut at {} lines a call", kReadWindow);
  return h;
}

Json readRangeToJson(const ReadRange& r) {
  Json j = Json::object();
  j["file"] = r.File;
  j["from"] = r.From;
  j["to"] = r.To;
  j["lines"] = r.Lines;
  j["total_lines"] = r.TotalLines;
  j["tokens"] = r.Tokens;
  j["truncated"] = r.Truncated;
  // The key is present only when lines remain, so its absence tells a client that the end was
  // reached.
  if (r.Next != 0) j["next"] = r.Next;
  j["text"] = r.Text;
  return j;
}

// The views point into content, which must outlive them. "a\r\nb\n" gives "a" and "b", "a\n\n"
// gives "a" and an empty line, and "\n" gives no lines. A CR with no LF after it stays in its
// line.
std::vector<std::string_view> splitReadLines(std::string_view content) {
  // The content with CR LF read as LF is walked in place: a CR directly before
  // an LF is left out of its line.
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  std::string_view text = content;
  // One final line ending (LF or CR LF) removed.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// Line numbers start at 1 and both ends are included. A from below 1 reads as 1, while one past
// the end is an error, except in a file without lines, which gives an empty range. refused is set
// only when the deny rules reject the file, so a caller can tell that from other failures.
Result<ReadRange> readLineRange(const std::string& root, std::string_view fileIn, int64_t from,
                                int64_t to, bool numbered, bool* refused) {
  if (refused) *refused = false;
  std::string file(trimSpace(fileIn));
  if (file.empty()) return errorStatus("file is required");
  std::optional<std::string> abs = containedPath(root, file);
  if (!abs) return errorStatus("file outside project root");
  std::string reason = readDeniedReason(root, file);
  if (!reason.empty()) {
    if (refused) *refused = true;
    return errorStatus("refused: " + file + " is " + reason);
  }
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return errorStatus("file not found: " + file);
  Result<std::string> content = readFile(*abs);
  if (!content) return errorStatus("cannot read " + file + ": " + content.message());
  const std::string& data = content.value();
  // Only the first kBinaryProbe bytes are searched for a NUL; a later one does not stop the read.
  if (std::string_view(data).substr(0, kBinaryProbe).find('\0') != std::string_view::npos)
    return errorStatus(file + " is a binary file");
  std::vector<std::string_view> lines = splitReadLines(data);
  const int64_t total = static_cast<int64_t>(lines.size());
  if (from < 1) from = 1;
  ReadRange rr;
  rr.File = file;
  if (total == 0) return rr;
  if (from > total)
    return errorStatus(
        fmt::format("{} has {} lines (asked to start at line {})", file, total, from));
  int64_t last;
  // An end that is 0 or lies before from counts as open and gets a full window. Truncated is set
  // only when an explicit end asked for more than the window; an open read signals the rest
  // through Next alone.
  if (to >= 1 && to >= from) {
    if (to - from + 1 > kReadWindow) {
      last = from + kReadWindow - 1;
      rr.Truncated = true;
    } else {
      last = to;
    }
  } else {
    last = from + kReadWindow - 1;
  }
  if (last > total) last = total;
  std::string text;
  for (int64_t n = from; n <= last; ++n) {
    std::string_view line = lines[static_cast<size_t>(n - 1)];
    if (numbered) {
      text += std::to_string(n);
      text += ": ";
    }
    text += line;
    text += '\n';
  }
  rr.From = from;
  rr.To = last;
  rr.Lines = last - from + 1;
  rr.TotalLines = total;
  // With 10 lines in all, a read ending at 4 gives 5, and one ending at 10 gives 0 for nothing
  // left.
  rr.Next = last < total ? last + 1 : 0;
  // Counted on the finished text, so line numbers and line ends are included.
  rr.Tokens = tokensOfBytes(text.size());
  rr.Text = std::move(text);
  return rr;
}

// Tries file before name, and the first one that parses wins. "a.go:10-20" gives 10 and 20, and
// "a.go:10-" gives 10 and 0, the open end. The path part is greedy, so it may itself hold colons.
// A start of 0 or one that overflows is passed over; an end that overflows reads as open.
RangeSpec contextRangeSpec(std::string_view name, std::string_view file) {
  static const RE2 kRange(R"(^(.+):(\d+)-(\d*)$)");
  for (std::string_view arg : {file, name}) {
    std::string a(trimSpace(arg));
    std::string f, fromText, toText;
    if (!RE2::FullMatch(a, kRange, &f, &fromText, &toText)) continue;
    std::optional<int64_t> from = atoi64(fromText);
    if (!from || *from <= 0) continue;
    RangeSpec s;
    s.file = f;
    s.from = *from;
    s.to = atoi64(toText).value_or(0);
    s.found = true;
    return s;
  }
  return {};
}

ContextAnswer contextRangeText(const std::string& root, std::string_view name,
                               std::string_view file, std::string_view sender,
                               const projects::SessionsDBPtr& savings) {
  RangeSpec spec = contextRangeSpec(name, file);
  if (!spec.found) return {};
  Result<ReadRange> rr = readLineRange(root, spec.file, spec.from, spec.to, true);
  // A failed read also returns true: the argument was a range, so the error is the answer, unlike
  // the empty result above.
  if (!rr) return {"error: " + rr.message(), true};
  const ReadRange& res = rr.value();
  recordSaving(savings, "read", fmt::format("{}:{}-{}", res.File, res.From, res.To), sender,
               res.Tokens);
  return {res.header() + "\n" + res.Text, true};
}

namespace {

// Lists each symbol before those nested in it, two spaces deeper a level. Past kMaxRows the walk
// goes on but adds no rows, so written is also the offset of the first row left out.
void outlineWalk(const std::vector<Symbol>& syms, int depth, int& written, int64_t& seen,
                 std::string& out) {
  constexpr int kMaxRows = 300;
  for (const auto& s : syms) {
    ++seen;
    if (written < kMaxRows) {
      std::string lines = std::to_string(s.line);
      // A symbol on one line shows "12", a longer one "12-20".
      if (s.endLine > s.line) lines += "-" + std::to_string(s.endLine);
      out += std::string(static_cast<size_t>(depth) * 2, ' ') + lines + " " + s.kind + " " +
             (s.qualified.empty() ? s.name : s.qualified) + "\n";
      ++written;
    }
    outlineWalk(s.methods, depth + 1, written, seen, out);
  }
}

}  // namespace

ContextAnswer contextFileOutline(index::Store* store, const std::string& root,
                                 std::string_view nameIn, std::string_view sender,
                                 const projects::SessionsDBPtr& savings) {
  std::string name(nameIn);
  std::replace(name.begin(), name.end(), '\\', '/');
  name = std::string(trimSpace(name));
  if (hasPrefix(name, "./")) name.erase(0, 2);
  if (store == nullptr || name.empty()) return {};
  // A name with neither a slash nor a dot is taken as no path and is not looked up in the store.
  if (name.find('/') == std::string::npos && name.find('.') == std::string::npos) return {};
  if (name.back() == '.') return {};
  Result<index::FileRecord> rec = store->getFile(name);
  if (!rec) return {};
  const index::FileRecord& fr = rec.value();
  std::string out;
  const int64_t total = symCount(fr.Symbols);
  // When no path comes back, or the file is gone from disk, only the head line is dropped; the
  // rows still come from the store.
  if (std::optional<std::string> abs = readablePath(root, fr.Path)) {
    struct stat st {};
    if (::stat(abs->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      int64_t lineCount = 0;
      // Counting lines means reading the whole file, so that is limited to 4 MiB; the token
      // estimate needs just the size from stat.
      if (st.st_size <= (4 << 20)) {
        if (Result<std::string> c = readFile(*abs)) lineCount = countLines(c.value());
      }
      out += fmt::format(
          "{} \u2014 {} lines, ~{} tokens whole, {} symbols. Ask a symbol (code_context <name>) "
          "or a range (code_context name=\"{}:<from>-<to>\").\n",
          fr.Path, lineCount, (static_cast<int64_t>(st.st_size) + 3) / 4, total, fr.Path);
    }
  }
  int written = 0;
  int64_t seen = 0;
  outlineWalk(fr.Symbols, 0, written, seen, out);
  if (written < total)
    out += fmt::format("\u2026 {} more symbols: REST GET /outline?file={}&offset={}\n",
                       total - written, fr.Path, written);
  recordSaving(savings, "outline", fr.Path, sender, index::tok(out));
  return {out, true};
}

int64_t countLines(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line end still counts: "a\nb" and "a\nb\n" both give 2.
  if (text.back() != '\n') ++n;
  return n;
}

}  // namespace zv::index
