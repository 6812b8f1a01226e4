/*
 * Loads the embedded help corpus and picks the sections that best fit a question. The corpus is
 * decoded once and then shared read-only; helpSelect translates each section, scores it by word
 * stems shared with the question and the page name, and fills a byte budget from the best down.
 * Both sides of the comparison go through eachWord and stemOf, so a change to either shifts all
 * scores together.
 */
#include "orch/helpcorpus.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

#include <re2/re2.h>

#include "base/embed.h"
#include "base/json.h"
#include "base/text.h"

// The corpus document the build carries (cmake: zv_embed_tree helpcorpus).
ZV_DECLARE_EMBEDDED_TREE(helpcorpus);

namespace zv::orch {

namespace {

// Words are compared by their first five characters, so "project" and "projects" both become
// "proje" and match without language rules.
constexpr size_t kStemRunes = 5;
constexpr size_t kMinWordRunes = 3;

// A word is a run of letters and decimal digits of any script; everything else separates, so
// "read-only" gives "read" and "only".
const RE2& wordRe() {
  static const RE2 re("([\\p{L}\\p{Nd}]+)");
  return re;
}

// Calls fn(word) for each word of the text, lower-cased.
template <class F>
void eachWord(std::string_view text, F&& fn) {
  std::string low = toLower(text);
  re2::StringPiece in(low);
  re2::StringPiece w;
  while (RE2::FindAndConsume(&in, wordRe(), &w))
    fn(std::string_view(w.data(), w.size()));
}

std::string stemOf(std::string_view word) {
  return std::string(utf8CutRunes(word, kStemRunes));
}

std::string str(const Json& o, const char* key) {
  const Json* v = findKey(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

HelpPart partOf(const Json& j) {
  HelpPart p;
  if (j.is_object()) {
    p.K = str(j, "k");
    p.T = str(j, "t");
  }
  return p;
}

int countOf(const std::map<std::string, int>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// Expects a whole lower-cased word, before stemming. The list mixes English and Italian and
// applies whatever the language of the question.
bool helpStopWord(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "the",    "and",   "for",    "are",    "you",    "your",   "can",   "how",      "what",
      "does",   "with",  "this",   "that",   "from",   "have",   "not",   "into",     "when",
      "where",  "which", "who",    "why",    "will",   "about",  "there", "their",    "they",
      "them",   "then",  "than",   "its",    "use",    "using",  "work",  "works",    "tell",
      "please", "could", "would",  "should", "puoi",   "dirmi",  "come",  "funziona", "funzionano",
      "cosa",   "che",   "con",    "per",    "una",    "uno",    "gli",   "del",      "della",
      "delle",  "dei",   "degli",  "nel",    "nella",  "nelle",  "sul",   "sulla",    "sono",
      "essere", "fare",  "questo", "questa", "quello", "quella", "dove",  "quando",   "perche",
      "anche",  "non",   "piu",    "mio",    "mia",    "miei",   "tuo",   "tua",      "ogni",
      "tutto",  "tutti", "pagina", "page"};
  return words.count(w) > 0;
}

// Falls back to the part's own text when the key, the language or a non-empty translation is
// missing. The result refers into the corpus or into p and must not outlive them.
const std::string& HelpCorpus::localize(const HelpPart& p, std::string_view lang) const {
  if (!p.K.empty() && !lang.empty() && lang != "en") {
    auto k = Tr.find(p.K);
    if (k != Tr.end()) {
      auto l = k->second.find(std::string(lang));
      if (l != k->second.end() && !l->second.empty()) return l->second;
    }
  }
  return p.T;
}

std::string HelpCorpus::chunkText(std::string_view lang, const std::vector<HelpPart>& parts) const {
  std::string out;
  for (const HelpPart& p : parts) {
    const std::string& t = localize(p, lang);
    // Skipped before the separator is added, so an empty part leaves no blank line.
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

// Fails only when the text is not a JSON object. Below that it is lenient: entries of a wrong type
// are skipped and missing strings become empty, so one bad section does not cost the whole help.
Result<HelpCorpus> helpCorpusDecode(std::string_view json) {
  Result<Json> j = parseJSON(json);
  if (!j.isOk()) return Status::corruption(j.message());
  if (!j->is_object()) return Status::corruption("the help corpus is not a JSON object");
  HelpCorpus c;
  if (const Json* chunks = findKey(*j, "chunks"); chunks && chunks->is_array()) {
    for (const Json& o : *chunks) {
      if (!o.is_object()) continue;
      HelpChunk ch;
      ch.ID = str(o, "id");
      ch.Src = str(o, "src");
      ch.Sec = str(o, "sec");
      if (const Json* t = findKey(o, "title")) ch.Title = partOf(*t);
      ch.URL = str(o, "url");
      ch.Route = str(o, "route");
      if (const Json* ps = findKey(o, "parts"); ps && ps->is_array())
        for (const Json& p : *ps)
          ch.Parts.push_back(partOf(p));
      c.Chunks.push_back(std::move(ch));
    }
  }
  if (const Json* tr = findKey(*j, "tr"); tr && tr->is_object()) {
    for (auto it = tr->begin(); it != tr->end(); ++it) {
      if (!it.value().is_object()) continue;
      auto& langs = c.Tr[it.key()];
      for (auto l = it.value().begin(); l != it.value().end(); ++l)
        if (l.value().is_string()) langs[l.key()] = l.value().get<std::string>();
    }
  }
  return c;
}

Result<HelpCorpusPtr> helpCorpusLoad() {
  static std::once_flag once;
  static Result<HelpCorpusPtr> loaded = Status::error("help corpus not loaded");
  // The outcome is kept for the life of the process, a failure included: later calls return the
  // same error without decoding again.
  std::call_once(once, [] {
    std::string_view doc;
    if (const EmbeddedTree* t = zv_embed_helpcorpus())
      for (size_t i = 0; i < t->count; ++i)
        if (t->files[i].name() == "help.json") doc = t->files[i].bytes();
    if (doc.empty()) {
      loaded = Status::notFound("no help corpus in this build");
      return;
    }
    Result<HelpCorpus> c = helpCorpusDecode(doc);
    if (c.isOk())
      loaded = HelpCorpusPtr(std::make_shared<const HelpCorpus>(std::move(c).value()));
    else
      loaded = c.status();
  });
  return loaded;
}

std::vector<std::string> helpTerms(std::string_view text) {
  std::vector<std::string> out;
  eachWord(text, [&](std::string_view w) {
    if (runeCount(w) < kMinWordRunes || helpStopWord(w)) return;
    std::string s = stemOf(w);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  });
  return out;
}

std::map<std::string, int> helpWordStems(std::string_view text) {
  std::map<std::string, int> out;
  eachWord(text, [&](std::string_view w) {
    if (runeCount(w) >= kMinWordRunes) ++out[stemOf(w)];
  });
  return out;
}

// A question stem found in a title adds 3, and one found x times in the text adds 1 + ln x, so
// long sections gain little from repetition. Page stems count half. A question stem in the title
// and three times in the text gives 3 + 1 + 1.10 = 5.10; the same page stem gives 2.55.
double helpScore(const std::vector<std::string>& qTerms, const std::vector<std::string>& pTerms,
                 std::string_view title, std::string_view text, std::string_view enTitle,
                 std::string_view enText) {
  std::map<std::string, int> T = helpWordStems(std::string(title) + " " + std::string(enTitle));
  std::map<std::string, int> X = helpWordStems(std::string(text) + " " + std::string(enText));
  double s = 0;
  for (const std::string& q : qTerms) {
    if (countOf(T, q) > 0) s += 3;
    if (int x = countOf(X, q); x > 0) s += 1 + std::log(static_cast<double>(x));
  }
  for (const std::string& p : pTerms) {
    if (countOf(T, p) > 0) s += 1.5;
    if (int x = countOf(X, p); x > 0) s += 0.5 * (1 + std::log(static_cast<double>(x)));
  }
  return s;
}

HelpSelection helpSelect(const HelpCorpus& c, std::string_view lang, std::string_view question,
                         std::string_view page, size_t budget) {
  std::vector<std::string> q = helpTerms(question);
  std::vector<std::string> p = helpTerms(page);
  // For other languages the English text is scored too, so a question with English terms still
  // matches. For English it stays empty, or each word would count twice.
  bool english = lang == "en";
  HelpSelection sel;
  std::vector<HelpPick> all;
  std::vector<size_t> sizes;
  all.reserve(c.Chunks.size());
  for (const HelpChunk& ch : c.Chunks) {
    HelpPick pick;
    pick.Chunk = ch;
    pick.Title = c.localize(ch.Title, lang);
    pick.Text = c.chunkText(lang, ch.Parts);
    std::string enTitle = english ? std::string() : ch.Title.T;
    std::string enText = english ? std::string() : c.chunkText("en", ch.Parts);
    pick.Score = helpScore(q, p, pick.Title, pick.Text, enTitle, enText);
    size_t size = pick.Title.size() + pick.Text.size();
    sel.corpusBytes += size;
    sizes.push_back(size);
    all.push_back(std::move(pick));
  }
  // When everything fits, all sections are returned in corpus order, not by score; otherwise the
  // picks come best first.
  if (budget >= sel.corpusBytes) {
    sel.picks = std::move(all);
    return sel;
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Sorts indexes so that all and sizes stay aligned; being stable, it keeps equal scores in
  // corpus order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return all[a].Score > all[b].Score; });
  size_t total = 0;
  for (size_t i : order) {
    // Skips a section that is too big and goes on to smaller ones. With a budget of 100 and sizes
    // 70, 50 and 20 in score order, it takes 70 and 20.
    if (total + sizes[i] > budget) continue;
    total += sizes[i];
    sel.picks.push_back(std::move(all[i]));
  }
  return sel;
}

// Sorts again because the picks may be in corpus order. It orders pointers, so only the sections
// returned are copied.
std::vector<HelpPick> helpTopSections(const std::vector<HelpPick>& picks, size_t n) {
  std::vector<const HelpPick*> order;
  order.reserve(picks.size());
  for (const HelpPick& p : picks)
    order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const HelpPick* a, const HelpPick* b) { return a->Score > b->Score; });
  std::vector<HelpPick> out;
  for (const HelpPick* p : order) {
    // The order is descending, so the first score that is not positive ends the list; the result
    // may be shorter than n or empty.
    if (out.size() >= n || !(p->Score > 0)) break;
    out.push_back(*p);
  }
  return out;
}

}  // namespace zv::orch
