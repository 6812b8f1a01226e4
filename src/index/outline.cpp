#include "index/outline.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "index/viewread.h"
#include "parsers/goast.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {

void to_json(Json& j, const OutlineRow& r) {
  j = Json::object();
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  j["start"] = r.Start;
  if (r.End != 0) j["end"] = r.End;
  if (r.Depth != 0) j["depth"] = r.Depth;
}

void to_json(Json& j, const OutlineDecl& d) {
  j = Json::object();
  j["name"] = d.Name;
  j["kind"] = d.Kind;
  j["start"] = d.Start;
  j["end"] = d.End;
  if (d.DocStart != 0) j["doc_start"] = d.DocStart;
  j["decl_line"] = d.DeclLine;
}

namespace {

void addRows(const Symbol& s, int64_t level, std::vector<OutlineRow>& out) {
  OutlineRow r;
  r.Name = (!s.qualified.empty() && level == 0) ? s.qualified : s.name;
  r.Kind = s.kind;
  r.Start = s.line;
  r.End = s.endLine;
  r.Depth = level + s.depth;
  out.push_back(std::move(r));
  for (const auto& m : s.methods)
    addRows(m, level + 1, out);
}

// The lines of a text as a line scanner reads them: a line feed ends a line,
// one carriage return before it is dropped, a last line without line feed
// counts when not empty; reading stops before a line longer than 16 MiB.
std::vector<std::string_view> scanLines(std::string_view src) {
  constexpr size_t kMaxLine = 16u << 20;
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < src.size()) {
    size_t nl = src.find('\n', i);
    size_t end = nl == std::string_view::npos ? src.size() : nl;
    std::string_view line = src.substr(i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) break;
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

bool startsAsComment(std::string_view line) {
  std::string_view t = trimSpace(line);
  for (std::string_view p : {"//", "#", "/*", "*", "--", ";", "@", "<!--", "'''", "\"\"\""})
    if (hasPrefix(t, p)) return true;
  return false;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i == 4) {
      out += fmt::format(",+{}", names.size() - 4);
      break;
    }
    if (i) out.push_back(',');
    out += names[i];
  }
  return out;
}

std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<OutlineRow> fileOutlineRows(const FileRecord& rec) {
  std::vector<OutlineRow> rows;
  for (const auto& s : rec.Symbols)
    addRows(s, 0, rows);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OutlineRow& a, const OutlineRow& b) { return a.Start < b.Start; });
  return rows;
}

std::string outlineRange(int64_t start, int64_t end) {
  if (start < end) return fmt::format("{}-{}", start, end);
  return fmt::format("{}", start);
}

std::string renderFileOutlineText(std::string_view path, const std::vector<OutlineRow>& rows,
                                  int limit) {
  std::string out = fmt::format(
      "symbols of {} ({}) — read a range: GET /read?file={}&from=A&to=B, or code_context{{name, "
      "file}}:\n",
      path, rows.size(), path);
  size_t written = 0;
  for (const auto& r : rows) {
    if (limit > 0 && written == static_cast<size_t>(limit)) {
      out += fmt::format("  … +{} more: GET /outline?file={}&offset={}\n", rows.size() - written,
                         path, written);
      break;
    }
    std::string indent;
    for (int64_t d = 0; d < std::min<int64_t>(r.Depth, 3); ++d)
      indent += "  ";
    out += fmt::format("  {}{} {}  L{}\n", indent, r.Kind, r.Name, outlineRange(r));
    ++written;
  }
  out.push_back('\n');
  return out;
}

std::string renderFileOutlineIndex(std::string_view path, const std::vector<OutlineRow>& rows,
                                   int maxLen) {
  if (rows.empty()) return "";
  std::string head = std::string(path) + ": ";
  int64_t running = static_cast<int64_t>(head.size());
  struct Item {
    int64_t start;
    std::string text;
  };
  std::vector<Item> taken;
  int64_t skipped = 0;
  auto offer = [&](const OutlineRow& r) {
    std::string item = r.Name + "@" + outlineRange(r);
    int64_t len = static_cast<int64_t>(item.size());
    if (maxLen <= 0 || running + len + 2 <= maxLen) {
      running += len + 2;
      taken.push_back({r.Start, std::move(item)});
    } else {
      ++skipped;
    }
  };
  for (const auto& r : rows)
    if (r.Depth == 0) offer(r);
  for (const auto& r : rows)
    if (r.Depth != 0) offer(r);
  std::stable_sort(taken.begin(), taken.end(),
                   [](const Item& a, const Item& b) { return a.start < b.start; });
  std::string out = head;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i) out += ", ";
    out += taken[i].text;
  }
  if (skipped > 0) out += fmt::format(" (+{})", skipped);
  return out;
}

Result<std::vector<OutlineDecl>> outlineDecls(const std::string& absPath, const FileRecord& rec) {
  auto data = readViewFile(absPath);
  if (!data) return data.status();
  size_t dot = absPath.rfind('.');
  bool isGo = dot != std::string::npos && absPath.find('/', dot) == std::string::npos &&
              asciiLower(std::string_view(absPath).substr(dot)) == ".go";
  if (isGo) {
    auto decls = outlineDeclsGo(*data);
    if (decls) return decls;
  }
  return outlineDeclsGeneric(*data, rec);
}

Result<std::vector<OutlineDecl>> outlineDeclsGo(std::string_view src) {
  parsers::goast::ParseResult pr = parsers::goast::parseGoSource(src, "x.go");
  if (!pr.hasTree || !pr.error.empty())
    return Status::error(pr.error.empty() ? "x.go: parse failed" : pr.error);
  std::vector<OutlineDecl> out;
  for (const auto& d : pr.file.decls) {
    OutlineDecl o;
    if (d.kind == parsers::goast::Decl::Kind::Func) {
      if (d.recv) {
        o.Kind = "method";
        std::string type =
            (d.recv->typeName.empty() || d.recv->throughParen) ? "?" : d.recv->typeName;
        o.Name = type + "." + d.name.name;
      } else {
        o.Kind = "func";
        o.Name = d.name.name;
      }
    } else {
      if (d.tok != "import" && d.tok != "const" && d.tok != "type" && d.tok != "var") continue;
      o.Kind = d.tok;
      std::vector<std::string> names;
      if (d.tok == "import") {
        for (const auto& s : d.imports)
          names.push_back(stripQuotes(s.path));
      } else if (d.tok == "type") {
        for (const auto& t : d.types)
          names.push_back(t.name.name);
      } else {
        for (const auto& v : d.values)
          for (const auto& n : v.names)
            names.push_back(n.name);
      }
      o.Name = joinNames(names);
    }
    o.DeclLine = d.pos.line;
    o.End = d.end.line;
    o.Start = o.DeclLine;
    if (d.doc && d.doc->start.valid()) {
      o.Start = d.doc->start.line;
      o.DocStart = o.Start;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<OutlineDecl> outlineDeclsGeneric(std::string_view src, const FileRecord& rec) {
  std::vector<std::string_view> lines = scanLines(src);
  std::vector<const Symbol*> syms;
  syms.reserve(rec.Symbols.size());
  for (const auto& s : rec.Symbols)
    syms.push_back(&s);
  std::stable_sort(syms.begin(), syms.end(),
                   [](const Symbol* a, const Symbol* b) { return a->line < b->line; });
  std::vector<OutlineDecl> out;
  int64_t prevEnd = 0;
  const int64_t nLines = static_cast<int64_t>(lines.size());
  for (size_t i = 0; i < syms.size(); ++i) {
    const Symbol& s = *syms[i];
    if (s.depth >= 1 || s.line <= 0) continue;
    int64_t end;
    if (s.endLine >= s.line) {
      end = s.endLine;
    } else if (i + 1 < syms.size()) {
      int64_t before = syms[i + 1]->line - 1;
      end = before > s.line ? before : s.line;
    } else {
      end = s.line;
    }
    int64_t start = s.line;
    while (start - 1 > prevEnd && start - 1 >= 1 && start - 1 <= nLines &&
           startsAsComment(lines[static_cast<size_t>(start - 2)]))
      --start;
    OutlineDecl d;
    d.Name = s.name;
    d.Kind = s.kind;
    d.Start = start;
    d.End = end;
    d.DeclLine = s.line;
    d.DocStart = start < s.line ? start : 0;
    out.push_back(std::move(d));
    prevEnd = end;
  }
  return out;
}

std::vector<std::string> splitBriefFiles(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(" \t\n,;", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view w = trimSpace(text.substr(i, j - i));
    if (!w.empty()) words.emplace_back(w);
    i = j + 1;
  }
  return words;
}

namespace {

// A word of a query without the quotes, brackets and punctuation around it
// and without trailing dots: the part matched against the paths.
std::string_view briefWordCore(std::string_view w) {
  constexpr std::string_view kStrip = "\"'()[]{}<>,;:!?";
  while (!w.empty() && kStrip.find(w.front()) != std::string_view::npos)
    w.remove_prefix(1);
  while (!w.empty() && kStrip.find(w.back()) != std::string_view::npos)
    w.remove_suffix(1);
  while (!w.empty() && w.back() == '.')
    w.remove_suffix(1);
  return w;
}

// The look-up tables of one file list: every indexed path as written and in
// lower case, by lower-cased path and by lower-cased base name.
struct PathTables {
  std::vector<std::string> paths;
  std::vector<std::string> lowerPaths;
  std::unordered_map<std::string, std::vector<std::string>> byLower;
  std::unordered_map<std::string, std::vector<std::string>> byBase;
};

std::shared_ptr<const PathTables> buildPathTables(const RecordList& recs) {
  auto t = std::make_shared<PathTables>();
  t->paths.reserve(recs.size());
  t->lowerPaths.reserve(recs.size());
  for (const auto& r : recs) {
    std::string p = platform::toSlash(r->Path);
    std::string low = toLower(p);
    t->byLower[low].push_back(p);
    size_t sl = low.rfind('/');
    std::string base = sl == std::string::npos ? low : low.substr(sl + 1);
    t->byBase[base].push_back(p);
    t->paths.push_back(std::move(p));
    t->lowerPaths.push_back(std::move(low));
  }
  return t;
}

// A file list never changes once cached by its store, so its tables are built
// once and kept while the list lives (a few lists: one per open project).
std::shared_ptr<const PathTables> pathTablesOf(const RecordListPtr& recs) {
  if (!recs) return nullptr;
  struct Slot {
    std::weak_ptr<const RecordList> list;
    std::shared_ptr<const PathTables> tables;
  };
  static std::mutex mu;
  static Slot slots[4];    // guarded by mu
  static size_t next = 0;  // guarded by mu
  {
    std::lock_guard lk(mu);
    for (Slot& s : slots) {
      if (!s.tables) continue;
      std::shared_ptr<const RecordList> l = s.list.lock();
      if (l == recs) return s.tables;
      if (!l) s.tables.reset();  // the list is gone: so are its tables
    }
  }
  std::shared_ptr<const PathTables> t = buildPathTables(*recs);
  std::lock_guard lk(mu);
  Slot* free = nullptr;
  for (Slot& s : slots)
    if (!s.tables && free == nullptr) free = &s;
  Slot& s = free != nullptr ? *free : slots[next++ % std::size(slots)];
  s.list = recs;
  s.tables = t;
  return t;
}

}  // namespace

QuerySplit briefQuerySplit(Store* store, std::string_view root, std::string_view query) {
  QuerySplit res;
  static const PathTables kNoTables;
  std::shared_ptr<const PathTables> held;
  if (store) held = pathTablesOf(store->cachedFiles());
  const PathTables& tables = held ? *held : kNoTables;
  const std::vector<std::string>& paths = tables.paths;
  const std::vector<std::string>& lowerPaths = tables.lowerPaths;
  const auto& byLower = tables.byLower;
  const auto& byBase = tables.byBase;
  std::string rootPrefix;
  if (!root.empty()) {
    std::string r = platform::toSlash(root);
    if (!r.empty() && r.back() == '/') r.pop_back();
    rootPrefix = r + "/";
  }

  std::string q(query);
  std::replace(q.begin(), q.end(), '`', ' ');
  std::vector<std::string> words = splitBriefFiles(q);

  std::vector<std::string> rest;
  for (const auto& word : words) {
    std::string_view w = briefWordCore(word);
    // The root is matched as it is spelled: /Home/dev/proj is not /home/dev/proj.
    std::string spelled = platform::toSlash(w);
    if (!rootPrefix.empty() && hasPrefix(spelled, rootPrefix)) spelled.erase(0, rootPrefix.size());
    if (hasPrefix(spelled, "./")) spelled.erase(0, 2);
    std::string key = toLower(spelled);

    std::string resolved;
    if (store) {
      auto it = byLower.find(key);
      if (it != byLower.end()) {
        // Paths that differ only in letter case: the exact spelling, else none.
        if (it->second.size() == 1) {
          resolved = it->second.front();
        } else if (std::find(it->second.begin(), it->second.end(), spelled) != it->second.end()) {
          resolved = spelled;
        }
      } else if (key.find('/') == std::string::npos) {
        auto b = byBase.find(key);
        if (b != byBase.end() && b->second.size() == 1) resolved = b->second.front();
      } else {
        std::string k = key;
        if (!k.empty() && k.back() == '/') k.pop_back();
        std::string tail = "/" + k;
        size_t hits = 0, hit = 0;
        for (size_t i = 0; i < lowerPaths.size(); ++i) {
          if (hasSuffix(lowerPaths[i], tail)) {
            ++hits;
            hit = i;
          }
        }
        if (hits == 1) {
          resolved = paths[hit];
        } else if (hits == 0 && !k.empty()) {
          std::string framedKey = "/" + k + "/";
          for (size_t i = 0; i < lowerPaths.size(); ++i) {
            std::string framed = "/" + lowerPaths[i] + "/";
            size_t at = framed.find(framedKey);
            if (at == std::string::npos) continue;
            resolved = paths[i].substr(0, std::min(paths[i].size(), at + k.size())) + "/";
            break;
          }
        }
      }
    }
    bool pathLike = w.find_first_of("/\\.") != std::string_view::npos;
    if (!resolved.empty() && pathLike) {
      if (std::find(res.files.begin(), res.files.end(), resolved) == res.files.end())
        res.files.push_back(resolved);
    } else {
      rest.push_back(word);
    }
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i) res.rest.push_back(' ');
    res.rest += rest[i];
  }
  return res;
}

PathOutlines queryPathOutlines(Store* store, std::string_view root, std::string_view query) {
  PathOutlines out;
  if (!store || trimSpace(query).empty() || query.find_first_of("|&!") != std::string_view::npos)
    return out;
  // A word that cannot name a path (no "/", "\\" or ".") stays in the rest,
  // and a query with a rest has no outline: known without the path tables.
  {
    std::string q(query);
    std::replace(q.begin(), q.end(), '`', ' ');
    for (const std::string& word : splitBriefFiles(q))
      if (briefWordCore(word).find_first_of("/\\.") == std::string_view::npos) return out;
  }
  QuerySplit split = briefQuerySplit(store, root, query);
  if (split.files.empty() || !trimSpace(split.rest).empty()) return out;
  for (const auto& f : split.files) {
    if (static_cast<int>(out.paths.size()) >= kQueryOutlineFiles) break;
    if (!f.empty() && f.back() == '/') continue;
    auto rec = store->getFile(f);
    if (!rec) continue;
    std::vector<OutlineRow> rows = fileOutlineRows(*rec);
    out.text += renderFileOutlineText(f, rows, kQueryOutlineLimit);
    out.paths.push_back(f);
    out.rows[f] = std::move(rows);
  }
  return out;
}

}  // namespace zv::index
