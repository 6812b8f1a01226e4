/*
 * Selects symbols for a question or a brief using only their names, paths and kinds. With a
 * question, the text is cut into words, unwanted symbols are dropped, the rarity of each word is
 * measured over the symbols left, and only then are scores given and sorted; the weights depend on
 * that order. Without a question, symbols are merely grouped by kind, through the same filter and
 * kind tables. The tables are created on first use and never deleted, so references to them stay
 * valid until the process ends.
 */
#include "knowledge/relevance.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/settings.h"
#include "base/text.h"
#include "knowledge/coderefs.h"
#include "parsers/identwords.h"
#include "platform/paths.h"

namespace zv::knowledge {
namespace {

using KindSet = std::set<std::string, std::less<>>;

// A lower rank is better. The rank is multiplied by 0.01 in the score, so it separates symbols
// that match equally well and cannot outweigh a matched word.
int kindRank(std::string_view kind) {
  if (isAnchorKind(kind)) return 0;
  if (isMarkupKind(kind)) return 2;
  return 1;
}

// The path with "\" as "/" and the extension of its last element removed.
std::string pathStem(std::string_view file) {
  std::string p = platform::toSlash(file);
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  // The dot must lie after the last slash, or a dot in a folder name would cut the path:
  // "src/a.go" becomes "src/a", while "v1.2/run" stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
  return p;
}

const std::vector<std::string>& uselessPatterns() {
  static const std::vector<std::string>* p = new std::vector<std::string>{
      "_*.mjs", "_*.js", "_*.ts",        "*.test.*", "*.spec.*",
      "dist",   "build", "node_modules", "coverage", "server/editor/assets"};
  return *p;
}

}  // namespace

const KindSet& queryStopWords() {
  static const KindSet* s = new KindSet{
      "the",    "and",   "for",      "with",   "from",  "into", "that", "this",  "when",
      "where",  "what",  "how",      "does",   "not",   "are",  "was",  "has",   "have",
      "data",   "flow",  "handling", "handle", "logic", "code", "file", "files", "function",
      "method", "value", "values",   "use",    "using", "via"};
  return *s;
}

const KindSet& anchorSymbolKinds() {
  static const KindSet* s =
      new KindSet{"function",    "method",    "class", "struct", "interface", "type",
                  "constructor", "procedure", "enum",  "trait",  "impl"};
  return *s;
}

const KindSet& markupSymbolKinds() {
  static const KindSet* s = new KindSet{"heading", "key", "element", "selector", "atrule"};
  return *s;
}

bool isAnchorKind(std::string_view kind) {
  return anchorSymbolKinds().count(kind) > 0;
}

bool isMarkupKind(std::string_view kind) {
  return markupSymbolKinds().count(kind) > 0;
}

std::vector<std::string> queryTokens(std::string_view text) {
  std::string low = toLower(text);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t i = 0;
  while (i < low.size()) {
    auto word = [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    };
    // The test works on bytes, so the bytes of a non-ASCII letter separate words just as a blank
    // does.
    if (!word(low[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < low.size() && word(low[j]))
      ++j;
    std::string w = low.substr(i, j - i);
    i = j;
    if (w.size() < 3 || queryStopWords().count(w)) continue;
    // The set takes a copy of the word before the move empties it, so these two steps cannot be
    // swapped.
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  return out;
}

std::vector<Symbol> briefRelevantSymbols(std::string_view query, const std::vector<Symbol>& symbols,
                                         int n) {
  const std::vector<std::string> words = queryTokens(query);
  if (words.empty()) return {};

  // Holds a pointer into the caller's vector, which must stay unchanged during the call; the
  // symbols are copied only into the result. The sets answer exact matches, and the list of name
  // words serves the prefix search.
  struct Cand {
    const Symbol* sym;
    int rank;
    std::vector<std::string> names;
    std::unordered_set<std::string> nameSet;
    std::unordered_set<std::string> pathSet;
    double score = 0;
    size_t order;
  };
  std::vector<Cand> cands;
  for (const auto& s : symbols) {
    if (briefSymbolUseless(s)) continue;
    if (parsers::isTestSourcePath(s.file) || generatedSourcePath(s.file)) continue;
    Cand c{&s, kindRank(s.kind), {}, {}, {}, 0, cands.size()};
    c.names = parsers::tokenizeIdent(s.qualified.empty() ? s.name : s.qualified);
    c.nameSet.insert(c.names.begin(), c.names.end());
    for (auto& w : parsers::tokenizeIdent(pathStem(s.file)))
      c.pathSet.insert(std::move(w));
    cands.push_back(std::move(c));
  }

  // Counted over the candidates that passed the filters, so test or generated code cannot make a
  // word look common. With 30 candidates the limit is 20, with 90 it is 30, and a word must exceed
  // it to be weakened.
  const size_t threshold = std::max<size_t>(20, cands.size() / 3);
  std::vector<double> weight(words.size(), 1.0);
  for (size_t w = 0; w < words.size(); ++w) {
    size_t freq = 0;
    for (const auto& c : cands)
      freq += c.nameSet.count(words[w]);
    if (freq > threshold) weight[w] = 0.35;
  }

  // Points into cands, which must not grow or be reordered from here on.
  std::vector<Cand*> kept;
  for (auto& c : cands) {
    bool exact = false;
    for (size_t w = 0; w < words.size(); ++w) {
      const std::string& q = words[w];
      // A word scores once per symbol, by its best match. For "parser json", a symbol named Parser
      // in json.go gets 3 for its name and 1 for its path, 4 in all.
      if (c.nameSet.count(q)) {
        c.score += 3 * weight[w];
        exact = true;
      } else if (c.pathSet.count(q) ||
                 std::any_of(c.names.begin(), c.names.end(), [&](const std::string& nw) {
                   return nw.size() > q.size() && hasPrefix(nw, q);
                 })) {
        c.score += weight[w];
      }
    }
    if (c.score > 0 && (words.size() == 1 || exact)) {
      // Subtracted only after the test for a positive score, so the penalty orders symbols but
      // never removes one. A top-level markup symbol with one exact word ends at 3 - 0.02 = 2.98.
      c.score -= 0.01 * c.rank + 0.001 * static_cast<double>(c.sym->depth);
      kept.push_back(&c);
    }
  }
  auto nameLen = [](const Symbol* s) {
    return (s->qualified.empty() ? s->name : s->qualified).size();
  };
  // Equal scores go to the shorter name, and after that the input order stands because the sort is
  // stable.
  std::stable_sort(kept.begin(), kept.end(), [&](const Cand* a, const Cand* b) {
    if (a->score != b->score) return a->score > b->score;
    return nameLen(a->sym) < nameLen(b->sym);
  });
  std::vector<Symbol> out;
  for (const Cand* c : kept) {
    if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    out.push_back(*c->sym);
  }
  return out;
}

bool briefSymbolUseless(const Symbol& sym) {
  // Applies to the kind "variable" alone; a constant with the same kind of name passes.
  if (sym.kind == "variable" && hasPrefix(trimSpace(sym.name), "{")) return true;
  std::string file = platform::toSlash(sym.file);
  return !file.empty() && matchesExclude(uselessPatterns(), file);
}

std::vector<Symbol> briefRankSymbols(const std::vector<Symbol>& symbols, int n) {
  std::vector<Symbol> anchors, middle, markup;
  for (const auto& s : symbols) {
    if (briefSymbolUseless(s)) continue;
    if (isAnchorKind(s.kind)) {
      anchors.push_back(s);
    } else if (isMarkupKind(s.kind)) {
      // The first two markup symbols are kept and later ones dropped, even if there is nothing
      // else to show.
      if (markup.size() < 2) markup.push_back(s);
    } else {
      middle.push_back(s);
    }
  }
  std::vector<Symbol> out = std::move(anchors);
  out.insert(out.end(), std::make_move_iterator(middle.begin()),
             std::make_move_iterator(middle.end()));
  out.insert(out.end(), std::make_move_iterator(markup.begin()),
             std::make_move_iterator(markup.end()));
  // The cut comes after the groups are joined, so markup is lost first and definitions last.
  if (n > 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace zv::knowledge
