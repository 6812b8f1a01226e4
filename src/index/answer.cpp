#include "index/answer.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "index/makestat.h"
#include "index/scanpool.h"
#include "parsers/identwords.h"

namespace zv::index {
namespace {

std::string_view sv(const std::string& s) {
  return s;
}
std::string_view sv(IStr s) {
  return s.view();
}

std::string_view baseName(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

// The token count of a text fed in pieces; the same rules as tok(), with
// the runs carried across pieces (every piece ends on a character boundary).
struct TokCounter {
  int64_t total = 0, word = 0, punct = 0;
  void endWord() {
    if (word > 0) total += word <= 6 ? 1 : (word + 4) / 5;
    word = 0;
  }
  void endPunct() {
    if (punct > 0) total += (punct + 2) / 3;
    punct = 0;
  }
  void feed(std::string_view text) {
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
  }
  int64_t finish() {
    endWord();
    endPunct();
    return total;
  }
};

// Where entry text goes: into a string, or only into a token count.
struct TextSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
};
struct CountSink {
  TokCounter c;
  void put(std::string_view s) { c.feed(s); }
};

// `lowerName` is the symbol's name in lower case. The other fields are
// lower-cased once, when a word first needs them.
template <class S>
double scoreOf(const std::vector<std::string>& words, const S& s, std::string_view lowerName) {
  if (words.empty()) return 0.5;
  thread_local std::string intentBuf, domainBuf, docBuf, fileBuf;
  std::string_view intent, domain, doc, file;
  bool haveIntent = false, haveDomain = false, haveDoc = false, haveFile = false;
  auto has = [](std::string_view text, const std::string& w) { return containsBytes(text, w); };
  thread_local std::string qualBuf;
  std::string_view qual;
  bool haveQual = false;
  double score = 0;
  for (const auto& w : words) {
    if (w.size() <= 1) continue;
    if (lowerName == w) {
      score += 5;
      continue;
    }
    // The qualified name ("Owner.member") names the symbol as well as its name.
    if (!s.qualified.empty()) {
      if (!haveQual) qual = toLowerInto(s.qualified, qualBuf), haveQual = true;
      if (qual == w) {
        score += 5;
        continue;
      }
    }
    if (has(lowerName, w)) {
      score += 3;
      continue;
    }
    if (!haveIntent) intent = toLowerInto(intentOf(s), intentBuf), haveIntent = true;
    if (has(intent, w)) {
      score += 2;
      continue;
    }
    if (!haveDomain) domain = toLowerInto(domainOf(s), domainBuf), haveDomain = true;
    if (domain == w) {
      score += 1.5;
      continue;
    }
    if (!haveDoc) doc = toLowerInto(s.doc, docBuf), haveDoc = true;
    if (has(doc, w)) {
      score += 1;
      continue;
    }
    if (!haveFile) file = toLowerInto(baseName(sv(s.file)), fileBuf), haveFile = true;
    if (has(file, w)) score += 0.5;
  }
  return score;
}

// The head line of an entry: the symbol shown under `shown` in `file`.
template <class S, class Sink>
void headLine(const S& s, std::string_view shown, std::string_view file, Sink& out) {
  std::string_view kind = sv(s.kind);
  if (kind == "class") {
    out.put("class ");
    out.put(shown);
  } else if (kind == "method" || kind == "function") {
    out.put("fn ");
    out.put(shown);
    out.put("(");
    for (size_t i = 0; i < s.params.size(); ++i) {
      if (i) out.put(", ");
      out.put(sv(s.params[i]));
    }
    out.put(")");
  } else {
    out.put("var ");
    out.put(shown);
  }
  std::string_view domain = domainOf(s);
  if (!domain.empty() && domain != "general") {
    out.put("  [");
    out.put(domain);
    out.put("]");
  }
  if (securityRelatedOf(s)) out.put("[sec]");
  if (!file.empty()) {
    out.put("  ");
    out.put(file);
    if (s.line > 0) {
      out.put(":");
      fmt::format_int n(s.line);
      out.put(std::string_view(n.data(), n.size()));
    }
  }
  out.put("\n");
}

// The head line of a symbol as it stands: its qualified name (else its name)
// in its own file.
template <class S, class Sink>
void headLine(const S& s, Sink& out) {
  headLine(s, s.qualified.empty() ? sv(s.name) : std::string_view(s.qualified), sv(s.file), out);
}

// The head line of a search entry: a member as "Owner.member" in its
// record's file.
template <class Sink>
void entryHead(const SymEntry& e, Sink& out) {
  const CachedSymbol* owner = e.owner();
  if (!owner) {
    headLine(*e.sym, out);
    return;
  }
  const std::string shown = memberName(*owner, *e.sym);
  headLine(*e.sym, shown, sv(e.file()), out);
}

// The lines after the head: summary, value and methods.
template <class S, class Sink>
void restLines(double score, const S& s, Sink& out) {
  std::string_view kind = sv(s.kind);
  decltype(auto) intent = intentOf(s);
  std::string sentence =
      firstSentence(intent.empty() ? std::string_view(s.doc) : std::string_view(intent), 130);
  if (!sentence.empty() && !trivialIntent(kind, sv(s.name), sentence)) {
    out.put("   ");
    out.put(sentence);
    out.put("\n");
  }
  if (const std::string_view hint = valueHintOf(s); kind == "variable" && !hint.empty()) {
    out.put("   = ");
    if (runeCount(hint) > 60) {
      out.put(utf8CutRunes(hint, 60));
      out.put("…");
    } else {
      out.put(hint);
    }
    out.put("\n");
  }
  if (kind == "class" && !s.methods.empty()) {
    size_t n = score < 2 ? 3 : 8;
    out.put("   methods: ");
    for (size_t i = 0; i < s.methods.size() && i < n; ++i) {
      if (i) out.put(", ");
      out.put(sv(s.methods[i].name));
    }
    if (s.methods.size() > n) out.put(fmt::format(" (+{})", s.methods.size() - n));
    out.put("\n");
  }
}

template <class S>
int64_t headCost(const S& s) {
  CountSink c;
  headLine(s, c);
  return c.c.finish();
}

template <class S>
std::string lineText(double score, const S& s) {
  std::string out;
  TextSink sink{out};
  headLine(s, sink);
  restLines(score, s, sink);
  return out;
}

// A candidate of the answer: the symbol, its name in lower case, its score,
// its test flag and the rank that settles ties (the input order, or the
// search's own order; unique per candidate).
template <class S>
struct Cand {
  const S* sym;
  uint64_t namePrefix;  // the first 8 bytes of its name, big-endian, zero-padded
  int64_t headCost;     // tokens of its head line
  std::string_view lowerName;
  double score;
  bool test;
  uint64_t tie;
};

// A set of texts by their bytes, kept in one open-addressed table whose
// memory stays with the thread from one answer to the next (no allocation
// per text). The texts must outlive the set's use. Each slot keeps its
// text's hash, which callers may compute ahead (hashOf), so that a text is
// read only where the hashes agree.
class TextSet {
 public:
  static size_t hashOf(std::string_view t) { return std::hash<std::string_view>()(t); }
  void clear() {
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Slot());
    size_ = 0;
  }
  void insert(std::string_view t, size_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& at = slotOf(t, hash);
    if (at.text.data() == nullptr) at = {t, hash}, ++size_;
  }
  bool contains(std::string_view t, size_t hash) const {
    if (size_ == 0) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].text.data() != nullptr; i = (i + 1) & mask)
      if (slots_[i].hash == hash && slots_[i].text == t) return true;
    return false;
  }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    std::string_view text;  // no data: a free slot (the view of any stored text has some)
    size_t hash = 0;
  };
  // The slot holding t, or the free slot where it goes.
  Slot& slotOf(std::string_view t, size_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].text.data() != nullptr && !(slots_[i].hash == hash && slots_[i].text == t))
      i = (i + 1) & mask;
    return slots_[i];
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_ = 0;
    for (const Slot& s : old)
      if (s.text.data() != nullptr) insert(s.text, s.hash);
  }
  std::vector<Slot> slots_ = std::vector<Slot>(16);
  size_t size_ = 0;
};

// The key that settles ties of the answer over search hits as the ranked
// search orders them: higher query score, then code before markup, then the
// smaller depth (at most kTieDepthMax), then the flat position.
constexpr int32_t kTieDepthMax = 0x7fff;
inline uint64_t tieKey(int32_t queryScore, bool markup, int32_t depth, uint32_t position) {
  return ((0xffff - static_cast<uint64_t>(queryScore)) << 48) | (uint64_t{markup} << 47) |
         (static_cast<uint64_t>(depth) << 32) | position;
}

// A candidate of the answer over the store's entries, as compact as the
// passes after the search read it (see Cand).
struct HitCand {
  const CachedSymbol* sym;
  IStr file;        // the entry's file
  uint32_t record;  // the number of the entry's record in the flat list
  uint64_t namePrefix;
  uint64_t tie;
  double score;
  int32_t headCost;
  uint32_t pos;  // the entry's flat position
  // The search's score of the entry; -1 while it is not known (then `tie`
  // is not known either: the answer works both out when a tie is read).
  int32_t queryScore;
  bool test;
  bool ownFile;  // `file` is the path of the entry's record
};

uint64_t prefix8(std::string_view s) {
  return namePrefix8(s);
}

// The identity of a text for de-duplication: its bytes.
std::string_view idKey(const std::string& s) {
  return s;
}

template <class S>
void boost(std::vector<Cand<S>>& cands) {
  // The candidates by lower-case name, each with a mark for "called by a
  // strong hit"; the calls of the strong hits are lower-cased one by one
  // into a buffer and looked up.
  std::unordered_map<std::string_view, bool> called;
  called.reserve(cands.size());
  for (const auto& c : cands)
    called.emplace(c.lowerName, false);
  std::unordered_set<std::string_view> strongFiles;
  std::unordered_set<decltype(idKey(cands.front().sym->name))> seen;
  std::string buf;
  bool anyCalled = false;
  for (const auto& c : cands) {
    if (c.score < 3) continue;
    for (const auto& call : c.sym->calls) {
      if (!seen.insert(idKey(call)).second) continue;
      auto it = called.find(toLowerInto(sv(call), buf));
      if (it != called.end()) it->second = anyCalled = true;
    }
    strongFiles.insert(sv(c.sym->file));
  }
  if (!anyCalled && strongFiles.empty()) return;
  for (auto& c : cands) {
    if (anyCalled && called.find(c.lowerName)->second) c.score += 0.5;
    if (c.score < 3 && strongFiles.count(sv(c.sym->file))) c.score += 0.3;
  }
}

// Which words the base name of a file holds, for the file of the entry
// scored last (scoreEntry): the entries of one file test each word once.
struct FileWordTests {
  IStr file;
  bool have = false;
  std::vector<int8_t> holds;  // per word: 1 the base name holds it, 0 not, -1 not tested
};

// scoreOf over a search entry, whose lower-case fields are kept. `termOf`
// gives for each word the search term of the same text (or -1), and `where`
// and `hayFirst` what the search found of those terms in this entry: a word
// that does not occur in the name is not looked for there, nor in the doc,
// domain and intent (the leading parts of the hay) when its first occurrence
// in the hay ends past them. The file's tests are kept in `files` (equal
// handles are equal texts, so equal base names).
double scoreEntry(const std::vector<std::string>& words, const SymEntry& e, const int* termOf,
                  const uint8_t* where, const uint32_t* hayFirst, FileWordTests& files) {
  if (words.empty()) return 0.5;
  thread_local std::string fileBuf;
  if (!files.have || !(e.file() == files.file)) {
    files.file = e.file();
    files.have = true;
    files.holds.assign(words.size(), -1);
  }
  double score = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() <= 1) continue;
    bool inName = true, inLead = true;
    if (termOf[i] >= 0) {
      const uint8_t at = where[termOf[i]];
      inName = at & 1;
      // The lengths are read only here (they lie in the entry's second line).
      inLead = (at & 2) &&
               hayFirst[termOf[i]] + w.size() <= size_t{e.docLen} + e.domainLen + e.intentLen + 2;
    }
    if (inName && e.name() == w) {
      score += 5;
      continue;
    }
    // The qualified name ("Owner.member") names the symbol as well as its
    // name (its length is read first, from the entry's first line).
    if (e.qualLen == w.size() && e.qual() == w) {
      score += 5;
      continue;
    }
    if (inName && containsBytes(e.name(), w)) {
      score += 3;
      continue;
    }
    if (inLead) {
      if (containsBytes(e.intent(), w)) {
        score += 2;
        continue;
      }
      if (e.domain() == w) {
        score += 1.5;
        continue;
      }
      if (containsBytes(e.doc(), w)) {
        score += 1;
        continue;
      }
    }
    int8_t& holds = files.holds[i];
    if (holds < 0) {
      const std::string_view file = e.fileBaseLen != SymEntry::kFileBaseElsewhere
                                        ? e.fileBase()
                                        : toLowerInto(baseName(sv(e.file())), fileBuf);
      holds = containsBytes(file, w) ? 1 : 0;
    }
    if (holds) score += 0.5;
  }
  return score;
}

// boost() over search hits (cands[i] is the candidate of hits.entries[i]),
// with the calls and names matched by their numbers in the name index.
void boostHits(std::vector<Cand<CachedSymbol>>& cands, const SymbolHits& hits,
               const std::vector<IStr>& files, const NameIndex& names) {
  thread_local std::vector<uint64_t> called;  // one bit per name
  called.assign((names.names + 63) / 64, 0);
  thread_local std::unordered_set<std::string_view> strongFiles;
  strongFiles.clear();
  IStr lastFile;
  bool haveLast = false;
  bool anyCalled = false;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (cands[i].score < 3) continue;
    const uint32_t p = hits.position[i];
    for (uint32_t k = names.callsAt[p]; k < names.callsAt[p + 1]; ++k) {
      const uint32_t id = names.calls[k];
      called[id >> 6] |= uint64_t{1} << (id & 63);
      anyCalled = true;
    }
    // Interned texts are equal exactly when their handles are, so a run of
    // hits in one file reads its text once.
    if (!haveLast || !(files[i] == lastFile)) {
      lastFile = files[i];
      haveLast = true;
      strongFiles.insert(sv(lastFile));
    }
  }
  if (!anyCalled && strongFiles.empty()) return;
  haveLast = false;
  bool lastStrong = false;
  for (size_t i = 0; i < cands.size(); ++i) {
    auto& c = cands[i];
    if (anyCalled) {
      const uint32_t id = names.nameOf[hits.position[i]];
      if ((called[id >> 6] >> (id & 63)) & 1) c.score += 0.5;
    }
    if (c.score < 3) {
      if (!haveLast || !(files[i] == lastFile)) {
        lastFile = files[i];
        haveLast = true;
        lastStrong = strongFiles.count(sv(lastFile)) > 0;
      }
      if (lastStrong) c.score += 0.3;
    }
  }
}

std::string emptyAnswer(std::string_view query) {
  std::string t = "(no symbols found for query: ";
  t.append(query);
  t.append(") — if the data looks incorrect, run code_help for query syntax and examples.\n");
  return t;
}

// Prints the candidates in answer order within the budget; `copy` turns a
// shown candidate into its Symbol.
//
// The order (higher score, then ordinary code before tests, then the name,
// then the tie rank) is taken from a heap one candidate at a time, so the
// candidates are ordered only as far as the answer reads them: once the
// budget is below the cheapest head line of all candidates and the next
// candidate scores below 5, no later candidate can be shown, and the rest are
// counted as dropped or, past the five test entries, as hidden tests.
template <class S, class Copy>
CompressResult render(std::string_view tool, std::string_view query, std::string_view sender,
                      std::vector<Cand<S>>& cands, int64_t limit, Copy copy) {
  // A heap whose top is the first candidate in answer order.
  auto after = [](const Cand<S>& a, const Cand<S>& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.test != b.test) return a.test;
    if (a.namePrefix != b.namePrefix) return a.namePrefix > b.namePrefix;
    // The names are read only here, when their first 8 bytes tie.
    const std::string_view an = sv(a.sym->name), bn = sv(b.sym->name);
    if (an.size() > 8 && bn.size() > 8) {
      int c = an.substr(8).compare(bn.substr(8));
      if (c != 0) return c > 0;
    } else if (an.size() != bn.size()) {
      return an.size() > bn.size();
    }
    return a.tie > b.tie;
  };
  std::make_heap(cands.begin(), cands.end(), after);
  int64_t minHead = 2;  // every head has a keyword and a line feed
  if (!cands.empty()) {
    minHead = cands.front().headCost;
    for (const auto& c : cands)
      minHead = std::min(minHead, c.headCost);
  }

  CompressResult res;
  std::string& text = res.Text;
  text = std::string(tool) + " " + quoteQ(query) + ":\n";
  int64_t budget = limit - tok(text);
  const bool mentionsTests = toLower(query).find("test") != std::string::npos;
  const double top = cands.front().score;
  int64_t dropped = 0, hiddenTests = 0, shownTests = 0;
  std::string rest;
  auto end = cands.end();
  while (end != cands.begin()) {
    const Cand<S>& next = cands.front();
    if (next.score < 5 && budget < minHead) {
      // Nothing below 5 fits any more; count what is left.
      int64_t tests = 0, left = 0;
      for (auto it = cands.begin(); it != end; ++it) {
        ++left;
        if (top >= 3 && it->score == 0) continue;
        if (!mentionsTests && it->test) ++tests;  // all score below 5 here
      }
      int64_t hidden = std::max<int64_t>(0, tests - (5 - shownTests));
      hiddenTests += hidden;
      dropped += left - hidden;
      break;
    }
    std::pop_heap(cands.begin(), end, after);
    --end;
    const Cand<S>& c = *end;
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
    const int64_t cost = c.headCost;
    if (!always && cost > budget) {
      ++dropped;
      continue;
    }
    rest.clear();
    TextSink restSink{rest};
    restLines(c.score, *c.sym, restSink);
    int64_t restCost = tok(rest);
    if (!always && cost + restCost > budget) {
      ++dropped;
      continue;
    }
    TextSink out{text};
    headLine(*c.sym, out);
    text.append(rest);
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

// The tie rank of a candidate (see Cand), as the candidate holds it.
struct HeldTie {
  template <class C>
  uint64_t operator()(const C& c) const {
    return c.tie;
  }
};

// The answer order of render() as "a comes first"; `tieOf` gives the tie
// ranks, read only when all else is equal.
template <class C, class TieOf = HeldTie>
bool comesFirst(const C& a, const C& b, const TieOf& tieOf = TieOf()) {
  if (a.score != b.score) return a.score > b.score;
  if (a.test != b.test) return !a.test;
  if (a.namePrefix != b.namePrefix) return a.namePrefix < b.namePrefix;
  const std::string_view an = sv(a.sym->name), bn = sv(b.sym->name);
  if (an.size() > 8 && bn.size() > 8) {
    int c = an.substr(8).compare(bn.substr(8));
    if (c != 0) return c < 0;
  } else if (an.size() != bn.size()) {
    return an.size() < bn.size();
  }
  return tieOf(a) < tieOf(b);
}

// How renderRanges may work (see there).
struct RenderWays {
  bool split = false;
  bool keepShown = true;
  // When set, the shown candidates' entries are kept instead (by their flat
  // positions in this list), and not their copies.
  const SymEntry* const* entries = nullptr;
};

// The search entry of a shown candidate, for candidates that know their flat
// position.
template <class C>
const SymEntry* shownEntry(const C& c, const RenderWays& ways) {
  if constexpr (requires { c.pos; })
    return ways.entries[c.pos];
  else
    return nullptr;
}
// The always shown past which their lines are written in parts, and the
// size of a part.
constexpr size_t kSplitShown = 512;
constexpr size_t kShownPart = 64;

// render() with the work bound by what the answer shows, not by the number
// of candidates (the same text and symbols).
//
// Walking the answer order, render() shows every candidate of score 5 or
// more; below 5 it passes over a score of 0 (when the best scores 3 or
// more) and every test candidate after the first five such (unless the
// query mentions tests), and shows the others whose lines fit the budget
// left. So the count of what is left out is the number of candidates not
// shown, and the part in tests is what exceeds five of the test candidates
// below 5 that are not passed over for their score. What is shown comes from
// a walk over the candidates that may be shown, tier by tier (a score and
// a test flag; all of a tier comes before the next in answer order), and
// within a tier grouped by the cost of their head line: below 5 the budget
// only shrinks, so a tier or a group whose head costs more than the budget
// left is never read again, and within a group the candidates are taken in
// answer order from a heap. Only the first five test candidates are chosen
// from all of them (a bounded selection).
//
// The candidates may come in ranges (the parts of a split scan), each
// sorted into its tiers on its own (selectRange, which may run for several
// ranges at once): a range does not know the best score of all, so its
// candidates of score 0 keep a tier of their own (and its tests of score 0
// their own five first), which the merge passes over when the best score
// is 3 or more. The members of one tier are then the tier's lists of all
// ranges; the order in which a tier's members are gathered does not change
// what is shown (the answer order is total, and a batch is the set of the
// members whose key is at most the batch's last).

// The five first test candidates in answer order, of a set the caller feeds
// one by one: a heap whose top is the last of those kept.
struct FirstTests {
  std::vector<uint32_t> kept;
  int64_t count = 0;
  template <class First>
  void offer(uint32_t i, First first) {
    if (kept.size() < 5) {
      kept.push_back(i);
      std::push_heap(kept.begin(), kept.end(), first);
    } else if (first(i, kept.front())) {
      std::pop_heap(kept.begin(), kept.end(), first);
      kept.back() = i;
      std::push_heap(kept.begin(), kept.end(), first);
    }
  }
};

// What one range of candidates holds for the walk: its best score, the
// candidates of score 5 or more, its test candidates (when the query does
// not mention tests) counted and the first five kept, those of score 0
// apart, and the others by tier (score and test flag). The candidates are
// added one by one; the lists keep their memory for the next answer.
// The tiers met so far (a score and a test flag, told apart by the score's
// bits), found through an open-addressed table of tier numbers. The caller
// keeps the tiers themselves in a list of its own (each with `score` and
// `test`); find() gives the number of a tier in that list, after `add`
// appended it when it was not there yet.
struct TierIndex {
  std::vector<uint32_t> slots;  // tier number + 1 by key hash; 0: free

  void reset() { slots.assign(64, 0); }

  static uint64_t bitsOf(double score) {
    uint64_t bits = 0;
    std::memcpy(&bits, &score, sizeof bits);
    return bits;
  }
  static uint64_t keyOf(double score, bool test) {
    return (bitsOf(score) * 0x9E3779B97F4A7C15ull) ^ (test ? 0x5bd1e995ull : 0);
  }

  template <class Tiers, class Add>
  uint32_t find(const Tiers& tiers, double score, bool test, Add add) {
    if ((tiers.size() + 1) * 2 > slots.size()) {
      slots.assign(slots.size() * 2, 0);
      for (uint32_t t = 0; t < tiers.size(); ++t) {
        size_t at = (keyOf(tiers[t].score, tiers[t].test) >> 20) & (slots.size() - 1);
        while (slots[at] != 0)
          at = (at + 1) & (slots.size() - 1);
        slots[at] = t + 1;
      }
    }
    const uint64_t bits = bitsOf(score);
    for (size_t at = (keyOf(score, test) >> 20) & (slots.size() - 1);;
         at = (at + 1) & (slots.size() - 1)) {
      if (slots[at] == 0) {
        add();
        slots[at] = static_cast<uint32_t>(tiers.size());
        return slots[at] - 1;
      }
      const auto& t = tiers[slots[at] - 1];
      if (bitsOf(t.score) == bits && t.test == test) return slots[at] - 1;
    }
  }
};

struct RangeSel {
  struct Tier {
    double score;
    bool test;
    int64_t minHead;
  };
  double top = 0;
  std::vector<uint32_t> always;
  FirstTests tests, zeroTests;
  std::vector<Tier> tiers;
  std::vector<std::vector<uint32_t>> members;  // per tier
  TierIndex index;
  // The tier of the candidate added last: neighbours often share a tier, so
  // it is tried first (the same bits of score, as the table's key).
  uint32_t lastTier = 0;
  uint64_t lastBits = 0;
  bool lastTest = false, haveLast = false;

  void begin() {
    top = -std::numeric_limits<double>::infinity();
    always.clear();
    tests.kept.clear();
    tests.count = 0;
    zeroTests.kept.clear();
    zeroTests.count = 0;
    tiers.clear();
    index.reset();
    haveLast = false;
  }

  // Candidate i, whose score, test flag and tie are final; `first` orders
  // the candidates (those added before i are final too).
  template <class C, class First>
  void add(uint32_t i, const C& c, bool mentionsTests, First first) {
    top = std::max(top, c.score);
    if (c.score >= 5) {
      always.push_back(i);
      return;
    }
    if (!mentionsTests && c.test) {
      FirstTests& t = c.score == 0 ? zeroTests : tests;
      ++t.count;
      t.offer(i, first);
      return;
    }
    const uint64_t bits = TierIndex::bitsOf(c.score);
    if (!(haveLast && bits == lastBits && c.test == lastTest)) {
      lastTier = index.find(tiers, c.score, c.test, [&] {
        tiers.push_back({c.score, c.test, c.headCost});
        if (members.size() < tiers.size()) members.emplace_back();
        members[tiers.size() - 1].clear();
      });
      lastBits = bits;
      lastTest = c.test;
      haveLast = true;
    }
    Tier& t = tiers[lastTier];
    t.minHead = std::min<int64_t>(t.minHead, c.headCost);
    members[lastTier].push_back(i);
  }
};

// The candidates [from, to) of `cands` into `out`.
template <class C, class TieOf = HeldTie>
void selectRange(const C* cands, size_t from, size_t to, bool mentionsTests, RangeSel& out,
                 const TieOf& tieOf = TieOf()) {
  auto first = [&](uint32_t a, uint32_t b) { return comesFirst(cands[a], cands[b], tieOf); };
  out.begin();
  for (size_t k = from; k < to; ++k)
    out.add(static_cast<uint32_t>(k), cands[k], mentionsTests, first);
}

// What an answer knows of the hits it counted without making candidates of
// them (none of them can score 3 or more before the raises, so none raises
// another): how many, how many of them are test hits that the closing line
// counts (all of them, and those whose final score is above 0), the best
// final score any of them may have and the cheapest of their head lines.
struct Unscored {
  size_t count = 0;
  int64_t tests = 0, testsAboveZero = 0;
  double best = -std::numeric_limits<double>::infinity();
  int64_t minHead = std::numeric_limits<int64_t>::max();
};

// The n candidates (n > 0) of nRanges ranges of `cands`, each sorted into
// its tiers by selectRange (sel[k] of range k); the ranges may lie apart,
// and nothing outside them is read. `head` writes a shown candidate's head
// line, `copy` turns it into its Symbol, `tieOf` gives its tie rank.
//
// With `unscored` (hits counted in n that are not among the candidates),
// the walk reads only the tiers above the best score those hits may have:
// when the budget left then fits none of the heads below (theirs and those
// of the lower tiers), the answer is the one over all hits; otherwise
// `*complete` is set to false and the text is not to be used (the caller
// makes candidates of those hits and asks again). The best score of all
// must be known from the candidates: 3 or more, or above what the unscored
// may reach.
//
// With `ways.split` a long list of the always shown is ordered and written
// in parts at once on the helpers of runChunks; without `ways.keepShown`
// the shown symbols are counted, not copied into the result.
template <class C, class Head, class Copy, class TieOf = HeldTie>
CompressResult renderRanges(std::string_view tool, std::string_view query, std::string_view sender,
                            const C* cands, size_t n, const std::vector<RangeSel>& sel,
                            size_t nRanges, int64_t limit, Head head, Copy copy,
                            const TieOf& tieOf = TieOf(), const Unscored* unscored = nullptr,
                            bool* complete = nullptr, RenderWays ways = {}) {
  auto first = [&](uint32_t a, uint32_t b) { return comesFirst(cands[a], cands[b], tieOf); };
  double top = sel[0].top;
  for (size_t k = 0; k < nRanges; ++k)
    top = std::max(top, sel[k].top);
  const bool dropZero = top >= 3;
  if (complete) *complete = true;

  // The five first tests of all ranges, those of score 0 only when they are
  // not passed over.
  thread_local FirstTests tests;
  thread_local std::vector<uint32_t> offered;
  tests.kept.clear();
  tests.count = 0;
  offered.clear();
  for (size_t k = 0; k < nRanges; ++k) {
    tests.count += sel[k].tests.count;
    offered.insert(offered.end(), sel[k].tests.kept.begin(), sel[k].tests.kept.end());
    if (dropZero) continue;
    tests.count += sel[k].zeroTests.count;
    offered.insert(offered.end(), sel[k].zeroTests.kept.begin(), sel[k].zeroTests.kept.end());
  }
  // A split answer has five of each range: thousands for a common word.
  // Only those whose score, test flag and name start are not behind the
  // fifth best's can be among the five first (the answer order settles
  // those before the rest), so the others are not offered: their names and
  // ties are never read.
  constexpr size_t kOfferedAll = 32;
  if (offered.size() > kOfferedAll) {
    struct Coarse {
      double score;
      uint64_t namePrefix;
      uint32_t cand;
      bool test;
    };
    auto coarseFirst = [](const Coarse& a, const Coarse& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.test != b.test) return !a.test;
      return a.namePrefix < b.namePrefix;
    };
    thread_local std::vector<Coarse> coarse;
    coarse.resize(offered.size());
    for (size_t k = 0; k < offered.size(); ++k) {
      const C& c = cands[offered[k]];
      coarse[k] = {c.score, c.namePrefix, offered[k], c.test};
    }
    std::nth_element(coarse.begin(), coarse.begin() + 4, coarse.end(), coarseFirst);
    const Coarse fifth = coarse[4];
    offered.clear();
    for (const Coarse& c : coarse)
      if (!coarseFirst(fifth, c)) offered.push_back(c.cand);
  }
  for (uint32_t i : offered)
    tests.offer(i, first);
  if (unscored) tests.count += dropZero ? unscored->testsAboveZero : unscored->tests;
  const int64_t hiddenTests = std::max<int64_t>(0, tests.count - 5);

  // The groups: head costs 0 to kGroups - 1 one each, any larger cost in the
  // last one (whose members are checked one by one).
  constexpr size_t kGroups = 257;
  // A group member with the fields that settle most comparisons, so that
  // ordering a group reads the group's own list.
  struct Member {
    double score;
    uint64_t namePrefix;
    uint32_t cand;
    bool test;
  };
  auto memberLater = [&](const Member& a, const Member& b) {
    if (a.score != b.score) return a.score < b.score;
    if (a.test != b.test) return a.test;
    if (a.namePrefix != b.namePrefix) return a.namePrefix > b.namePrefix;
    return comesFirst(cands[b.cand], cands[a.cand], tieOf);
  };
  thread_local std::vector<std::vector<Member>> groups;  // memory reused by the next answer
  thread_local std::vector<uint32_t> always;
  groups.resize(kGroups);
  for (auto& g : groups)
    g.clear();
  always.clear();
  auto groupOf = [&](int64_t cost) {
    return static_cast<size_t>(std::clamp<int64_t>(cost, 0, kGroups - 1));
  };
  for (size_t k = 0; k < nRanges; ++k)
    always.insert(always.end(), sel[k].always.begin(), sel[k].always.end());

  CompressResult res;
  std::string& text = res.Text;
  text = std::string(tool) + " " + quoteQ(query) + ":\n";
  int64_t budget = limit - tok(text);
  size_t shownCount = 0;
  // The lines written in parts, [partsFrom, partsTo) of the text, and their
  // tokens: each ends a line, so the text's count is the sum of the counts
  // of that stretch and of what comes before and after it.
  size_t partsFrom = 0, partsTo = 0;
  int64_t partsTokens = 0;
  std::string rest;
  auto show = [&](const C& c, const std::string& restText, int64_t restCost) {
    TextSink out{text};
    head(c, out);
    text.append(restText);
    if (ways.entries)
      res.ShownEntries.push_back(shownEntry(c, ways));
    else if (ways.keepShown)
      res.Shown.push_back(copy(c));
    ++shownCount;
    budget -= c.headCost + restCost;
  };
  if (ways.split && always.size() >= kSplitShown) {
    // Thousands of exact hits of a common name: their ties are read (the
    // first read of a tie works out its score) and their lines written in
    // parts at once; each candidate's tie is its own, and each part writes
    // its own text and places of the shown symbols. The text, costs and
    // symbols are those of the loop below.
    // (The list is this thread's: the helpers are given it by its place.)
    const std::span<uint32_t> list(always);
    const size_t nParts = (list.size() + kShownPart - 1) / kShownPart;
    // What settles their order, taken from the candidates in parts at once
    // (with the ties), so that the sort reads a list of its own and not the
    // candidates spread over memory: the order of comesFirst.
    struct Key {
      double score;
      uint64_t namePrefix;
      uint64_t tie;
      std::string_view name;
      uint32_t cand;
      bool test;
    };
    auto keyFirst = [](const Key& a, const Key& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.test != b.test) return !a.test;
      if (a.namePrefix != b.namePrefix) return a.namePrefix < b.namePrefix;
      if (a.name.size() > 8 && b.name.size() > 8) {
        int c = a.name.substr(8).compare(b.name.substr(8));
        if (c != 0) return c < 0;
      } else if (a.name.size() != b.name.size()) {
        return a.name.size() < b.name.size();
      }
      return a.tie < b.tie;
    };
    thread_local std::vector<Key> keyRoom;  // memory reused by the next answer
    keyRoom.resize(list.size());
    const std::span<Key> keys(keyRoom);  // given to the helpers by its place
    runChunks(nParts, [&](size_t p) {
      const size_t end = std::min(list.size(), (p + 1) * kShownPart);
      for (size_t k = p * kShownPart; k < end; ++k) {
        const C& c = cands[list[k]];
        keys[k] = {c.score, c.namePrefix, tieOf(c), sv(c.sym->name), list[k], c.test};
      }
      std::sort(keys.begin() + static_cast<ptrdiff_t>(p * kShownPart),
                keys.begin() + static_cast<ptrdiff_t>(end), keyFirst);
    });
    // The sorted parts merged here (a part twice as long at each round):
    // the order of one sort, as the order is a strict total one (its last
    // word is the flat position). The keys are at hand, so a round is
    // quicker here than handed to the helpers.
    for (size_t width = kShownPart; width < list.size(); width *= 2)
      for (size_t from = 0; from + width < list.size(); from += 2 * width)
        std::inplace_merge(
            keys.begin() + static_cast<ptrdiff_t>(from),
            keys.begin() + static_cast<ptrdiff_t>(from + width),
            keys.begin() + static_cast<ptrdiff_t>(std::min(list.size(), from + 2 * width)),
            keyFirst);
    for (size_t k = 0; k < list.size(); ++k)
      list[k] = keys[k].cand;
    struct Part {
      std::string text;
      int64_t cost = 0, tokens = 0;
    };
    std::vector<Part> parts(nParts);
    // The copies go straight to their places in the result (the always
    // shown come first).
    if (ways.entries)
      res.ShownEntries.resize(list.size());
    else if (ways.keepShown)
      res.Shown.resize(list.size());
    runChunks(nParts, [&](size_t p) {
      Part& out = parts[p];
      std::string restText;
      const size_t end = std::min(list.size(), (p + 1) * kShownPart);
      for (size_t k = p * kShownPart; k < end; ++k) {
        const C& c = cands[list[k]];
        TextSink sink{out.text};
        head(c, sink);
        restText.clear();
        TextSink restSink{restText};
        restLines(c.score, *c.sym, restSink);
        out.text.append(restText);
        out.cost += c.headCost + tok(restText);
        if (ways.entries)
          res.ShownEntries[k] = shownEntry(c, ways);
        else if (ways.keepShown)
          res.Shown[k] = copy(c);
      }
      out.tokens = tok(out.text);
    });
    size_t bytes = text.size();
    for (const Part& p : parts)
      bytes += p.text.size();
    text.reserve(bytes + 4096);
    partsFrom = text.size();
    for (Part& p : parts) {
      partsTokens += p.tokens;
      text.append(p.text);
      budget -= p.cost;
    }
    shownCount = always.size();
    partsTo = text.size();
  } else {
    std::sort(always.begin(), always.end(), first);
    for (uint32_t i : always) {
      rest.clear();
      TextSink restSink{rest};
      restLines(cands[i].score, *cands[i].sym, restSink);
      show(cands[i], rest, tok(rest));
    }
  }

  // The tiers of all ranges: the same score and test flag make one tier,
  // whose members are a run of `byTier` in each range that has it (and,
  // for the tiers of tests, the five first tests).
  struct Tier {
    double score;
    bool test;
    int64_t minHead;
    uint32_t runs;   // its first run in `runs`
    uint32_t nRuns;  // counted, then filled
  };
  struct Run {
    const uint32_t* at;
    uint32_t count;
  };
  thread_local std::vector<Tier> tiers;
  thread_local std::vector<uint32_t> tierOfRun, order;
  thread_local TierIndex index;
  thread_local std::vector<Run> found, runs;
  tiers.clear();
  found.clear();
  tierOfRun.clear();
  index.reset();
  auto tierFor = [&](double score, bool test, int64_t head) -> uint32_t {
    const uint32_t n = index.find(tiers, score, test, [&] {
      tiers.push_back({score, test, head, 0, 0});
    });
    Tier& t = tiers[n];
    t.minHead = std::min<int64_t>(t.minHead, head);
    ++t.nRuns;
    return n;
  };
  for (size_t k = 0; k < nRanges; ++k)
    for (size_t t = 0; t < sel[k].tiers.size(); ++t) {
      const RangeSel::Tier& rt = sel[k].tiers[t];
      if (dropZero && rt.score == 0) continue;
      tierOfRun.push_back(tierFor(rt.score, rt.test, rt.minHead));
      found.push_back({sel[k].members[t].data(), static_cast<uint32_t>(sel[k].members[t].size())});
    }
  // The five first tests, one run each.
  for (const uint32_t& i : tests.kept) {
    tierOfRun.push_back(tierFor(cands[i].score, cands[i].test, cands[i].headCost));
    found.push_back({&i, 1});
  }
  uint32_t place = 0;
  for (Tier& t : tiers) {
    t.runs = place;
    place += t.nRuns;
    t.nRuns = 0;
  }
  runs.resize(found.size());
  for (size_t r = 0; r < found.size(); ++r) {
    Tier& t = tiers[tierOfRun[r]];
    runs[t.runs + t.nRuns++] = found[r];
  }
  order.resize(tiers.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (tiers[a].score != tiers[b].score) return tiers[a].score > tiers[b].score;
    return !tiers[a].test && tiers[b].test;
  });

  // Within a tier the answer order is that of the names' first 8 bytes
  // before anything else, so a large tier is read in batches: the members
  // whose key is at most the k-th smallest key come before all the others
  // (a selection over the keys alone), and only they are ordered. The next
  // batch, of the members whose head still fits, is taken when the walk
  // has read the one before (k grows each time).
  //
  // Within a batch, the groups that may still be read, each a heap whose
  // top comes first.
  thread_local std::vector<Member> members;
  thread_local std::vector<uint64_t> keys;
  thread_local std::vector<uint32_t> live, touched;
  constexpr size_t kFirstBatch = 256;
  for (size_t o = 0; o < order.size(); ++o) {
    const Tier& tier = tiers[order[o]];
    if (unscored && unscored->count > 0 && tier.score <= unscored->best) {
      // The unscored hits may belong here or below: the walk is done only
      // when no head of what is left fits.
      int64_t cheapest = unscored->minHead;
      for (size_t k = o; k < order.size(); ++k)
        cheapest = std::min(cheapest, tiers[order[k]].minHead);
      if (cheapest <= budget && complete) *complete = false;
      unscored = nullptr;
      break;
    }
    if (tier.minHead > budget) continue;  // none of it fits, nor will
    members.clear();
    for (uint32_t r = tier.runs; r < tier.runs + tier.nRuns; ++r)
      for (uint32_t k = 0; k < runs[r].count; ++k) {
        const uint32_t i = runs[r].at[k];
        const C& c = cands[i];
        if (c.headCost > budget) continue;
        members.push_back({c.score, c.namePrefix, i, c.test});
      }
    size_t batch = kFirstBatch;
    while (!members.empty()) {
      size_t take = members.size();
      if (take > 2 * batch) {
        keys.resize(take);
        for (size_t k = 0; k < take; ++k)
          keys[k] = members[k].namePrefix;
        std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(batch - 1),
                         keys.end());
        const uint64_t last = keys[batch - 1];
        take = static_cast<size_t>(
            std::partition(members.begin(), members.end(),
                           [&](const Member& m) { return m.namePrefix <= last; }) -
            members.begin());
      }
      touched.clear();
      for (size_t k = 0; k < take; ++k) {
        const size_t g = groupOf(cands[members[k].cand].headCost);
        if (groups[g].empty()) touched.push_back(static_cast<uint32_t>(g));
        groups[g].push_back(members[k]);
      }
      live.clear();
      for (uint32_t g : touched) {
        std::make_heap(groups[g].begin(), groups[g].end(), memberLater);
        live.push_back(g);
      }
      for (;;) {
        // Drop the groups whose heads no longer fit (the budget only
        // shrinks; the last group's heads all cost at least its number).
        size_t kept = 0;
        for (uint32_t g : live)
          if (!groups[g].empty() && static_cast<int64_t>(g) <= budget) live[kept++] = g;
        live.resize(kept);
        if (live.empty()) break;
        uint32_t best = live[0];
        for (uint32_t g : live)
          if (memberLater(groups[best].front(), groups[g].front())) best = g;
        std::vector<Member>& heap = groups[best];
        std::pop_heap(heap.begin(), heap.end(), memberLater);
        const C& c = cands[heap.back().cand];
        heap.pop_back();
        if (c.headCost > budget) continue;
        rest.clear();
        TextSink restSink{rest};
        restLines(c.score, *c.sym, restSink);
        const int64_t restCost = tok(rest);
        if (c.headCost + restCost > budget) continue;
        show(c, rest, restCost);
      }
      for (uint32_t g : touched)
        groups[g].clear();
      // The rest of the tier whose heads still fit, for the next batch.
      size_t kept = 0;
      for (size_t k = take; k < members.size(); ++k)
        if (cands[members[k].cand].headCost <= budget) members[kept++] = members[k];
      members.resize(kept);
      batch *= 4;
    }
  }

  if (unscored && unscored->count > 0 && unscored->minHead <= budget && complete) *complete = false;
  const int64_t more = static_cast<int64_t>(n) - static_cast<int64_t>(shownCount);
  if (more > 0) {
    text.append(fmt::format("...{} more symbols", more));
    if (hiddenTests > 0) text.append(fmt::format(" ({} in tests)", hiddenTests));
    text.append(": refine the query or raise max_tokens\n");
  }
  const std::string_view whole(text);
  const int64_t tokens = partsTo > partsFrom ? tok(whole.substr(0, partsFrom)) + partsTokens +
                                                   tok(whole.substr(partsTo))
                                             : tok(whole);
  res.Stat = makeStat(tool, query, sender, tokens);
  return res;
}

// The candidates as one range.
template <class C, class Head, class Copy>
CompressResult renderSelected(std::string_view tool, std::string_view query,
                              std::string_view sender, const std::vector<C>& cands, int64_t limit,
                              Head head, Copy copy) {
  thread_local std::vector<RangeSel> sel(1);
  const bool mentionsTests = toLower(query).find("test") != std::string::npos;
  selectRange(cands.data(), 0, cands.size(), mentionsTests, sel[0]);
  return renderRanges(tool, query, sender, cands.data(), cands.size(), sel, 1, limit, head, copy);
}

}  // namespace

int64_t headTokens(const CachedSymbol& s) {
  return headCost(s);
}

int64_t headTokens(const CachedSymbol& s, std::string_view shown, std::string_view file) {
  CountSink c;
  headLine(s, shown, file, c);
  return c.c.finish();
}

uint64_t namePrefix8(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return v;
}

int64_t tok(std::string_view text) {
  TokCounter c;
  c.feed(text);
  return c.finish();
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

double scoreSymbol(const std::vector<std::string>& words, const Symbol& s) {
  return scoreOf(words, s, toLower(s.name));
}
double scoreSymbol(const std::vector<std::string>& words, const CachedSymbol& s) {
  return scoreOf(words, s, toLower(s.name.view()));
}

void applyGraphBoosts(std::vector<ScoredSym>& cands) {
  std::vector<std::string> lower;
  lower.reserve(cands.size());
  for (const auto& s : cands)
    lower.push_back(toLower(s.sym.name));
  std::vector<Cand<Symbol>> c;
  c.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); ++i)
    c.push_back({&cands[i].sym, 0, 0, lower[i], cands[i].score, false, 0});
  boost(c);
  for (size_t i = 0; i < cands.size(); ++i)
    cands[i].score = c[i].score;
}

std::string compactLine(double score, const Symbol& s) {
  return lineText(score, s);
}
std::string compactLine(double score, const CachedSymbol& s) {
  return lineText(score, s);
}

CompressResult compress(std::string_view tool, std::string_view query, std::string_view sender,
                        const std::vector<Symbol>& symbols, int64_t tokenLimit) {
  int64_t limit = tokenLimit < 1 ? kDefaultTokenLimit : tokenLimit;
  if (symbols.empty()) {
    CompressResult r;
    r.Text = emptyAnswer(query);
    r.Stat = makeStat(tool, query, sender, tok(r.Text));
    return r;
  }
  std::vector<std::string> words = answerWords(query);
  std::vector<std::string> lower;
  lower.reserve(symbols.size());
  for (const auto& s : symbols)
    lower.push_back(toLower(s.name));
  std::vector<Cand<Symbol>> cands;
  cands.reserve(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i)
    cands.push_back({&symbols[i], prefix8(symbols[i].name), headCost(symbols[i]), lower[i],
                     scoreOf(words, symbols[i], lower[i]), false, i});
  boost(cands);
  for (auto& c : cands) {
    c.test = parsers::isTestSourcePath(c.sym->file);
    if (c.test) c.score *= 0.85;
  }
  return render(tool, query, sender, cands, limit, [](const Cand<Symbol>& c) { return *c.sym; });
}

CompressResult compressHits(std::string_view tool, std::string_view query, std::string_view sender,
                            const SymbolHits& hits, int64_t tokenLimit) {
  int64_t limit = tokenLimit < 1 ? kDefaultTokenLimit : tokenLimit;
  if (hits.entries.empty()) {
    CompressResult r;
    r.Text = emptyAnswer(query);
    r.Stat = makeStat(tool, query, sender, tok(r.Text));
    return r;
  }
  std::vector<std::string> words = answerWords(query);
  // The search's findings per word, where a search term has the word's text.
  const size_t nt = hits.terms.size();
  const bool found =
      hits.where.size() == hits.entries.size() * nt && hits.hayFirst.size() == hits.where.size();
  std::vector<int> termOf(words.size(), -1);
  for (size_t i = 0; i < words.size() && found; ++i)
    for (size_t j = 0; j < nt; ++j)
      if (hits.terms[j] == words[i]) {
        termOf[i] = static_cast<int>(j);
        break;
      }
  static const uint8_t kNoWhere = 0;
  static const uint32_t kNoOffset = 0;
  thread_local std::vector<Cand<CachedSymbol>> cands;  // memory reused by the next answer
  cands.clear();
  cands.reserve(hits.entries.size());
  // What the later steps read of each entry is taken here, in one pass over
  // the entries (the steps after it read these lists in order).
  thread_local std::vector<int32_t> depths;
  thread_local std::vector<IStr> files;
  depths.resize(hits.entries.size());
  files.resize(hits.entries.size());
  FileWordTests fileTests;
  for (size_t i = 0; i < hits.entries.size(); ++i) {
    const SymEntry* e = hits.entries[i];
    const uint8_t* where = nt && found ? &hits.where[i * nt] : &kNoWhere;
    const uint32_t* first = nt && found ? &hits.hayFirst[i * nt] : &kNoOffset;
    cands.push_back({e->sym, e->namePrefix, e->headCost(), e->name(),
                     scoreEntry(words, *e, termOf.data(), where, first, fileTests), e->test, 0});
    depths[i] = e->symDepth();
    files[i] = e->file();
  }
  // Ties are settled as the ranked search orders its hits: higher query
  // score, then code before markup, then the smaller Depth, then the flat
  // order (the test flag is equal within a tie already). They pack into one
  // key when they fit.
  bool packs = true;
  for (size_t i = 0; i < hits.entries.size() && packs; ++i) {
    int32_t d = depths[i];
    packs = hits.scores[i] >= 0 && hits.scores[i] <= 0xffff && d >= 0 && d <= kTieDepthMax;
  }
  if (packs) {
    for (size_t i = 0; i < cands.size(); ++i)
      cands[i].tie = tieKey(hits.scores[i], hits.entries[i]->markup, depths[i], hits.position[i]);
  } else {
    std::vector<uint32_t> idx(hits.entries.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (hits.scores[a] != hits.scores[b]) return hits.scores[a] > hits.scores[b];
      const bool ma = hits.entries[a]->markup, mb = hits.entries[b]->markup;
      if (ma != mb) return !ma;
      int32_t da = depths[a], db = depths[b];
      if (da != db) return da < db;
      return hits.position[a] < hits.position[b];
    });
    for (size_t r = 0; r < idx.size(); ++r)
      cands[idx[r]].tie = r;
  }
  boostHits(cands, hits, files, hits.flat->names);
  for (auto& c : cands)
    if (c.test) c.score *= 0.85;
  // The candidates lie in the order of the hits (the answer reads them by
  // place), so a candidate's entry is that of the same place.
  const Cand<CachedSymbol>* base = cands.data();
  auto entryOf = [&](const Cand<CachedSymbol>& c) -> const SymEntry& {
    return *hits.entries[static_cast<size_t>(&c - base)];
  };
  return renderSelected(
      tool, query, sender, cands, limit,
      [&](const Cand<CachedSymbol>& c, TextSink& out) { entryHead(entryOf(c), out); },
      [&](const Cand<CachedSymbol>& c) { return entrySymbol(entryOf(c)); });
}

namespace {

// The ranked answers under way in the process. The scan is split only for
// an answer that runs alone: with others at once the processors are taken
// already, and waiting for helpers would only add to each answer's time.
std::atomic<int> answersUnderWay{0};

}  // namespace

CompressResult queryAnswer(Store& store, std::string_view tool, std::string_view query,
                           std::string_view sender, int64_t tokenLimit, ShownForm shown) {
  struct UnderWay {
    const int count = answersUnderWay.fetch_add(1, std::memory_order_relaxed) + 1;
    ~UnderWay() { answersUnderWay.fetch_sub(1, std::memory_order_relaxed); }
  } underWay;
  const bool split = underWay.count == 1 && chunkThreads() > 1 && processorsToSpare();
  return queryAnswerSplit(store, tool, query, sender, tokenLimit, split ? kAnswerChunkEntries : 0,
                          shown);
}

namespace {

// What the scan of one part of the flat list gathers for the answer (see
// queryAnswerSplit): the number of its candidates (in flat order, from the
// part's first flat position on in the answer's list), the files of its
// strong hits that are not their records' paths (one per run of hits in one
// file; the others mark their records), whether it marked a record.
struct ChunkHits {
  size_t count = 0;
  std::vector<IStr> strongFiles;
  std::vector<size_t> strongHashes;  // TextSet::hashOf of each of strongFiles
  bool packs = true, anyCalled = false, anyStrongRecord = false;
  // The hits counted without a candidate (see Unscored), as their flat
  // position and record number (position | record << 32); those in tests
  // whose own score is 0 once more apart (their raises decide whether the
  // closing line counts them).
  std::vector<uint64_t> unscored, zeroTests;
  int64_t unscoredTests = 0, unscoredTestsAboveZero = 0;
  int64_t zeroTestsRaised = 0;  // of zeroTests, those the raises lift (see finishPart)
  double unscoredBest = -1, unscoredTestBest = -1;  // the best own score they may have
  int64_t unscoredMinHead = std::numeric_limits<int64_t>::max();
};

struct FreeMemory {
  void operator()(void* p) const { std::free(p); }
};

// Room for n candidates, not written: in huge pages where the system grants
// them on request, so that a first answer over a large index takes a page
// fault per 2 MiB rather than per 4 KiB of its candidates (the memory stays
// with the scratch for the next answers). HitCand is an aggregate of plain
// fields, so the room holds candidates as they are assigned.
static_assert(std::is_trivially_copyable_v<HitCand> && std::is_trivially_destructible_v<HitCand>);
std::unique_ptr<HitCand[], FreeMemory> candidateRoom(size_t n) {
  constexpr size_t kHugePage = size_t{2} << 20;
  const size_t bytes = (n * sizeof(HitCand) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without it (or where it is refused) the pages are small.
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  return std::unique_ptr<HitCand[], FreeMemory>(static_cast<HitCand*>(p));
}

struct AnswerScratch {
  std::vector<size_t> partRecord;
  std::vector<uint32_t> partPosition;
  std::vector<ChunkHits> parts;
  std::vector<uint64_t> called;
  // The candidates, a place per entry of the flat list: each part's from
  // the part's first flat position on (written, never cleared first).
  std::unique_ptr<HitCand[], FreeMemory> cands;
  size_t candsRoom = 0;
  std::vector<RangeSel> sel;  // per part
  // The files of strong hits: per record, whether one lies in the record's
  // own path (each part writes the bytes of its own records), and the other
  // such files by their texts.
  std::vector<uint8_t> strongRecord;
  TextSet strongFiles;
};

// The scratch of the answers that are not under way, for the next answer
// of any thread. Memory written once costs nothing to write again, while
// each page of fresh memory costs a page fault when first written (tens of
// microseconds each on some virtual machines): so the answers of all the
// threads that ask reuse the memory of the ones before, and there are
// never more scratches than answers that ran at once.
class ScratchPool {
 public:
  static ScratchPool& get() {
    // Process-wide and never destroyed: scratches are reused across every
    // answer of the process, and an answer may still run while it exits.
    static ScratchPool* p = new ScratchPool;
    return *p;
  }
  std::unique_ptr<AnswerScratch> take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<AnswerScratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<AnswerScratch>();
  }
  void give(std::unique_ptr<AnswerScratch> s) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(s));
    lastGive_ = systemClock().now();
  }
  // Lets go of the scratches not under way when none was given back for
  // `idle`; true when there were some.
  bool cutIfIdle(Clock::Duration idle) {
    std::vector<std::unique_ptr<AnswerScratch>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.empty() || systemClock().now() - lastGive_ < idle) return false;
      gone.swap(free_);
    }
    return true;  // freed here, outside the lock
  }
  size_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& s : free_)
      n += s->candsRoom * sizeof(HitCand);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<AnswerScratch>> free_;
  Clock::Time lastGive_{};
};

// A scratch taken from the pool for one answer, given back at its end.
struct ScratchLease {
  std::unique_ptr<AnswerScratch> s = ScratchPool::get().take();
  ~ScratchLease() { ScratchPool::get().give(std::move(s)); }
};

}  // namespace

bool answerScratchCutIfIdle(Clock::Duration idle) {
  return ScratchPool::get().cutIfIdle(idle);
}

size_t answerScratchBytes() {
  return ScratchPool::get().bytes();
}

CompressResult queryAnswerSplit(Store& store, std::string_view tool, std::string_view query,
                                std::string_view sender, int64_t tokenLimit, size_t chunkEntries,
                                ShownForm shown) {
  const int64_t limit = tokenLimit < 1 ? kDefaultTokenLimit : tokenLimit;
  FlatEntriesPtr flat = store.flatEntries();
  const RenderWays ways{.split = chunkEntries > 0,
                        .keepShown = shown == ShownForm::Symbols,
                        .entries = shown == ShownForm::Entries ? flat->entries.data() : nullptr};
  const ParsedQuery q = parseQuery(query);
  const std::vector<std::string> words = answerWords(query);
  // The search terms (the required ones, then the alternatives) and, per
  // word, the term of the same text.
  std::vector<int> termOf(words.size(), -1);
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t j = 0; j < q.must.size() && termOf[i] < 0; ++j)
      if (q.must[j] == words[i]) termOf[i] = static_cast<int>(j);
    for (size_t j = 0; j < q.any.size() && termOf[i] < 0; ++j)
      if (q.any[j] == words[i]) termOf[i] = static_cast<int>(q.must.size() + j);
  }
  static const uint8_t kNoWhere = 0;
  static const uint32_t kNoOffset = 0;
  const NameIndex& names = flat->names;
  // The lists of this answer (their memory is reused by the next one),
  // named here so that the parts, which may run on other threads, fill
  // this answer's.
  ScratchLease lease;
  AnswerScratch& scratch = *lease.s;
  std::vector<size_t>& partRecord = scratch.partRecord;
  std::vector<uint32_t>& partPosition = scratch.partPosition;
  std::vector<ChunkHits>& parts = scratch.parts;
  std::vector<uint64_t>& called = scratch.called;  // one bit per name
  std::vector<RangeSel>& sel = scratch.sel;
  TextSet& strongFiles = scratch.strongFiles;

  // The parts of the flat list: runs of whole records of about chunkEntries
  // entries each (one part when it is 0 or the list is not longer), as the
  // record number and flat position each starts at.
  partRecord.assign(1, 0);
  partPosition.assign(1, 0);
  const size_t nRecords = flat->records.size();
  if (chunkEntries > 0 && flat->entries.size() > chunkEntries) {
    // The first flat positions of the records, from the record filter when
    // the snapshot has one (the records are not read then).
    const std::vector<uint32_t>& firstAt = flat->filter.firstAt;
    const bool known = flat->filter.records() == nRecords;
    uint32_t at = 0;
    for (size_t r = 0; r < nRecords; ++r) {
      if (known) at = firstAt[r];
      if (at - partPosition.back() >= chunkEntries) {
        partRecord.push_back(r);
        partPosition.push_back(at);
      }
      if (!known) at += static_cast<uint32_t>(flat->records[r]->entries.size());
    }
  }
  partRecord.push_back(nRecords);
  const size_t nParts = partPosition.size();

  // One pass per part (the parts at once where helpers are free): each hit
  // is scored for the answer while its record's texts are at hand, and the
  // calls and files of the strong hits are marked.
  if (parts.size() < nParts) parts.resize(nParts);
  if (scratch.candsRoom < flat->entries.size()) {
    scratch.candsRoom = flat->entries.size();
    scratch.cands.reset();
    scratch.cands = candidateRoom(scratch.candsRoom);
  }
  HitCand* const all = scratch.cands.get();
  called.assign((names.names + 63) / 64, 0);
  uint64_t* calledBits = called.data();
  std::vector<uint8_t>& strongRecord = scratch.strongRecord;
  strongRecord.assign(nRecords, 0);
  // The search's scores settle ties only (of score, test flag and name), so
  // they are worked out for the candidates whose ties are read, when they
  // fit the packed key whatever they are.
  const size_t nTerms = q.must.size() + q.any.size();
  const bool lateScores = nTerms * 7 <= 0xffff;
  // A hit whose own score cannot reach 3 (as its marks and lengths bound it)
  // is not a strong hit and ends below every tier of 3.8 or more: it is
  // counted, and made a candidate only when the walk reaches as far down as
  // it may lie (a test hit is scored, for the closing line's count).
  const bool mayLeaveUnscored = lateScores && !words.empty();
  const bool mentionsTests = toLower(query).find("test") != std::string::npos;
  runChunks(nParts, [&](size_t part) {
    ChunkHits& out = parts[part];
    HitCand* const at = all + partPosition[part];
    size_t count = 0;
    out.strongFiles.clear();
    out.strongHashes.clear();
    out.unscored.clear();
    out.zeroTests.clear();
    out.unscoredTests = out.unscoredTestsAboveZero = 0;
    out.unscoredBest = out.unscoredTestBest = -1;
    out.unscoredMinHead = std::numeric_limits<int64_t>::max();
    FileWordTests fileTests;
    bool packs = true, anyCalled = false, anyStrongRecord = false;
    scanSymbolHitsIn(
        *flat, q, partRecord[part], partRecord[part + 1], partPosition[part],
        [&](const RecordHits& r) {
          const CachedRecord& rec = *r.rec;
          const uint32_t recordNo = static_cast<uint32_t>(r.record);
          for (size_t i = 0; i < r.count; ++i) {
            const SymEntry& e = r.rec->entries[r.entry[i]];
            const uint32_t pos = r.first + r.entry[i];
            const uint8_t* where = r.terms ? r.where + i * r.terms : &kNoWhere;
            const uint32_t* first = r.terms ? r.hayFirst + i * r.terms : &kNoOffset;
            const int32_t depth = e.symDepth();
            if (mayLeaveUnscored) {
              // Per word at most: 5 in the name or as long as the qualified
              // name, 2 in the doc, domain or intent, 0.5 in the file's name.
              const size_t lead = size_t{e.docLen} + e.domainLen + e.intentLen + 2;
              double bound = 0;
              for (size_t w = 0; w < words.size() && bound < 3; ++w) {
                const size_t len = words[w].size();
                if (len <= 1) continue;
                const int j = termOf[w];
                if (j < 0 || (where[j] & 1) || e.qualLen == len)
                  bound += 5;
                else if ((where[j] & 2) && first[j] + len <= lead)
                  bound += 2;
                else
                  bound += 0.5;
              }
              if (bound < 3) {
                packs = packs && depth >= 0 && depth <= kTieDepthMax;
                const uint64_t key = pos | uint64_t{recordNo} << 32;
                out.unscored.push_back(key);
                out.unscoredMinHead = std::min<int64_t>(out.unscoredMinHead, e.headCostHere);
                if (e.test && !mentionsTests) {
                  ++out.unscoredTests;
                  out.unscoredTestBest = std::max(out.unscoredTestBest, bound);
                  if (scoreEntry(words, e, termOf.data(), where, first, fileTests) > 0)
                    ++out.unscoredTestsAboveZero;
                  else
                    out.zeroTests.push_back(key);
                } else {
                  out.unscoredBest = std::max(out.unscoredBest, bound);
                }
                continue;
              }
            }
            const double score = scoreEntry(words, e, termOf.data(), where, first, fileTests);
            const int32_t qs = lateScores ? -1 : r.score[i];
            packs = packs && (lateScores || (qs >= 0 && qs <= 0xffff)) && depth >= 0 &&
                    depth <= kTieDepthMax;
            const IStr file = e.file();
            // Most entries' files are their records' paths by the handle;
            // the others are compared by their texts.
            const bool ownFile = rec.entriesInPath || file == rec.entryFile;
            at[count++] = {e.sym,
                           file,
                           recordNo,
                           e.namePrefix,
                           tieKey(qs & 0xffff, e.markup, depth & kTieDepthMax, pos),
                           score,
                           e.headCost(),
                           pos,
                           qs,
                           e.test,
                           ownFile};
            if (score < 3) continue;
            for (uint32_t k = names.callsAt[pos]; k < names.callsAt[pos + 1]; ++k) {
              const uint32_t id = names.calls[k];
              const uint64_t bit = uint64_t{1} << (id & 63);
              // Parts run at once: a word of bits is changed only by an atomic
              // or, and only when the bit is not set yet.
              std::atomic_ref<uint64_t> word(calledBits[id >> 6]);
              if (!(word.load(std::memory_order_relaxed) & bit))
                word.fetch_or(bit, std::memory_order_relaxed);
              anyCalled = true;
            }
            if (ownFile) {
              strongRecord[recordNo] = 1;
              anyStrongRecord = true;
            } else if (out.strongFiles.empty() || !(file == out.strongFiles.back())) {
              // A run of hits in one file is noted once.
              out.strongFiles.push_back(file);
              out.strongHashes.push_back(TextSet::hashOf(sv(file)));
            }
          }
        },
        !lateScores);
    out.count = count;
    out.packs = packs;
    out.anyCalled = anyCalled;
    out.anyStrongRecord = anyStrongRecord;
  });

  strongFiles.clear();
  bool packs = true, anyCalled = false, anyStrongRecord = false;
  size_t total = 0, unscoredCount = 0;
  for (size_t k = 0; k < nParts; ++k) {
    total += parts[k].count;
    unscoredCount += parts[k].unscored.size();
    packs = packs && parts[k].packs;
    anyCalled = anyCalled || parts[k].anyCalled;
    anyStrongRecord = anyStrongRecord || parts[k].anyStrongRecord;
    for (size_t i = 0; i < parts[k].strongFiles.size(); ++i)
      strongFiles.insert(sv(parts[k].strongFiles[i]), parts[k].strongHashes[i]);
  }
  if (total + unscoredCount == 0) {
    CompressResult res;
    res.Text = emptyAnswer(query);
    res.Stat = makeStat(tool, query, sender, tok(res.Text));
    return res;
  }
  // The raises of the weak hits (as boostHits gives them), then the tests'
  // discount, part by part in place.
  if (sel.size() < nParts) sel.resize(nParts);
  const bool anyStrongFile = anyStrongRecord || !strongFiles.empty();
  // Whether a file holds a strong hit: the file of a record (`record`'s
  // path) is marked there or noted by its text; another file is noted by
  // its text or is the path of a marked record.
  const std::vector<CachedRecordPtr>& records = flat->records;
  auto strongFile = [&](const HitCand& c) {
    const std::string_view path =
        c.ownFile ? std::string_view(records[c.record]->Path) : sv(c.file);
    if (!strongFiles.empty() && strongFiles.contains(path, TextSet::hashOf(path))) return true;
    if (c.ownFile) return strongRecord[c.record] != 0;
    if (!anyStrongRecord) return false;
    auto it =
        std::lower_bound(records.begin(), records.end(), path,
                         [](const CachedRecordPtr& r, std::string_view p) { return r->Path < p; });
    return it != records.end() && (*it)->Path == path && strongRecord[it - records.begin()] != 0;
  };
  // A tie read for the first time: the search's score of the candidate's
  // entry, and its key. The parts read the ties of their own candidates only.
  auto tieOf = [&](const HitCand& c) -> uint64_t {
    if (c.queryScore >= 0) return c.tie;
    HitCand& own = all[&c - all];
    const SymEntry& e = *flat->entries[c.pos];
    own.queryScore = hitScore(e, q);
    own.tie = tieKey(own.queryScore, e.markup, e.symDepth(), c.pos);
    return own.tie;
  };
  // The raises and the discount of the candidates [from, count) of a part,
  // and (when the ties pack) their tiers, the part's tiers begun at 0.
  auto finishPart = [&](size_t part, size_t from) {
    ChunkHits& in = parts[part];
    const HitCand* last = nullptr;  // the candidate whose file was looked up last
    bool lastStrong = false;
    HitCand* const at = all + partPosition[part];
    // With the ties known already, the part is sorted into its tiers in the
    // same pass, while its candidates are at hand.
    RangeSel& into = sel[part];
    auto first = [&](uint32_t a, uint32_t b) { return comesFirst(all[a], all[b], tieOf); };
    if (from == 0) into.begin();
    for (size_t i = from; i < in.count; ++i) {
      HitCand& c = at[i];
      if (anyCalled) {
        const uint32_t id = names.nameOf[c.pos];
        if ((calledBits[id >> 6] >> (id & 63)) & 1) c.score += 0.5;
      }
      if (anyStrongFile && c.score < 3) {
        const bool same =
            last && (c.ownFile && last->ownFile ? c.record == last->record : c.file == last->file);
        if (!same) lastStrong = strongFile(c);
        last = &c;
        if (lastStrong) c.score += 0.3;
      }
      if (c.test) c.score *= 0.85;
      if (packs) into.add(static_cast<uint32_t>(partPosition[part] + i), c, mentionsTests, first);
    }
  };
  // Each part's candidates finished, and its unscored tests of score 0
  // whose raises lift them counted.
  runChunks(nParts, [&](size_t part) {
    finishPart(part, 0);
    ChunkHits& in = parts[part];
    int64_t raisedCount = 0;
    for (uint64_t key : in.zeroTests) {
      const uint32_t pos = static_cast<uint32_t>(key);
      bool raised =
          anyCalled && ((calledBits[names.nameOf[pos] >> 6] >> (names.nameOf[pos] & 63)) & 1);
      if (!raised && anyStrongFile) {
        const SymEntry& e = *flat->entries[pos];
        const CachedRecord& rec = *records[key >> 32];
        HitCand c{};
        c.file = e.file();
        c.record = static_cast<uint32_t>(key >> 32);
        c.ownFile = rec.entriesInPath || c.file == rec.entryFile;
        raised = strongFile(c);
      }
      if (raised) ++raisedCount;
    }
    in.zeroTestsRaised = raisedCount;
  });

  // What the walk needs to know of the hits left without a candidate: the
  // tests among them whose raises lift a score of 0, the best final score
  // any of them may reach.
  Unscored unscored;
  unscored.count = unscoredCount;
  const double raises = (anyCalled ? 0.5 : 0) + (anyStrongFile ? 0.3 : 0);
  for (size_t k = 0; k < nParts && unscoredCount > 0; ++k) {
    const ChunkHits& p = parts[k];
    unscored.tests += p.unscoredTests;
    unscored.testsAboveZero += p.unscoredTestsAboveZero;
    unscored.minHead = std::min(unscored.minHead, p.unscoredMinHead);
    if (!p.unscored.empty() && p.unscoredBest >= 0)
      unscored.best = std::max(unscored.best, p.unscoredBest + raises);
    if (p.unscoredTests > 0)
      unscored.best = std::max(unscored.best, (p.unscoredTestBest + raises) * 0.85);
    unscored.testsAboveZero += p.zeroTestsRaised;
  }
  double top = -std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < nParts; ++k)
    if (parts[k].count > 0) top = std::max(top, sel[k].top);
  const FlatEntries& entries = *flat;
  auto headOf = [&](const HitCand& c, TextSink& out) { entryHead(*entries.entries[c.pos], out); };
  auto copyOf = [&](const HitCand& c) { return entrySymbol(*entries.entries[c.pos]); };
  // The answer from the candidates alone, when the ties pack, the best score
  // is known without the unscored hits (whether it reaches 3 decides which
  // hits of score 0 count) and the walk ends above them.
  if (unscoredCount > 0 && packs && total > 0 && (top >= 3 || unscored.best < 3)) {
    bool complete = false;
    CompressResult res = renderRanges(tool, query, sender, all, total + unscoredCount, sel, nParts,
                                      limit, headOf, copyOf, tieOf, &unscored, &complete, ways);
    if (complete) {
      if (ways.entries) res.Snapshot = flat;  // what ShownEntries point into
      flat.reset();
      return res;
    }
  }
  // Otherwise the unscored hits become candidates too, after each part's own.
  if (unscoredCount > 0) {
    std::vector<int> noTerms(words.size(), -1);
    runChunks(nParts, [&](size_t part) {
      ChunkHits& in = parts[part];
      HitCand* const at = all + partPosition[part];
      const size_t from = in.count;
      FileWordTests fileTests;
      for (uint64_t key : in.unscored) {
        const uint32_t pos = static_cast<uint32_t>(key);
        const uint32_t recordNo = static_cast<uint32_t>(key >> 32);
        const SymEntry& e = *flat->entries[pos];
        const CachedRecord& rec = *records[recordNo];
        const IStr file = e.file();
        const double score = scoreEntry(words, e, noTerms.data(), &kNoWhere, &kNoOffset, fileTests);
        at[in.count++] = {e.sym,
                          file,
                          recordNo,
                          e.namePrefix,
                          tieKey(0, e.markup, e.symDepth() & kTieDepthMax, pos),
                          score,
                          e.headCost(),
                          pos,
                          -1,
                          e.test,
                          rec.entriesInPath || file == rec.entryFile};
      }
      finishPart(part, from);
    });
    total += unscoredCount;
  }
  // Ties are settled as the ranked search orders its hits: higher query
  // score, then code before markup, then the smaller Depth, then the flat
  // order (the test flag is equal within a tie already), packed into one key
  // when they fit.
  if (!packs) {
    std::vector<uint32_t> idx;  // the candidates' places in the list
    idx.reserve(total);
    for (size_t k = 0; k < nParts; ++k)
      for (size_t i = 0; i < parts[k].count; ++i)
        idx.push_back(static_cast<uint32_t>(partPosition[k] + i));
    std::vector<int32_t> depths(flat->entries.size());  // by place
    for (uint32_t i : idx) {
      const SymEntry& e = *flat->entries[all[i].pos];
      depths[i] = e.symDepth();
      if (all[i].queryScore < 0) all[i].queryScore = hitScore(e, q);
    }
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (all[a].queryScore != all[b].queryScore) return all[a].queryScore > all[b].queryScore;
      const bool ma = flat->entries[all[a].pos]->markup, mb = flat->entries[all[b].pos]->markup;
      if (ma != mb) return !ma;
      if (depths[a] != depths[b]) return depths[a] < depths[b];
      return all[a].pos < all[b].pos;
    });
    for (size_t k = 0; k < idx.size(); ++k)
      all[idx[k]].tie = k;
  }
  // Otherwise each part is sorted into its tiers now (the parts at once
  // where helpers are free). Then the walk over the tiers of all.
  if (!packs)
    runChunks(nParts, [&](size_t part) {
      selectRange(all, partPosition[part], partPosition[part] + parts[part].count, mentionsTests,
                  sel[part], tieOf);
    });
  CompressResult res = renderRanges(tool, query, sender, all, total, sel, nParts, limit, headOf,
                                    copyOf, tieOf, nullptr, nullptr, ways);
  if (ways.entries) res.Snapshot = flat;
  flat.reset();
  return res;
}

}  // namespace zv::index
