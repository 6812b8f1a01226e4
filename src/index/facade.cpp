/*
 * Recognises source files that mainly pass on names defined elsewhere, and follows such a name to
 * the file that defines it. The lookup goes from file to file: each one is located inside the
 * project, scanned with regular expressions for its re-exports, and weighed against the symbols it
 * defines itself. Module specifiers count only when they resolve to a regular file of the project.
 * Three process-wide caches carry the cost: one keeps file statuses and joined paths for a short
 * time, the other two keep scans and parses for as long as a file's modification time and size
 * stay the same.
 */
#include "index/facade.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/hash.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "index/grep.h"
#include "index/proof.h"
#include "index/settings.h"
#include "parsers/parse.h"
#include "platform/paths.h"
#include "projects/services.h"

namespace zv::index {

const std::vector<std::string_view> jsModuleSuffixes = {
    "",     ".js",  ".mjs",      ".ts",       ".tsx",       ".jsx",
    ".cjs", ".mts", "/index.js", "/index.ts", "/index.mjs", "/index.tsx"};

namespace {

// ---- Patterns ---------------------------------------------------------------

const RE2& jsCommentRe() {
  static const RE2 re(R"((?s)/\*.*?\*/|(?m)//[^\n]*$)");
  return re;
}
const RE2& namedReexportRe() {
  // Group 1 is the list between the braces, which may span lines, and group 2 the module
  // specifier.
  static const RE2 re(R"((?s)\bexport\s+(?:type\s+)?\{([^}]*)\}\s*from\s*['"]([^'"\n]+)['"])");
  return re;
}
const RE2& starReexportRe() {
  // Group 1 is set only for the "* as ns" form, which is how the scan tells a namespace export
  // from a plain star.
  static const RE2 re(
      R"(\bexport\s+\*\s*(?:as\s+([A-Za-z_$][\w$]*)\s*)?from\s*['"]([^'"\n]+)['"])");
  return re;
}
const RE2& namedImportRe() {
  static const RE2 re(R"((?s)\bimport\s+(?:type\s+)?\{([^}]*)\}\s*from\s*['"]([^'"\n]+)['"])");
  return re;
}
const RE2& localExportRe() {
  // After the brace must come a semicolon, a line feed or the end of the text, so "export { a }
  // from ..." on one line is left to the re-export pattern.
  static const RE2 re(R"((?s)\bexport\s+(?:type\s+)?\{([^}]*)\}\s*(?:;|\n|$))");
  return re;
}
const RE2& pyRelImportRe() {
  // At least one leading dot is required, so absolute imports are ignored. The names land in group
  // 2 when parenthesised, possibly over several lines, and otherwise in group 3, which stops at a
  // "#".
  static const RE2 re(R"((?m)^\s*from\s+(\.+[\w.]*)\s+import\s+(?:\(([^)]*)\)|([^\n#]+)))");
  return re;
}

// Calls fn with the groups of every match, left to right (these patterns
// never match empty). Matching sees the whole text, so "^" and "\b" keep
// their meaning after the first match.
template <typename Fn>
void eachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  // One more than the groups of the pattern, because g[0] receives the whole match.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    // The groups point into the text itself, so the difference of the two pointers is the match's
    // offset. The text must therefore outlive the loop.
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    fn(g);
    // Resumes after the match; the pos + 1 branch guarantees progress, so the loop ends for any
    // pattern.
    pos = end > pos ? end : pos + 1;
  }
}

// RE2 gives a group that took no part a null data pointer; it reads as empty here, like an index
// beyond the groups.
std::string groupText(const std::vector<re2::StringPiece>& g, size_t i) {
  return i < g.size() && g[i].data() != nullptr ? std::string(g[i].data(), g[i].size())
                                                : std::string();
}

std::string stripJsComments(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, jsCommentRe(), "");
  return out;
}

// ASCII only, with "$" allowed as in JavaScript and no digit in first place: "a1" passes, "1a",
// "*" and the empty string do not.
bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The folder of a project-relative path ("." for a top-level file).
std::string folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Brings different spellings of one path to the same text, so "./a.js" and "a.js" share one cache
// entry.
std::string cleanRel(std::string_view path) {
  std::string p = platform::cleanPath(platform::toSlash(path));
  while (p.size() >= 2 && p[0] == '.' && p[1] == '/')
    p.erase(0, 2);
  return p;
}

// Keeps the targets unique and in the order first met.
void addTarget(FacadeInfo& fi, const std::string& target) {
  if (std::find(fi.Targets.begin(), fi.Targets.end(), target) == fi.Targets.end())
    fi.Targets.push_back(target);
}

// One exported name: counted once, mapped to its target, and to the name it
// has there when that differs.
void addExport(FacadeInfo& fi, const std::string& alias, const std::string& target,
               const std::string& source) {
  // Must run before the assignment below, which creates the entry. A name exported twice is
  // counted once, and the later target replaces the earlier one.
  if (!fi.Names.count(alias)) fi.Reexports += 1;
  fi.Names[alias] = target;
  if (source != alias) fi.Source[alias] = source;
  addTarget(fi, target);
}

// ---- Caches -----------------------------------------------------------------

// The status cache reads the daemon's timer clock.
std::chrono::steady_clock::time_point nowMono() {
  return projects::services().timerClock().now();
}

// The info holds only while both the modification time and the size equal those of the file; the
// same goes for the parsed record below.
struct FacadeCached {
  int64_t mod = 0;
  int64_t size = 0;
  FacadeInfoPtr info;
};
struct ParsedRecCached {
  int64_t mod = 0;
  int64_t size = 0;
  std::shared_ptr<const FileRecord> rec;
};
// Serves two kinds of entry in one map: a file status, which leaves abs empty, and a joined path,
// which leaves the status at its defaults. For a joined path an empty abs is itself the answer:
// the path was refused.
struct StatCached {
  std::chrono::steady_clock::time_point at;
  RecentStat fi;
  std::optional<std::string> abs;  // joins
};

template <typename V>
struct LockedCache {
  std::mutex mu;
  std::unordered_map<std::string, V> map;

  // Returns a copy made under the lock, so a caller keeps its value, and whatever a shared pointer
  // in it holds, even if another thread clears the map meanwhile.
  std::optional<V> get(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, V v, size_t max) {
    std::lock_guard lk(mu);
    // Nothing is evicted singly: once the map holds more than max entries it is dropped whole
    // before the next insert, so it never exceeds max + 1. Swapping with an empty map also frees
    // the buckets, which clear() may keep.
    if (map.size() > max) std::unordered_map<std::string, V>().swap(map);
    map[key] = std::move(v);
  }
  void clear() {
    std::lock_guard lk(mu);
    std::unordered_map<std::string, V>().swap(map);
  }
};

// Process-wide: the caches below hold what a file on disk says, checked
// against its stamp (or its age) at each read, so every run may share them.
LockedCache<FacadeCached>& facadeCache() {
  // Never deleted, so no destructor runs at exit while another thread may still be using the
  // cache.
  static auto* c = new LockedCache<FacadeCached>();
  return *c;
}
// Process-wide: as facadeCache.
LockedCache<ParsedRecCached>& parsedRecCache() {
  static auto* c = new LockedCache<ParsedRecCached>();
  return *c;
}
// Process-wide: as facadeCache.
LockedCache<StatCached>& statCache() {
  static auto* c = new LockedCache<StatCached>();
  return *c;
}

std::string fileKey(const std::string& root, std::string_view rel) {
  std::string k;
  k.reserve(root.size() + 1 + rel.size());
  k += root;
  // A NUL byte cannot occur in a path, so it separates the parts without doubt. Plain joining
  // would give root "/p" with "ab" and root "/pa" with "b" the same key.
  k.push_back('\0');
  k += rel;
  return k;
}

// A regular file of at most `limit` bytes, read without blocking.
std::optional<std::string> readLimited(const std::string& abs, int64_t limit) {
  // Counts attempts, failed ones included, and not answers served from a cache. Relaxed order
  // suffices for a mere counter.
  indexSettings().facadeReads.fetch_add(1, std::memory_order_relaxed);
  Result<std::string> r = readRegularFile(abs, limit);
  if (!r) return std::nullopt;
  return std::move(r.value());
}

// The status of a contained, regular project file no larger than `limit`.
struct Located {
  std::string abs;
  RecentStat st;
};
std::optional<Located> locateRegular(const std::string& root, std::string_view rel, int64_t limit) {
  // Containment is settled before the file's status is looked at; both answers may come from the
  // cache and be up to kStatCacheTTL old.
  std::optional<std::string> abs = safeJoinRecent(root, rel);
  if (!abs) return std::nullopt;
  RecentStat st = statRecent(*abs);
  // A FIFO, socket or device counts as missing: opening one could block.
  if (st.err != 0 || !st.regular || st.size > limit) return std::nullopt;
  return Located{std::move(*abs), st};
}

}  // namespace

// ---- Status cache -------------------------------------------------------------

RecentStat statRecent(const std::string& abs) {
  // Taken before the stat call, so an entry's age is never understated.
  auto now = nowMono();
  if (auto hit = statCache().get(abs); hit && now - hit->at < kStatCacheTTL) return hit->fi;
  RecentStat fi;
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    // Keeps err non-zero on every failure, since callers read 0 as success. Failures are cached as
    // well, so a file that has just been created may still count as missing until the entry
    // expires.
    fi.err = errno != 0 ? errno : ENOENT;
  } else {
    fi.regular = S_ISREG(st.st_mode);
    fi.dir = S_ISDIR(st.st_mode);
    fi.size = static_cast<int64_t>(st.st_size);
    // One number in nanoseconds, e.g. 5 s and 7 ns give 5000000007, so two writes within the same
    // second can still be told apart where the file system records it.
    fi.modNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  statCache().put(abs, StatCached{now, fi, std::nullopt}, kStatCacheMax);
  return fi;
}

std::optional<std::string> safeJoinRecent(const std::string& root, std::string_view rel) {
  // The prefix keeps joined paths apart from the statuses in the same map, whose keys are absolute
  // paths and begin with "/".
  std::string key = "J" + fileKey(root, rel);
  auto now = nowMono();
  // A cached refusal is returned as well, as an empty optional.
  if (auto hit = statCache().get(key); hit && now - hit->at < kStatCacheTTL) return hit->abs;
  std::optional<std::string> abs = containedPath(root, rel);
  statCache().put(key, StatCached{now, RecentStat{}, abs}, kStatCacheMax);
  return abs;
}

// ---- Scans --------------------------------------------------------------------

std::string facadeLang(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.js/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = asciiLower(path.substr(dot));
  for (std::string_view e : {".js", ".ts", ".mjs", ".cjs", ".mts", ".cts", ".tsx", ".jsx"})
    if (ext == e) return "js";
  if (ext == ".py") return "py";
  return {};
}

// Gives pairs of source name and exported name. "a, type B as C," yields (a, a) and (B, C): the
// "type" mark is dropped, a name without "as" stands for both, and the empty piece after the last
// comma is skipped.
std::vector<std::pair<std::string, std::string>> splitSpecifiers(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    std::string_view raw =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    std::string part = stripJsComments(raw);
    std::string_view p = trimSpace(part);
    if (hasPrefix(p, "type ")) p.remove_prefix(5);
    if (!p.empty()) {
      std::string name(p), alias(p);
      size_t as = p.find(" as ");
      if (as != std::string_view::npos && as > 0) {
        name = std::string(trimSpace(p.substr(0, as)));
        alias = std::string(trimSpace(p.substr(as + 4)));
      }
      // Pieces that are not plain identifiers, such as a "*" or a quoted name, are dropped
      // silently.
      if (isIdent(name) && isIdent(alias)) out.emplace_back(std::move(name), std::move(alias));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Returns the project-relative path of the module, or an empty string when the specifier is not
// relative, leaves the root or matches no regular file.
std::string resolveModuleSpec(const std::string& root, std::string_view folder,
                              std::string_view spec, std::string_view language) {
  std::string s(trimSpace(spec));
  std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  std::vector<std::string> cands;
  if (language == "js") {
    // A bare specifier such as "react" names a package, not a file next to the importer.
    if (!hasPrefix(s, "./") && !hasPrefix(s, "../")) return {};
    std::string base = platform::cleanPath(dir + "/" + s);
    for (std::string_view suf : jsModuleSuffixes)
      cands.push_back(base + std::string(suf));
    // TypeScript sources may import "./util.js" while the file on disk is util.ts. These
    // candidates come last, so a real util.js wins.
    if (hasSuffix(base, ".js")) {
      std::string stem = base.substr(0, base.size() - 3);
      cands.push_back(stem + ".ts");
      cands.push_back(stem + ".tsx");
    }
  } else if (language == "py") {
    // One dot means the importing file's own folder and each further dot one folder up. In folder
    // pkg/sub, "..core.io" becomes pkg/sub/../core/io, then pkg/core/io, and is tried as
    // pkg/core/io.py and pkg/core/io/__init__.py.
    size_t k = 0;
    while (k < s.size() && s[k] == '.')
      ++k;
    if (k == 0) return {};
    std::string p = dir;
    for (size_t i = 1; i < k; ++i)
      p += "/..";
    std::string rest = s.substr(k);
    std::replace(rest.begin(), rest.end(), '.', '/');
    if (!rest.empty()) p += "/" + rest;
    p = platform::cleanPath(p);
    cands.push_back(p + ".py");
    cands.push_back(p + "/__init__.py");
  } else {
    return {};
  }
  for (std::string& c : cands) {
    while (hasPrefix(c, "./"))
      c.erase(0, 2);
    // A candidate that climbs above the project root ends the search at once, before the disk is
    // asked about it.
    if (c == ".." || hasPrefix(c, "../")) return {};
    // Only a regular file is a module: a FIFO named util.js counts as missing.
    if (locateRegular(root, c, INT64_MAX)) return c;
  }
  return {};
}

FacadeInfo scanFacade(const std::string& root, std::string_view path, std::string_view language,
                      std::string_view content) {
  FacadeInfo fi;
  fi.Path = std::string(path);
  const std::string folder = folderOf(path);
  if (language == "js") {
    // Comments go first, so an export that is commented out is not counted.
    const std::string text = stripJsComments(content);
    eachMatch(namedReexportRe(), text, [&](const std::vector<re2::StringPiece>& g) {
      std::string target = resolveModuleSpec(root, folder, groupText(g, 2), "js");
      // A target that is not a file of this project adds nothing, neither a name nor a count.
      if (target.empty()) return;
      for (auto& [name, alias] : splitSpecifiers(groupText(g, 1)))
        addExport(fi, alias, target, name);
    });
    eachMatch(starReexportRe(), text, [&](const std::vector<re2::StringPiece>& g) {
      std::string target = resolveModuleSpec(root, folder, groupText(g, 2), "js");
      if (target.empty()) return;
      std::string ns = groupText(g, 1);
      if (!ns.empty()) {
        // The namespace is one name whose source is "*", a mark that facadeHome checks so as not
        // to take it for a real name.
        addExport(fi, ns, target, "*");
      } else {
        fi.Stars.push_back(target);
        // The names behind a plain star are unknown here, so it counts as 3 at a flat rate. A
        // single star thus passes the minimum of 2 in facadeOf and still outweighs one own symbol,
        // but not two.
        fi.Reexports += 3;
        addTarget(fi, target);
      }
    });
    struct Imported {
      std::string name, target;
    };
    // Keyed by the local name, and filled from the whole text before any export is looked at, so
    // an export may stand above its import.
    std::map<std::string, Imported> imports;
    eachMatch(namedImportRe(), text, [&](const std::vector<re2::StringPiece>& g) {
      std::string target = resolveModuleSpec(root, folder, groupText(g, 2), "js");
      if (target.empty()) return;
      for (auto& [name, alias] : splitSpecifiers(groupText(g, 1)))
        imports[alias] = Imported{name, target};
    });
    if (!imports.empty()) {
      eachMatch(localExportRe(), text, [&](const std::vector<re2::StringPiece>& g) {
        // Joins import and export: "import { a as b } from './m'" with "export { b as c }" records
        // c with the target of ./m and the source name a. A local name that was not imported is
        // the file's own and is skipped.
        for (auto& [local, exported] : splitSpecifiers(groupText(g, 1))) {
          auto it = imports.find(local);
          if (it == imports.end() || exported.empty() || it->second.target.empty()) continue;
          addExport(fi, exported, it->second.target, it->second.name);
        }
      });
    }
  } else if (language == "py") {
    eachMatch(pyRelImportRe(), content, [&](const std::vector<re2::StringPiece>& g) {
      std::string module = groupText(g, 1);
      std::string names = groupText(g, 2);
      // Without parentheses group 2 is unset and the names are in group 3.
      if (names.empty()) names = groupText(g, 3);
      if (trimSpace(names) == "*") {
        std::string target = resolveModuleSpec(root, folder, module, "py");
        if (target.empty()) return;
        fi.Stars.push_back(target);
        fi.Reexports += 3;
        addTarget(fi, target);
        return;
      }
      const std::string modTarget = resolveModuleSpec(root, folder, module, "py");
      // True for "from . import x", where x may be a submodule rather than a name inside the
      // package. In folder pkg, ".x" is then tried first and pkg/x.py becomes the target; failing
      // that, the package's own module stays the target.
      const bool dotsOnly = module.find_first_not_of('.') == std::string::npos;
      for (auto& [name, alias] : splitSpecifiers(names)) {
        std::string target = modTarget;
        if (dotsOnly) {
          // "from . import x": the submodule x.py or x/__init__.py when there is one.
          std::string sub = resolveModuleSpec(root, folder, module + name, "py");
          if (!sub.empty()) target = std::move(sub);
        }
        if (alias.empty() || target.empty()) continue;
        addExport(fi, alias, target, name);
      }
    });
  }
  return fi;
}

// Counts the symbols the file defines beyond the names it re-exports.
int64_t facadeOwnSymbols(Store* store, std::string_view path, std::string_view language,
                         std::string_view content, const FacadeInfo& info) {
  (void)language;
  auto countOwn = [&](const auto& symbols) {
    int64_t n = 0;
    for (const auto& s : symbols) {
      std::string_view name = s.name;
      // A parser may list a re-exported name as a symbol too; leaving it out keeps one name from
      // counting on both sides of the facade test.
      if (info.Names.find(name) == info.Names.end()) ++n;
    }
    return n;
  };
  if (store) {
    // The index record counts only when it describes exactly this content.
    if (CachedRecordPtr rec = store->cachedFile(path);
        rec && !rec->Hash.empty() && rec->Hash == hashString(content))
      return countOwn(rec->Symbols);
  }
  // Reached without a store, or when the record is absent or its hash differs from that of the
  // content at hand. A path of unknown language counts as having no own symbols.
  std::string lang = parsers::detectLanguage(path);
  if (lang.empty()) return 0;
  zv::FileManifest m = parsers::parseFileSource(path, lang, content);
  return countOwn(m.symbols);
}

// ---- Files --------------------------------------------------------------------

FacadeInfoPtr facadeOf(const std::string& root, Store* store, std::string_view path) {
  // A null result means no JavaScript or Python file, or one that is missing, too large or
  // unreadable. A file that is no facade still gets a result, with IsFacade false, so callers have
  // to read the flag.
  const std::string rel = cleanRel(path);
  const std::string lang = facadeLang(rel);
  if (lang.empty()) return nullptr;
  std::optional<Located> loc = locateRegular(root, rel, kFacadeMaxScanBytes);
  if (!loc) return nullptr;
  const std::string key = fileKey(root, rel);
  // The stamp compared, and stored below, was taken before the content was read. A write in
  // between leaves an older stamp in the cache, which stops matching once a newer status is seen.
  if (auto hit = facadeCache().get(key);
      hit && hit->mod == loc->st.modNs && hit->size == loc->st.size)
    return hit->info;
  std::optional<std::string> content = readLimited(loc->abs, kFacadeMaxScanBytes);
  if (!content) return nullptr;
  auto info = std::make_shared<FacadeInfo>(scanFacade(root, rel, lang, *content));
  // Has to follow the scan, because the count leaves out the names the scan collected.
  info->Own = facadeOwnSymbols(store, rel, lang, *content, *info);
  const auto newlines = std::count(content->begin(), content->end(), '\n');
  // Re-exports must number at least two and at least twice the own symbols: 4 against 2 passes, 4
  // against 3 does not. A file with too many line feeds is ruled out whatever its counts.
  info->IsFacade =
      info->Reexports >= 2 && info->Reexports >= 2 * info->Own && newlines <= kFacadeMaxNewlines;
  FacadeInfoPtr out = std::move(info);
  facadeCache().put(key, FacadeCached{loc->st.modNs, loc->st.size, out}, kFacadeCacheMax);
  return out;
}

// Builds a record straight from the file on disk, for files the index has no symbols for. The
// result is shared through the cache and therefore const.
std::shared_ptr<const FileRecord> parsedRecord(const std::string& root, std::string_view path) {
  const std::string rel(path);
  std::optional<Located> loc = locateRegular(root, rel, kFacadeMaxParseBytes);
  if (!loc) return nullptr;
  const std::string lang = parsers::detectLanguage(rel);
  if (lang.empty()) return nullptr;
  const std::string key = fileKey(root, rel);
  if (auto hit = parsedRecCache().get(key);
      hit && hit->mod == loc->st.modNs && hit->size == loc->st.size)
    return hit->rec;
  std::optional<std::string> content = readLimited(loc->abs, kFacadeMaxParseBytes);
  if (!content) return nullptr;
  zv::FileManifest m = parsers::parseFileSource(rel, lang, *content);
  auto rec = std::make_shared<FileRecord>();
  rec->Path = rel;
  rec->Language = m.language;
  rec->Hash = hashString(*content);
  rec->Symbols = std::move(m.symbols);
  // Every symbol is given the path as its file, to match the record's own path.
  for (Symbol& s : rec->Symbols)
    s.file = rel;
  std::shared_ptr<const FileRecord> out = std::move(rec);
  parsedRecCache().put(key, ParsedRecCached{loc->st.modNs, loc->st.size, out}, kFacadeCacheMax);
  return out;
}

// True when a symbol's plain name equals the last part of the name, or its qualified name equals
// the whole name.
bool fileDefines(const std::string& root, Store* store, std::string_view path,
                 std::string_view name) {
  if (path.empty() || name.empty()) return false;
  const std::string_view leaf = symbolLeaf(name);
  auto defines = [&](const auto& symbols) {
    for (const auto& s : symbols) {
      std::string_view sym = s.name;
      std::string_view qual = s.qualified.empty() ? sym : std::string_view(s.qualified);
      if (sym == leaf || qual == name) return true;
    }
    return false;
  };
  if (store) {
    // A record without symbols does not settle the question; the file itself is then parsed.
    if (CachedRecordPtr rec = store->cachedFile(path); rec && !rec->Symbols.empty())
      return defines(rec->Symbols);
  }
  std::shared_ptr<const FileRecord> rec = parsedRecord(root, path);
  return rec && defines(rec->Symbols);
}

FacadeHomeResult facadeHome(const std::string& root, Store* store, std::string_view path,
                            std::string_view name) {
  FacadeHomeResult out;
  out.name = std::string(name);
  std::string cur(path);
  // The limit also ends the walk when files re-export from each other in a circle.
  for (int hop = 0; hop < kFacadeMaxHops; ++hop) {
    FacadeInfoPtr fi = facadeOf(root, store, cur);
    // IsFacade is not asked for: a name is followed through any file that passes it on, even one
    // with much code of its own.
    if (!fi) break;
    std::string next;
    // An explicitly exported name goes before the stars. It may be known by another name in the
    // target, so the search continues under that source name; for a namespace export the name
    // stays.
    if (auto it = fi->Names.find(out.name); it != fi->Names.end()) {
      next = it->second;
      if (auto src = fi->Source.find(out.name);
          src != fi->Source.end() && !src->second.empty() && src->second != "*")
        out.name = src->second;
    } else {
      // A star does not tell which names it carries, so each target is asked in file order and the
      // first that defines the name is taken.
      for (const std::string& star : fi->Stars) {
        if (fileDefines(root, store, star, out.name)) {
          next = star;
          break;
        }
      }
      if (next.empty()) break;
    }
    // Set before the check below, so a chain that breaks off later still reports the farthest file
    // reached.
    out.home = next;
    if (fileDefines(root, store, next, out.name)) break;
    cur = std::move(next);
  }
  return out;
}

// ---- Test seams ---------------------------------------------------------------

void clearFacadeCaches() {
  // Each cache is locked and emptied in turn, not all at once, so a lookup running at the same
  // time may already refill one while the next is being cleared.
  facadeCache().clear();
  parsedRecCache().clear();
  statCache().clear();
}

}  // namespace zv::index
