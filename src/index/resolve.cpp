/*
 * Finds the definitions that cached records hold for a name, and guesses which definitions the
 * calls of one function reach. For a name, symbolCandidates gathers and ranks the matches,
 * resolveSymbol narrows them with a file selector, and the row and message helpers turn the result
 * into text. Calls take another path: regular expressions collect the caller's local names, the
 * store supplies the definitions of each called name, and a chain of rules in resolveCallDeps
 * keeps, narrows or skips them. The order of those rules matters, because the first one that
 * applies decides. The function-local statics are name tables and compiled patterns, built on
 * first use and only read afterwards.
 */
#include "index/resolve.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "index/callsite.h"
#include "parsers/parse.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

// Entries are in lower case, so a lookup must lower the name first: "forEach" is found only as
// "foreach". In resolveCallDeps a name from this table resolves only to a definition in the
// caller's own file. The keys are views of string literals, which live as long as the program.
const std::unordered_set<std::string_view>& commonNames() {
  static const std::unordered_set<std::string_view> s = {
      "get",          "set",           "has",       "add",      "delete",     "clear",
      "push",         "pop",           "shift",     "unshift",  "splice",     "slice",
      "concat",       "join",          "split",     "map",      "filter",     "reduce",
      "foreach",      "find",          "findindex", "some",     "every",      "includes",
      "indexof",      "keys",          "values",    "entries",  "sort",       "reverse",
      "fill",         "flat",          "flatmap",   "from",     "of",         "isarray",
      "assign",       "freeze",        "then",      "catch",    "finally",    "resolve",
      "reject",       "all",           "call",      "apply",    "bind",       "tostring",
      "valueof",      "parse",         "stringify", "log",      "warn",       "error",
      "info",         "debug",         "trim",      "replace",  "match",      "test",
      "exec",         "startswith",    "endswith",  "padstart", "padend",     "touppercase",
      "tolowercase",  "charat",        "round",     "floor",    "ceil",       "min",
      "max",          "abs",           "sqrt",      "random",   "parseint",   "parsefloat",
      "isnan",        "number",        "string",    "boolean",  "settimeout", "setinterval",
      "cleartimeout", "clearinterval", "fetch",     "append",   "copy",       "len",
      "make",         "new",           "fn",        "cb",       "callback",   "done",
      "after",        "before",        "t",         "handler",  "listener",   "resolver",
      "next"};
  return s;
}

// A milder table than the one above: a call to one of these names may still reach another file,
// but only when exactly one definition is left there and it is not a method.
const std::unordered_set<std::string_view>& genericNames() {
  static const std::unordered_set<std::string_view> s = {
      "remove", "insert", "update", "close",    "open",     "read", "write", "print",
      "range",  "item",   "init",   "run",      "start",    "stop", "reset", "toggle",
      "on",     "off",    "emit",   "dispatch", "contains", "sum"};
  return s;
}

// Patterns run through forEachMatch must put the wanted text in group 1, because only that group
// is handed on. `ident` has no group and is read through its whole match.
struct LocalPatterns {
  RE2 decl{R"re(\b(?:var|let|const)\s+([A-Za-z_$][\w$]*))re"};
  // Group 1 ends before a closing bracket or "=": "const { p, q: r } = obj" gives " p, q: r ",
  // which destructuredNames then splits.
  RE2 destructure{R"re(\b(?:var|let|const)\s*[{\[]([^}\]=]*)[}\]]\s*=)re"};
  RE2 function{R"re(\bfunction\s*[\w$]*\s*\(([^)]*)\))re"};
  RE2 arrowParams{R"re(\(([^()]*)\)\s*=>)re"};
  RE2 arrowParam{R"re(([A-Za-z_$][\w$]*)\s*=>)re"};
  // Group 1 holds the whole list, "g1, _, g2" for "g1, _, g2 := f()", so callerLocals has to split
  // it at the commas.
  RE2 shortVar{R"re(([A-Za-z_]\w*(?:\s*,\s*[A-Za-z_]\w*)*)\s*:=)re"};
  RE2 goVar{R"re(\bvar\s+([A-Za-z_]\w*))re"};
  RE2 ident{R"re([A-Za-z_$][\w$]*)re"};
  // Checks the shape only: exactly eight characters between a "-" or "." and a script or style
  // extension at the end of the path. An ordinary word such as "settings" fits too, so
  // isJunkSymbolPath looks at the characters afterwards.
  RE2 bundle{R"re([-.]([A-Za-z0-9_-]{8})\.(?:m?js|cjs|css)$)re"};
};

// Compiling a pattern is costly, so it happens once. Initialization of a local static is
// thread-safe in C++, and a const RE2 can be matched from several threads at once.
const LocalPatterns& lp() {
  static const LocalPatterns p;
  return p;
}

// Group 1 of every match, left to right.
template <class Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn fn) {
  re2::StringPiece in(text.data(), text.size());
  std::array<re2::StringPiece, 2> g;
  size_t pos = 0;
  // The full text is passed with a start offset instead of a shortened view, so "\b" can still
  // look at the character before `pos`.
  while (pos <= text.size() &&
         re.Match(in, pos, text.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
    // A group that took no part in the match has a null data pointer and is passed on as an empty
    // view.
    fn(g[1].data() ? std::string_view(g[1].data(), g[1].size()) : std::string_view());
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    // After an empty match the position must move by one, or the same spot would match forever.
    pos = g[0].empty() ? end + 1 : end;
  }
}

// Adds the leftmost identifier of s.
void addIdent(std::string_view s, std::set<std::string>& out) {
  re2::StringPiece m;
  if (lp().ident.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, &m, 1) &&
      !m.empty())
    out.insert(std::string(m.data(), m.size()));
}

// This name becomes part of the key that symbolCandidates uses to recognize a definition it has
// already added.
std::string_view keyName(const CachedSymbol& s) {
  return s.qualified.empty() ? s.name.view() : std::string_view(s.qualified);
}

}  // namespace

void to_json(Json& j, const CandidateRow& r) {
  // The keys come out in the order they are assigned here, and a test compares the dumped text.
  j = Json::object();
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  j["file"] = r.File;
  j["line"] = r.Line;
}

bool isCommonMethodName(std::string_view lowerName) {
  return commonNames().count(lowerName) > 0;
}
bool isGenericMethodName(std::string_view lowerName) {
  return genericNames().count(lowerName) > 0;
}

std::vector<SymCandidate> symbolCandidates(const RecordList& records, std::string_view name) {
  std::vector<SymCandidate> out;
  std::unordered_map<std::string, size_t> at;
  // One symbol can match both by name and by qualified name. `at` maps path, line and name to the
  // position in `out`, so the second match only lowers the rank: a symbol at depth 1 whose name
  // and qualified name are both "get" enters with 2 and ends with 1.
  auto add = [&](const CachedSymbol* s, const CachedRecord& rec, int rank) {
    std::string key =
        std::string(rec.Path) + "#" + std::to_string(s->line) + "#" + std::string(keyName(*s));
    auto it = at.find(key);
    if (it != at.end()) {
      out[it->second].Rank = std::min(out[it->second].Rank, rank);
      return;
    }
    // out.size() is the index the next push_back will fill, so this line has to come before it.
    at.emplace(std::move(key), out.size());
    out.push_back(
        SymCandidate{s, std::string(rec.Path), rank, isMarkupLanguage(rec.Language.view())});
  };
  for (const auto& rec : records) {
    for (const CachedSymbol& s : rec->Symbols) {
      // Doubling the depth leaves odd ranks free for the other matches: top level 0, qualified 1,
      // depth 1 gives 2, method 3, depth 2 gives 4.
      if (s.name.view() == name) add(&s, *rec, 2 * s.depth());
      if (!s.qualified.empty() && s.qualified == name) add(&s, *rec, 1);
      for (const CachedSymbol& m : s.methods) {
        bool hit = m.name.view() == name;
        // The length is compared first, which keeps the index of the dot in range and stops prefix
        // and suffix from overlapping. For "Store.Get" it is 5 + 1 + 3 = 9.
        if (!hit && name.size() == s.name.size() + 1 + m.name.size())
          hit = hasPrefix(name, s.name.view()) && name[s.name.size()] == '.' &&
                hasSuffix(name, m.name.view());
        if (hit) add(&m, *rec, 3);
      }
    }
  }
  // At equal rank a definition in code comes before a heading, key or rule
  // of a markup or data file.
  std::stable_sort(out.begin(), out.end(), [](const SymCandidate& a, const SymCandidate& b) {
    if (a.Rank != b.Rank) return a.Rank < b.Rank;
    return !a.Markup && b.Markup;
  });
  return out;
}

std::pair<std::string, int64_t> splitFileSel(std::string_view sel) {
  std::string s(trimSpace(platform::toSlash(sel)));
  size_t colon = s.rfind(':');
  // A colon at the very start is not a separator, since no path would be left: ":5" stays a path.
  if (colon != std::string::npos && colon >= 1) {
    std::string_view rest = std::string_view(s).substr(colon + 1);
    size_t i = 0;
    bool neg = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      neg = rest[i] == '-';
      ++i;
    }
    bool ok = i < rest.size();
    int64_t v = 0;
    for (; i < rest.size() && ok; ++i) {
      // The bound is tested before multiplying, so v * 10 + 9 still fits in an int64_t. A longer
      // number makes the whole text a path instead of wrapping around.
      if (rest[i] < '0' || rest[i] > '9' || v > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (rest[i] - '0');
    }
    if (ok && !neg && v > 0) return {s.substr(0, colon), v};
  }
  // Anything after the colon that is not a positive line number stays in the path, as in "C:/x" or
  // "a.go:0".
  return {s, 0};
}

bool fileSelMatches(std::string_view selPath, std::string_view file) {
  std::string sel = toLower(platform::toSlash(selPath));
  // Slashes at both ends are dropped, so "/src/Store.go/" becomes "src/store.go". If nothing but
  // slashes was given, the selector becomes empty, and last-position arithmetic on npos is
  // avoided.
  size_t b = sel.find_first_not_of('/');
  if (b == std::string::npos) {
    sel.clear();
  } else {
    sel = sel.substr(b, sel.find_last_not_of('/') - b + 1);
  }
  std::string f = toLower(platform::toSlash(file));
  // The added "/" makes a tail match start at a whole path component: "store.go" fits
  // "src/store.go" but not "src/mystore.go".
  return f == sel || hasSuffix(f, "/" + sel);
}

// The result tells three failures and successes apart: an unknown name gives no symbol and no
// candidates, a selector that fits nothing sets `missed` and returns every candidate, and
// otherwise `sym` is the best ranked match, even when `ambiguous` is set.
Resolved resolveSymbol(const RecordList& records, std::string_view name, std::string_view fileSel) {
  Resolved r;
  std::vector<SymCandidate> all = symbolCandidates(records, name);
  if (all.empty()) return r;
  std::vector<SymCandidate> work;
  if (trimSpace(fileSel).empty()) {
    // Copied, not moved, because `all` is still needed as the candidate list when a single match
    // remains.
    work = all;
  } else {
    auto [path, line] = splitFileSel(fileSel);
    for (const auto& c : all) {
      if (!fileSelMatches(path, c.File)) continue;
      if (line >= 1) {
        int64_t from = c.Sym->line;
        // A symbol with no end line would give an empty range; taking the larger value makes it
        // cover at least its own line.
        int64_t to = std::max<int64_t>(c.Sym->endLine(), c.Sym->line);
        if (line < from || line > to) continue;
      }
      work.push_back(c);
    }
    if (work.empty()) {
      r.candidates = std::move(all);
      r.missed = true;
      return r;
    }
  }
  // The filter keeps the ranked order, so the front is the best match. It has to be read here,
  // before `work` may be moved into the result.
  r.sym = work.front().Sym;
  r.file = work.front().File;
  if (work.size() > 1) {
    r.ambiguous = true;
    r.candidates = std::move(work);
  } else {
    // With one match left the full list is returned, so a caller can still show the definitions
    // that the selector ruled out.
    r.candidates = std::move(all);
  }
  return r;
}

CandidateRow candidateRow(const SymCandidate& c) {
  CandidateRow row;
  row.Name = c.Sym->qualified.empty() ? c.Sym->name.str() : c.Sym->qualified.str();
  row.Kind = c.Sym->kind.str();
  row.File = platform::toSlash(c.File);
  row.Line = c.Sym->line;
  return row;
}

std::vector<CandidateRow> candidateRows(const std::vector<SymCandidate>& cands, int limit) {
  std::vector<CandidateRow> rows;
  size_t n = limit > 0 ? std::min(cands.size(), static_cast<size_t>(limit)) : cands.size();
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i)
    rows.push_back(candidateRow(cands[i]));
  return rows;
}

std::string candidatesLine(const std::vector<SymCandidate>& cands) {
  std::vector<CandidateRow> rows = candidateRows(cands, 12);
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}:{}", rows[i].File, rows[i].Line);
    // "function" is treated as the usual kind and left out to keep the line short; other non-empty
    // kinds are printed.
    if (!rows[i].Kind.empty() && rows[i].Kind != "function") out += " (" + rows[i].Kind + ")";
  }
  if (cands.size() > rows.size()) out += fmt::format(", … +{} more", cands.size() - rows.size());
  return out;
}

std::string ambiguityMessage(std::string_view name, const CachedSymbol& chosen,
                             std::string_view chosenFile, const std::vector<SymCandidate>& cands) {
  return fmt::format(
      "{} symbols are named '{}'; this is {}:{}. Pass file=<path> (or file=<path>:<line>) to "
      "choose: {}",
      cands.size(), name, platform::toSlash(chosenFile), chosen.line, candidatesLine(cands));
}

std::string skippedLine(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 8; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > 8) out += fmt::format(", … +{}", names.size() - 8);
  return out;
}

// Works from cheap to costly: folder names, then the file name, then the hash in a bundle name.
// The first two ignore case. The hash test uses the path in its original case, because upper-case
// letters count as evidence there.
bool isJunkSymbolPath(std::string_view path) {
  std::string slashed = platform::toSlash(path);
  std::string lower = toLower(slashed);
  std::vector<std::string_view> parts;
  {
    // The parts are views into `lower`, which must therefore stay unchanged while they are used. A
    // path without "/" yields one part, so parts.back() below always exists.
    std::string_view rest = lower;
    for (;;) {
      size_t p = rest.find('/');
      parts.push_back(rest.substr(0, p));
      if (p == std::string_view::npos) break;
      rest.remove_prefix(p + 1);
    }
  }
  // Stops before the last part, so these rules judge folders only: "quarantine/a.go" is junk,
  // "quarantine.go" is not.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view f = parts[i];
    if (hasPrefix(f, "_quarantine") || hasPrefix(f, "quarantine") || hasSuffix(f, "-bak") ||
        hasSuffix(f, "_bak") || hasSuffix(f, ".bak"))
      return true;
  }
  std::string_view name = parts.back();
  if (hasSuffix(name, ".bak") || name.find(".min.") != std::string_view::npos) return true;

  re2::StringPiece h;
  if (!RE2::PartialMatch(slashed, lp().bundle, &h)) return false;
  std::string_view s(h.data(), h.size());
  bool upper = false, lowerCh = false, digit = false, dashOrUnder = false, hexOnly = true;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lowerCh = true;
    if (c >= '0' && c <= '9') digit = true;
    if (c == '-' || c == '_') dashOrUnder = true;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hexOnly = false;
  }
  // With upper case present, a digit, "-" or "_" is also required: "a1B2c3D4" and "ABCD_FGH" count
  // as hashes, "ABCDEFGH" does not. Without upper case the text must be lower-case hex with both a
  // letter and a digit: "1a2b3c4d" passes, "deadbeef" has no digit and "1234abcg" is not hex.
  if (upper) return digit || dashOrUnder;
  return !dashOrUnder && digit && lowerCh && hexOnly;
}

void destructuredNames(std::string_view pattern, std::set<std::string>& out) {
  std::string_view t = trimSpace(pattern);
  constexpr std::string_view kBr = "{}[]";
  // Brackets are stripped as single characters from each end, so the pattern may come with its
  // brackets, as from paramNames, or without them, as from callerLocals.
  while (!t.empty() && kBr.find(t.front()) != std::string_view::npos)
    t.remove_prefix(1);
  while (!t.empty() && kBr.find(t.back()) != std::string_view::npos)
    t.remove_suffix(1);
  for (;;) {
    size_t c = t.find(',');
    std::string_view part = t.substr(0, c);
    // The default goes first, so a ":" inside it cannot be mistaken for a rename. "b: c = 2" is
    // cut to "b: c " and then to "c", the name that is really bound.
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) part = part.substr(0, eq);
    size_t colon = part.rfind(':');
    if (colon != std::string_view::npos) part = part.substr(colon + 1);
    part = trimSpace(part);
    if (hasPrefix(part, "...")) part.remove_prefix(3);
    addIdent(part, out);
    if (c == std::string_view::npos) break;
    t.remove_prefix(c + 1);
  }
}

void paramNames(std::string_view params, std::set<std::string>& out) {
  std::vector<std::string_view> pieces;
  // Commas split only at depth 0, so "{a, b: c}, d" gives two pieces and "fn(g, h)" stays one.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    char c = params[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(params.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(params.substr(start));
  for (std::string_view p : pieces) {
    p = trimSpace(p);
    if (hasPrefix(p, "...")) p.remove_prefix(3);
    p = trimSpace(p);
    if (p.empty()) continue;
    if (p[0] == '{' || p[0] == '[') {
      destructuredNames(p, out);
      continue;
    }
    // Drops a type or default: "x: number = 3" becomes "x". A Go parameter such as "ctx
    // context.Context" has neither mark, and addIdent takes its leftmost identifier, "ctx".
    size_t cut = p.find_first_of("=:");
    if (cut != std::string_view::npos) p = p.substr(0, cut);
    addIdent(p, out);
  }
}

std::set<std::string> callerLocals(const Symbol& caller, std::string_view body) {
  std::set<std::string> out;
  for (const auto& p : caller.params)
    paramNames(p, out);
  // Returns before the erase at the end, so without a body a parameter that shares the caller's
  // name stays in the set.
  if (body.empty()) return out;
  const LocalPatterns& p = lp();
  forEachMatch(p.decl, body, [&](std::string_view g) { out.insert(std::string(g)); });
  forEachMatch(p.destructure, body, [&](std::string_view g) { destructuredNames(g, out); });
  forEachMatch(p.function, body, [&](std::string_view g) { paramNames(g, out); });
  forEachMatch(p.arrowParams, body, [&](std::string_view g) { paramNames(g, out); });
  forEachMatch(p.arrowParam, body, [&](std::string_view g) { out.insert(std::string(g)); });
  forEachMatch(p.shortVar, body, [&](std::string_view g) {
    for (;;) {
      size_t c = g.find(',');
      std::string_view part = trimSpace(g.substr(0, c));
      if (!part.empty() && part != "_") out.insert(std::string(part));
      if (c == std::string_view::npos) break;
      g.remove_prefix(c + 1);
    }
  });
  // Overlaps with `decl`, which also matches "var goV int"; the set absorbs the repeat.
  forEachMatch(p.goVar, body, [&](std::string_view g) { out.insert(std::string(g)); });
  // With its own name removed, a call to that name goes through the rules for definitions and not
  // through the branch for locals.
  out.erase(caller.name);
  return out;
}

CallDeps resolveCallDeps(Store& store, const Symbol& caller, std::string_view callerFile,
                         std::string_view body) {
  CallDeps res;
  // Closures are recognized by comparing their parent with this key, so it has to be the qualified
  // name whenever there is one.
  const std::string& callerKey = caller.qualified.empty() ? caller.name : caller.qualified;
  std::set<std::string> locals = callerLocals(caller, body);
  std::unordered_set<std::string> seen;
  // Fetched once before the loop, so all names of this call are looked up in the same list.
  FlatEntriesPtr flat = store.flatEntries();
  // Where the calls are made: the caller's record (its language and imports);
  // a file the index does not hold is read by its path alone.
  const CachedRecordPtr callerRec = store.cachedFile(callerFile);
  const std::string pathLanguage = callerRec ? std::string() : parsers::detectLanguage(callerFile);
  const CallSite site =
      callerRec ? callSiteOf(*callerRec) : callSiteOf(callerFile, pathLanguage, {});
  struct Def {
    Symbol sym;
    CallPlace place;
  };
  for (const auto& name : caller.calls) {
    // Empty names and repeats are passed over silently; this is what keeps a name from appearing
    // twice in `skipped`.
    if (name.empty() || !seen.insert(name).second) continue;
    // Every definition of the name, members included, in flat order.
    const std::vector<uint32_t> at = flat->positionsNamed(name, true);
    // A name that the index does not define at all is not reported as skipped either.
    if (at.empty()) continue;
    std::vector<Def> defs;
    // `same` and `other` will hold pointers into `defs`, so it is filled completely before the
    // first pointer is taken and does not change afterwards.
    defs.reserve(at.size());
    for (uint32_t pos : at) {
      const SymEntry& e = *flat->entries[pos];
      defs.push_back({entrySymbol(e), site.placeOf(e.rec->Path, e.rec->Language.view())});
    }
    // Calls reach code only: headings, keys and rules are never a target.
    std::vector<const Def*> same, other;
    for (const auto& d : defs) {
      if (d.place == CallPlace::Markup) continue;
      // A recursive call is no dependency. If the caller is the only definition, both lists stay
      // empty and the name ends up in `skipped`.
      if (d.sym.file == callerFile && d.sym.line == caller.line && d.sym.name == caller.name)
        continue;
      // Nested symbols and members of another file cannot be reached by their bare name from here.
      if (d.sym.depth > 0 && d.sym.file != callerFile) continue;
      (d.sym.file == callerFile ? same : other).push_back(&d);
    }
    // A local name hides definitions elsewhere. Only a closure declared inside this caller is
    // accepted; otherwise the name is dropped without being listed as skipped.
    if (locals.count(name)) {
      for (const Def* d : same) {
        if (d->sym.depth > 0 && d->sym.parent == callerKey) {
          res.defs.push_back(d->sym);
          break;
        }
      }
      continue;
    }
    std::vector<const Def*> kept;
    for (const Def* d : other)
      if (!isJunkSymbolPath(d->sym.file)) kept.push_back(d);
    // Junk files are dropped only if something else remains. When every definition lies in one,
    // they all stay, since a doubtful target is better than none.
    if (!kept.empty()) other = std::move(kept);
    // Of the definitions elsewhere, the nearest: those in imported files,
    // else in the caller's folder, else in its language, else the rest.
    if (!other.empty()) {
      // Markup definitions were removed above, so this starting value is replaced by a real place.
      // Taking the minimum relies on lower CallPlace values being nearer.
      CallPlace nearest = CallPlace::Markup;
      for (const Def* d : other)
        nearest = std::min(nearest, d->place);
      std::vector<const Def*> near;
      for (const Def* d : other)
        if (d->place == nearest) near.push_back(d);
      other = std::move(near);
    }

    std::string lower = toLower(name);
    bool skip = false;
    // Tested before the name tables, so even a call to "get" resolves when the caller's file
    // defines it.
    if (!same.empty()) {
      res.defs.push_back(same.front()->sym);
    } else if (other.empty()) {
      skip = true;
    } else if (isCommonMethodName(lower) || runeCount(name) == 1) {
      skip = true;
    } else if (isGenericMethodName(lower) &&
               (other.size() != 1 || other.front()->sym.kind == "method")) {
      skip = true;
    } else if (other.size() >= 2 && std::all_of(other.begin(), other.end(), [](const Def* d) {
                 return d->sym.kind == "method";
               })) {
      skip = true;
    } else {
      for (size_t i = 0; i < other.size() && i < 3; ++i)
        res.defs.push_back(other[i]->sym);
    }
    if (skip) res.skipped.push_back(name);
    // Checked after a name is finished, so the result can exceed the limit: at three definitions
    // per name, 13 names give 39 and the 14th brings 42. Later names are not looked at and do not
    // appear in `skipped`.
    if (res.defs.size() >= kCallDepsLimit) break;
  }
  return res;
}

// Uses the same ranks as symbolCandidates but keeps only the best match, so it needs neither a
// list nor a sort. A symbol offered twice does no harm, because only a better offer replaces the
// current one.
std::optional<FoundSymbol> findSymbolRecord(const RecordList& files, std::string_view name) {
  const CachedSymbol* best = nullptr;
  const CachedRecord* bestRec = nullptr;
  int64_t bestScore = int64_t{1} << 30;
  bool bestMarkup = false;
  // At equal rank code wins over markup, else the first met.
  auto offer = [&](const CachedSymbol* s, const CachedRecord* rec, int64_t score) {
    const bool markup = isMarkupLanguage(rec->Language.view());
    if (score < bestScore || (score == bestScore && bestMarkup && !markup)) {
      best = s;
      bestRec = rec;
      bestScore = score;
      bestMarkup = markup;
    }
  };
  // "Owner.method" without building the joined text for every member.
  auto ownerDotMember = [&](std::string_view owner, std::string_view member) {
    return name.size() == owner.size() + 1 + member.size() &&
           name.substr(0, owner.size()) == owner && name[owner.size()] == '.' &&
           name.substr(owner.size() + 1) == member;
  };
  for (const CachedRecordPtr& rec : files) {
    for (const CachedSymbol& s : rec->Symbols) {
      if (s.name == name) offer(&s, rec.get(), 2 * static_cast<int64_t>(s.depth()));
      if (!s.qualified.empty() && s.qualified == name) offer(&s, rec.get(), 1);
      for (const CachedSymbol& m : s.methods) {
        if (m.name == name || ownerDotMember(s.name.view(), m.name.view())) offer(&m, rec.get(), 3);
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  // Symbol and path are copied out, so the result does not depend on `files` staying alive.
  return FoundSymbol{best->toSymbol(), std::string(bestRec->Path)};
}

}  // namespace zv::index
