// GET /api/project/{id}/outline (see web/codeviews.h).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/http_iface.h"
#include "base/paging.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/answer.h"
#include "index/outline.h"
#include "index/readahead.h"
#include "index/worktree.h"
#include "parsers/parse.h"
#include "platform/machine.h"
#include "projects/registry.h"
#include "web/agentident.h"
#include "web/codeviews.h"
#include "web/projectrouter.h"
#include "web/viewparams.h"

namespace zv::web {
namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One row of the outline: a top-level symbol (with the symbols nested
// directly in it) or one of those members, from stored symbols
// (CachedSymbol) or a fresh parse (Symbol), written straight into the
// answer's text as the encoder writes an object: its members in this order,
// texts with the encoder's escapes.
template <class Sym>
void appendRow(std::string& out, const Sym& s, bool top) {
  out += "{\"line\":";
  appendInt(out, static_cast<int64_t>(s.line));
  if (index::endLineOf(s) != 0) {
    out += ",\"end_line\":";
    appendInt(out, index::endLineOf(s));
  }
  out += ",\"kind\":";
  appendJSONString(out, std::string_view(s.kind));
  out += ",\"name\":";
  appendJSONString(out, std::string_view(s.name));
  if (top) {
    if (!s.qualified.empty()) {
      out += ",\"qualified\":";
      appendJSONString(out, s.qualified);
    }
    if (index::depthOf(s) != 0) {
      out += ",\"depth\":";
      appendInt(out, index::depthOf(s));
    }
    if (!index::domainOf(s).empty()) {
      out += ",\"domain\":";
      appendJSONString(out, index::domainOf(s));
    }
  }
  if (!s.params.empty()) {
    out += ",\"params\":[";
    bool first = true;
    for (const auto& p : s.params) {
      if (!first) out.push_back(',');
      first = false;
      appendJSONString(out, std::string_view(p));
    }
    out.push_back(']');
  }
  if (decltype(auto) intent = index::intentOf(s); !intent.empty()) {
    out += ",\"intent\":";
    appendJSONString(out, intent);
  }
  if (top && !s.methods.empty()) {
    out += ",\"methods\":[";
    bool first = true;
    for (const auto& m : s.methods) {
      if (!first) out.push_back(',');
      first = false;
      appendRow(out, m, false);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// The rows [start, end) of an outline as a JSON array text.
template <class Syms>
void appendPage(std::string& out, const Syms& syms, int64_t start, int64_t end) {
  out.push_back('[');
  for (int64_t i = start; i < end; ++i) {
    if (i > start) out.push_back(',');
    appendRow(out, syms[static_cast<size_t>(i)], true);
  }
  out.push_back(']');
}

// About the bytes appendRow writes for the symbol (more when its texts
// need escapes), so that the answer's text is allocated once.
template <class Sym>
size_t rowRoom(const Sym& s) {
  size_t n = 96 + std::string_view(s.kind).size() + std::string_view(s.name).size() +
             s.qualified.size() + index::domainOf(s).size() + index::intentOf(s).size();
  for (const auto& p : s.params)
    n += std::string_view(p).size() + 3;
  for (const auto& m : s.methods)
    n += rowRoom(m);
  return n;
}

// The answer object's text with `key` and the value `writeValue` appends put
// in among the members of `obj` (which lacks it) in ascending byte order of
// keys, as encoding the sorted object with that member would write it; the
// text has room for `room` bytes of the value and a line end after it.
template <class F>
std::string encodeSortedWith(Json&& obj, std::string_view key, size_t room, F&& writeValue) {
  Json sorted = sortedObject(std::move(obj));
  Json head = objectWithRoom(sorted.size()), tail = objectWithRoom(sorted.size());
  for (auto it = sorted.begin(); it != sorted.end(); ++it)
    (std::string_view(it.key()) < key ? head : tail)[it.key()] = std::move(it.value());
  const std::string first = encodeJSON(head), rest = encodeJSON(tail);
  std::string out;
  out.reserve(first.size() + key.size() + room + rest.size() + 8);
  out.append(first, 0, first.size() - 1);  // without the closing brace
  if (!head.empty()) out.push_back(',');
  appendJSONString(out, key);
  out.push_back(':');
  writeValue(out);
  if (!tail.empty()) out.push_back(',');
  out.append(rest, 1, std::string::npos);  // after the opening brace
  return out;
}

// True when the text has no backslash and no byte outside ASCII.
bool plainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\\') return false;
  return true;
}

std::string slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Files a part of the loose match reads at least: below twice this the
// match runs on the caller's thread alone.
constexpr size_t kMatchPartFiles = 8192;
constexpr size_t kMatchParts = 8;
// Files from which the outline keeps a table of the list's paths.
constexpr size_t kPathTableFiles = 16384;

// The records of one test, in the order of the file list.
using MatchList = std::vector<const index::CachedRecordPtr*>;

// The three tests of the loose match over the files [begin, end).
void matchRange(const index::RecordList& files, size_t begin, size_t end, const std::string& asked,
                bool askedAscii, const std::string& lowAsked, const std::string& lowTail,
                std::array<MatchList, 3>& byTest) {
  // The records lie apart in memory: each is asked for a few turns before
  // its path is read, and its path's bytes a few turns before that.
  constexpr size_t kAhead = 16;
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) __builtin_prefetch(files[i + kAhead].get());
    if (i + kAhead / 2 < end) __builtin_prefetch(files[i + kAhead / 2]->Path.data());
    const index::CachedRecordPtr& rec = files[i];
    const std::string_view stored = rec->Path;
    if (askedAscii && plainASCII(stored)) {
      if (stored.size() < asked.size()) continue;
      const std::string_view tail = stored.substr(stored.size() - asked.size());
      if (stored.size() == asked.size() && asciiEqualFold(stored, asked)) byTest[0].push_back(&rec);
      if (stored.size() > asked.size() && stored[stored.size() - asked.size() - 1] == '/' &&
          asciiEqualFold(tail, asked))
        byTest[1].push_back(&rec);
      if (tail == asked) byTest[2].push_back(&rec);
      continue;
    }
    const std::string path = slashed(stored);
    const std::string low = toLower(path);
    if (low == lowAsked) byTest[0].push_back(&rec);
    if (hasSuffix(low, lowTail)) byTest[1].push_back(&rec);
    if (hasSuffix(path, asked)) byTest[2].push_back(&rec);
  }
}

bool regularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The lower-cased path as the loose match compares it ("\\" read as "/").
std::string loweredPath(std::string_view stored) {
  return plainASCII(stored) ? asciiLower(stored) : toLower(slashed(stored));
}

// The part of a lower-cased path after its last "/".
std::string_view lastPart(std::string_view low) {
  const size_t slash = low.rfind('/');
  return slash == std::string_view::npos ? low : low.substr(slash + 1);
}

// The hashes of the lower-cased paths of one cached file list and of their
// last parts, each sorted with the file's place in the list, made once per
// list (the lists are immutable snapshots, so a list seen again reads them as
// they are; the few lists asked last are kept, one per project being asked).
// A path the first or second test of the loose match takes has the asked
// text's hash in one of them, so those tests read only the files listed
// under it (a hash shared by other texts only adds files the tests then
// refuse).
struct PathTable {
  std::weak_ptr<const index::RecordList> of;
  const index::RecordList* list = nullptr;
  std::vector<std::pair<uint64_t, uint32_t>> whole, last;
};
using PathTablePtr = std::shared_ptr<const PathTable>;
using PathTables = std::vector<PathTablePtr>;
constexpr size_t kPathTablesKept = 4;
// Process-wide: a table depends on its file list alone (held weakly), so every
// run may share it.
std::atomic<std::shared_ptr<const PathTables>> gPathTables;

uint64_t textHash(std::string_view s) {
  return std::hash<std::string_view>()(s);
}

PathTablePtr pathTableOf(const index::RecordListPtr& files) {
  std::shared_ptr<const PathTables> kept = gPathTables.load();
  auto same = [&](const PathTable& t) {
    return t.list == files.get() && !t.of.owner_before(files) && !files.owner_before(t.of) &&
           !t.of.expired();
  };
  if (kept) {
    for (const PathTablePtr& t : *kept)
      if (same(*t)) return t;
  }
  auto made = std::make_shared<PathTable>();
  made->of = files;
  made->list = files.get();
  const size_t n = files->size();
  made->whole.resize(n);
  made->last.resize(n);
  const size_t parts = std::clamp<size_t>(
      std::min(n / kMatchPartFiles, platform::usableProcessors()), 1, kMatchParts);
  index::parallelFor(parts, parts, [&](size_t part) {
    for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
      const std::string low = loweredPath((*files)[i]->Path);
      made->whole[i] = {textHash(low), static_cast<uint32_t>(i)};
      made->last[i] = {textHash(lastPart(low)), static_cast<uint32_t>(i)};
    }
  });
  std::sort(made->whole.begin(), made->whole.end());
  std::sort(made->last.begin(), made->last.end());
  auto next = std::make_shared<PathTables>();
  next->push_back(made);
  if (kept) {
    for (const PathTablePtr& t : *kept) {
      if (next->size() >= kPathTablesKept) break;
      if (!t->of.expired()) next->push_back(t);
    }
  }
  gPathTables.store(std::move(next));
  return made;
}

// The places listed under a hash, ascending.
std::vector<uint32_t> placesOf(const std::vector<std::pair<uint64_t, uint32_t>>& table,
                               uint64_t h) {
  std::vector<uint32_t> out;
  for (auto it = std::lower_bound(table.begin(), table.end(), std::pair<uint64_t, uint32_t>{h, 0});
       it != table.end() && it->first == h; ++it)
    out.push_back(it->second);
  return out;
}

}  // namespace

// The candidates of the loose match, by the first of the three tests that
// any indexed path passes: the lower-cased path equals the lower-cased ask,
// or ends with "/" and it; then the path ends with the ask as given.
// ASCII texts (the rule for nearly every path) are compared in place. A
// long file list is read in parts at once (the reads are mostly waits on
// memory), each part's hits joined in list order.
std::vector<index::CachedRecordPtr> outlineCandidates(const index::RecordList& files,
                                                      const std::string& asked, size_t parts) {
  const bool askedAscii = asciiOnly(asked);
  const std::string lowAsked = toLower(asked);
  const std::string lowTail = "/" + lowAsked;
  const size_t n = files.size();
  if (parts == 0)
    parts = std::clamp<size_t>(std::min(n / kMatchPartFiles, platform::usableProcessors()), 1,
                               kMatchParts);
  std::vector<std::array<MatchList, 3>> found(parts);
  auto run = [&](size_t part) {
    matchRange(files, n * part / parts, n * (part + 1) / parts, asked, askedAscii, lowAsked,
               lowTail, found[part]);
  };
  if (parts == 1) {
    run(0);
  } else {
    index::parallelFor(parts, parts, run);
  }
  for (size_t test = 0; test < 3; ++test) {
    std::vector<index::CachedRecordPtr> out;
    for (const auto& part : found)
      for (const index::CachedRecordPtr* rec : part[test])
        out.push_back(*rec);
    if (!out.empty()) return out;
  }
  return {};
}

std::vector<index::CachedRecordPtr> outlineCandidates(const index::RecordListPtr& files,
                                                      const std::string& asked) {
  if (!files) return {};
  const size_t n = files->size();
  if (n < kPathTableFiles) return outlineCandidates(*files, asked);
  const PathTablePtr table = pathTableOf(files);
  const bool askedAscii = asciiOnly(asked);
  const std::string lowAsked = toLower(asked);
  const std::string lowTail = "/" + lowAsked;
  // The first test, then the second, over the files listed under the asked
  // text's hash; the third reads every file (as does a miss of both).
  const std::string_view lowLast = lastPart(lowAsked);
  for (size_t test = 0; test < 2; ++test) {
    if (test == 1 && lowLast.empty()) break;
    std::vector<index::CachedRecordPtr> out;
    for (uint32_t i : placesOf(test == 0 ? table->whole : table->last,
                               textHash(test == 0 ? std::string_view(lowAsked) : lowLast))) {
      std::array<MatchList, 3> hit;
      matchRange(*files, i, i + 1, asked, askedAscii, lowAsked, lowTail, hit);
      if (!hit[test].empty()) out.push_back((*files)[i]);
    }
    if (!out.empty()) return out;
  }
  return outlineCandidates(*files, asked);
}

void apiOutline(Response& w, Request& r, const std::string& project) {
  const std::string fileArg(trimSpace(r.queryValue("file")));
  if (fileArg.empty()) {
    writeErr(w, 400, "file is required");
    return;
  }
  int64_t num[2] = {0, 0};
  const char* names[2] = {"offset", "limit"};
  for (int i = 0; i < 2; ++i) {
    Result<int64_t> n = readCount(r.queryValue(names[i]), CountRule{names[i]});
    if (!n) {
      writeErr(w, 400, n.message());
      return;
    }
    num[i] = n.value();
  }
  const int64_t offset = num[0], limit = num[1];
  Result<projects::StorePtr> sr = projectHandles().store(project);
  if (!sr) {
    writeErr(w, 503, sr.message());
    return;
  }
  const std::optional<std::string> folder = listedProjectFolder(project);
  const std::string root = folder.value_or("");
  const std::string wtName(trimSpace(r.queryValue("worktree")));
  std::optional<index::WorktreeRef> wt;
  if (!wtName.empty()) {
    if (!folder) {
      writeErr(w, 404, "project not found");
      return;
    }
    Result<index::WorktreeRef> res = index::resolveWorktree(root, wtName);
    if (!res) {
      writeErr(w, 404, res.message());
      return;
    }
    wt = res.value();
  }
  std::string asked = slashed(fileArg);
  if (asked.rfind("./", 0) == 0) asked.erase(0, 2);

  index::RecordListPtr files = sr.value()->cachedFiles();
  std::vector<index::CachedRecordPtr> cands =
      files ? outlineCandidates(files, asked) : std::vector<index::CachedRecordPtr>{};
  if (cands.empty() && !wt) {
    writeErr(w, 404, "file not found in index: " + fileArg);
    return;
  }
  index::CachedRecordPtr rec = cands.empty() ? nullptr : cands.front();
  std::string file = rec ? std::string(rec->Path) : asked;

  std::string absPath;  // the file on disk, when known
  index::FileRecord declRec;
  if (wt) {
    std::optional<std::string> located = wt->abs(file);
    if (!located) {
      located = containedPath(wt->Dir, asked);
      if (located) file = wt->outer(asked);
    }
    // Anything but a regular file (missing, a folder, a FIFO, a device) is
    // not there to be read.
    if (!located || !regularFile(*located)) {
      writeErr(w, 404, "file not found in worktree '" + wt->Name + "': " + fileArg);
      return;
    }
    // The copy may exist only in the worktree, where the index's read rules
    // never looked at it.
    if (std::string why = readDeniedReason(root, file); !why.empty()) {
      writeErr(w, 403, "refused: " + file + " is " + why);
      return;
    }
    zv::FileManifest m = parsers::parseFile(*located);
    absPath = *located;
    declRec.Path = file;
    declRec.Language = m.language;
    declRec.Symbols = std::move(m.symbols);
  } else {
    if (std::optional<std::string> p = containedPath(root, file); p && folder) absPath = *p;
  }

  const int64_t total = static_cast<int64_t>(wt ? declRec.Symbols.size() : rec->Symbols.size());
  const int64_t start = std::min(offset, total);
  const int64_t end = limit == 0 ? total : start + std::min(limit, total - start);
  const bool truncated = end < total;

  Json obj = objectWithRoom(20);
  obj["file"] = file;
  obj["count"] = total;
  obj["offset"] = start;
  obj["truncated"] = truncated;
  if (limit > 0) obj["limit"] = limit;
  if (truncated) {
    obj["more"] = total - end;
    obj["next_offset"] = end;
    obj["hint"] = "truncated: " + std::to_string(total - end) +
                  " more symbols \u2014 call again with offset=" + std::to_string(end);
  }
  const std::string decls = r.queryValue("decls");
  if ((decls == "1" || equalFold(decls, "true")) && !absPath.empty()) {
    if (!wt) declRec = rec->toFileRecord();
    Result<std::vector<index::OutlineDecl>> d = index::outlineDecls(absPath, declRec);
    if (!d) {
      obj["decls_error"] = d.message();
    } else {
      obj["decls"] = d.value();
      obj["decls_note"] =
          "start = first line of the doc comment (doc_start) or of the declaration; end = its "
          "last line; a move takes start..end";
    }
  }
  if (cands.size() >= 2) {
    obj["ambiguous"] = true;
    Json others = Json::array();
    for (size_t i = 1; i < cands.size(); ++i)
      others.push_back(cands[i]->Path);
    obj["other_files"] = std::move(others);
  }
  if (wt) {
    obj["worktree"] = wt->Name;
    obj["source"] = "worktree";
  } else if (folder) {
    const std::string agent = resolveAgent(r).Name;
    if (!agent.empty()) {
      if (std::optional<index::WorktreeRef> own = index::worktreeForAgent(root, agent);
          own && index::worktreeDiffers(root, *own, file))
        obj["worktree_warning"] =
            "this answer is the MAIN tree's " + file + "; your worktree '" + own->Name +
            "' has a different copy \u2014 pass worktree=" + own->Name + " to read that one";
    }
  }
  // The rows, the bulk of a large answer, are written as text; the rest
  // goes through the encoder.
  size_t room = 2;
  std::string body;
  if (wt) {
    for (int64_t i = start; i < end; ++i)
      room += rowRoom(declRec.Symbols[static_cast<size_t>(i)]);
    body = encodeSortedWith(std::move(obj), "symbols", room, [&](std::string& out) {
      appendPage(out, declRec.Symbols, start, end);
    });
  } else {
    for (int64_t i = start; i < end; ++i)
      room += rowRoom(rec->Symbols[static_cast<size_t>(i)]);
    body = encodeSortedWith(std::move(obj), "symbols", room,
                            [&](std::string& out) { appendPage(out, rec->Symbols, start, end); });
  }
  recordViewSaving(project, r, "code_outline", fileArg, index::tok(body));
  writeJSONText(w, std::move(body));
}

}  // namespace zv::web
