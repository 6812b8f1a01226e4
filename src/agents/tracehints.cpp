/*
 * Remembers per session code what was read, edited and delivered in a brief, and turns that into
 * at most one short hint per read or search call. The traceNote functions feed a table shared
 * under one mutex. agentTraceHint copies what it needs from there, checks files and the index with
 * the mutex released, and leaves the last word to giveOnce, which locks again. agentTraceTurn
 * opens a new turn: it resets the hint count and may spend one hint itself.
 */
#include "agents/tracehints.h"

#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "agents/trace.h"
#include "agents/tracesum.h"
#include "base/files.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/store.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

constexpr size_t kReadsPerFile = 16;
constexpr size_t kDeliveredPerFile = 32;
constexpr size_t kStatesBeforeSweep = 512;
constexpr auto kStateIdle = std::chrono::hours(6);
constexpr int kHintsPerTurn = 2;
// Takes the place of an open range end in overlaps, so it must be larger than real line numbers.
constexpr int64_t kFileEnd = 1073741824;
constexpr int64_t kMaxCountBytes = 4 * 1024 * 1024;
// A file of exactly this many lines gets no hint; one line more does.
constexpr int64_t kWholeLines = 300;

// One noted read; a from or to of 0 leaves that end open, so 0 and 0 mean the whole file.
struct SeenRead {
  SysTime at{};
  int64_t from = 0, to = 0, lines = 0;
};
struct Delivered {
  SysTime at{};
  int64_t from = 0, to = 0;
  std::string sym, hash;
};
// What is known of one code. The maps are keyed by file path, which must be spelled as
// agentTraceSummarize puts it in row.File, or lookups miss. The queues run from oldest to newest.
struct Live {
  std::map<std::string, std::deque<SeenRead>> reads;
  std::map<std::string, SysTime> edits;
  int turnHint = 0;
  int whole = 0;
  int64_t wholeTok = 0;
  // Hint texts already shown. A new turn does not clear them, so a text is not repeated while this
  // state lives.
  std::set<std::string> given;
  SysTime seen{};
  std::map<std::string, std::deque<Delivered>> delivered;
};

// Every session's state in one run, in its services object.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string, Live> m;  // guarded by mu
};
Table& table() {
  return projects::services().state<Table>();
}

// The state of a code, made when missing (mutex held).
Live& liveOf(Table& t, const std::string& code, SysTime now) {
  // A known code returns before the sweep. Idle states are removed only when a new code arrives
  // and more than 512 are held, so the table can grow beyond that while its states are in use. The
  // reference may be used only under the mutex, as a later sweep can erase the state.
  if (auto it = t.m.find(code); it != t.m.end()) {
    it->second.seen = now;
    return it->second;
  }
  if (t.m.size() > kStatesBeforeSweep) {
    for (auto it = t.m.begin(); it != t.m.end();) {
      if (it->second.seen < now - kStateIdle)
        it = t.m.erase(it);
      else
        ++it;
    }
  }
  Live& l = t.m[code];
  l.seen = now;
  return l;
}

// Both ends are inclusive, and one shared line is enough. 40-0 and 10-41 overlap, since the open
// end passes 10 and 41 reaches 40; 1-20 and 21-30 do not.
bool overlaps(int64_t aFrom, int64_t aTo, int64_t bFrom, int64_t bTo) {
  auto lo = [](int64_t v) { return v <= 0 ? 1 : v; };
  auto hi = [](int64_t v) { return v <= 0 ? kFileEnd : v; };
  return hi(aTo) >= lo(bFrom) && hi(bTo) >= lo(aFrom);
}

std::string hhmm(SysTime t) {
  return formatLocal(t, "%H:%M");
}

// The status of a regular file inside the root.
std::optional<struct stat> regularStat(const std::string& root, const std::string& file) {
  std::optional<std::string> p = containedPath(root, file);
  if (!p) return std::nullopt;
  // The type of the file is not looked at here; both callers test S_ISREG on the result.
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return std::nullopt;
  return st;
}

const RE2& identRe() {
  // Needs four characters or more, so short words get no symbol hint. The object is never
  // destroyed and stays valid until the process ends.
  static const RE2* re = new RE2("^[A-Za-z_][A-Za-z0-9_]{3,}$");
  return *re;
}

std::string giveOnce(const std::string& code, const std::string& text, SysTime now) {
  if (text.empty()) return {};
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  Live& l = liveOf(t, code, now);
  // The limit is checked and counted under one lock, so calls running at once cannot give more
  // than two hints in a turn. An empty or repeated text uses up nothing.
  if (l.turnHint >= kHintsPerTurn || l.given.count(text) > 0) return {};
  l.given.insert(text);
  ++l.turnHint;
  return text;
}

}  // namespace

std::string agentTraceHint(const SessionsDBPtr& sdb, const std::string& root,
                           const std::string& code, const std::string& tool, const Json& toolInput,
                           SysTime now) {
  TraceRec row;
  row.Tool = tool;
  row.Kind = traceKind(tool);
  if (code.empty() || (row.Kind != "read" && row.Kind != "search")) return {};
  if (traceHintsOff(sdb)) return {};
  // Fills in the file, range and pattern used below; it runs before the lock, as does the database
  // read above.
  agentTraceSummarize(row, root, toolInput);

  int turnHint = 0;
  SysTime edited{};
  std::optional<SeenRead> read;
  std::optional<Delivered> deliv;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    Live& l = liveOf(t, code, now);
    turnHint = l.turnHint;
    if (row.Kind == "read" && !row.File.empty()) {
      if (auto it = l.edits.find(row.File); it != l.edits.end()) edited = it->second;
      if (auto it = l.reads.find(row.File); it != l.reads.end()) {
        // Searched from the newest back, so the latest overlapping read is the one compared and
        // named.
        for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
          if (overlaps(r->from, r->to, row.From, row.To)) {
            read = *r;
            break;
          }
        }
      }
      if (auto it = l.delivered.find(row.File); it != l.delivered.end()) {
        for (auto d = it->second.rbegin(); d != it->second.rend(); ++d) {
          if (overlaps(d->from, d->to, row.From, row.To)) {
            deliv = *d;
            break;
          }
        }
      }
    }
  }
  // Spares the file and index work once the turn's hints are spent. The count may have moved since
  // it was copied, so giveOnce checks again.
  if (turnHint >= kHintsPerTurn) return {};

  std::string text;
  if (row.Kind == "search") {
    if (tool == "Grep" || tool == "search_file_content" || tool == "grep_search")
      text = traceGrepSymbolHint(root, row.Pattern);
  } else if (!row.File.empty()) {
    // edited is the zero time when no edit was noted, so it is never later than the read. A read
    // made stale by an edit or a change on disk falls through to the brief, and then to the
    // whole-file hint.
    if (read && !(edited > read->at) && !traceFileChangedSince(root, row.File, read->at)) {
      text =
          fmt::format("Zorvane: you already read {} at {} ({}) and it has not changed since.",
                      row.File, hhmm(read->at), traceRangeText(read->from, read->to, read->lines));
    } else if (deliv && !(edited > deliv->at) &&
               !traceFileChangedSince(root, row.File, deliv->at)) {
      text = fmt::format(
          "Zorvane: {} lines {}-{} ({}) are already in your brief, CERTIFIED #{} — work from those "
          "lines; code_context for what is not there.",
          row.File, deliv->from, deliv->to, deliv->sym, deliv->hash);
    } else if (row.From == 0 && row.To == 0) {
      text = traceWholeReadHint(root, row.File);
    }
  }
  return giveOnce(code, text, now);
}

std::string agentTraceTurn(const SessionsDBPtr& sdb, const std::string& code, SysTime now) {
  int whole = 0;
  int64_t tok = 0;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.m.find(code);
    // An unknown code has nothing to report, and no state is made for it.
    if (it == t.m.end()) return {};
    it->second.turnHint = 0;
    whole = it->second.whole;
    tok = it->second.wholeTok;
    // Both sums are cleared for the new turn even when no notice follows.
    it->second.whole = 0;
    it->second.wholeTok = 0;
  }
  // Both limits must be met: two whole reads of 3000 and 4000 tokens make 7000 and stay silent.
  if (whole < 2 || tok < 8000 || traceHintsOff(sdb)) return {};
  {
    Table& t = table();
    std::lock_guard<std::mutex> lk(t.mu);
    // The notice counts toward the new turn, leaving one hint for its calls. The state is looked
    // up again because the mutex was released in between and a sweep may have removed it.
    liveOf(t, code, now).turnHint += 1;
  }
  return fmt::format(
      "Zorvane: the last turn read {} big files whole (~{} tokens) — code_context <symbol> or a "
      "read from/to gives only the part you need.",
      whole, tok);
}

void traceNoteRead(const std::string& code, const std::string& file, int64_t from, int64_t to,
                   int64_t lines, SysTime at) {
  if (code.empty() || file.empty()) return;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  std::deque<SeenRead>& q = liveOf(t, code, at).reads[file];
  q.push_back({at, from, to, lines});
  // The 17th read of a file pushes out its oldest.
  while (q.size() > kReadsPerFile)
    q.pop_front();
}

void traceNoteEdit(const std::string& code, const std::string& file, SysTime at) {
  if (code.empty() || file.empty()) return;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  liveOf(t, code, at).edits[file] = at;
}

void traceNoteWhole(const std::string& code, int64_t tokens, SysTime at) {
  if (code.empty()) return;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  // Only sums up; agentTraceTurn reads and clears the totals.
  Live& l = liveOf(t, code, at);
  l.whole += 1;
  l.wholeTok += tokens;
}

void traceNoteDelivered(const std::string& key, const std::vector<BriefDeliveredSym>& items,
                        SysTime at) {
  if (key.empty() || items.empty()) return;
  Table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  Live& l = liveOf(t, key, at);
  for (const BriefDeliveredSym& it : items) {
    std::string file = it.File;
    // Backslashes become slashes so that the key matches the paths reads are looked up by.
    for (char& c : file)
      if (c == '\\') c = '/';
    std::deque<Delivered>& q = l.delivered[file];
    q.push_back({at, it.Start, it.End, it.Symbol, it.Hash});
    while (q.size() > kDeliveredPerFile)
      q.pop_front();
  }
}

std::string traceRangeText(int64_t from, int64_t to, int64_t lines) {
  if (from > 0 && to <= 0) return fmt::format("lines {}-end", from);
  if (from <= 0 && to <= 0) return lines <= 0 ? "whole" : fmt::format("whole, {} lines", lines);
  return fmt::format("lines {}-{}", from, to);
}

bool traceFileChangedSince(const std::string& root, const std::string& file, SysTime t) {
  std::optional<std::string> p = containedPath(root, file);
  // A file that is outside the root or cannot be looked up counts as changed, so no hint claims
  // that it is still the same.
  if (!p) return true;
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0) return true;
  SysTime mod =
      fromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  return mod > t;
}

std::optional<index::FileRecord> traceIndexedFile(const std::string& root,
                                                  const std::string& file) {
  // Absolute paths and drive letters are refused; the index is asked by relative path only.
  if (file.empty() || file[0] == '/' || (file.size() > 1 && file[1] == ':')) return std::nullopt;
  Result<projects::StorePtr> st = projects::registryGet(root);
  if (!st.isOk() || !st.value()) return std::nullopt;
  Result<index::FileRecord> r = st.value()->getFile(file);
  if (!r.isOk()) return std::nullopt;
  return std::move(r.value());
}

int64_t traceFileLines(const std::string& root, const std::string& file, int64_t size) {
  // The size comes from the caller and may be an older figure from the index, hence the second
  // look at the file below. 0 means no count, whatever the reason.
  if (size < 1 || size > kMaxCountBytes) return 0;
  // Regular files only, their own status first: a FIFO, a device or a file
  // grown past the limit is never read.
  std::optional<struct stat> st = regularStat(root, file);
  if (!st || !S_ISREG(st->st_mode) || st->st_size > kMaxCountBytes) return 0;
  std::optional<std::string> p = containedPath(root, file);
  if (!p) return 0;
  Result<std::string> text = readRegularFile(*p, static_cast<size_t>(kMaxCountBytes));
  if (!text.isOk()) return 0;
  return traceCountLines(text.value());
}

int64_t traceSymCount(const std::vector<Symbol>& syms) {
  int64_t n = 0;
  for (const Symbol& s : syms)
    n += 1 + traceSymCount(s.methods);
  return n;
}

std::string traceWholeReadHint(const std::string& root, const std::string& file) {
  std::optional<index::FileRecord> rec = traceIndexedFile(root, file);
  // With one symbol or none there is no smaller part worth pointing to.
  if (!rec || rec->Symbols.size() <= 1) return {};
  int64_t size = rec->Size;
  if (size <= 0) {
    std::optional<struct stat> st = regularStat(root, file);
    size = st && S_ISREG(st->st_mode) ? static_cast<int64_t>(st->st_size) : 0;
  }
  int64_t lines = traceFileLines(root, file, size);
  // A count that failed is 0 and ends here too, so no hint is given on a guess.
  if (lines <= kWholeLines) return {};
  return fmt::format(
      "Zorvane: {} has {} lines and {} indexed symbols — code_context <symbol> (or read from/to) "
      "gives only the part you need (~{} tokens for the whole file).",
      file, lines, traceSymCount(rec->Symbols), (size + 3) / 4);
}

std::string traceGrepSymbolHint(const std::string& root, std::string_view pattern) {
  std::string_view p = trimSpace(pattern);
  // Word-boundary marks at either end are cut, so \bparseRow\b is looked up as parseRow; whatever
  // else is not a plain identifier gets no hint. The size test keeps size() - 2 from wrapping
  // around.
  if (p.size() > 1 && p.substr(p.size() - 2) == "\\b") {
    p.remove_suffix(2);
  }
  if (p.size() > 1 && p.substr(0, 2) == "\\b") p.remove_prefix(2);
  if (!RE2::FullMatch(re2::StringPiece(p.data(), p.size()), identRe())) return {};
  Result<projects::StorePtr> st = projects::registryGet(root);
  if (!st.isOk() || !st.value()) return {};
  std::vector<Symbol> syms = st.value()->symbolsNamed(p);
  // A name with more than two matches is too ambiguous to point to; with two, only the first one's
  // place is shown.
  if (syms.empty() || syms.size() > 2) return {};
  std::string where;
  if (!syms[0].file.empty()) where = fmt::format(" ({}:{})", syms[0].file, syms[0].line);
  return fmt::format(
      "Zorvane: {} is an indexed symbol{} — code_context {} gives its source and the functions it "
      "calls.",
      p, where, p);
}

}  // namespace zv::agents
