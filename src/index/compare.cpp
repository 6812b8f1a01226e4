/*
 * Compares two regions of source as sets of items, where an item is what the first capture group
 * of a pattern matches. Each side is turned into a line range, from a symbol in the index or from
 * explicit numbers, and read from disk. The matches become a map from item to line numbers, and
 * the two maps are compared by key. The outcome, errors included, is returned as text to show.
 */
#include "index/compare.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/pathguard.h"
#include "base/text.h"
#include "index/proof.h"
#include "index/resolve.h"

namespace zv::index {
namespace {

// Compiled once, on first use; the language makes that initialization thread-safe. Callers share
// the object read-only.
const RE2& defaultPattern() {
  static const RE2 re(kCompareDefaultPattern);
  return re;
}

std::string cannotRead(const std::string& file, std::string_view why) {
  return fmt::format("cannot read {}: {}", file, why);
}

// Streams lines [first, last] of a regular file ("\r\n" read as "\n"); the
// lines before are only counted, and reading stops once `last` is in. When
// the file ends before `first`, *total gets its number of lines.
Result<std::vector<std::string>> readLines(const std::string& abs, const std::string& file,
                                           int64_t first, int64_t last, int64_t* total) {
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return Status::error(cannotRead(file, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Status::error(cannotRead(file, "not a regular file"));
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the check above,
  // and O_NOCTTY keeps a terminal from becoming the controlling one. The type is checked again on
  // the descriptor, because the path may have been replaced in between.
  int fd = ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Status::error(cannotRead(file, std::strerror(errno)));
  // Closes the descriptor on each return below. Error messages are built before the destructor
  // runs, so close cannot disturb the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return Status::error(cannotRead(file, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Status::error(cannotRead(file, "not a regular file"));

  std::vector<std::string> out;
  // Holds the unfinished line across reads, since a line may span several buffers.
  std::string cur;
  int64_t line = 1;  // the line being read
  int64_t kept = 0;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::error(cannotRead(file, std::strerror(errno)));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line >= first) {
        kept += static_cast<int64_t>(piece.size());
        // Checked before appending, so the text held stays within the limit even for one huge
        // line. Line feeds and skipped lines do not count.
        if (kept > kProofMaxBytes)
          return Status::error(cannotRead(file, "region larger than 32 MiB"));
        cur.append(piece);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (line >= first) {
        // Tested on the assembled line, not on the piece, because "\r" can end one buffer and "\n"
        // begin the next.
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        out.push_back(std::move(cur));
        cur.clear();
      }
      // This return leaves *total untouched, which tells the caller that the end of the file was
      // not reached.
      if (++line > last) return out;
    }
  }
  // The text after the last line feed is one more line (empty when the file
  // ends with one).
  if (line >= first) out.push_back(std::move(cur));
  *total = line;
  return out;
}

}  // namespace

// A symbol takes precedence over file and line numbers given with it. Both routes then pass
// through the same containment and length checks.
Result<CompareRegion> resolveCompareRegion(const std::string& root, Store* store,
                                           const CompareSide& side) {
  std::string file = side.file;
  int64_t first = side.from;
  int64_t last = side.to;
  if (!side.symbol.empty()) {
    if (store == nullptr)
      return Status::error(
          fmt::format("no index available to resolve symbol {} \xE2\x80\x94 pass "
                      "file/from_line/to_line instead",
                      quoteQ(side.symbol)));
    RecordListPtr files = store->cachedFiles();
    std::optional<FoundSymbol> found =
        files ? findSymbolRecord(*files, side.symbol) : std::optional<FoundSymbol>{};
    if (!found)
      return Status::error(fmt::format("symbol not found in the index: {}", quoteQ(side.symbol)));
    file = found->path;
    first = found->sym.line;
    // An end line of 0 means the index has none, so the region takes the full allowed length.
    last = found->sym.endLine != 0 ? found->sym.endLine : first + kCompareMaxLines - 1;
  }
  if (file.empty() || first < 1)
    return Status::error("each side needs either a symbol, or file + from_line");
  std::optional<std::string> abs = containedPath(root, file);
  if (!abs) return Status::error(fmt::format("file outside project root: {}", file));
  // A missing, reversed or overlong range becomes a full window: from 10 with to 0 gives 10 +
  // kCompareMaxLines - 1.
  if (last < first || last - first + 1 > kCompareMaxLines) last = first + kCompareMaxLines - 1;

  int64_t total = -1;
  Result<std::vector<std::string>> lines = readLines(*abs, file, first, last, &total);
  if (!lines) return lines.status();
  if (total >= 0 && total < first)
    return Status::error(
        fmt::format("{} has only {} lines (asked to start at {})", file, total, first));
  // Taken from the lines really read, so the label is right when the file ends early: 3 lines from
  // 10 give 10-12. At least one line is present here.
  const int64_t end = first + static_cast<int64_t>(lines.value().size()) - 1;

  CompareRegion r;
  r.lines = std::move(lines.value());
  r.firstLine = first;
  r.label = fmt::format("{}:{}-{}", file, first, end);
  if (!side.symbol.empty()) r.label = fmt::format("{} ({})", side.symbol, r.label);
  return r;
}

CompareItems extractCompareItems(const std::vector<std::string>& lines, int64_t firstLine,
                                 const RE2& pattern) {
  CompareItems items;
  // One more than the groups, since slot 0 receives the whole match. A pattern without groups
  // yields no items.
  const int n = pattern.NumberOfCapturingGroups() + 1;
  if (n < 2) return items;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  std::string clean;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int64_t lineNo = firstLine + static_cast<int64_t>(i);
    std::string_view s = lines[i];
    // RE2 reads text as UTF-8 by default, so invalid bytes are replaced first. The copy lives
    // outside the loop because s and the match slots point into it.
    if (!utf8Valid(s)) {
      clean = sanitizeUTF8(s);
      s = clean;
    }
    // Every non-overlapping match, left to right: after an empty match move
    // on by one character; no empty match right after the previous match.
    size_t pos = 0;
    size_t prevEnd = std::string_view::npos;
    // With (a*) on "baac", the matches are empty at 0, "aa" at 1 to 3, then an empty one at 3 that
    // is refused because it touches the previous match, and an empty one at 4. Then pos becomes 5
    // and the loop ends.
    while (pos <= s.size() && pattern.Match(s, pos, s.size(), RE2::UNANCHORED, g.data(), n)) {
      const size_t ms = static_cast<size_t>(g[0].data() - s.data());
      const size_t me = ms + g[0].size();
      bool accept = true;
      if (me == pos) {
        if (ms == prevEnd) accept = false;
        // Steps over a whole character, so the next search does not start inside a multi-byte one.
        pos += pos < s.size() ? decodeRune(s, pos).size : 1;
      } else {
        pos = me;
      }
      prevEnd = me;
      // The group has no data when it took no part in the match, as in an untaken alternative. An
      // item found twice on one line records that line twice.
      if (accept && g[1].data() != nullptr && !g[1].empty())
        items[std::string(g[1].data(), g[1].size())].push_back(lineNo);
    }
  }
  return items;
}

// Only keys count, not how often or where an item occurs. {x, y} against {y, z} gives x only in A,
// z only in B and 1 shared.
CompareDiff compareItemSets(const CompareItems& a, const CompareItems& b) {
  CompareDiff d;
  for (const auto& [item, lines] : a) {
    if (b.count(item))
      ++d.shared;
    else
      d.onlyA.push_back(item);
  }
  for (const auto& [item, lines] : b)
    if (!a.count(item)) d.onlyB.push_back(item);
  return d;
}

namespace {

void itemLines(std::string& out, const std::vector<std::string>& only, const CompareItems& items) {
  for (const std::string& item : only) {
    std::string q = quoteQ(item);
    // Width is counted in characters, not bytes, so non-ASCII items align too. Longer items are
    // not cut.
    size_t width = runeCount(q);
    if (width < 40) q.append(40 - width, ' ');
    out += fmt::format("  {}  line {}\n", q, items.at(item).front());
  }
}

}  // namespace

std::string renderCompare(const std::string& root, Store* store, const CompareSide& a,
                          const CompareSide& b, std::string_view pattern) {
  // Must outlive re, which points into it when the caller supplies a pattern.
  std::optional<RE2> own;
  const RE2* re = &defaultPattern();
  if (!trimSpace(pattern).empty()) {
    RE2::Options opts;
    // A bad pattern is reported in the returned text instead of RE2's log.
    opts.set_log_errors(false);
    own.emplace(pattern, opts);
    if (!own->ok()) return "ERROR: invalid pattern: " + own->error();
    if (own->NumberOfCapturingGroups() == 0)
      return "ERROR: the pattern needs one capture group \xE2\x80\x94 the ( ) part is what "
             "defines an item";
    re = &*own;
  }
  Result<CompareRegion> ra = resolveCompareRegion(root, store, a);
  if (!ra) return "ERROR (side a): " + ra.message();
  Result<CompareRegion> rb = resolveCompareRegion(root, store, b);
  if (!rb) return "ERROR (side b): " + rb.message();

  CompareItems ia = extractCompareItems(ra.value().lines, ra.value().firstLine, *re);
  CompareItems ib = extractCompareItems(rb.value().lines, rb.value().firstLine, *re);
  CompareDiff d = compareItemSets(ia, ib);
  const std::string& la = ra.value().label;
  const std::string& lb = rb.value().label;

  std::string out = fmt::format("=== code_compare ===\nA: {}  ({} items)\nB: {}  ({} items)\n\n",
                                la, ia.size(), lb, ib.size());
  // When neither list has entries, shared tells equal sets from two empty ones, so finding nothing
  // is not reported as being in sync.
  if (!d.onlyA.empty() || !d.onlyB.empty()) {
    out += fmt::format(
        "VERDICT: DIVERGED \xE2\x80\x94 {} item(s) only in A, {} only in B, {} shared.\n\n",
        d.onlyA.size(), d.onlyB.size(), d.shared);
    if (!d.onlyA.empty()) {
      out += fmt::format("Only in A ({}):\n", la);
      itemLines(out, d.onlyA, ia);
      out += "\n";
    }
    if (!d.onlyB.empty()) {
      out += fmt::format("Only in B ({}):\n", lb);
      itemLines(out, d.onlyB, ib);
    }
  } else if (d.shared > 0) {
    out += fmt::format("VERDICT: IN SYNC \xE2\x80\x94 the two sides hold the same {} item(s).\n",
                       d.shared);
  } else {
    out +=
        "VERDICT: no items matched on either side \xE2\x80\x94 check the pattern (default: "
        "double-quoted strings).\n";
  }
  return out;
}

}  // namespace zv::index
