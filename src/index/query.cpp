#include "index/query.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zv::index {

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      DecodedRune r = decodeRune(s, i);
      n = r.size ? r.size : 1;
      space = r.rune != kRuneError && isSpaceRune(r.rune);
    }
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {

// True when the `len` bytes at a and b are equal (short texts compared in
// place, longer ones by memcmp).
inline bool sameBytes(const char* a, const char* b, size_t len) {
  if (len > 8) return std::memcmp(a, b, len) == 0;
  for (size_t k = 0; k < len; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// The scalar end of a scan: the first i in [from, n - m] where the needle
// occurs.
size_t findTail(const char* h, size_t n, const char* nd, size_t m, size_t i) {
  for (; i + m <= n; ++i)
    if (h[i] == nd[0] && h[i + m - 1] == nd[m - 1] && sameBytes(h + i + 1, nd + 1, m - 2)) return i;
  return std::string_view::npos;
}

#if defined(__SSE2__)
// Sixteen positions at a time: those where both the first and the last byte
// of the needle match, then the bytes between them (m >= 2).
size_t findSse2(const char* h, size_t n, const char* nd, size_t m, size_t i) {
  const __m128i first = _mm_set1_epi8(nd[0]);
  const __m128i last = _mm_set1_epi8(nd[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (sameBytes(h + i + bit + 1, nd + 1, m - 2)) return i + bit;
      mask &= mask - 1;
    }
  }
  return findTail(h, n, nd, m, i);
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define ZV_FIND_AVX2 1
// The same thirty-two positions at a time, on processors that have AVX2
// (chosen once at run time).
__attribute__((target("avx2"))) size_t findAvx2(const char* h, size_t n, const char* nd, size_t m,
                                                size_t i) {
  const __m256i first = _mm256_set1_epi8(nd[0]);
  const __m256i last = _mm256_set1_epi8(nd[m - 1]);
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (sameBytes(h + i + bit + 1, nd + 1, m - 2)) return i + bit;
      mask &= mask - 1;
    }
  }
  return findSse2(h, n, nd, m, i);
}
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// The first position at or after i where the needle (m >= 2, m <= n - i)
// occurs.
inline size_t findFrom(const char* h, size_t n, const char* nd, size_t m, size_t i) {
#if defined(ZV_FIND_AVX2)
  if (kHaveAvx2) return findAvx2(h, n, nd, m, i);
#endif
#if defined(__SSE2__)
  return findSse2(h, n, nd, m, i);
#else
  return findTail(h, n, nd, m, i);
#endif
}

}  // namespace

bool containsBytes(std::string_view hay, std::string_view needle) {
  const size_t m = needle.size(), n = hay.size();
  if (m == 0) return true;
  if (m > n) return false;
  if (m == 1) return std::memchr(hay.data(), needle[0], n) != nullptr;
  return findFrom(hay.data(), n, needle.data(), m, 0) != std::string_view::npos;
}

size_t findBytes(std::string_view hay, std::string_view needle, size_t from) {
  const size_t m = needle.size(), n = hay.size();
  if (from > n) return std::string_view::npos;
  if (m == 0) return from;
  if (m > n - from) return std::string_view::npos;
  const char* h = hay.data();
  if (m == 1) {
    const void* p = std::memchr(h + from, needle[0], n - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - h) : std::string_view::npos;
  }
  return findFrom(h, n, needle.data(), m, from);
}

bool containsLower(std::string_view text, std::string_view lowerWord) {
  if (lowerWord.empty()) return true;
  // ASCII text is lower-cased into a buffer of this thread; any other text
  // goes through the full Unicode case mapping (which may change lengths).
  thread_local std::string buf;
  buf.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return containsBytes(toLower(text), lowerWord);
    buf[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return containsBytes(buf, lowerWord);
}

ParsedQuery parseQuery(std::string_view query) {
  std::string spaced;
  spaced.reserve(query.size() + 8);
  for (char c : query) {
    if (c == '&' || c == '|') {
      spaced.push_back(' ');
      spaced.push_back(c);
      spaced.push_back(' ');
    } else {
      spaced.push_back(c);
    }
  }
  std::string lower = toLower(spaced);
  std::vector<std::string> tokens;
  for (std::string_view f : splitFields(lower)) {
    std::string t(f);
    if (t.size() > 2 && hasSuffix(t, "()")) t.resize(t.size() - 2);
    tokens.push_back(std::move(t));
  }

  bool explicitQuery = false;
  for (const auto& t : tokens)
    if (t == "&" || t == "|" || (!t.empty() && t[0] == '!')) explicitQuery = true;

  enum class Op { And, Or };
  Op def;
  if (explicitQuery) {
    def = Op::And;
    for (const auto& t : tokens) {
      if (t == "|") {
        def = Op::Or;
        break;
      }
      if (t == "&") {
        def = Op::And;
        break;
      }
    }
  } else {
    def = tokens.size() < 2 ? Op::And : Op::Or;
  }

  ParsedQuery q;
  Op cur = def;
  for (auto& t : tokens) {
    if (t == "&") {
      cur = Op::And;
    } else if (t == "|") {
      cur = Op::Or;
    } else if (t[0] == '!') {
      if (t.size() > 1) q.exclude.push_back(t.substr(1));
      cur = def;
    } else if (cur == Op::Or) {
      q.any.push_back(std::move(t));
    } else {
      q.must.push_back(std::move(t));
    }
  }
  return q;
}

namespace {

// A query term with what the scan needs to know about it.
struct Term {
  std::string_view text;
  bool ascii;
  std::vector<uint32_t> pairs;  // its pairs of adjacent bytes (searchPairIndex), each once
};

bool asciiOnly(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

Term makeTerm(std::string_view s) {
  Term t{s, asciiOnly(s), {}};
  for (size_t i = 1; i < s.size(); ++i) {
    uint32_t p =
        searchPairIndex(static_cast<unsigned char>(s[i - 1]), static_cast<unsigned char>(s[i]));
    if (std::find(t.pairs.begin(), t.pairs.end(), p) == t.pairs.end()) t.pairs.push_back(p);
  }
  return t;
}

// 6 when a word of the entry's name is t, else 4 when one starts with t (t
// of 3 bytes or more), else 0. The words' texts lie in the record's search
// text (most of them inside the name).
inline int wordScore(const CachedRecord& rec, const SymEntry& e, std::string_view t) {
  const char* base = rec.searchText.get();
  const TokenList words = e.tokens();
  for (size_t i = 0; i < words.size(); ++i) {
    const TokenSpan w = words[i];
    if (w.len == t.size() && std::memcmp(base + w.at, t.data(), t.size()) == 0) return 6;
  }
  if (t.size() >= 3)
    for (size_t i = 0; i < words.size(); ++i) {
      const TokenSpan w = words[i];
      if (w.len >= t.size() && std::memcmp(base + w.at, t.data(), t.size()) == 0) return 4;
    }
  return 0;
}

// The words of a name are runs of its lower-cased characters, so an ASCII
// term that equals or begins a word also occurs in the lower-case name: the
// words need to be read only when it does (or when the term is not ASCII).
int scoreTerm(const SymEntry& e, const Term& term) {
  std::string_view t = term.text;
  const std::string_view name = e.name();
  if (t == name || (e.qualLen != 0 && t.size() == e.qualLen && t == e.qual())) return 7;
  const bool inName = containsBytes(name, t);
  if (inName || !term.ascii) {
    if (int s = wordScore(*e.rec, e, t)) return s;
  }
  if (inName) return 2;
  if (containsBytes(e.hay(), t)) return 1;
  return 0;
}

// Where a term occurs in one entry: in its name, in its hay.
enum : uint8_t { kInName = 1, kInHay = 2 };

// scoreTerm with the two substring tests already made (`where`).
int scoreFound(const CachedRecord& rec, const SymEntry& e, const Term& term, uint8_t where) {
  std::string_view t = term.text;
  if (t == e.name() || (e.qualLen != 0 && t.size() == e.qualLen && t == e.qual())) return 7;
  const bool inName = where & kInName;
  if (inName || !term.ascii) {
    if (int s = wordScore(rec, e, t)) return s;
  }
  if (inName) return 2;
  if (where & kInHay) return 1;
  return 0;
}

// Marks the occurrences of t in the entries [k0, k1) of a record by one scan
// of their part of the record's search text. A match counts only inside one
// entry's name or hay, as the test on that text alone finds it. The texts'
// places come from the record's bounds (the entries are not read).
bool markRange(const CachedRecord& rec, std::string_view t, size_t k0, size_t k1, uint8_t* marks,
               uint32_t* hayAt, std::vector<uint32_t>& marked) {
  const char* base = rec.searchText.get();
  const uint32_t* at = rec.bounds.data();  // text r: [at[r], at[r + 1] - 1)
  const std::string_view all(base, at[2 * k1] - 1);
  bool any = false;
  size_t region = 2 * k0;  // 2k: the name of entry k, 2k + 1: its hay
  const size_t end = 2 * k1;
  size_t from = at[region];
  while (region < end) {
    size_t pos = findBytes(all, t, from);
    if (pos == std::string_view::npos) break;
    // The first region that ends after the match starts.
    while (at[region + 1] - 1 <= pos)
      if (++region == end) return any;
    const size_t start = at[region];
    if (pos >= start && pos + t.size() <= at[region + 1] - 1) {
      // An entry is marked once: at its name, or else at its hay (the
      // name's mark passes over the hay).
      marks[region / 2] |= region % 2 ? kInHay : kInName;
      marked.push_back(static_cast<uint32_t>(region / 2));
      // The search goes on from the start of each region, so this is the
      // first occurrence in it.
      if (region % 2) hayAt[region / 2] = static_cast<uint32_t>(pos - start);
      any = true;
      // This region is marked: go on at the next one, or past the entry's
      // hay when the name holds the term (nothing reads the hay's mark then).
      region += region % 2 ? 1 : 2;
      if (region >= end) break;
      from = at[region];
    } else {
      from = pos + 1;
    }
  }
  return any;
}

// The occurrences of a term in a record: one mark per entry (kInName,
// kInHay), for an entry marked kInHay the offset of the first one in its
// hay, and the entries marked, ascending (`marked`). Blocks of entries whose
// pair bits lack one of the term's pairs cannot hold it and are not read.
// Returns whether any entry has a mark.
bool markRecord(const CachedRecord& rec, const Term& term, std::vector<uint8_t>& marks,
                std::vector<uint32_t>& hayAt, std::vector<uint32_t>& marked) {
  const size_t n = rec.entries.size();
  marks.assign(n, 0);
  marked.clear();
  if (hayAt.size() < n) hayAt.resize(n);
  if (term.text.empty()) {
    for (size_t k = 0; k < n; ++k) {
      marks[k] = kInName | kInHay;
      hayAt[k] = 0;
      marked.push_back(static_cast<uint32_t>(k));
    }
    return n > 0;
  }
  const unsigned char c0 = static_cast<unsigned char>(term.text[0]);
  if (term.text.size() == 1 && c0 >= 'a' && c0 <= 'z' && rec.letters.size() == n) {
    // One letter: the entries' letter bits tell where it occurs, and no
    // text is read (the offset in the hay is kept for longer terms only).
    const unsigned bit = c0 - 'a';
    bool any = false;
    for (size_t k = 0; k < n; ++k) {
      const uint64_t m = rec.letters[k];
      if ((m >> bit) & 1) {
        marks[k] = kInName;
        any = true;
        marked.push_back(static_cast<uint32_t>(k));
      } else if ((m >> (32 + bit)) & 1) {
        marks[k] = kInHay;
        any = true;
        hayAt[k] = 0;
        marked.push_back(static_cast<uint32_t>(k));
      }
    }
    return any;
  }
  const size_t blocks = (n + kSearchBlock - 1) / kSearchBlock;
  const bool filter = !term.pairs.empty() && rec.pairBits.size() == blocks * kPairWords;
  bool any = false;
  size_t b = 0;
  while (b < blocks) {
    if (filter) {
      const uint64_t* bits = rec.pairBits.data() + b * kPairWords;
      bool may = true;
      for (uint32_t p : term.pairs)
        if (!((bits[p >> 6] >> (p & 63)) & 1)) {
          may = false;
          break;
        }
      if (!may) {
        ++b;
        continue;
      }
    }
    // This block and the ones after it that may hold the term, in one scan.
    size_t e = b + 1;
    if (filter) {
      for (; e < blocks; ++e) {
        const uint64_t* bits = rec.pairBits.data() + e * kPairWords;
        bool may = true;
        for (uint32_t p : term.pairs)
          if (!((bits[p >> 6] >> (p & 63)) & 1)) {
            may = false;
            break;
          }
        if (!may) break;
      }
    } else {
      e = blocks;
    }
    if (markRange(rec, term.text, b * kSearchBlock, std::min(n, e * kSearchBlock), marks.data(),
                  hayAt.data(), marked))
      any = true;
    b = e + 1;  // block e (when there is one) was tested and fails
  }
  return any;
}

// True when the filter tells of a term where it may occur.
bool filters(const Term& t) {
  return t.ascii && !t.pairs.empty();
}

// ANDs the filter's rows of the term's pairs into the words [w0, w1) (out[0]
// is word w0).
void andRows(const RecordFilter& f, const Term& t, size_t w0, size_t w1, uint64_t* out) {
  for (uint32_t p : t.pairs) {
    const uint64_t* row = f.row(p);
    for (size_t w = w0; w < w1; ++w)
      out[w - w0] &= row[w];
  }
}

// The records of [from, to) in which every required term and some
// alternative may occur, ascending, when the filter rules any out (false:
// every record is to be read).
bool mayHold(const FlatEntries& flat, const std::vector<Term>& must, const std::vector<Term>& any,
             size_t from, size_t to, std::vector<uint32_t>& out) {
  const RecordFilter& f = flat.filter;
  if (from >= to || f.records() != flat.records.size() || f.words == 0) return false;
  const bool byMust = std::any_of(must.begin(), must.end(), filters);
  const bool byAny = !any.empty() && std::all_of(any.begin(), any.end(), filters);
  if (!byMust && !byAny) return false;
  const size_t w0 = from / 64, w1 = (to + 63) / 64;
  thread_local std::vector<uint64_t> may, one, some;
  may.assign(w1 - w0, ~uint64_t{0});
  for (const Term& t : must)
    if (filters(t)) andRows(f, t, w0, w1, may.data());
  if (byAny) {
    some.assign(w1 - w0, 0);
    for (const Term& t : any) {
      one.assign(w1 - w0, ~uint64_t{0});
      andRows(f, t, w0, w1, one.data());
      for (size_t w = 0; w < one.size(); ++w)
        some[w] |= one[w];
    }
    for (size_t w = 0; w < may.size(); ++w)
      may[w] &= some[w];
  }
  out.clear();
  for (size_t w = w0; w < w1; ++w)
    for (uint64_t m = may[w - w0]; m; m &= m - 1) {
      const size_t r = w * 64 + static_cast<size_t>(__builtin_ctzll(m));
      if (r >= from && r < to) out.push_back(static_cast<uint32_t>(r));
    }
  return true;
}

// How far ahead of the scan a record's head is asked for: far enough that
// it has come by the time the scan reads its lists' places.
constexpr size_t kRecordAhead = 6;

// The lines of a record's head that the scan reads (the list heads of its
// entries, texts, bounds, letters and pair bits).
inline void prefetchRecordHead(const CachedRecord* rec) {
  __builtin_prefetch(&rec->entries);
  __builtin_prefetch(&rec->searchText);
  __builtin_prefetch(&rec->bounds);
  __builtin_prefetch(&rec->letters);
  __builtin_prefetch(&rec->pairBits);
}

std::vector<Term> terms(const std::vector<std::string>& v) {
  std::vector<Term> out;
  out.reserve(v.size());
  for (const auto& s : v)
    out.push_back(makeTerm(s));
  return out;
}

}  // namespace

int termScore(const SymEntry& e, std::string_view term) {
  return scoreTerm(e, Term{term, asciiOnly(term), {}});
}

int32_t hitScore(const SymEntry& e, const ParsedQuery& q) {
  int32_t score = 0;
  for (const std::string& t : q.must)
    score += termScore(e, t);
  for (const std::string& t : q.any)
    score += termScore(e, t);
  return score;
}

std::vector<Symbol> SymbolHits::symbols() const {
  std::vector<Symbol> out;
  out.reserve(entries.size());
  for (const SymEntry* e : entries)
    out.push_back(entrySymbol(*e));
  return out;
}

void scanSymbolHits(const FlatEntries& flat, const ParsedQuery& q,
                    const std::function<void(const RecordHits&)>& visit) {
  scanSymbolHitsIn(flat, q, 0, flat.records.size(), 0, visit);
}

void scanSymbolHitsIn(const FlatEntries& flat, const ParsedQuery& q, size_t from, size_t to,
                      uint32_t firstPosition, const std::function<void(const RecordHits&)>& visit,
                      bool scores) {
  const std::vector<Term> must = terms(q.must), any = terms(q.any), ex = terms(q.exclude);
  // Record by record: each term's occurrences are marked by one scan of the
  // record's search text; a record where a required term (or every
  // alternative) occurs nowhere cannot score and is passed over, unless the
  // term is not ASCII (its words may match where its bytes do not occur).
  thread_local std::vector<std::vector<uint8_t>> marks;
  thread_local std::vector<std::vector<uint32_t>> hayAt;
  thread_local std::vector<std::vector<uint32_t>> markedAt;  // per term, the entries marked
  thread_local std::vector<uint32_t> anyMarked;              // the entries some alternative marks
  thread_local std::vector<uint32_t> hitK;
  thread_local std::vector<int32_t> hitScore;
  thread_local std::vector<uint8_t> hitWhere;
  thread_local std::vector<uint32_t> hitFirst;
  const size_t nEx = ex.size(), nMust = must.size(), nAny = any.size();
  if (marks.size() < nEx + nMust + nAny) marks.resize(nEx + nMust + nAny);
  if (hayAt.size() < nEx + nMust + nAny) hayAt.resize(nEx + nMust + nAny);
  if (markedAt.size() < nEx + nMust + nAny) markedAt.resize(nEx + nMust + nAny);
  auto exMarks = [&](size_t j) -> std::vector<uint8_t>& { return marks[j]; };
  auto mustMarks = [&](size_t j) -> std::vector<uint8_t>& { return marks[nEx + j]; };
  auto anyMarks = [&](size_t j) -> std::vector<uint8_t>& { return marks[nEx + nMust + j]; };
  auto mustHay = [&](size_t j) -> std::vector<uint32_t>& { return hayAt[nEx + j]; };
  auto anyHay = [&](size_t j) -> std::vector<uint32_t>& { return hayAt[nEx + nMust + j]; };
  // The entries that may be hits are those the first required term marks
  // when it is ASCII (an entry it does not mark is dropped), else, with
  // alternatives only and all of them ASCII, those some alternative marks;
  // else all of them.
  const bool byFirstMust = nMust > 0 && must[0].ascii;
  const bool byAnyMarks =
      !byFirstMust && nMust == 0 && nAny > 0 &&
      std::all_of(any.begin(), any.end(), [](const Term& t) { return t.ascii; });
  // The records a required term, or every alternative, may occur in, from
  // the snapshot's record filter: the others are passed over unread (the
  // scan below would find no hit in them).
  thread_local std::vector<uint32_t> candidates;
  const bool filtered = mayHold(flat, must, any, from, to, candidates);
  const size_t count = filtered ? candidates.size() : to - from;
  auto recordAt = [&](size_t i) { return filtered ? candidates[i] : from + i; };
  uint32_t position = firstPosition;
  for (size_t i = 0; i < count; ++i) {
    const size_t r = recordAt(i);
    const CachedRecord& rec = *flat.records[r];
    // Each record and its lists lie apart in memory, so the first reads of
    // each would wait for memory: the lines of the record kRecordAhead
    // ahead that the scan reads are asked for now (the record spans several
    // lines, and its list heads lie past the first), and the lists of the
    // record two ahead (whose head was asked for before).
    if (i + kRecordAhead < count)
      prefetchRecordHead(flat.records[recordAt(i + kRecordAhead)].get());
    if (i + 2 < count) {
      const CachedRecord& next = *flat.records[recordAt(i + 2)];
      __builtin_prefetch(next.bounds.data());
      __builtin_prefetch(next.pairBits.data());
      __builtin_prefetch(next.letters.data());
      __builtin_prefetch(next.searchText.get());
      __builtin_prefetch(next.entries.data());
    }
    const size_t n = rec.entries.size();
    if (filtered) position = flat.filter.firstAt[r] - flat.filter.firstAt[from] + firstPosition;
    const uint32_t first = position;
    position += static_cast<uint32_t>(n);
    if (n == 0) continue;
    bool skip = false;
    for (size_t j = 0; j < nMust && !skip; ++j)
      if (!markRecord(rec, must[j], mustMarks(j), mustHay(j), markedAt[nEx + j]) && must[j].ascii)
        skip = true;
    if (skip) continue;
    if (nAny > 0) {
      bool possible = false;
      for (size_t j = 0; j < nAny; ++j)
        if (markRecord(rec, any[j], anyMarks(j), anyHay(j), markedAt[nEx + nMust + j]) ||
            !any[j].ascii)
          possible = true;
      if (!possible) continue;
    }
    bool anyExcluded = false;
    for (size_t j = 0; j < nEx; ++j)
      if (markRecord(rec, ex[j], exMarks(j), hayAt[j], markedAt[j])) anyExcluded = true;
    hitK.clear();
    hitScore.clear();
    hitWhere.clear();
    hitFirst.clear();
    // The entries gone through, ascending: the marked ones when only they
    // may be hits (the loop drops every other), else all.
    const uint32_t* walk = nullptr;
    size_t walkCount = n;
    if (byFirstMust) {
      walk = markedAt[nEx].data();
      walkCount = markedAt[nEx].size();
    } else if (byAnyMarks) {
      anyMarked.clear();
      for (size_t j = 0; j < nAny; ++j) {
        const std::vector<uint32_t>& m = markedAt[nEx + nMust + j];
        const size_t mid = anyMarked.size();
        anyMarked.insert(anyMarked.end(), m.begin(), m.end());
        std::inplace_merge(anyMarked.begin(), anyMarked.begin() + static_cast<ptrdiff_t>(mid),
                           anyMarked.end());
      }
      anyMarked.erase(std::unique(anyMarked.begin(), anyMarked.end()), anyMarked.end());
      walk = anyMarked.data();
      walkCount = anyMarked.size();
    }
    for (size_t w = 0; w < walkCount; ++w) {
      const size_t k = walk ? walk[w] : w;
      const SymEntry& e = rec.entries[k];
      bool drop = false;
      if (anyExcluded)
        for (size_t j = 0; j < nEx; ++j)
          if (exMarks(j)[k]) {
            drop = true;
            break;
          }
      if (drop) continue;
      // An ASCII term that occurs in the name or hay scores at least 1, so
      // without scores only a term that is not ASCII is scored (its words may
      // match where its bytes do not occur).
      int score = 0;
      for (size_t j = 0; j < nMust; ++j) {
        const uint8_t where = mustMarks(j)[k];
        if (where == 0 && must[j].ascii) {
          drop = true;  // the term occurs nowhere in the entry: no score
          break;
        }
        if (!scores && must[j].ascii) continue;
        int sc = scoreFound(rec, e, must[j], where);
        if (sc == 0) {
          drop = true;
          break;
        }
        if (scores) score += sc;
      }
      if (drop) continue;
      if (nAny > 0) {
        int sum = 0;
        bool hit = false;
        for (size_t j = 0; j < nAny; ++j) {
          const uint8_t where = anyMarks(j)[k];
          if (!scores && any[j].ascii) {
            hit = hit || where != 0;
          } else if (where != 0 || !any[j].ascii) {
            const int sc = scoreFound(rec, e, any[j], where);
            sum += sc;
            hit = hit || sc != 0;
          }
        }
        if (!hit) continue;
        if (scores) score += sum;
      }
      // The visitor reads the entries of the hits (a line each), which the
      // marks did not need: asked for now, they come while the rest of the
      // record is gone through.
      __builtin_prefetch(&e);
      hitK.push_back(static_cast<uint32_t>(k));
      hitScore.push_back(score);
      for (size_t j = 0; j < nMust; ++j) {
        hitWhere.push_back(mustMarks(j)[k]);
        hitFirst.push_back(mustHay(j)[k]);
      }
      for (size_t j = 0; j < nAny; ++j) {
        hitWhere.push_back(anyMarks(j)[k]);
        hitFirst.push_back(anyHay(j)[k]);
      }
    }
    if (hitK.empty()) continue;
    visit(RecordHits{&rec, r, first, hitK.size(), nMust + nAny, hitK.data(), hitScore.data(),
                     hitWhere.data(), hitFirst.data()});
  }
}

void searchSymbolHitsInto(Store& store, std::string_view query, bool ranked, SymbolHits& h) {
  ParsedQuery q = parseQuery(query);
  h.entries.clear();
  h.scores.clear();
  h.position.clear();
  h.where.clear();
  h.hayFirst.clear();
  h.terms = q.must;
  h.terms.insert(h.terms.end(), q.any.begin(), q.any.end());
  h.flat = store.flatEntries();
  scanSymbolHits(*h.flat, q, [&](const RecordHits& r) {
    for (size_t i = 0; i < r.count; ++i) {
      h.entries.push_back(&r.rec->entries[r.entry[i]]);
      h.scores.push_back(r.score[i]);
      h.position.push_back(r.first + r.entry[i]);
    }
    h.where.insert(h.where.end(), r.where, r.where + r.count * r.terms);
    h.hayFirst.insert(h.hayFirst.end(), r.hayFirst, r.hayFirst + r.count * r.terms);
  });
  if (ranked && h.entries.size() > 1) {
    std::vector<uint32_t> idx(h.entries.size());
    std::iota(idx.begin(), idx.end(), 0u);
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
      if (h.scores[a] != h.scores[b]) return h.scores[a] > h.scores[b];
      const SymEntry* ea = h.entries[a];
      const SymEntry* eb = h.entries[b];
      if (ea->test != eb->test) return !ea->test;
      if (ea->markup != eb->markup) return !ea->markup;
      return ea->symDepth() < eb->symDepth();
    });
    SymbolHits s;
    s.flat = h.flat;
    s.terms = h.terms;
    const size_t nt = h.terms.size();
    s.entries.reserve(idx.size());
    s.scores.reserve(idx.size());
    s.position.reserve(idx.size());
    s.where.reserve(h.where.size());
    s.hayFirst.reserve(h.hayFirst.size());
    for (uint32_t i : idx) {
      s.entries.push_back(h.entries[i]);
      s.scores.push_back(h.scores[i]);
      s.position.push_back(h.position[i]);
      s.where.insert(s.where.end(), h.where.begin() + i * nt, h.where.begin() + (i + 1) * nt);
      s.hayFirst.insert(s.hayFirst.end(), h.hayFirst.begin() + i * nt,
                        h.hayFirst.begin() + (i + 1) * nt);
    }
    h = std::move(s);
  }
  h.ranked = ranked;
}

SymbolHits searchSymbolHits(Store& store, std::string_view query, bool ranked) {
  SymbolHits h;
  searchSymbolHitsInto(store, query, ranked, h);
  return h;
}

std::vector<Symbol> searchSymbols(Store& store, std::string_view query) {
  return searchSymbolHits(store, query, true).symbols();
}

std::vector<Symbol> searchSymbolsInFiles(Store& store, std::string_view query,
                                         const std::vector<std::string>& paths) {
  std::vector<Symbol> out;
  if (paths.empty()) return out;
  ParsedQuery q;
  if (!query.empty()) q = parseQuery(query);
  const bool keepAll = q.must.empty() && q.any.empty() && q.exclude.empty();
  for (const auto& p : paths) {
    CachedRecordPtr rec = store.cachedFile(p);
    if (!rec) continue;
    for (const SymEntry& e : rec->topLevel()) {
      const CachedSymbol& s = *e.sym;
      if (!keepAll) {
        const std::string intent = s.intent();
        std::string text;
        text.reserve(s.name.size() + s.doc.size() + s.domain().size() + intent.size() + 64);
        text.append(s.name.view()).push_back(' ');
        text.append(s.doc).push_back(' ');
        text.append(s.domain()).push_back(' ');
        for (size_t k = 0; k < s.calls.size(); ++k) {
          if (k) text.push_back(' ');
          text.append(s.calls[k].view());
        }
        text.push_back(' ');
        text.append(intent);
        std::string lower = toLower(text);
        auto has = [&](const std::string& t) { return lower.find(t) != std::string::npos; };
        if (std::any_of(q.exclude.begin(), q.exclude.end(), has)) continue;
        if (!std::all_of(q.must.begin(), q.must.end(), has)) continue;
        if (!q.any.empty() && std::none_of(q.any.begin(), q.any.end(), has)) continue;
      }
      out.push_back(s.toSymbol());
    }
  }
  return out;
}

}  // namespace zv::index
