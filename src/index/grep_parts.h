// What grep's own files share (included by nothing else): the scanning
// engine that finds the matching lines of one content, and the settings'
// exclude patterns prepared for a walk. The engine (literal search with the
// ASCII folding done while comparing, the line cursor over a content and its
// lower-case copy, the one-pass scan with the expression's candidate finder)
// is the hot path of every grep: it stays here, inline, so that the indexed
// search and the walk each get it compiled into their own loops.
//
// Thread-safety: the functions keep no state; a LineCursor belongs to one
// thread; an ExcludeSet may be read from any thread once made.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <string.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/grep.h"

namespace zv::index {

// The words every match of an expression holds, as RE2's FilteredRE2 finds
// them (lower case, at least kGrepPrefilterMinWord bytes), and the filter
// that tells from the words a text holds whether the expression may match
// in it. Read-only once made: any thread may ask it.
struct GrepPrefilter {
  re2::FilteredRE2 filter;
  std::vector<std::string> words;
  explicit GrepPrefilter(int minWord) : filter(minWord) {}
};
inline constexpr int kGrepPrefilterMinWord = 3;
// More words than this cost more searches of a content than the
// expression's own scan.
inline constexpr size_t kGrepPrefilterMaxWords = 8;

}  // namespace zv::index

namespace zv::index::grep_detail {

inline std::string_view trimCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r')
    s.remove_suffix(1);
  return s;
}

inline bool containsLowerPattern(std::string_view lowerText, std::string_view lowerPat) {
  if (lowerPat.empty()) return true;
  if (lowerPat.size() > lowerText.size()) return false;
  return ::memmem(lowerText.data(), lowerText.size(), lowerPat.data(), lowerPat.size()) != nullptr;
}

// Offset of the first occurrence at or after `from`, or npos.
inline size_t findFrom(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// ---- ASCII contents ----------------------------------------------------------
// The lower case of an ASCII content is its ASCII folding byte for byte, so
// such a content keeps no lower-case copy: literal text is searched in it
// with the folding done while comparing.

inline bool isAscii(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  uint64_t acc = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
    if (acc & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return (acc & 0x8080808080808080ULL) == 0;
}

inline char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline bool isLowerLetter(char c) {
  return c >= 'a' && c <= 'z';
}

// Offset of the first place at or after `from` where the ASCII folding of
// `hay` holds `lowerNeedle` (already lower case), or npos.
inline size_t findFolded(std::string_view hay, std::string_view lowerNeedle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const size_t m = lowerNeedle.size();
  if (m == 0) return from;
  if (m > hay.size() - from) return std::string_view::npos;
  const char* h = hay.data();
  const char* nd = lowerNeedle.data();
  const size_t n = hay.size();
  for (size_t k = 0; k < m; ++k)  // upper-case letters never occur in the folding
    if ((nd[k] >= 'A' && nd[k] <= 'Z') || static_cast<unsigned char>(nd[k]) >= 0x80)
      return std::string_view::npos;
  auto rest = [&](size_t at) {
    for (size_t k = 1; k + 1 < m; ++k)
      if (foldAscii(h[at + k]) != nd[k]) return false;
    return true;
  };
  const char first = nd[0], last = nd[m - 1];
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen places at a time: those where the first and the last byte of the
  // needle match (a letter in either case), then the bytes between them.
  const __m128i vFirst = _mm_set1_epi8(first);
  const __m128i vLast = _mm_set1_epi8(last);
  const __m128i orFirst = _mm_set1_epi8(isLowerLetter(first) ? 0x20 : 0);
  const __m128i orLast = _mm_set1_epi8(isLowerLetter(last) ? 0x20 : 0);
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), orFirst);
    __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), orLast);
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vFirst), _mm_cmpeq_epi8(b, vLast))));
    while (mask) {
      const size_t at = i + static_cast<unsigned>(__builtin_ctz(mask));
      if (rest(at)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if (foldAscii(h[i]) == first && foldAscii(h[i + m - 1]) == last && rest(i)) return i;
  return std::string_view::npos;
}

// The two characters whose lower case is an ASCII letter: U+0130 ("i") and
// the Kelvin sign U+212A ("k"). Every other character, and every invalid
// byte (read as U+FFFD), lowers to bytes of 0x80 and above.
inline constexpr std::string_view kLowersToAscii[] = {"\xc4\xb0", "\xe2\x84\xaa"};

// True when the lower case of the content (made valid) holds an ASCII text
// exactly where the ASCII folding of its bytes does: it holds neither of
// kLowersToAscii. Then a literal of ASCII text that findFolded does not
// find in the raw bytes is not in its lower case either.
inline bool foldsLikeAscii(std::string_view raw) {
  for (std::string_view seq : kLowersToAscii) {
    // The lead byte by memchr (a short needle is slow in memmem), then the rest.
    const char* p = raw.data();
    const char* end = raw.data() + raw.size();
    while (p < end) {
      p = static_cast<const char*>(std::memchr(p, seq[0], static_cast<size_t>(end - p)));
      if (p == nullptr) break;
      if (static_cast<size_t>(end - p) >= seq.size() && std::memcmp(p, seq.data(), seq.size()) == 0)
        return false;
      ++p;
    }
  }
  return true;
}

// False when the expression cannot match anywhere in an ASCII content: a
// word it requires is missing (searched with the ASCII folding, which is
// the whole of RE2's case folding on ASCII text). A line matched alone lies
// within the content, so its words are the content's too.
inline bool prefilterPasses(std::string_view asciiData, const GrepPrefilter& p) {
  std::vector<int> found;
  for (size_t i = 0; i < p.words.size(); ++i)
    if (findFolded(asciiData, p.words[i], 0) != std::string_view::npos)
      found.push_back(static_cast<int>(i));
  // The filter is monotone: no word found fails it (its words are
  // required), every word found passes it.
  if (found.empty()) return false;
  if (found.size() == p.words.size()) return true;
  std::vector<int> may;
  p.filter.AllPotentials(found, &may);
  return !may.empty();
}

inline size_t lineEndAt(std::string_view s, size_t from) {
  if (from >= s.size()) return s.size();
  const void* p = std::memchr(s.data() + from, '\n', s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : s.size();
}

// Walks the lines of a content and, in step, of its lower-case copy (which
// may differ in length: both hold the same line feeds).
class LineCursor {
 public:
  // finalEmpty: a line feed at the very end gives one more, empty, line (and
  // an empty content one empty line).
  LineCursor(std::string_view data, std::string_view lower, bool finalEmpty)
      : data_(data), lower_(lower), finalEmpty_(finalEmpty) {
    valid_ = finalEmpty_ || !data_.empty();
    dEnd_ = lineEndAt(data_, 0);
    if (hasLower()) lEnd_ = lineEndAt(lower_, 0);
  }
  bool valid() const { return valid_; }
  int64_t number() const { return no_; }
  size_t dataStart() const { return d_; }
  size_t dataEnd() const { return dEnd_; }
  size_t lowerStart() const { return l_; }
  size_t lowerEnd() const { return lEnd_; }
  std::string_view line() const { return data_.substr(d_, dEnd_ - d_); }
  std::string_view lowerLine() const { return lower_.substr(l_, lEnd_ - l_); }
  void next() {
    if (dEnd_ >= data_.size()) {
      valid_ = false;
      return;
    }
    d_ = dEnd_ + 1;
    dEnd_ = lineEndAt(data_, d_);
    if (hasLower()) {
      l_ = lEnd_ + 1;
      lEnd_ = lineEndAt(lower_, l_);
    }
    ++no_;
    if (!finalEmpty_ && d_ >= data_.size()) valid_ = false;
  }
  // Moves to the line whose span (its end included) holds the data offset.
  void toDataOffset(size_t off) {
    while (valid_ && dEnd_ < off)
      next();
  }
  void toLowerOffset(size_t off) {
    while (valid_ && lEnd_ < off)
      next();
  }

 private:
  bool hasLower() const { return lower_.data() != nullptr; }
  std::string_view data_, lower_;
  bool finalEmpty_;
  bool valid_ = false;
  size_t d_ = 0, dEnd_ = 0, l_ = 0, lEnd_ = 0;
  int64_t no_ = 1;
};

// Scans one content (valid UTF-8) with the matcher. Indexed rules (`walk`
// false): a final line feed starts no further line and each line is matched
// without its trailing carriage returns. Walk rules: a final line feed gives
// a last, empty line and the line is matched as read. `emit` gets each
// matching line; it returns false to stop, and the scan answers false only
// when the control stopped it. `folded`: the content is ASCII and `lower` is
// not used (literal text is searched with the folding done on the fly).
template <class Emit>
bool scanContent(std::string_view data, std::string_view lower, bool folded, const GrepMatcher& m,
                 bool walk, GrepControl* ctl, Emit&& emit) {
  std::vector<std::string> caps;
  auto test = [&](std::string_view line, std::string_view lowerLine) -> bool {
    caps.clear();
    if (!m.regex || !m.re) {
      std::string_view ll = walk ? lowerLine : trimCR(lowerLine);
      return containsLowerPattern(ll, m.lower);
    }
    return grepMatchLine(walk ? line : trimCR(line), m, &caps);
  };
  // The control is polled every few hundred candidate lines.
  unsigned polls = 0;
  auto stopNow = [&] { return ctl && (++polls & 255u) == 0 && ctl->stop(); };

  if ((!m.regex || !m.re) && folded) {
    LineCursor c(data, std::string_view(), walk);
    while (c.valid()) {
      if (stopNow()) return false;
      size_t at = findFolded(data, m.lower, c.dataStart());
      if (at == std::string_view::npos) return true;
      c.toDataOffset(at);
      if (!c.valid()) return true;
      std::string_view line = walk ? c.line() : trimCR(c.line());
      if (findFolded(line, m.lower, 0) != std::string_view::npos) {
        if (!emit(c.number(), trimCR(c.line()), caps)) return true;
      }
      c.next();
    }
    return true;
  }
  if (!m.regex || !m.re) {
    LineCursor c(data, lower, walk);
    while (c.valid()) {
      if (stopNow()) return false;
      size_t at = findFrom(lower, m.lower, c.lowerStart());
      if (at == std::string_view::npos) return true;
      c.toLowerOffset(at);
      if (!c.valid()) return true;
      if (test(c.line(), c.lowerLine())) {
        if (!emit(c.number(), trimCR(c.line()), caps)) return true;
      }
      c.next();
    }
    return true;
  }

  LineCursor c(data, std::string_view(), walk);
  const RE2* finder = m.finder.get();
  // Lines are matched without their carriage returns, which the finder's
  // "$" does not skip.
  if (finder && m.finderLineEnds && !walk && data.find('\r') != std::string_view::npos)
    finder = nullptr;
  while (c.valid()) {
    if (stopNow()) return false;
    if (finder) {
      // No finder match crosses a line feed, so its end lies on the line
      // that holds it; the next search starts after that line.
      re2::StringPiece hit;
      if (!finder->Match(data, c.dataStart(), data.size(), RE2::UNANCHORED, &hit, 1)) return true;
      c.toDataOffset(static_cast<size_t>(hit.data() - data.data()));
      if (!c.valid()) return true;
    }
    if (test(c.line(), {})) {
      if (!emit(c.number(), trimCR(c.line()), caps)) return true;
    }
    c.next();
  }
  return true;
}

// The settings' exclude patterns prepared once for a walk; matches exactly
// what matchesExclude answers for the same patterns, without normalising and
// compiling every pattern again for every entry.
class ExcludeSet {
 public:
  explicit ExcludeSet(const std::vector<std::string>& patterns);
  bool matches(std::string_view rel) const;

 private:
  std::vector<std::string> literals_;
  std::vector<std::string> globs_;
  std::vector<std::vector<std::string>> paths_;
};

}  // namespace zv::index::grep_detail
