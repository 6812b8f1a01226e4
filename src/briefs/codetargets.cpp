/*
 * Turns the text of a task, the notes and code maps a brief cites and the files it requests into a
 * list of code definitions to show. Four collectors share one Ctx: each guesses a file, name and
 * line, has briefCodeResolve check the guess against the source as read now, and hands the result
 * to Collected, which merges repeats. The store supplies candidate names, while the ProofSource
 * supplies the definitions that are kept. BriefLocator tells which files are facades and where a
 * name lives when the given file lacks it.
 */
#include "briefs/codetargets.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/pathguard.h"
#include "base/text.h"
#include "index/facade.h"
#include "knowledge/codemap.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/coderefs.h"
#include "knowledge/relevance.h"
#include "knowledge/resolve.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "parsers/identwords.h"
#include "platform/paths.h"

namespace zv::briefs {
namespace {

// Candidate identifiers of a free text (word boundaries are ASCII).
const re2::RE2& identPattern() {
  // Needs at least four characters, so a short name such as Get does not come through here; it has
  // to arrive from extractCodeRefs, as in Pool.Get.
  static const re2::RE2 re("\\b([A-Za-z_][A-Za-z0-9_]{3,})\\b");
  return re;
}

std::string slashed(std::string_view p) {
  return platform::toSlash(p);
}

const std::string& symName(const Symbol& s) {
  return s.qualified.empty() ? s.name : s.qualified;
}

// The last element of a path written with either separator.
std::string baseOf(std::string_view p) {
  std::string s = slashed(p);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// True when tail is the last dotted part of a longer text: "outer.Pool" ends with "Pool", "MyPool"
// does not. Equal texts give false, so callers test equality separately. The size check also keeps
// the index of the preceding byte from wrapping below zero.
bool endsWithDot(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && hasSuffix(text, tail) &&
         text[text.size() - tail.size() - 1] == '.';
}

// The reading step of a resolution: (file, name, line) to a symbol of the
// file's record as read now.
const Symbol* findIn(index::ProofSource& src, const std::string& file, std::string_view name,
                     int64_t line) {
  if (!src.read(file)) return nullptr;
  const index::FileRecord* rec = src.symbols(file);
  if (!rec) return nullptr;
  // The name is tried first; the line serves when the name is empty or not found, and a line of 0
  // means none was given.
  if (!name.empty())
    if (const Symbol* s = index::proofFindSymbol(rec, name, line)) return s;
  if (line > 0) return knowledge::symbolAt(rec, line, {});
  return nullptr;
}

void addUnique(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The collected targets, merged by identity.
struct Collected {
  std::vector<BriefCodeTarget> list;
  // Identity to index in list. An index survives the vector growing, where a pointer would not; it
  // relies on nothing being removed or reordered while collecting.
  std::unordered_map<std::string, size_t> at;

  void add(BriefCodeTarget t, double score, const std::string& why, const std::string& note) {
    t.score = score;
    t.why.clear();
    t.notes.clear();
    addUnique(t.why, why);
    addUnique(t.notes, note);
    std::string id = t.identity();
    if (auto it = at.find(id); it != at.end()) {
      // A repeat keeps the first target's place, line, movedFrom and ambiguous, and changes just
      // its score and texts. Scores 12 then 10 give 12.5; one more hit at 10 gives 13.
      BriefCodeTarget& old = list[it->second];
      old.score = std::max(old.score, t.score) + kTargetMergeBonus;
      for (const auto& w : t.why)
        addUnique(old.why, w);
      for (const auto& n : t.notes)
        addUnique(old.notes, n);
      return;
    }
    at.emplace(std::move(id), list.size());
    list.push_back(std::move(t));
  }
};

// Holds references and views into the arguments of briefCodeCollect, so it must not outlive that
// call. It is initialised by position there, so the member order matters.
struct Ctx {
  const index::StorePtr& st;
  const projects::SessionsDBPtr& sdb;
  const std::string& root;
  const AgentBrief& brief;
  std::string_view query;
  std::string_view intent;
  index::ProofSource& src;
  BriefLocator& loc;
  Collected out;

  // A guess that does not resolve is dropped silently, so collectors can pass on names without
  // checking them first.
  void resolveAdd(std::string_view file, std::string_view name, int64_t line, double score,
                  const std::string& why, const std::string& note = {}, int64_t ambiguous = 0) {
    auto t = briefCodeResolve(src, loc, file, name, line);
    if (!t) return;
    t->ambiguous = ambiguous;
    out.add(std::move(*t), score, why, note);
  }
};

// The candidate definitions of a bare or dotted name in the task text.
std::vector<Symbol> namedCandidates(Ctx& c, const std::string& text,
                                    const std::set<std::string>& requestedKeys) {
  std::string_view qual;
  std::string leaf(index::symbolLeaf(text, &qual));
  std::vector<Symbol> cands;
  for (auto& s : c.st->symbolsNamed(leaf)) {
    if (!knowledge::isAnchorKind(s.kind)) continue;
    std::string file = slashed(s.file);
    if (knowledge::generatedSourcePath(file)) continue;
    // A test file counts when the task text contains its base name, such as pool_test.go.
    if (parsers::isTestSourcePath(file) && c.query.find(baseOf(file)) == std::string_view::npos)
      continue;
    if (c.loc.isFacade(file)) continue;
    // With a qualifier the symbol must sit under it: for Pool.Get, a parent of Pool or x.Pool
    // passes, as does a qualified name starting with "Pool."; a Get whose parent is Cache is
    // dropped.
    if (!qual.empty() && s.parent != qual && !endsWithDot(s.parent, qual) &&
        !hasPrefix(symName(s), std::string(qual) + "."))
      continue;
    s.file = std::move(file);
    cands.push_back(std::move(s));
  }
  // Requested files narrow the choice but are no condition: when none of them holds a candidate,
  // the full list stays. Both sides go through normalizeLockKey so that their spellings compare.
  if (cands.size() > 1) {
    std::vector<Symbol> inRequested;
    for (const auto& s : cands)
      if (requestedKeys.count(normalizeLockKey(s.file))) inRequested.push_back(s);
    if (!inRequested.empty()) cands = std::move(inRequested);
  }
  return cands;
}

void taskReferences(Ctx& c) {
  std::set<std::string> requestedKeys;
  for (const auto& f : c.brief.Requested)
    requestedKeys.insert(normalizeLockKey(f));

  std::vector<knowledge::CodeRef> refs = knowledge::extractCodeRefs(c.query);
  {
    re2::StringPiece in(c.query.data(), c.query.size());
    std::string word;
    // FindAndConsume moves the input past each match, which is what ends the loop.
    while (re2::RE2::FindAndConsume(&in, identPattern(), &word))
      if (briefCodeIdentLike(word)) refs.push_back({"", 0, word});
  }

  // Each name is looked up once however often the text repeats it, so repetition earns no merge
  // bonus. A symbol that came with a file reference is not entered here, so naming it again on its
  // own does earn one.
  std::set<std::string> named;
  for (const auto& r : refs) {
    if (!r.File.empty()) {
      std::string why = "named in the task (" + baseOf(r.File) + ":" + std::to_string(r.Line) + ")";
      c.resolveAdd(index::proofRel(c.root, r.File), r.Symbol, r.Line, kTargetFileRef, why);
      continue;
    }
    if (r.Symbol.empty() || !named.insert(r.Symbol).second) continue;
    if (!c.st) continue;
    std::vector<Symbol> cands = namedCandidates(c, r.Symbol, requestedKeys);
    // Nothing from the store passed the filters. With a bound worktree the name may exist just
    // there, so the requested files are searched through the proof source; entries ending in "/"
    // are passed over.
    if (cands.empty()) {
      if (!c.src.wt) continue;
      const std::string why = "named in the task (worktree " + c.src.wt->Name + ")";
      for (const auto& f : c.brief.Requested) {
        if (f.empty() || f.back() == '/') continue;
        if (!c.src.read(f)) continue;
        const index::FileRecord* rec = c.src.symbols(f);
        if (!rec) continue;
        const Symbol* s = index::proofFindSymbol(rec, r.Symbol, 0);
        if (!s) continue;
        // Name and line are copied out of the record before resolveAdd goes back to the same proof
        // source.
        std::string name = symName(*s);
        int64_t line = s->line;
        c.resolveAdd(f, name, line, kTargetNamed, why);
      }
      continue;
    }
    // Above the limit the first candidate stands for the rest, with score 1 and their number in
    // ambiguous. Four definitions give one target; three give three targets at 10 each.
    if (cands.size() > kTargetMaxCandidates) {
      const auto& s = cands.front();
      c.resolveAdd(s.file, symName(s), s.line, kTargetAmbiguous, "named in the task", {},
                   static_cast<int64_t>(cands.size()));
      continue;
    }
    for (const auto& s : cands)
      c.resolveAdd(s.file, symName(s), s.line, kTargetNamed, "named in the task");
  }
}

// The first line of a text, trimmed.
std::string_view headLine(std::string_view text) {
  size_t nl = text.find('\n');
  return trimSpace(nl == std::string_view::npos ? text : text.substr(0, nl));
}

void citedNotes(Ctx& c) {
  if (!c.sdb) return;
  std::vector<std::string> ids;
  // These lists also hold ids of other kinds; the prefix picks out the notes. An id listed twice
  // is handled twice, and its targets then merge from 6 to 6.5.
  for (const auto* list : {&c.brief.Facts, &c.brief.Traps, &c.brief.Rules, &c.brief.Decisions})
    for (const auto& item : *list)
      if (hasPrefix(item.ID, "n_")) ids.push_back(item.ID);
  if (ids.empty()) return;
  memory::NoteStore notes = memory::NoteStore::of(c.sdb);
  for (const auto& id : ids) {
    std::optional<memory::Note> n = notes.Get(id);
    if (!n || (n->Symbols.empty() && n->Keywords.empty())) continue;
    const std::string kind = n->Kind.empty() ? "note" : n->Kind;
    const std::string line =
        kind + ": " +
        compactText(memory::briefNoteText(n->Title, headLine(n->Content), " — "), 200);
    const std::string why = kind + " " + n->ID;
    // Counts resolved targets, so references that fail do not use up the limit of three.
    int taken = 0;
    for (const auto& r : knowledge::resolveRefsIn(&c.src, n->Symbols, n->Keywords)) {
      if (taken >= kTargetsPerNote) break;
      if (!r.Found) continue;
      auto t = briefCodeResolve(c.src, c.loc, r.File, r.Symbol, r.Line);
      if (!t) continue;
      ++taken;
      c.out.add(std::move(*t), kTargetNote, why, line);
    }
  }
}

void taskWords(Ctx& c) {
  if (trimSpace(c.intent).empty()) return;
  // Counts files whose symbols could be listed; directories, facades and unreadable files leave
  // the limit of eight untouched.
  int used = 0;
  for (const auto& req : c.brief.Requested) {
    if (used >= kTaskWordFiles) break;
    if (req.empty() || req.back() == '/') continue;
    const std::string file = slashed(req);
    if (c.loc.isFacade(file)) continue;
    if (!c.src.read(req)) continue;
    const index::FileRecord* rec = c.src.symbols(req);
    if (!rec) continue;
    ++used;
    std::vector<Symbol> cands;
    for (const Symbol* s : index::proofAllSymbols(rec)) {
      if (!knowledge::isAnchorKind(s->kind)) continue;
      if (s->depth >= 1 && s->kind != "method") continue;
      if (s->endLine != 0 && s->endLine - s->line < 2) continue;
      Symbol copy = *s;
      copy.methods.clear();
      copy.file = file;
      cands.push_back(std::move(copy));
    }
    const auto best = knowledge::briefRelevantSymbols(c.intent, cands, kTaskWordsPerFile);
    const std::string why = "task words, in " + baseOf(file);
    // Each rank costs 0.3, giving 5, 4.7 and 4.4, so before any bonus even the third match stays
    // above a code map's first at 3.
    for (size_t i = 0; i < best.size(); ++i)
      c.resolveAdd(file, symName(best[i]), best[i].line,
                   kTargetTaskWords - 0.3 * static_cast<double>(i), why);
  }
}

void codemaps(Ctx& c) {
  if (!c.sdb || !c.st || trimSpace(c.intent).empty() || c.brief.Codemaps.empty()) return;
  std::set<std::string> keys;
  for (const auto& m : c.brief.Codemaps)
    keys.insert(m.Key);
  auto store = knowledge::CodeMapStore::of(c.sdb);
  if (!store) return;
  for (auto& m : store->List()) {
    if (m.Disabled || !keys.count(m.Key)) continue;
    knowledge::CodeMapEntry placed = knowledge::codemapWhereIn(c.src, std::move(m));
    std::vector<Symbol> cands;
    std::set<std::string> seen;
    for (const auto& name : placed.Symbols) {
      // The lookup is by leaf, so Cache.Get also brings in a Get of another type; the map's files,
      // when it has some, and the ranking below narrow the result.
      for (auto& s : c.st->symbolsNamed(index::symbolLeaf(name))) {
        s.file = slashed(s.file);
        if (!placed.Files.empty() && !briefPathHit(placed.Files, s.file)) continue;
        // Built before s is moved from. The set is needed because two names with one leaf, such as
        // Pool.Get and Cache.Get, look up the same symbols.
        std::string key = s.file + '\0' + symName(s) + '\0' + std::to_string(s.line);
        if (!seen.insert(std::move(key)).second) continue;
        cands.push_back(std::move(s));
      }
    }
    const auto best = knowledge::briefRelevantSymbols(c.intent, cands, kTargetsPerCodemap);
    const std::string why = "codemap " + placed.Key;
    for (size_t i = 0; i < best.size(); ++i)
      c.resolveAdd(best[i].file, symName(best[i]), best[i].line,
                   kTargetCodemap - 0.2 * static_cast<double>(i), why);
  }
}

}  // namespace

std::string BriefCodeTarget::identity() const {
  std::string id = file;
  // The NUL is appended as a char, since a string literal holding it would append nothing. It
  // keeps the pairs (ab, c) and (a, bc) apart.
  id.push_back('\0');
  id += name;
  return id;
}

BriefLocator::BriefLocator(std::string root, index::StorePtr st)
    : root_(std::move(root)), st_(std::move(st)) {}

bool BriefLocator::isFacade(std::string_view path) {
  if (!st_) return false;
  std::string p = slashed(path);
  // Separators are converted first, so a leading ".\" is dropped as well and the spellings share
  // one cache entry.
  if (hasPrefix(p, "./")) p.erase(0, 2);
  if (auto it = facade_.find(p); it != facade_.end()) return it->second;
  index::FacadeInfoPtr info = index::facadeOf(root_, st_.get(), p);
  // A null result counts as no facade. Negative answers are cached too, so a path keeps its first
  // verdict for the life of the locator.
  bool is = info && info->IsFacade;
  facade_.emplace(std::move(p), is);
  return is;
}

std::vector<BriefHome> BriefLocator::symbolHomes(std::string_view file, std::string_view name) {
  if (!st_ || trimSpace(name).empty()) return {};
  const std::string from = slashed(file);
  index::FacadeHomeResult h = index::facadeHome(root_, st_.get(), from, name);
  // A home found through the facade chain settles the matter; the wider search by leaf runs when
  // there is none.
  if (!h.home.empty())
    return {BriefHome{slashed(h.home), h.name.empty() ? std::string(name) : h.name}};
  std::string_view qual;
  std::string leaf(index::symbolLeaf(name, &qual));
  std::vector<BriefHome> homes;
  for (const auto& s : st_->symbolsNamed(leaf)) {
    std::string f = slashed(s.file);
    // The file itself is left out because briefCodeResolve has already searched it or passed over
    // it as a facade.
    if (f == from || knowledge::generatedSourcePath(f) || parsers::isTestSourcePath(f) ||
        isFacade(f))
      continue;
    if (!qual.empty() && s.parent != qual && !endsWithDot(s.parent, qual)) continue;
    homes.push_back({std::move(f), symName(s)});
  }
  if (homes.size() > kTargetMaxCandidates) return {};
  return homes;
}

bool briefCodeIdentLike(std::string_view word) {
  bool lower = false, innerUpper = false, onlyUnderscores = true, underscore = false;
  for (size_t i = 0; i < word.size(); ++i) {
    char ch = word[i];
    if (ch >= 'a' && ch <= 'z') lower = true;
    if (ch >= 'A' && ch <= 'Z' && i > 0) innerUpper = true;
    if (ch == '_')
      underscore = true;
    else
      onlyUnderscores = false;
  }
  // Plain capitals such as ABCDEF fail here for lack of a lower-case letter, whatever their
  // length; the six-byte rule below is for names with an underscore.
  if (!underscore) return lower && innerUpper;
  if (onlyUnderscores) return false;
  return lower || word.size() >= 6;
}

std::optional<BriefCodeTarget> briefCodeResolve(index::ProofSource& src, BriefLocator& loc,
                                                std::string_view file, std::string_view name,
                                                int64_t line) {
  std::string path = slashed(trimSpace(file));
  if (path.empty()) return std::nullopt;
  BriefCodeTarget t;
  t.file = path;
  t.name = std::string(name);
  t.line = line;
  const Symbol* sym = nullptr;
  if (!loc.isFacade(path)) sym = findIn(src, path, name, line);
  // Without a name there is nothing to look for elsewhere, so a bare file and line that miss give
  // no target.
  if (!sym && !name.empty()) {
    for (const auto& h : loc.symbolHomes(path, name)) {
      if (loc.isFacade(h.File)) continue;
      if (const Symbol* s = findIn(src, h.File, h.Symbol, 0)) {
        sym = s;
        t.movedFrom = path;
        t.file = h.File;
        break;
      }
    }
  }
  if (!sym || loc.isFacade(t.file)) return std::nullopt;
  Symbol probe;
  probe.name = sym->name;
  probe.kind = sym->kind;
  probe.file = t.file;
  if (knowledge::briefSymbolUseless(probe)) return std::nullopt;
  if (!knowledge::isAnchorKind(sym->kind) && knowledge::isMarkupKind(sym->kind))
    return std::nullopt;
  t.name = symName(*sym);
  t.line = sym->line;
  return t;
}

std::vector<BriefCodeTarget> briefCodeCollect(const index::StorePtr& st,
                                              const projects::SessionsDBPtr& sdb,
                                              const std::string& root, const AgentBrief& brief,
                                              std::string_view query, std::string_view intent,
                                              index::ProofSource& src, BriefLocator& loc) {
  Ctx c{st, sdb, root, brief, query, intent, src, loc, {}};
  // The order matters: the first collector to reach a definition fixes its place in the list and
  // its first reason, and later ones add to it.
  taskReferences(c);
  citedNotes(c);
  taskWords(c);
  codemaps(c);
  // The list is a member of c, so returning it without the move would copy it.
  return std::move(c.out.list);
}

}  // namespace zv::briefs
