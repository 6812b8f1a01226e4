/*
 * Connects code maps with queries, with text and with the symbol index. MatchCodeMaps ranks a
 * given list against a query and ExpandPaths writes places behind "$key" references; both only
 * read, and both take current places from codemapWhereIn when an index store is at hand.
 * Resolution is the writing part: startCodeMapResolution runs resolveCodeMap in the background,
 * which marks the stored map "resolving", searches the index, and then writes "done" with symbols
 * or "error". Matching and expansion skip maps that are not "done", so a map takes part only after
 * that last write.
 */
#include "knowledge/codemapmatch.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/gosafe.h"
#include "base/log.h"
#include "base/text.h"
#include "index/proof.h"
#include "index/query.h"
#include "knowledge/codemapplaces.h"
#include "knowledge/resolve.h"
#include "knowledge/testing/codemapmatch.h"
#include "parsers/identwords.h"
#include "projects/services.h"

namespace zv::knowledge {
namespace {

// Words too common to tell one map from another. The entries are lower case and compared exactly,
// so callers must lower-case first. The transparent comparator allows a lookup by string_view
// without building a string.
const std::set<std::string, std::less<>>& stopWords() {
  static const std::set<std::string, std::less<>> w = {
      "the",   "and",      "for", "with", "from", "that", "this", "code", "file",  "files",
      "func",  "function", "get", "set",  "use",  "new",  "how",  "what", "where", "when",
      "which", "all",      "not", "are",  "per",  "via",  "into", "list"};
  return w;
}

// A "$key" reference: "$", an ASCII letter, letters and digits, then dotted
// groups of the same form.
const RE2& keyRefPattern() {
  // Compiled once, on first use. A dot is taken only when a letter follows, so in "see
  // $auth.flow." the match is "$auth.flow" and the full stop stays in the text.
  static const RE2 re(R"(\$[a-zA-Z][a-zA-Z0-9]*(?:\.[a-zA-Z][a-zA-Z0-9]*)*)");
  return re;
}

// Splits at white space (ASCII and Unicode).
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // Copies the words, because the text passed in may be a temporary that views would outlive.
  for (std::string_view f : splitFields(s))
    out.emplace_back(f);
  return out;
}

std::string replaceChars(std::string_view s, std::string_view chars) {
  std::string out(s);
  for (char& c : out)
    if (chars.find(c) != std::string_view::npos) c = ' ';
  return out;
}

// One lower-case text of label, key, summary, keywords and symbols to search for query words. The
// blanks between the parts keep a word from matching across two of them, and "Store.Get" becomes
// "store get".
std::string matchText(const CodeMapEntry& m) {
  std::string t = m.Label + " " + m.Key + " " + m.Summary + " ";
  for (size_t i = 0; i < m.Keywords.size(); ++i) {
    if (i > 0) t += ' ';
    t += m.Keywords[i];
  }
  t += ' ';
  for (size_t i = 0; i < m.Symbols.size(); ++i) {
    if (i > 0) t += ' ';
    t += m.Symbols[i];
  }
  return toLower(replaceChars(t, "$._"));
}

// False for an empty list too, so callers test for emptiness first to tell "nothing was looked up"
// from "nothing was found".
bool anyFound(const std::vector<ResolvedRef>& where) {
  return std::any_of(where.begin(), where.end(), [](const ResolvedRef& r) { return r.Found; });
}

std::string joinFirst(const std::vector<std::string>& v, size_t n) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < n; ++i) {
    if (i > 0) out += ',';
    out += v[i];
  }
  return out;
}

// The resolution hooks of one run, in its services object.
struct ResolveHooks {
  std::mutex mu;
  CodeMapResolveHooks hooks;  // guarded by mu
};

ResolveHooks& resolveHooks() {
  return projects::services().state<ResolveHooks>();
}

void pausePoint(const std::string& id) {
  std::function<void(const std::string&)> fn;
  {
    ResolveHooks& h = resolveHooks();
    std::lock_guard lk(h.mu);
    // Copied under the lock and called after it is released, so a hook may block or set new hooks
    // without holding up others.
    fn = h.hooks.beforeWrite;
  }
  if (fn) fn(id);
}

}  // namespace

bool codemapStopWord(std::string_view w) {
  return stopWords().count(w) > 0;
}

std::vector<CodeMapEntry> MatchCodeMaps(const std::vector<CodeMapEntry>& maps,
                                        std::string_view query, const std::string& root) {
  std::vector<std::string> words = fields(toLower(replaceChars(query, "$._-/\\")));
  // A query of blanks and separators matches nothing.
  if (words.empty()) return {};
  std::vector<std::string> counted;
  // Drops words of one or two bytes and stop words. If none is left, k is 0 and only a path can
  // still match.
  for (std::string& w : words)
    if (w.size() > 2 && !codemapStopWord(w)) counted.push_back(std::move(w));
  const size_t k = counted.size();

  std::string pathForm(trimSpace(query));
  std::replace(pathForm.begin(), pathForm.end(), '\\', '/');
  if (hasPrefix(pathForm, "./")) pathForm.erase(0, 2);
  pathForm = toLower(pathForm);
  // A slash or dot anywhere makes the query a possible path, so "Store.Get" is compared with file
  // names as well as by words.
  const bool pathLike = pathForm.find_first_of("/.") != std::string::npos;

  std::optional<index::ProofSource> src;
  // Without a root or an open index store src stays empty, and matching goes by words alone.
  if (!root.empty()) {
    if (index::StorePtr st = storeOr(nullptr, root)) {
      src.emplace();
      src->root = root;
      src->st = std::move(st);
    }
  }

  struct Scored {
    CodeMapEntry m;
    size_t score;
  };
  std::vector<Scored> hits;
  for (const CodeMapEntry& m0 : maps) {
    if (m0.Disabled || m0.Status != "done" || m0.Symbols.empty()) continue;
    const std::string text = matchText(m0);
    size_t w = 0;
    // Substrings count, so "auth" is also found in "authenticate".
    for (const std::string& c : counted)
      if (text.find(c) != std::string::npos) ++w;
    // At least half of the counted words must occur: with three words, one hit fails (2 < 3) and
    // two pass (4 >= 3).
    const bool wordsMatch = w > 0 && 2 * w >= k;
    if (!src || !(pathLike || w >= 1)) {
      // No places to fill: only the words decide (and nothing is copied for a miss).
      if (!wordsMatch) continue;
      CodeMapEntry m = m0;
      if (!src) m.Files.clear();
      hits.push_back({std::move(m), w});
      continue;
    }
    // Places are looked up only for maps that can still match, by a path or by at least one word.
    CodeMapEntry m = codemapWhereIn(*src, m0);
    size_t s = 0;
    if (pathLike) {
      for (const std::string& f0 : m.Files) {
        const std::string f = toLower(f0);
        // The query may be the shorter path ("auth.go" for "src/auth.go") or the longer one (an
        // absolute path ending in "/src/auth.go"). The added "/" keeps "auth.go" from matching
        // "oauth.go". Ten points per file put one path hit above any match on up to nine words.
        if (f == pathForm || hasSuffix(f, "/" + pathForm) || hasSuffix(pathForm, "/" + f)) s += 10;
      }
    }
    if (!(s > 0 || wordsMatch)) continue;
    // Drops a map whose symbols were looked up and none is in the index any more; a map with
    // nothing looked up stays.
    if (!m.Where.empty() && !anyFound(m.Where)) continue;
    hits.push_back({std::move(m), s + w});
  }
  // Best score first; stable, so equal scores keep the order of the given list.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<CodeMapEntry> out;
  out.reserve(hits.size());
  for (Scored& h : hits)
    out.push_back(std::move(h.m));
  return out;
}

CodeMapExpandResult ExpandPaths(index::StorePtr st, const std::string& root, std::string_view text,
                                const std::vector<CodeMapEntry>& maps) {
  // Points into the caller's list, which must stay unchanged during the call. Of several maps with
  // the same key the last one wins, and a disabled map is still expanded.
  std::unordered_map<std::string, const CodeMapEntry*> byKey;
  for (const CodeMapEntry& m : maps)
    if (!m.Key.empty() && m.Status == "done") byKey[m.Key] = &m;
  std::optional<index::ProofSource> src;
  if (st) {
    src.emplace();
    src->root = root;
    src->st = std::move(st);
  }
  CodeMapExpandResult out;
  // End of the text already copied to the output; each round first appends what lies between it
  // and the next match.
  const char* done = text.data();
  // The matches, leftmost first and without overlap.
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece whole;
  // Ends for certain, as a match holds at least "$" and a letter and so shortens the rest.
  while (!rest.empty() && keyRefPattern().Match(rest, 0, rest.size(), RE2::UNANCHORED, &whole, 1)) {
    out.text.append(done, static_cast<size_t>(whole.data() - done));
    const std::string ref(whole.data(), whole.size());
    // The reference is written before the lookup, so an unknown one stays in the text as it was.
    out.text += ref;
    done = whole.data() + whole.size();
    rest = re2::StringPiece(done, static_cast<size_t>(text.data() + text.size() - done));
    auto it = byKey.find(ref);
    if (it == byKey.end()) continue;
    CodeMapEntry m = *it->second;
    if (src) {
      m = codemapWhereIn(*src, std::move(m));
    } else {
      // Without an index no place can be confirmed, so places that came with the map are not
      // passed on.
      m.Files.clear();
      m.Where.clear();
    }
    std::vector<std::string> parts;
    // The text shows at most two files and three symbols, as in "$auth.flow[files:src/auth.go
    // symbols:Store.Get]"; the expansion record below carries the full lists.
    if (!m.Files.empty()) parts.push_back("files:" + joinFirst(m.Files, 2));
    if (!m.Symbols.empty()) parts.push_back("symbols:" + joinFirst(m.Symbols, 3));
    if (!m.Symbols.empty() && !m.Where.empty() && !anyFound(m.Where))
      parts.push_back("\xE2\x9A\xA0 non trovato");
    out.text += "[";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.text += ' ';
      out.text += parts[i];
    }
    out.text += "]";
    out.expansions.push_back({ref, m.Label, m.Files, m.Symbols, m.Where});
  }
  out.text.append(done, static_cast<size_t>(text.data() + text.size() - done));
  return out;
}

// The n names with the highest counts: for a=1, b=3, c=3 and n=2 the result is b, c.
std::vector<std::string> topKeys(const std::map<std::string, int>& counts, size_t n) {
  std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
  // The map walks names in byte order; a stable sort by count keeps it for ties.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size() && i < n; ++i)
    out.push_back(v[i].first);
  return out;
}

void resolveCodeMap(CodeMapStore store, index::StorePtr st, CodeMapEntry m) {
  // A map that already has its symbols is not resolved again.
  if (auto stored = store.Get(m.ID); stored && stored->Status == "done" && !stored->Symbols.empty())
    return;
  // Marked as resolving on the stored map; a map already gone stays gone.
  auto started = store.updateAs(m.ID, "", [&](std::optional<CodeMapEntry>& s) {
    if (!s) return false;
    s->Status = "resolving";
    s->UpdatedAt = offsetNow();
    return true;
  });
  // Stops when the write failed or the map has been deleted, so the search never runs for nothing.
  if (!started || !started->has_value()) return;
  // Taken from the stored map, since the label in m may have changed since the caller read it.
  const std::string label = (*started)->Label;

  std::map<std::string, int> counts;
  if (st) {
    for (const std::string& w : labelToKeywords(label)) {
      if (w.size() < 2) continue;
      for (const Symbol& s : index::searchSymbols(*st, w)) {
        if (parsers::isTestSourcePath(s.file)) continue;
        // Adds one per hit, so a symbol found through two words of the label ranks above one found
        // through a single word. The qualified name is preferred, as it tells equal short names
        // apart.
        ++counts[s.qualified.empty() ? s.name : s.qualified];
      }
    }
  }
  std::vector<std::string> names = topKeys(counts, kCodeMapResolveMax);
  std::string key;
  // The map's own id is passed so that its present key does not count as taken by another map.
  if (!names.empty()) key = uniqueCodeMapKey(&store, labelToKey(label), m.ID);
  // Marks the gap between search and write, in which the map may be edited or deleted.
  pausePoint(m.ID);

  // Reads the map again inside the transaction and changes only the fields resolution owns, so
  // edits made during the search survive and a deleted map is not brought back.
  auto updated = store.updateAs(m.ID, "", [&](std::optional<CodeMapEntry>& s) {
    if (!s) return false;
    if (!names.empty()) {
      s->Key = key;
      s->Symbols = names;
      // Keywords that somebody gave are kept; only an empty list is filled from the label.
      if (s->Keywords.empty()) s->Keywords = cleanKeywords(labelToKeywords(s->Label));
      s->Status = "done";
      s->ErrorMsg.clear();
    } else {
      // Reached both when no symbol matched and when there was no index store to search.
      s->Status = "error";
      s->ErrorMsg = std::string(kCodeMapNoMatch);
    }
    s->UpdatedAt = offsetNow();
    return true;
  });
  // Runs in the background with no caller to report to, so a failure can only be logged.
  logIfFailed("codemap: save the symbols found for " + m.ID, updated);
}

void startCodeMapResolution(CodeMapStore store, index::StorePtr st, CodeMapEntry m) {
  // The task owns all it uses, so it does not depend on the caller's objects. The lambda is
  // mutable because its captures are moved on into the call.
  goSafe("codemap resolve " + m.ID,
         [store = std::move(store), st = std::move(st), m = std::move(m)]() mutable {
           resolveCodeMap(std::move(store), std::move(st), std::move(m));
         });
}

// Replaces the whole set. A hook that pausePoint has already copied still runs to its end.
void setCodeMapResolveHooks(CodeMapResolveHooks hooks) {
  ResolveHooks& h = resolveHooks();
  std::lock_guard lk(h.mu);
  h.hooks = std::move(hooks);
}

}  // namespace zv::knowledge
