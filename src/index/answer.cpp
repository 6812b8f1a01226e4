#include "index/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "base/text.h"
#include "index/makestat.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

std::string_view sv(const std::string& s) {
  return s;
}
std::string_view sv(IStr s) {
  return s.view();
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The lower case of text equals the lower-case word.
bool equalsLower(std::string_view text, std::string_view lowerWord) {
  if (!isAscii(text)) return toLower(text) == lowerWord;
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

std::string_view baseName(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

template <class S>
double scoreOf(const std::vector<std::string>& words, const S& s) {
  if (words.empty()) return 0.5;
  std::string_view name = sv(s.Symbol);
  std::string_view file = baseName(sv(s.File));
  double score = 0;
  for (const auto& w : words) {
    if (w.size() <= 1) continue;
    if (equalsLower(name, w)) {
      score += 5;
    } else if (containsLower(name, w)) {
      score += 3;
    } else if (containsLower(s.Intent, w)) {
      score += 2;
    } else if (equalsLower(sv(s.Domain), w)) {
      score += 1.5;
    } else if (containsLower(s.Doc, w)) {
      score += 1;
    } else if (containsLower(file, w)) {
      score += 0.5;
    }
  }
  return score;
}

// The head line of an entry.
template <class S>
std::string headLine(const S& s) {
  std::string out;
  std::string_view shown = s.Qualified.empty() ? sv(s.Symbol) : std::string_view(s.Qualified);
  std::string_view kind = sv(s.Kind);
  if (kind == "class") {
    out.append("class ").append(shown);
  } else if (kind == "method" || kind == "function") {
    out.append("fn ").append(shown).push_back('(');
    for (size_t i = 0; i < s.Params.size(); ++i) {
      if (i) out.append(", ");
      out.append(sv(s.Params[i]));
    }
    out.push_back(')');
  } else {
    out.append("var ").append(shown);
  }
  std::string_view domain = sv(s.Domain);
  if (!domain.empty() && domain != "general") out.append("  [").append(domain).push_back(']');
  if (s.SecurityRelated) out.append("[sec]");
  std::string_view file = sv(s.File);
  if (!file.empty()) {
    out.append("  ").append(file);
    if (s.Line > 0) out.append(fmt::format(":{}", s.Line));
  }
  out.push_back('\n');
  return out;
}

// The lines after the head: summary, value and methods.
template <class S>
std::string restLines(double score, const S& s) {
  std::string out;
  std::string_view kind = sv(s.Kind);
  std::string sentence = firstSentence(s.Intent.empty() ? s.Doc : s.Intent, 130);
  if (!sentence.empty() && !trivialIntent(kind, sv(s.Symbol), sentence))
    out.append("   ").append(sentence).push_back('\n');
  if (kind == "variable" && !s.ValueHint.empty()) {
    out.append("   = ");
    if (runeCount(s.ValueHint) > 60)
      out.append(utf8CutRunes(s.ValueHint, 60)).append("…");
    else
      out.append(s.ValueHint);
    out.push_back('\n');
  }
  if (kind == "class" && !s.Methods.empty()) {
    size_t n = score < 2 ? 3 : 8;
    out.append("   methods: ");
    for (size_t i = 0; i < s.Methods.size() && i < n; ++i) {
      if (i) out.append(", ");
      out.append(sv(s.Methods[i].Symbol));
    }
    if (s.Methods.size() > n) out.append(fmt::format(" (+{})", s.Methods.size() - n));
    out.push_back('\n');
  }
  return out;
}

// A candidate of the answer: the symbol, its score, its test flag and the
// rank that settles ties (the input order, or the search's own order).
template <class S>
struct Cand {
  const S* sym;
  double score;
  bool test;
  uint64_t tie;
};

template <class S>
void boost(std::vector<Cand<S>>& cands) {
  std::unordered_set<std::string> called;
  std::unordered_set<std::string_view> strongFiles;
  for (const auto& c : cands) {
    if (c.score < 3) continue;
    for (const auto& call : c.sym->Calls)
      called.insert(toLower(sv(call)));
    strongFiles.insert(sv(c.sym->File));
  }
  if (called.empty() && strongFiles.empty()) return;
  for (auto& c : cands) {
    if (!called.empty() && called.count(toLower(sv(c.sym->Symbol)))) c.score += 0.5;
    if (c.score < 3 && strongFiles.count(sv(c.sym->File))) c.score += 0.3;
  }
}

std::string emptyAnswer(std::string_view query) {
  std::string t = "(no symbols found for query: ";
  t.append(query);
  t.append(") — if the data looks incorrect, run code_help for query syntax and examples.\n");
  return t;
}

// Orders, then prints the candidates within the budget; `copy` turns a shown
// candidate into its Symbol.
template <class S, class Copy>
CompressResult render(std::string_view tool, std::string_view query, std::string_view sender,
                      std::vector<Cand<S>>& cands, int64_t limit, Copy copy) {
  std::sort(cands.begin(), cands.end(), [](const Cand<S>& a, const Cand<S>& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.test != b.test) return !a.test;
    int c = sv(a.sym->Symbol).compare(sv(b.sym->Symbol));
    if (c != 0) return c < 0;
    return a.tie < b.tie;
  });

  CompressResult res;
  std::string& text = res.Text;
  text = std::string(tool) + " " + quoteQ(query) + ":\n";
  int64_t budget = limit - tok(text);
  const bool mentionsTests = toLower(query).find("test") != std::string::npos;
  const double top = cands.front().score;
  int64_t dropped = 0, hiddenTests = 0, shownTests = 0;
  for (const auto& c : cands) {
    if (top >= 3 && c.score == 0) {
      ++dropped;
      continue;
    }
    if (!mentionsTests && c.test && c.score < 5) {
      if (shownTests == 5) {
        ++hiddenTests;
        continue;
      }
      ++shownTests;
    }
    const bool always = c.score >= 5;
    // The head line alone costs at least 2 (a keyword and a line feed), and
    // the cost of an entry is the cost of its head plus that of the rest.
    if (!always && budget < 2) {
      ++dropped;
      continue;
    }
    std::string entry = headLine(*c.sym);
    int64_t cost = tok(entry);
    if (!always && cost > budget) {
      ++dropped;
      continue;
    }
    std::string rest = restLines(c.score, *c.sym);
    int64_t restCost = tok(rest);
    if (!always && cost + restCost > budget) {
      ++dropped;
      continue;
    }
    text.append(entry).append(rest);
    res.Shown.push_back(copy(c));
    budget -= cost + restCost;
  }
  if (dropped + hiddenTests > 0) {
    text.append(fmt::format("...{} more symbols", dropped + hiddenTests));
    if (hiddenTests > 0) text.append(fmt::format(" ({} in tests)", hiddenTests));
    text.append(": refine the query or raise max_tokens\n");
  }
  res.Stat = makeStat(tool, query, sender, tok(text));
  return res;
}

}  // namespace

int64_t tok(std::string_view text) {
  int64_t total = 0, word = 0, punct = 0;
  auto endWord = [&] {
    if (word > 0) total += word <= 6 ? 1 : (word + 4) / 5;
    word = 0;
  };
  auto endPunct = [&] {
    if (punct > 0) total += (punct + 2) / 3;
    punct = 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      DecodedRune r = decodeRune(text, i);
      i += r.size ? r.size : 1;
      endWord();
      endPunct();
      ++total;
      continue;
    }
    ++i;
    if (c == ' ' || c == '\t' || c == '\r') {
      endWord();
      endPunct();
    } else if (c == '\n') {
      endWord();
      endPunct();
      ++total;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_') {
      endPunct();
      ++word;
    } else {
      endWord();
      ++punct;
    }
  }
  endWord();
  endPunct();
  return total;
}

std::string firstSentence(std::string_view text, size_t max) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return std::string(t);
  for (std::string_view sep : {". ", ".\n", "! ", "? ", ".\t"}) {
    size_t p = t.find(sep);
    if (p != std::string_view::npos) {
      t = t.substr(0, p + 1);
      break;
    }
  }
  t = trimSpace(t);
  if (runeCount(t) <= max) return std::string(t);
  std::string_view cut = utf8CutRunes(t, max);
  size_t sp = cut.rfind(' ');
  long p = sp == std::string_view::npos ? -1 : static_cast<long>(sp);
  if (p <= static_cast<long>(max / 2)) return std::string(cut) + "…";
  return std::string(cut.substr(0, sp)) + "…";
}

bool trivialIntent(std::string_view, std::string_view name, std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty() || equalFold(t, name)) return true;
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view rest = trimSpace(t.substr(sp + 1));
  if (equalFold(rest, name)) return true;
  size_t dot = rest.rfind('.');
  std::string_view leaf = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  return equalFold(leaf, name);
}

std::vector<std::string> answerWords(std::string_view query) {
  std::vector<std::string> words;
  std::string lower = toLower(query);
  for (std::string_view f : splitFields(lower)) {
    std::string w(f);
    if (w.size() > 2 && hasSuffix(w, "()")) w.resize(w.size() - 2);
    words.push_back(std::move(w));
  }
  return words;
}

double scoreSymbol(const std::vector<std::string>& words, const zv::Symbol& s) {
  return scoreOf(words, s);
}
double scoreSymbol(const std::vector<std::string>& words, const CachedSymbol& s) {
  return scoreOf(words, s);
}

void applyGraphBoosts(std::vector<ScoredSym>& cands) {
  std::vector<Cand<zv::Symbol>> c;
  c.reserve(cands.size());
  for (const auto& s : cands)
    c.push_back({&s.sym, s.score, false, 0});
  boost(c);
  for (size_t i = 0; i < cands.size(); ++i)
    cands[i].score = c[i].score;
}

std::string compactLine(double score, const zv::Symbol& s) {
  return headLine(s) + restLines(score, s);
}
std::string compactLine(double score, const CachedSymbol& s) {
  return headLine(s) + restLines(score, s);
}

CompressResult compress(std::string_view tool, std::string_view query, std::string_view sender,
                        const std::vector<zv::Symbol>& symbols, int64_t tokenLimit) {
  int64_t limit = tokenLimit < 1 ? kDefaultTokenLimit : tokenLimit;
  if (symbols.empty()) {
    CompressResult r;
    r.Text = emptyAnswer(query);
    r.Stat = makeStat(tool, query, sender, tok(r.Text));
    return r;
  }
  std::vector<std::string> words = answerWords(query);
  std::vector<Cand<zv::Symbol>> cands;
  cands.reserve(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i)
    cands.push_back({&symbols[i], scoreOf(words, symbols[i]), false, i});
  boost(cands);
  for (auto& c : cands) {
    c.test = parsers::isTestSourcePath(c.sym->File);
    if (c.test) c.score *= 0.85;
  }
  return render(tool, query, sender, cands, limit,
                [](const Cand<zv::Symbol>& c) { return *c.sym; });
}

CompressResult compressHits(std::string_view tool, std::string_view query,
                            std::string_view sender, const SymbolHits& hits, int64_t tokenLimit) {
  int64_t limit = tokenLimit < 1 ? kDefaultTokenLimit : tokenLimit;
  if (hits.entries.empty()) {
    CompressResult r;
    r.Text = emptyAnswer(query);
    r.Stat = makeStat(tool, query, sender, tok(r.Text));
    return r;
  }
  std::vector<std::string> words = answerWords(query);
  std::vector<Cand<CachedSymbol>> cands;
  cands.reserve(hits.entries.size());
  for (size_t i = 0; i < hits.entries.size(); ++i) {
    const SymEntry* e = hits.entries[i];
    cands.push_back({e->sym, scoreOf(words, *e->sym), e->test, 0});
  }
  // Ties are settled as the ranked search orders its hits: higher query
  // score, then the smaller Depth, then the flat order (the test flag is
  // equal within a tie already). The three pack into one key when they fit.
  bool packs = true;
  for (size_t i = 0; i < hits.entries.size() && packs; ++i) {
    int32_t d = hits.entries[i]->sym->Depth;
    packs = hits.scores[i] >= 0 && hits.scores[i] <= 0xffff && d >= 0 && d <= 0xffff;
  }
  if (packs) {
    for (size_t i = 0; i < cands.size(); ++i) {
      uint64_t qs = 0xffff - static_cast<uint64_t>(hits.scores[i]);
      uint64_t depth = static_cast<uint64_t>(hits.entries[i]->sym->Depth);
      cands[i].tie = (qs << 48) | (depth << 32) | hits.position[i];
    }
  } else {
    std::vector<uint32_t> idx(hits.entries.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (hits.scores[a] != hits.scores[b]) return hits.scores[a] > hits.scores[b];
      int32_t da = hits.entries[a]->sym->Depth, db = hits.entries[b]->sym->Depth;
      if (da != db) return da < db;
      return hits.position[a] < hits.position[b];
    });
    for (size_t r = 0; r < idx.size(); ++r)
      cands[idx[r]].tie = r;
  }
  boost(cands);
  for (auto& c : cands)
    if (c.test) c.score *= 0.85;
  return render(tool, query, sender, cands, limit,
                [](const Cand<CachedSymbol>& c) { return c.sym->toSymbol(); });
}

}  // namespace zv::index
