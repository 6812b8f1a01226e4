/*
 * Works out from trace rows which files were read and how often lines were read again with no edit
 * in between. Shell commands are split into pieces and matched against known reading and editing
 * forms, then join the direct read and edit rows in one tally per file. That tally walks the rows
 * in time order, since an edit clears only the reads before it. Paths pass through readKey first,
 * so that one file spelled in different ways shares one state.
 */
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "agents/tracesum.h"
#include "base/text.h"
#include "reports/reports.h"

namespace zv::reports {

namespace {

// Stands for the end of the file when a read has no last line, so that it overlaps any later
// range.
constexpr int64_t kOpenEnd = int64_t{1} << 30;

// The command patterns, compiled once.
struct ShellPatterns {
  // The doubled signs come before the single bar, so "||" is one separator and not two.
  RE2 sep{R"re(\s*(?:;|&&|\|\||\|)\s*)re"};
  RE2 cd{R"re(^(?:cd|set-location|pushd)\s+(.+)$)re"};
  // The i may sit anywhere in a group of short options. The capture is the last word: "sed -i
  // s/a/b/ x.go" gives x.go.
  RE2 inPlace{R"re(^sed\s+(?:-[a-zA-Z]*i[a-zA-Z]*|--in-place)\b.*\s(\S+)$)re"};
  RE2 sedRange{R"re(^sed\s+-n\s+['"]?(\d+)(?:,(\d+))?p['"]?\s+(.+)$)re"};
  // The count lands in group 1 for "head -n 20 f" and in group 2 for "head -20 f".
  RE2 head{R"re(^head\s+(?:-n\s*(\d+)|-(\d+))\s+(.+)$)re"};
  RE2 getContent{
      R"re((?i)^(?:get-content|gc)\s+(?:-path\s+)?(\S+)(?:.*-(?:totalcount|head|first)\s+(\d+))?)re"};
  RE2 whole{R"re(^(?:cat|nl|type)(?:\s+-[a-zA-Z]+)*\s+(.+)$)re"};
};

const ShellPatterns& patterns() {
  // Built on first use and never deleted, so it stays usable while other statics are destroyed at
  // exit.
  static const ShellPatterns* p = new ShellPatterns();
  return *p;
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"'))
    s.remove_suffix(1);
  return s;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "." and ".." elements and doubled slashes resolved, as text.
std::string cleanText(std::string_view p) {
  const bool abs = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts, out;
  splitViewsInto(p, '/', parts);
  for (std::string_view e : parts) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With none to remove, a relative path keeps it and an
      // absolute one drops it: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
      if (abs) continue;
    }
    out.push_back(e);
  }
  std::string r = abs ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) r += '/';
    r.append(out[i]);
  }
  return r.empty() ? std::string(".") : r;
}

std::string resolve(std::string_view dir, std::string_view path) {
  std::string p = slashes(path);
  // With no directory known, or with a rooted path or drive letter, only the slashes are changed.
  // Otherwise "../a.go" under "src" becomes "a.go".
  if (dir.empty() || hasPrefix(p, "/") || (p.size() > 1 && p[1] == ':')) return p;
  return cleanText(std::string(dir) + "/" + p);
}

int64_t toInt(const std::string& s) {
  int64_t n = 0;
  for (char c : s) {
    // Stops before the number can overflow. The input must be digits only; an empty string gives
    // 0.
    if (n > (int64_t{1} << 40)) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Returns the word without quotes, or "" if it does not look like one plain file: an option, a
// wildcard or variable, or a last element with no dot or with a dot at its end. "Makefile" is
// therefore passed over.
std::string shellFileArg(std::string_view word) {
  std::string_view w = trimQuotes(trimSpace(word));
  if (w.empty() || w.front() == '-') return "";
  if (w.find_first_of("`*?<>${}") != std::string_view::npos) return "";
  std::string p = slashes(w);
  while (!p.empty() && p.back() == '/')
    p.pop_back();
  std::string last = p.empty() ? std::string("/") : p.substr(p.rfind('/') + 1);
  if (last.find('.') == std::string::npos || last.back() == '.') return "";
  return std::string(w);
}

ShellReads shellReadsOf(std::string_view cmd) {
  const ShellPatterns& re = patterns();
  ShellReads out;
  std::string line(trimSpace(cmd));
  // Split at every separator match.
  std::vector<std::string> pieces;
  {
    re2::StringPiece m;
    size_t pos = 0;
    while (true) {
      if (pos >= line.size() || !re.sep.Match(line, pos, line.size(), RE2::UNANCHORED, &m, 1) ||
          m.empty()) {
        pieces.emplace_back(pos < line.size() ? line.substr(pos) : std::string());
        break;
      }
      // The match points into line, so its offset is a pointer difference and line must not change
      // during this loop.
      const size_t at = static_cast<size_t>(m.data() - line.data());
      pieces.emplace_back(line.substr(pos, at - pos));
      pos = at + m.size();
    }
  }
  std::string dir;
  for (const std::string& raw : pieces) {
    std::string piece(trimSpace(raw));
    // A piece with ">" anywhere is passed over whole, even if it starts with cat.
    if (piece.empty() || piece.find('>') != std::string::npos) continue;
    std::string g1, g2, g3;
    if (RE2::FullMatch(piece, re.cd, &g1)) {
      // The directory holds for the pieces that follow: "cd src && cat a.go" reads src/a.go.
      dir = slashes(trimQuotes(trimSpace(g1)));
    } else if (RE2::FullMatch(piece, re.inPlace, &g1)) {
      if (std::string f = shellFileArg(g1); !f.empty()) out.edited.push_back(resolve(dir, f));
    } else if (RE2::FullMatch(piece, re.sedRange, &g1, &g2, &g3)) {
      // A single number is a range of one line: "5p" gives 5-5.
      const int64_t a = toInt(g1), b = g2.empty() ? a : toInt(g2);
      for (std::string_view w : splitFields(g3))
        if (std::string f = shellFileArg(w); !f.empty())
          out.reads.push_back({resolve(dir, f), a, b});
    } else if (RE2::FullMatch(piece, re.head, &g1, &g2, &g3)) {
      const int64_t n = toInt(g1.empty() ? g2 : g1);
      if (n > 0)
        for (std::string_view w : splitFields(g3))
          if (std::string f = shellFileArg(w); !f.empty())
            out.reads.push_back({resolve(dir, f), 1, n});
    } else if (RE2::PartialMatch(piece, re.getContent, &g1, &g2)) {
      if (std::string f = shellFileArg(g1); !f.empty()) {
        const int64_t n = g2.empty() ? 0 : toInt(g2);
        // Without a count the range is 0-0, which means the whole file.
        out.reads.push_back({resolve(dir, f), n > 0 ? 1 : 0, n > 0 ? n : 0});
      }
    } else if (RE2::FullMatch(piece, re.whole, &g1)) {
      for (std::string_view w : splitFields(g1))
        if (std::string f = shellFileArg(w); !f.empty())
          out.reads.push_back({resolve(dir, f), 0, 0});
    }
  }
  return out;
}

std::string readKey(std::string_view root, std::string_view path) {
  std::string k = agents::traceRelPath(root, path);
  // Makes "./a.go" and "a.go" the same key.
  if (hasPrefix(k, "./")) k = k.substr(2);
  return k;
}

Json workFileToJson(const WorkFile& f) {
  Json j = Json::object();
  j["file"] = f.File;
  j["reads"] = f.Reads;
  j["rereads"] = f.Rereads;
  // These are lines read again, not the lines of every read.
  j["lines"] = f.Lines;
  return j;
}

ReadStats traceReadStats(std::string_view root, const std::vector<TraceRec>& rows) {
  std::vector<const TraceRec*> sorted;
  sorted.reserve(rows.size());
  for (const TraceRec& r : rows)
    sorted.push_back(&r);
  // Stable, so rows with equal times keep their input order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TraceRec* a, const TraceRec* b) { return a->TS < b->TS; });

  struct Earlier {
    SysTime ts;
    int64_t from, to;
  };
  struct FileState {
    // An edit can create the state before any read, so a file that was only edited has no index
    // and is not counted in Files.
    std::optional<size_t> file;  // index into the WorkFile list, once read
    std::vector<Earlier> reads;
    std::optional<SysTime> edit;
  };
  ReadStats st;
  std::vector<WorkFile> files;
  std::unordered_map<std::string, FileState> byKey;
  auto lo = [](int64_t x) { return x < 1 ? int64_t{1} : x; };
  auto hi = [](int64_t x) { return x < 1 ? kOpenEnd : x; };

  auto note = [&](const std::string& key, const std::string& path, int64_t from, int64_t to,
                  int64_t lines, SysTime ts) {
    ++st.Reads;
    FileState& fs = byKey[key];
    if (!fs.file) {
      files.push_back({path, 0, 0, 0});
      fs.file = files.size() - 1;
    }
    // Taken after the push_back, which may move the list.
    WorkFile& wf = files[*fs.file];
    ++wf.Reads;
    // Goes from the newest read back and stops at the first one older than the last edit, because
    // the rest are older still.
    for (auto e = fs.reads.rbegin(); e != fs.reads.rend(); ++e) {
      if (fs.edit && *fs.edit > e->ts) break;
      // Ranges that share no line are skipped: 1-50 and 51-80 do not overlap, 1-50 and 50-80 do.
      if (lo(from) > hi(e->to) || lo(e->from) > hi(to)) continue;
      ++st.Rereads;
      // Adds the length of the whole new read, not of the overlap. The break keeps one read from
      // counting twice when it overlaps several.
      st.RereadLines += lines;
      ++wf.Rereads;
      wf.Lines += lines;
      break;
    }
    // Added after the search, so a read never matches itself.
    fs.reads.push_back({ts, from, to});
  };
  auto edited = [&](const std::string& key, SysTime ts) { byKey[key].edit = ts; };

  for (const TraceRec* r : sorted) {
    if (r->Kind == "edit" && !r->File.empty()) {
      edited(readKey(root, r->File), r->TS);
    } else if (r->Kind == "read" && !r->File.empty() && r->Outcome != "error") {
      int64_t lines = r->OutLines;
      if (lines == 0 && r->From == 0 && r->To == 0) lines = r->FileLen;
      note(readKey(root, r->File), agents::traceRelPath(root, r->File), r->From, r->To, lines,
           r->TS);
    } else if (r->Kind == "shell" && r->Outcome != "error") {
      ShellReads sr = shellReadsOf(r->Cmd);
      // Edits go in before the reads of the same command, so "sed -i s/a/b/ a.go && cat a.go" is
      // no re-read of an earlier look at a.go.
      for (const std::string& e : sr.edited)
        edited(readKey(root, e), r->TS);
      // OutLines belongs to the whole command, so it can be credited to a file only when there is
      // a single read.
      const bool one = sr.reads.size() == 1;
      for (const ShellRead& x : sr.reads) {
        int64_t lines = x.From >= 1 && x.To >= x.From ? x.To - x.From + 1 : 0;
        // Shorter output wins over the requested range: "head -n 100" on a 30-line file counts 30.
        // With several reads, one without a range counts 0 lines.
        if (lines == 0 || (one && r->OutLines > 0 && r->OutLines < lines))
          lines = one ? r->OutLines : 0;
        ++st.ShellReads;
        note(readKey(root, x.File), agents::traceRelPath(root, x.File), x.From, x.To, lines, r->TS);
      }
    }
  }
  st.Files = static_cast<int64_t>(files.size());
  for (const WorkFile& f : files)
    if (f.Rereads > 0) st.Top.push_back(f);
  std::stable_sort(st.Top.begin(), st.Top.end(), [](const WorkFile& a, const WorkFile& b) {
    // Most re-reads first, then by name, so ties give the same ten files on each run.
    if (a.Rereads != b.Rereads) return a.Rereads > b.Rereads;
    return a.File < b.File;
  });
  if (st.Top.size() > 10) st.Top.resize(10);
  return st;
}

}  // namespace zv::reports
