/*
 * Turns symbol names, or keywords when no name is found, into places in source files. Names are
 * cleaned, looked up in the index, ranked and then checked against the lines of the file as read
 * through a ProofSource, which stands for the main tree or for one worktree. Keywords are a
 * fallback for the whole request, not for single names. Line numbers are 1-based throughout, while
 * the line vectors are 0-based, so most index arithmetic here is a shift by one. The last
 * functions render the refs as text, or list files straight from the index without reading them.
 */
#include "knowledge/resolve.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "index/facade.h"
#include "index/query.h"
#include "index/worktree.h"
#include "parsers/comments.h"
#include "parsers/identwords.h"
#include "platform/paths.h"
#include "projects/registry.h"

namespace zv::knowledge {
namespace {

// Returns a reference into the symbol. Callers keep views of it, so the symbol must outlive them
// and must not be a temporary.
const std::string& qualOrName(const Symbol& s) {
  return s.qualified.empty() ? s.name : s.qualified;
}

// The number of lines of the file as read: the empty entry after a final
// line feed is no line of its own.
int64_t lineCount(const std::vector<std::string>& lines) {
  size_t n = lines.size();
  // Two entries "a" and "" count as one line. A lone empty entry also counts as one, because the
  // last entry is only dropped when another is left.
  if (n > 1 && lines.back().empty()) --n;
  return static_cast<int64_t>(n);
}

// Fills the place of a found ref from the file's lines and the symbol.
void place(ResolvedRef& r, const std::vector<std::string>& lines, int64_t line, int64_t endLine) {
  r.Found = true;
  r.Line = line;
  r.End = std::max(line, std::min(lineCount(lines), symbolBodyEnd(lines, line, endLine)));
  r.Start = docCommentStart(lines, line);
}

// A file without facade information counts as an ordinary file.
bool isFacade(index::ProofSource& src, const std::string& path) {
  auto info = index::facadeOf(src.root, src.st.get(), path);
  return info && info->IsFacade;
}

constexpr std::string_view kDocStarts[] = {"//", "#", "/*", "*", "--", ";;", "@", "'''", "\"\"\""};

// Looks only at how the trimmed line begins, so a decorator such as "@cached" counts like a
// comment. A blank line does not count and therefore ends the block above a definition.
bool docLine(std::string_view line) {
  std::string_view t = trimSpace(line);
  if (t.empty()) return false;
  for (std::string_view p : kDocStarts)
    if (hasPrefix(t, p)) return true;
  return false;
}

// Used on the two ends of a word only: "(store.get)," loses its brackets and comma but keeps the
// dot inside.
bool keywordTrim(char c) {
  switch (c) {
    case '.':
    case ',':
    case ';':
    case ':':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '\'':
    case '"':
    case '`':
    case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives "12-40" for a range and a single number when the start is not below the end.
std::string ResolvedRef::Lines() const {
  if (Start < End) return std::to_string(Start) + "-" + std::to_string(End);
  return std::to_string(Start);
}

// Only "symbol" and "found" are written every time. Zero and empty values are left out, and
// from_json restores them as defaults, so nothing is lost on the way back.
void to_json(Json& j, const ResolvedRef& r) {
  j = Json::object();
  j["symbol"] = r.Symbol;
  j["found"] = r.Found;
  if (!r.File.empty()) j["file"] = r.File;
  if (r.Start) j["start"] = r.Start;
  if (r.End) j["end"] = r.End;
  if (r.Line) j["line"] = r.Line;
  if (!r.Kind.empty()) j["kind"] = r.Kind;
  if (!r.Checkout.empty()) j["checkout"] = r.Checkout;
  if (!r.Via.empty()) j["via"] = r.Via;
  if (r.More) j["more"] = r.More;
}

// Resets the target first so no earlier value survives. A missing key or one of the wrong type
// keeps its default instead of throwing, and a non-object gives an empty ref.
void from_json(const Json& j, ResolvedRef& r) {
  r = ResolvedRef{};
  if (!j.is_object()) return;
  auto text = [&](const char* k, std::string& out) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  text("symbol", r.Symbol);
  if (auto it = j.find("found"); it != j.end() && it->is_boolean()) r.Found = it->get<bool>();
  text("file", r.File);
  num("start", r.Start);
  num("end", r.End);
  num("line", r.Line);
  text("kind", r.Kind);
  text("checkout", r.Checkout);
  text("via", r.Via);
  num("more", r.More);
}

// Brings the different spellings of a name to the dotted form: "Store::Get", "Store#Get" and
// "`Store.Get`()" all become "Store.Get". Duplicates are kept; resolveRefsIn removes them.
std::vector<std::string> cleanNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& raw : names) {
    std::string_view t = trimSpace(raw);
    if (t.size() > 1 && hasSuffix(t, "()")) t.remove_suffix(2);
    t = trimSpace(t);
    while (!t.empty() && t.front() == '`')
      t.remove_prefix(1);
    while (!t.empty() && t.back() == '`')
      t.remove_suffix(1);
    // A single colon separates a file from a name, so "src/a.go:Run" becomes "Run". This has to
    // happen before the slash test below, which would otherwise reject the entry. A name with "::"
    // is left whole.
    if (t.find(':') != std::string_view::npos && t.find("::") == std::string_view::npos)
      t = t.substr(t.rfind(':') + 1);
    std::string s;
    s.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == ':' && i + 1 < t.size() && t[i + 1] == ':') {
        s.push_back('.');
        ++i;
      } else if (t[i] == '#') {
        s.push_back('.');
      } else {
        s.push_back(t[i]);
      }
    }
    // What still holds a blank or a slash is a phrase or a path, not a symbol name.
    if (s.empty() || s.find_first_of(" /\\") != std::string::npos) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Gives lower-case words in order of first appearance, each once.
std::vector<std::string> cleanKeywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& kw : keywords) {
    std::string low = toLower(kw);
    for (std::string_view w : index::splitFields(low)) {
      while (!w.empty() && keywordTrim(w.front()))
        w.remove_prefix(1);
      while (!w.empty() && keywordTrim(w.back()))
        w.remove_suffix(1);
      // Measured in bytes after trimming, so "(id)" is dropped as the two-byte word "id".
      if (w.size() <= 2) continue;
      if (seen.emplace(w).second) out.emplace_back(w);
    }
  }
  return out;
}

// A store that was passed in wins over the root. The result can still be null, so callers must
// test it.
index::StorePtr storeOr(index::StorePtr st, const std::string& root) {
  if (st || root.empty()) return st;
  return projects::storeOpenFor(root);
}

std::vector<ResolvedRef> resolveRefs(index::StorePtr st, const std::string& root,
                                     const std::vector<std::string>& names,
                                     const std::vector<std::string>& keywords,
                                     std::string_view worktree) {
  st = storeOr(std::move(st), root);
  if (!st) return {};
  index::ProofSource src;
  src.root = root;
  src.st = std::move(st);
  std::string_view wt = trimSpace(worktree);
  if (!wt.empty()) {
    // An unknown worktree reads the main tree.
    if (auto ref = index::resolveWorktree(root, wt); ref.isOk()) src.wt = std::move(*ref);
  }
  return resolveRefsIn(&src, names, keywords);
}

// Keeps the order of the names and borrows both source and memo; the memo may be null. A memo
// entry is found by name or keywords alone and returned without reading the source again, so it
// holds only for the tree it was made from.
std::vector<ResolvedRef> resolveRefsIn(index::ProofSource* src,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& keywords,
                                       ResolveMemo* memo) {
  std::vector<ResolvedRef> out;
  if (!src || !src->st) return out;
  auto flat = src->st->flatEntries();
  // An empty index gives an empty list, not a list of refs marked as not found.
  if (!flat || flat->entries.empty()) return out;
  const std::string checkout = src->wt ? src->wt->Name : std::string();

  std::set<std::string, std::less<>> taken;
  bool anyFound = false;
  for (auto& name : cleanNames(names)) {
    // The limit counts distinct cleaned names, so "Run" and "Run()" use one place between them.
    if (taken.size() >= kResolveMaxNames) break;
    if (!taken.insert(name).second) continue;
    const ResolvedRef* known = nullptr;
    if (memo)
      if (auto it = memo->names.find(name); it != memo->names.end()) known = &it->second;
    ResolvedRef r = known ? *known : resolveOne(*src, name);
    // Failures are remembered too, which spares a repeated search for a name that does not exist.
    // The checkout is set afterwards and so is not part of the entry.
    if (memo && !known) memo->names.emplace(name, r);
    r.Checkout = checkout;
    anyFound = anyFound || r.Found;
    out.push_back(std::move(r));
  }
  // One found name is enough to skip the keywords. When they are used, the refs that were not
  // found stay in the list ahead of the keyword hits.
  if (anyFound) return out;
  auto kws = cleanKeywords(keywords);
  if (kws.empty()) return out;
  const std::vector<ResolvedRef>* knownHits = nullptr;
  if (memo)
    if (auto it = memo->keywords.find(kws); it != memo->keywords.end()) knownHits = &it->second;
  std::vector<ResolvedRef> hits = knownHits ? *knownHits : resolveByKeywords(*src, kws);
  if (memo && !knownHits) memo->keywords.emplace(kws, hits);
  for (auto& r : hits) {
    r.Checkout = checkout;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// A definition tried for a name: views into the index snapshot (or into the
// nested symbols) that the caller keeps alive, with its sort keys.
struct Cand {
  std::string file;  // "/" separators
  std::string_view qual;
  std::string_view kind;
  int64_t line = 0;
  int64_t endLine = 0;
  int64_t depth = 0;
  bool test = false;
  bool facade = false;
};

// Only the path is copied, since changing its separators needs a new string. The facade flag stays
// false here and is filled in by resolveOne when there is a choice to make.
Cand candOf(std::string_view file, std::string_view qual, std::string_view kind, int64_t line,
            int64_t endLine, int64_t depth) {
  Cand c;
  c.file = platform::toSlash(file);
  c.qual = qual;
  c.kind = kind;
  c.line = line;
  c.endLine = endLine;
  c.depth = depth;
  c.test = !c.file.empty() && parsers::isTestSourcePath(c.file);
  return c;
}

// Whether a dotted name's candidate is one of that name: its qualified name is
// the name or ends with "." + name, or its parent is the name's parent.
bool narrowMatch(std::string_view q, std::string_view candParent, std::string_view name,
                 std::string_view dotted, std::string_view parent) {
  // For "Store.Get" the leading dot in dotted matters: "pkg.Store.Get" matches by its ending,
  // while "MyStore.Get" does not.
  return q == name || hasSuffix(q, dotted) || candParent == parent;
}

}  // namespace

// Collects the definitions of the name's last part, narrows them by parent, ranks them and takes
// the first whose file can be read. If none can, the ref comes back with just its symbol set and
// Found false.
ResolvedRef resolveOne(index::ProofSource& src, std::string_view name) {
  ResolvedRef r;
  r.Symbol = std::string(name);
  if (!src.st) return r;
  std::string_view parent;
  std::string_view leaf = index::symbolLeaf(name, &parent);
  if (leaf.empty()) return r;

  // The top-level definitions are read in place from one snapshot of the
  // index (no copy of their symbols); only the nested fallback builds
  // symbols of its own.
  index::FlatEntriesPtr flat = src.st->flatEntries();
  std::vector<const index::CachedSymbol*> tops;
  if (flat)
    for (uint32_t pos : flat->positionsNamed(leaf))
      tops.push_back(flat->entries[pos]->sym);
  std::vector<Symbol> nested;
  // The nested search walks the records of the files, so it runs only when the lookup by name gave
  // nothing.
  if (tops.empty()) nested = nestedNamed(*src.st, leaf);
  const std::string dotted = parent.empty() ? std::string() : "." + std::string(name);
  if (!parent.empty()) {
    std::vector<const index::CachedSymbol*> keptTops;
    for (const index::CachedSymbol* c : tops) {
      const std::string_view q = c->qualified.empty() ? c->name.view() : c->qualified;
      if (narrowMatch(q, c->parent(), name, dotted, parent)) keptTops.push_back(c);
    }
    // Narrowing is dropped when it would leave nothing: a name with a wrong parent still gets the
    // definitions of its last part.
    if (!keptTops.empty()) tops = std::move(keptTops);
    std::vector<Symbol> keptNested;
    for (const Symbol& c : nested)
      if (narrowMatch(qualOrName(c), c.parent, name, dotted, parent)) keptNested.push_back(c);
    if (!keptNested.empty()) nested = std::move(keptNested);
  }

  std::vector<Cand> list;
  list.reserve(tops.size() + nested.size());
  for (const index::CachedSymbol* c : tops) {
    Cand k = candOf(c->file.view(), c->qualified.empty() ? c->name.view() : c->qualified,
                    c->kind.view(), c->line, c->endLine(), c->depth());
    if (!k.file.empty()) list.push_back(std::move(k));
  }
  for (const Symbol& c : nested) {
    Cand k = candOf(c.file, qualOrName(c), c.kind, c.line, c.endLine, c.depth);
    if (!k.file.empty()) list.push_back(std::move(k));
  }
  // The facade flag serves only the sort, so a single candidate is spared the check.
  if (list.size() > 1)
    for (auto& c : list)
      c.facade = isFacade(src, c.file);
  // Real definitions come before facades, then production code before tests, then shallow before
  // deep. The stable sort leaves the rest in index order.
  std::stable_sort(list.begin(), list.end(), [](const Cand& a, const Cand& b) {
    if (a.facade != b.facade) return !a.facade;
    if (a.test != b.test) return !a.test;
    return a.depth < b.depth;
  });

  // Bounds the number of files read for a name with many definitions.
  const size_t tries = std::min(list.size(), kResolveTryCandidates);
  for (size_t i = 0; i < tries; ++i) {
    const Cand& c = list[i];
    const auto* lines = src.read(c.file);
    if (!lines) continue;
    int64_t line = c.line, endLine = c.endLine;
    std::string_view kind = c.kind;
    if (src.wt) {
      // The worktree's copy must still declare it.
      const Symbol* sym = index::proofFindSymbol(src.symbols(c.file), c.qual, c.line);
      if (!sym) continue;
      line = sym->line;
      endLine = sym->endLine;
      kind = sym->kind;
    }
    r.File = c.file;
    place(r, *lines, line, endLine);
    r.Kind = std::string(kind);
    r.Via = "symbol";
    // Counts all the other candidates, including those skipped or never tried: with three in the
    // list it is 2, whichever one was used.
    r.More = static_cast<int64_t>(list.size()) - 1;
    return r;
  }
  return r;
}

namespace {

// Every member below a top-level symbol is nested, whatever Depth its reader
// gave it: most readers leave the Depth of class members at 0.
void nestedIn(std::span<const index::CachedSymbol> syms, index::IStr name, std::string_view path,
              std::vector<Symbol>& out) {
  for (const auto& s : syms) {
    if (s.name == name) {
      Symbol full = s.toSymbol();
      // resolveOne discards candidates without a file, so the record's path is filled in here.
      if (full.file.empty()) full.file = path;
      out.push_back(std::move(full));
    }
    // Goes on below a matching symbol too, as members can share their parent's name.
    nestedIn(s.methods, name, path, out);
  }
}

}  // namespace

std::vector<Symbol> nestedNamed(index::Store& st, std::string_view name) {
  std::vector<Symbol> out;
  auto files = st.cachedFiles();
  if (!files) return out;
  // Cached names are interned in the store's pool: a name the pool lacks is
  // no symbol's, and the others compare as handles.
  auto handle = st.internedText(name);
  if (!handle || handle->empty()) return out;
  for (const auto& rec : *files) {
    // Starts at the members, so a top-level symbol is never reported by this search.
    for (const auto& top : rec->Symbols)
      nestedIn(top.methods, *handle, rec->Path, out);
    // Checked after a whole file, so all matches of one file stay together and the result can hold
    // more than 9.
    if (out.size() >= 9) break;
  }
  return out;
}

// Finds top-level symbols that contain enough of the keywords, ranks them and reads files only for
// the best ones.
std::vector<ResolvedRef> resolveByKeywords(index::ProofSource& src,
                                           const std::vector<std::string>& keywords) {
  std::vector<ResolvedRef> out;
  if (!src.st || keywords.empty()) return out;
  auto flat = src.st->flatEntries();
  if (!flat) return out;
  // Half of the keywords, rounded up: 1 for one or two keywords, 2 for three, 3 for five.
  const int need = std::max<int>(1, static_cast<int>((keywords.size() + 1) / 2));

  struct Hit {
    const index::SymEntry* e;
    int score;
    int nameHits;
  };
  std::vector<Hit> hits;
  // An entry's name, qualified name and haystack lie in its record's search
  // text: a record where fewer keywords than needed occur holds no hit.
  const index::CachedRecord* rec = nullptr;
  bool recHits = false;
  for (const index::SymEntry* e : flat->entries) {
    if (e->member()) continue;  // keywords are matched against top-level symbols
    // The result for a record is reused while consecutive entries share it. An interleaved order
    // would still be correct, only slower.
    if (e->rec != rec) {
      rec = e->rec;
      int present = 0;
      for (const auto& kw : keywords)
        present += index::containsBytes(rec->searchView(), kw) ? 1 : 0;
      recHits = present >= need;
    }
    if (!recHits) continue;
    int nameHits = 0, textHits = 0;
    for (const auto& kw : keywords) {
      // A keyword counts once, and a match in the name takes precedence over one in the remaining
      // text.
      if (index::containsBytes(e->name(), kw) || index::containsBytes(e->qual(), kw)) {
        ++nameHits;
      } else if (index::containsBytes(e->hay(), kw)) {
        ++textHits;
      }
    }
    int score = nameHits + textHits;
    // With three keywords, one in the name and one in the text are enough. Two in the text alone
    // are not, because at least one must be in the name.
    if (score >= need && nameHits >= 1) hits.push_back(Hit{e, score, nameHits});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.nameHits != b.nameHits) return a.nameHits > b.nameHits;
    if (a.e->test != b.e->test) return !a.e->test;
    return a.e->name().size() < b.e->name().size();
  });

  for (const Hit& h : hits) {
    // Counts refs produced, not hits visited, so a skipped facade or unreadable file does not use
    // up a place.
    if (out.size() >= kResolveMaxKeywordHits) break;
    const index::CachedSymbol& s = *h.e->sym;
    std::string file = platform::toSlash(s.file.empty() ? h.e->rec->Path : s.file.str());
    if (isFacade(src, file)) continue;
    const auto* lines = src.read(file);
    if (!lines) continue;
    ResolvedRef r;
    r.Symbol = s.qualified.empty() ? s.name.str() : s.qualified.str();
    r.File = std::move(file);
    place(r, *lines, s.line, s.endLine());
    r.Kind = s.kind;
    r.Via = "keywords";
    out.push_back(std::move(r));
  }
  return out;
}

int64_t docCommentStart(const std::vector<std::string>& lines, int64_t line) {
  const int64_t n = static_cast<int64_t>(lines.size());
  int64_t start = line;
  for (int64_t l = line - 1; l >= 1 && l >= line - kDocCommentMaxLines; --l) {
    // The index may name a line beyond the end of the file, so the bound is tested before the
    // vector is read.
    if (l > n || !docLine(lines[static_cast<size_t>(l - 1)])) break;
    start = l;
  }
  return start;
}

// A recorded end is used as it stands unless it lies before the definition, as 0 does; only then
// is the end worked out from the indentation.
int64_t symbolBodyEnd(const std::vector<std::string>& lines, int64_t line, int64_t endLine) {
  if (endLine >= line) return endLine;
  const int64_t n = static_cast<int64_t>(lines.size());
  int indent =
      line >= 1 && line <= n ? parsers::lineIndent(lines[static_cast<size_t>(line - 1)]) : 0;
  // The 1-based number of the definition is also the 0-based index of the line after it, so the
  // search begins just below the definition.
  size_t from = static_cast<size_t>(std::max<int64_t>(line, 0));
  int64_t i = static_cast<int64_t>(parsers::findBlockEnd(lines, from, indent));
  if (i < n && hasPrefix(trimSpace(lines[static_cast<size_t>(i)]), "}")) return i + 1;
  return i;
}

int64_t symbolBodyEnd(const std::vector<std::string>& lines, const Symbol& sym) {
  return symbolBodyEnd(lines, sym.line, sym.endLine);
}

// Gives for example "✓ src/a.go:12-40 Store.Get (+2 definizioni)". A ref that was not found
// returns early and shows no place or worktree.
std::string resolvedLine(const ResolvedRef& r) {
  if (!r.Found) return "⚠ " + r.Symbol + " non trovato";
  const bool kw = r.Via == "keywords";
  std::string s = kw ? "≈ " : "✓ ";
  s += r.File;
  s += ':';
  s += r.Lines();
  s += ' ';
  s += r.Symbol;
  if (kw) s += " (per parole)";
  if (r.More > 0) s += " (+" + std::to_string(r.More) + " definizioni)";
  if (!r.Checkout.empty()) s += " [worktree " + r.Checkout + "]";
  return s;
}

std::string resolvedText(const std::vector<ResolvedRef>& refs) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out.push_back('\n');
    out += resolvedLine(refs[i]);
  }
  return out;
}

// The short form leaves out the count of other definitions and the worktree; "≈" alone marks a
// keyword hit.
std::string resolvedInline(const std::vector<ResolvedRef>& refs) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ", ";
    const ResolvedRef& r = refs[i];
    if (!r.Found) {
      out += "⚠ " + r.Symbol;
      continue;
    }
    out += r.Via == "keywords" ? "≈ " : "✓ ";
    out += r.Symbol + " " + r.File + ":" + r.Lines();
  }
  return out;
}

// Answers from the index alone, so a returned file may have changed or gone since it was indexed.
// Each file appears once, in the order of the names.
std::vector<std::string> resolveFilesFast(index::Store* st, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (!st) return out;
  auto flat = st->flatEntries();
  if (!flat) return out;
  std::set<std::string, std::less<>> have;
  for (const auto& name : cleanNames(names)) {
    std::string_view leaf = index::symbolLeaf(name);
    const std::vector<uint32_t> named = flat->positionsNamed(leaf);
    if (named.empty()) continue;
    const bool dotted = name.find('.') != std::string::npos;
    const index::SymEntry* chosen = nullptr;
    for (uint32_t pos : named) {
      const index::SymEntry* e = flat->entries[pos];
      const index::CachedSymbol& s = *e->sym;
      const std::string_view q = s.qualified.empty() ? s.name.view() : s.qualified;
      // A dotted name must match exactly; unlike resolveOne, there is no falling back to other
      // definitions of the last part.
      if (dotted && q != name && s.name != name) continue;
      // Keeps the first match but lets the first one outside test code replace it, and the search
      // ends there.
      if (!chosen || (chosen->test && !e->test)) chosen = e;
      if (!chosen->test) break;
    }
    if (!chosen) continue;
    const index::CachedSymbol& s = *chosen->sym;
    std::string file = platform::toSlash(s.file.empty() ? chosen->rec->Path : s.file.str());
    if (have.insert(file).second) out.push_back(std::move(file));
  }
  return out;
}

}  // namespace zv::knowledge
