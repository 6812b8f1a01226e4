#include "index/grep.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/clock.h"
#include "base/pathguard.h"
#include "base/settings.h"
#include "base/text.h"
#include "index/candidates.h"
#include "index/seams.h"
#include "platform/paths.h"
#include "projects/registry.h"

namespace zv::index {
namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

std::string_view trimCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r')
    s.remove_suffix(1);
  return s;
}

bool containsLowerPattern(std::string_view lowerText, std::string_view lowerPat) {
  if (lowerPat.empty()) return true;
  if (lowerPat.size() > lowerText.size()) return false;
  return ::memmem(lowerText.data(), lowerText.size(), lowerPat.data(), lowerPat.size()) != nullptr;
}

// Offset of the first occurrence at or after `from`, or npos.
size_t findFrom(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// ---- ASCII contents ----------------------------------------------------------
// The lower case of an ASCII content is its ASCII folding byte for byte, so
// such a content keeps no lower-case copy: literal text is searched in it
// with the folding done while comparing.

bool isAscii(std::string_view s) {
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
size_t findFolded(std::string_view hay, std::string_view lowerNeedle, size_t from) {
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

size_t lineEndAt(std::string_view s, size_t from) {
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

// The lines of a content split at every line feed (a final one gives a last,
// empty line), without trailing carriage returns.
std::vector<std::string_view> splitAllLines(std::string_view data) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t e = lineEndAt(data, start);
    out.push_back(trimCR(data.substr(start, e - start)));
    if (e >= data.size()) break;
    start = e + 1;
  }
  return out;
}

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string> splitSegments(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t e = s.find('/', start);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(start, e - start));
    start = e + 1;
  }
  return out;
}

// The settings' exclude patterns prepared once for a walk; matches exactly
// what matchesExclude answers for the same patterns, without normalising and
// compiling every pattern again for every entry.
class ExcludeSet {
 public:
  explicit ExcludeSet(const std::vector<std::string>& patterns) {
    for (const auto& raw : patterns) {
      std::string pat = platform::toSlash(trimSpace(raw));
      size_t a = pat.find_first_not_of('/');
      if (a == std::string::npos) continue;
      size_t b = pat.find_last_not_of('/');
      pat = toLower(std::string_view(pat).substr(a, b - a + 1));
      if (pat.empty()) continue;
      if (pat.find('/') != std::string::npos) {
        paths_.push_back(splitSegments(pat));
      } else if (pat.find_first_of("*?[]\\") == std::string::npos) {
        literals_.push_back(std::move(pat));  // a glob without metacharacters is the name itself
      } else {
        globs_.push_back(std::move(pat));
      }
    }
  }
  bool matches(std::string_view rel) const {
    if (literals_.empty() && globs_.empty() && paths_.empty()) return false;
    std::string p = toLower(platform::toSlash(rel));
    if (p.empty() || p == ".") return false;
    const std::vector<std::string> segs = splitSegments(p);
    for (const auto& seg : segs) {
      for (const auto& l : literals_)
        if (seg == l) return true;
      for (const auto& g : globs_)
        if (globMatch(g, seg)) return true;
    }
    for (const auto& ps : paths_)
      if (excludePathMatch(ps, segs)) return true;
    return false;
  }

 private:
  std::vector<std::string> literals_;
  std::vector<std::string> globs_;
  std::vector<std::vector<std::string>> paths_;
};

// ---- Glob -------------------------------------------------------------------

// One character of a class; false when malformed.
bool classChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  DecodedRune d = decodeRune(p, i);
  out = d.rune;
  i += d.size;
  return true;
}

// Matches a class starting at p[i] == '['; advances i past it. ok false when
// the class is malformed.
bool matchClass(std::string_view p, size_t& i, char32_t r, bool& ok) {
  ++i;  // '['
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool match = false;
  int nrange = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && nrange > 0) {
      ++i;
      break;
    }
    char32_t lo = 0, hi = 0;
    if (!classChar(p, i, lo)) {
      ok = false;
      return false;
    }
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!classChar(p, i, hi)) {
        ok = false;
        return false;
      }
    }
    if (i >= p.size()) {
      ok = false;
      return false;
    }
    if (lo <= r && r <= hi) match = true;
    ++nrange;
  }
  return match != negated;
}

// True when the glob is well formed.
bool globWellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      bool ok = true;
      matchClass(p, i, 0, ok);
      if (!ok) return false;
      continue;
    }
    i += decodeRune(p, i).size;
  }
  return true;
}

// Matches the whole name against the (well-formed) glob; "*" and "?" never
// take a backslash.
bool globMatchAt(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*')
        ++pi;
      if (pi == p.size()) return s.find('\\', si) == std::string_view::npos;
      for (size_t k = si;;) {
        if (globMatchAt(p, pi, s, k)) return true;
        if (k >= s.size() || s[k] == '\\') return false;
        k += decodeRune(s, k).size;
      }
    }
    if (si >= s.size()) return false;
    DecodedRune sr = decodeRune(s, si);
    if (c == '?') {
      if (s[si] == '\\') return false;
      ++pi;
      si += sr.size;
      continue;
    }
    if (c == '[') {
      bool ok = true;
      if (!matchClass(p, pi, sr.rune, ok) || !ok) return false;
      si += sr.size;
      continue;
    }
    DecodedRune pr = decodeRune(p, pi);
    if (pr.size != sr.size || p.substr(pi, pr.size) != s.substr(si, sr.size)) return false;
    pi += pr.size;
    si += sr.size;
  }
  return si == s.size();
}

}  // namespace

// ---- Pattern reading ------------------------------------------------------------

bool grepHasMeta(std::string_view pattern) {
  return pattern.find_first_of(kGrepMetaChars) != std::string_view::npos;
}

bool grepReadsAsRegex(std::string_view pattern, std::string_view mode) {
  if (mode == "regex") return true;
  if (mode == "literal") return false;
  return grepHasMeta(pattern);
}

Result<GrepMatcher> grepCompile(std::string_view pattern, std::string_view mode) {
  GrepMatcher m;
  std::string clean = grepSanitize(pattern);
  m.lower = grepLower(clean);
  m.regex = grepReadsAsRegex(pattern, mode);
  if (!m.regex) return m;
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_longest_match(false);
  auto re = std::make_shared<RE2>("(?i)" + clean, opt);
  if (!re->ok()) return Status::invalidArgument(std::string(kGrepInvalidPattern));
  m.groups = re->NumberOfCapturingGroups();
  m.re = std::move(re);

  // The candidate finder. "\A" and "\z" mean the line's ends only when
  // lines are matched alone, and inline flags could turn line mode off.
  const bool lineAnchors = clean.find_first_of("^$") != std::string::npos;
  const bool textAnchors =
      clean.find("\\A") != std::string::npos || clean.find("\\z") != std::string::npos;
  if (!textAnchors && !(lineAnchors && clean.find("(?") != std::string::npos)) {
    RE2::Options fo = opt;
    fo.set_never_nl(true);
    auto finder = std::make_shared<RE2>((lineAnchors ? "(?im)" : "(?i)") + clean, fo);
    if (finder->ok()) {
      m.finder = std::move(finder);
      m.finderLineEnds = lineAnchors;
    }
  }
  return m;
}

bool grepMatchLine(std::string_view line, const GrepMatcher& m,
                   std::vector<std::string>* captures) {
  if (captures) captures->clear();
  if (!m.regex || !m.re) {
    if (m.lower.empty()) return true;
    return containsLowerPattern(grepLower(line), m.lower);
  }
  if (m.groups <= 0) return RE2::PartialMatch(line, *m.re);
  std::vector<re2::StringPiece> sub(static_cast<size_t>(m.groups) + 1);
  if (!m.re->Match(line, 0, line.size(), RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size())))
    return false;
  if (captures) {
    for (size_t i = 1; i < sub.size(); ++i)
      captures->emplace_back(sub[i].data() ? std::string(sub[i].data(), sub[i].size())
                                           : std::string());
  }
  return true;
}

// ---- Filter ------------------------------------------------------------------------

std::vector<std::string> grepSpecList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t e = v.find(',', start);
      if (e == std::string::npos) e = v.size();
      std::string piece =
          platform::toSlash(trimSpace(std::string_view(v).substr(start, e - start)));
      size_t a = piece.find_first_not_of('/');
      size_t b = piece.find_last_not_of('/');
      piece = a == std::string::npos ? std::string() : piece.substr(a, b - a + 1);
      if (hasPrefix(piece, "./")) piece = piece.substr(2);
      if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
      start = e + 1;
    }
  }
  return out;
}

bool grepGlobMatch(std::string_view glob, std::string_view path) {
  if (!globWellFormed(glob)) return false;
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return globMatchAt(glob, 0, base, 0) || globMatchAt(glob, 0, path, 0);
}

bool grepPathSpecMatch(std::string_view spec, std::string_view path) {
  std::string s = toLower(platform::toSlash(spec));
  std::string p = toLower(platform::toSlash(path));
  if (!hasGlobMeta(s)) return hasPrefix(p, s);
  if (s.find('/') == std::string::npos) return matchesExclude({s}, p);
  return excludePathMatch(splitSegments(s), splitSegments(p));
}

bool isDocPath(std::string_view path) {
  std::string p = toLower(platform::toSlash(path));
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (const char* e : {".md", ".mdx", ".rst", ".adoc", ".markdown"})
    if (ext == e) return true;
  if (slash != std::string::npos) {
    for (const auto& seg : splitSegments(std::string_view(p).substr(0, slash)))
      if (seg == "docs" || seg == "doc" || seg == "documentation") return true;
  }
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (const char* n : {"readme", "notice", "authors", "license", "changelog", "contributing"})
    if (stem == n) return true;
  return false;
}

bool GrepFilter::accept(std::string_view rawPath) const {
  std::string path = platform::toSlash(rawPath);
  if (!glob.empty() && !grepGlobMatch(glob, path)) return false;
  if (!paths.empty()) {
    bool any = false;
    for (const auto& s : paths)
      if (grepPathSpecMatch(s, path)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  for (const auto& s : excludes) {
    bool hit =
        s.find('/') == std::string::npos ? matchesExclude({s}, path) : grepPathSpecMatch(s, path);
    if (hit) return false;
  }
  if (kind == "code") return !isDocPath(path);
  if (kind == "docs") return isDocPath(path);
  return true;
}

// ---- Content -------------------------------------------------------------------------

bool grepIsBinary(std::string_view content) {
  size_t n = std::min(content.size(), kGrepBinaryProbe);
  return std::memchr(content.data(), '\0', n) != nullptr;
}

namespace {
// True when the text is valid UTF-8 (ASCII runs checked eight bytes at a time).
bool validUTF8Fast(std::string_view content) {
  size_t i = 0;
  const size_t n = content.size();
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, content.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(content[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(content, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}
}  // namespace

std::string grepSanitize(std::string_view content) {
  return validUTF8Fast(content) ? std::string(content) : sanitizeUTF8(content);
}

std::string grepSanitize(std::string&& content) {
  if (validUTF8Fast(content)) return std::move(content);
  return sanitizeUTF8(content);
}

std::string grepLower(std::string_view s) {
  std::string out;
  out.resize(s.size());
  size_t o = 0;
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size() && o + 8 <= out.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        // Eight ASCII bytes: add 0x20 to each byte in 'A'..'Z'.
        uint64_t ge = w + 0x3f3f3f3f3f3f3f3fULL;  // high bit set from 'A' (0x41) on
        uint64_t gt = w + 0x2525252525252525ULL;  // high bit set above 'Z' (0x5a)
        uint64_t upper = (ge & ~gt) & 0x8080808080808080ULL;
        w |= upper >> 2;
        std::memcpy(out.data() + o, &w, 8);
        i += 8;
        o += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (o >= out.size()) out.resize(o + 1 + (s.size() - i));
      out[o++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    char32_t r = d.rune == kRuneError && d.size == 1 ? kRuneError : runeToLower(d.rune);
    char enc[4];
    size_t n;
    if (r < 0x80) {
      enc[0] = static_cast<char>(r);
      n = 1;
    } else if (r < 0x800) {
      enc[0] = static_cast<char>(0xC0 | (r >> 6));
      enc[1] = static_cast<char>(0x80 | (r & 0x3F));
      n = 2;
    } else if (r < 0x10000) {
      enc[0] = static_cast<char>(0xE0 | (r >> 12));
      enc[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      enc[2] = static_cast<char>(0x80 | (r & 0x3F));
      n = 3;
    } else {
      enc[0] = static_cast<char>(0xF0 | (r >> 18));
      enc[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      enc[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      enc[3] = static_cast<char>(0x80 | (r & 0x3F));
      n = 4;
    }
    if (o + n > out.size()) out.resize(o + n + (s.size() - i));
    std::memcpy(out.data() + o, enc, n);
    o += n;
    i += d.size;
  }
  out.resize(o);
  return out;
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Status::error("read " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Status::error("read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Status::error("read " + path + ": not a regular file");
  if (st.st_size > maxBytes) return Status::error("read " + path + ": too large");
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (static_cast<int64_t>(out.size()) > maxBytes)
        return Status::error("read " + path + ": too large");
      // The file grew since fstat: hold at most one byte past the limit.
      out.resize(std::min<size_t>(out.size() + 4096, static_cast<size_t>(maxBytes) + 1));
    }
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::error("read " + path + ": " + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  if (static_cast<int64_t>(got) > maxBytes) return Status::error("read " + path + ": too large");
  return out;
}

// ---- Indexed search ---------------------------------------------------------------------

std::shared_ptr<const Store::GrepEntry> grepData(Store& st, const std::string& root,
                                                 const CachedRecord& rec) {
  if (rec.Size > kGrepMaxFileBytes) return nullptr;
  auto& gc = st.grepCache();
  std::shared_ptr<const Store::GrepEntry> have;
  {
    std::lock_guard<std::mutex> lk(gc.mu);
    gc.lastUse = clockOr(gc.clock).now();
    if (gc.files) {
      auto it = gc.files->find(rec.Path);
      if (it != gc.files->end()) have = it->second;
    }
  }
  auto abs = readablePath(root, rec.Path);
  if (!abs || shouldSkip(rec.Path)) return nullptr;
  struct stat sb;
  if (::stat(abs->c_str(), &sb) != 0) return nullptr;
  if (!S_ISREG(sb.st_mode) || sb.st_size > kGrepMaxFileBytes) return nullptr;
  const int64_t mod = mtimeNs(sb);
  const int64_t size = static_cast<int64_t>(sb.st_size);
  // Served from memory only while the file's stamps are the stored ones.
  if (have && have->mod == mod && have->size == size) return have;

  auto raw = readRegularFile(*abs, kGrepMaxFileBytes);
  if (!raw || grepIsBinary(*raw)) return nullptr;
  auto e = std::make_shared<Store::GrepEntry>();
  e->mod = mod;
  e->size = size;
  const size_t rawSize = raw->size();
  e->data = grepSanitize(std::move(*raw));
  if (!isAscii(e->data)) e->lower = grepLower(e->data);
  if (static_cast<int64_t>(rawSize) <= kGrepCacheFileMax) {
    const int64_t weight = static_cast<int64_t>(e->data.size() + e->lower.size());
    std::lock_guard<std::mutex> lk(gc.mu);
    if (!gc.files) gc.files.emplace();
    auto it = gc.files->find(rec.Path);
    if (it != gc.files->end())
      gc.bytes -= static_cast<int64_t>(it->second->data.size() + it->second->lower.size());
    if (gc.bytes + weight > kGrepCacheBudget) {
      gc.files->clear();
      gc.bytes = 0;
    }
    (*gc.files)[rec.Path] = e;
    gc.bytes += weight;
  }
  return e;
}

bool grepCacheCutIfIdle(Store& st, Clock::Duration idle) {
  auto& gc = st.grepCache();
  std::optional<std::unordered_map<std::string, std::shared_ptr<const Store::GrepEntry>>> gone;
  {
    std::lock_guard<std::mutex> lk(gc.mu);
    if (!gc.files || clockOr(gc.clock).now() - gc.lastUse < idle) return false;
    gone = std::move(gc.files);
    gc.files.reset();
    gc.bytes = 0;
  }
  return true;  // the texts are freed here, outside the lock
}

bool grepCacheCutIdleStores(Clock::Duration idle) {
  bool cut = false;
  for (const std::string& root : projects::storeRegistryRoots())
    if (StorePtr st = projects::storeOpenFor(root)) cut = grepCacheCutIfIdle(*st, idle) || cut;
  return cut;
}

std::vector<GrepResult> grepOneCached(Store& st, const std::string& root, const CachedRecord& rec,
                                      const GrepMatcher& m, int64_t limit, int context,
                                      GrepControl* control, bool* complete) {
  std::vector<GrepResult> out;
  if (complete) *complete = true;
  auto content = grepData(st, root, rec);
  if (!content) return out;
  std::string_view data = content->data;
  std::string_view lower = content->lower;
  const bool folded = lower.empty();  // ASCII: no lower-case copy is kept
  // Whole-file test (the content searches below start with it).
  if (!m.regex || !m.re) {
    if (folded ? findFolded(data, m.lower, 0) == std::string_view::npos
               : !containsLowerPattern(lower, m.lower))
      return out;
  }
  const std::string file = platform::toSlash(rec.Path);
  const bool whole =
      scanContent(data, lower, folded, m, false, control,
                  [&](int64_t no, std::string_view text, std::vector<std::string>& caps) {
                    GrepResult r;
                    r.File = file;
                    r.Line = no;
                    r.Text = std::string(text);
                    r.Captures = std::move(caps);
                    out.push_back(std::move(r));
                    return static_cast<int64_t>(out.size()) < limit;
                  });
  if (!whole && complete) *complete = false;
  context = std::clamp(context, 0, kGrepMaxContext);
  if (context > 0 && !out.empty()) {
    auto lines = splitAllLines(data);
    const int64_t n = static_cast<int64_t>(lines.size());
    for (auto& r : out) {
      for (int64_t k = std::max<int64_t>(1, r.Line - context); k < r.Line; ++k)
        if (k <= n) r.Before.emplace_back(lines[static_cast<size_t>(k - 1)]);
      for (int64_t k = r.Line + 1; k <= r.Line + context && k <= n; ++k)
        r.After.emplace_back(lines[static_cast<size_t>(k - 1)]);
    }
  }
  return out;
}

std::vector<GrepResult> grepIndexed(Store& st, const std::string& root, const GrepMatcher& m,
                                    const GrepFilter& f, int64_t limit, int context, int workers,
                                    GrepControl* control) {
  if (limit <= 0) limit = kGrepDefaultLimit;
  context = std::clamp(context, 0, kGrepMaxContext);
  std::vector<CachedRecordPtr> cands;
  if (auto list = st.cachedFiles()) {
    for (const auto& rec : *list)
      if (rec && f.accept(rec->Path)) cands.push_back(rec);
  }
  if (workers <= 0) workers = static_cast<int>(std::thread::hardware_concurrency());
  workers = std::clamp(workers, 1, kGrepMaxWorkers);

  // One pool of workers over all candidates. The files searched form a
  // prefix of the candidate list that grows as workers finish; once that
  // prefix holds `limit` hits no further file is taken, so the answer is the
  // one of a search in path order cut at the limit.
  struct Slot {
    std::vector<GrepResult> hits;
    bool done = false;  // searched to its end (or to the limit)
  };
  std::vector<Slot> slots(cands.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> enough{false};
  std::mutex prefixMu;
  size_t prefixEnd = 0;    // slots [0, prefixEnd) are done
  int64_t prefixHits = 0;  // their hits
  auto work = [&] {
    for (;;) {
      if (enough.load(std::memory_order_relaxed)) return;
      if (control && control->stop()) return;
      size_t i = next.fetch_add(1);
      if (i >= cands.size()) return;
      Slot& slot = slots[i];
      bool complete = true;
      try {
        slot.hits = grepOneCached(st, root, *cands[i], m, limit, context, control, &complete);
      } catch (const std::exception&) {
        slot.hits.clear();  // the file is left out
        complete = true;
      }
      if (!complete) return;  // stopped inside the file
      std::lock_guard lk(prefixMu);
      slot.done = true;
      while (prefixEnd < slots.size() && slots[prefixEnd].done) {
        prefixHits += static_cast<int64_t>(slots[prefixEnd].hits.size());
        ++prefixEnd;
      }
      if (prefixHits >= limit) enough.store(true, std::memory_order_relaxed);
    }
  };
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(workers), cands.size()));
  std::vector<std::thread> threads;
  for (int k = 1; k < n; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers: the calling thread does the rest
    }
  }
  work();
  for (auto& t : threads)
    t.join();
  // A stopped search answers the files before the first one left unsearched.
  std::vector<GrepResult> out;
  for (size_t i = 0; i < prefixEnd && static_cast<int64_t>(out.size()) < limit; ++i)
    for (auto& r : slots[i].hits)
      out.push_back(std::move(r));
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

// ---- Walk ----------------------------------------------------------------------------------

void grepWalk(const GrepWalkRoot& w, const GrepMatcher& m, const GrepFilter& f, int64_t limit,
              std::vector<GrepResult>& out, GrepControl* control) {
  if (limit <= 0) limit = kGrepDefaultLimit;
  bool done = static_cast<int64_t>(out.size()) >= limit;
  const ExcludeSet excludes(w.excludes);
  auto full = [&] { return static_cast<int64_t>(out.size()) >= limit; };
  walkTree(w.dir, w.rel, [&](const WalkEntry& e) -> bool {
    if (done) return false;
    if (control && control->stop()) {
      done = true;
      return false;
    }
    const std::string name = platform::baseName(e.rel);
    if (!name.empty() && name[0] == '.') return false;
    if (e.isDir) {
      if (excludes.matches(e.rel)) return false;
      if (w.denied && w.denied(e.rel)) return false;
      return true;
    }
    if (!e.isRegular && !e.isLink) return false;  // FIFOs, sockets, devices
    if (shouldSkip(e.rel) || excludes.matches(e.rel)) return false;
    if (w.denied && w.denied(e.rel)) return false;
    int64_t size = e.size;
    if (e.isLink) {
      // A file link is followed only when it lands inside the base at a
      // place that may be read.
      if (!linkedPlaceDeniedReason(w.base, e.rel).empty()) return false;
      struct stat sb;
      if (::stat(e.abs.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
      size = static_cast<int64_t>(sb.st_size);
    }
    if (size > kGrepMaxFileBytes || !f.accept(e.rel)) return false;
    auto raw = readRegularFile(e.abs, kGrepMaxFileBytes);
    if (!raw || grepIsBinary(*raw)) return false;
    std::string data = grepSanitize(std::move(*raw));
    std::string lower;
    bool folded = false;
    if (!m.regex || !m.re) {
      folded = isAscii(data);
      if (folded) {
        if (findFolded(data, m.lower, 0) == std::string_view::npos) return false;
      } else {
        lower = grepLower(data);
        if (!containsLowerPattern(lower, m.lower)) return false;
      }
    }
    const size_t before = out.size();
    const bool whole =
        scanContent(data, lower, folded, m, true, control,
                    [&](int64_t no, std::string_view text, std::vector<std::string>& caps) {
                      GrepResult r;
                      r.File = e.rel;
                      r.Line = no;
                      r.Text = std::string(text);
                      r.Captures = std::move(caps);
                      out.push_back(std::move(r));
                      return !full();
                    });
    if (!whole) {
      out.resize(before);  // a file is answered whole or not at all
      done = true;
    }
    if (full()) done = true;
    return false;
  });
}

// ---- Project grep --------------------------------------------------------------------------

Result<std::vector<GrepResult>> grepFilesOpts(const std::string& root, std::string_view pattern,
                                              const GrepOptions& o) {
  const int64_t limit = o.limit <= 0 ? kGrepDefaultLimit : o.limit;
  auto m = grepCompile(pattern, o.mode);
  if (!m) return m.status();
  GrepFilter f{o.glob, o.paths, o.excludes, o.kind};
  std::shared_ptr<GrepControl> own = o.control ? o.control : std::make_shared<GrepControl>();
  GrepControl* ctl = own.get();

  if (auto st = projects::registryGet(root); st && *st) {
    auto list = (*st)->cachedFiles();
    if (list && !list->empty())
      return grepIndexed(**st, root, *m, f, limit, o.context, o.workers, ctl);
  }

  Settings s = loadConfig(root);
  std::vector<std::string> include = s.Include;
  if (include.empty()) include.push_back("*");
  std::vector<GrepResult> out;
  for (const auto& inc : include) {
    GrepWalkRoot w;
    w.base = root;
    w.excludes = s.Exclude;
    w.denied = [&root](const std::string& rel) { return indexingDeniedIn(root, rel); };
    if (inc == "*") {
      w.dir = root;
    } else {
      auto dir = containedPath(root, inc);
      if (!dir) continue;
      w.dir = *dir;
      w.rel = platform::cleanPath(platform::toSlash(inc));
    }
    struct stat sb;
    if (::stat(w.dir.c_str(), &sb) != 0) continue;
    grepWalk(w, *m, f, limit, out, ctl);
    if (static_cast<int64_t>(out.size()) >= limit || ctl->stopped()) break;
  }
  return out;
}

Result<std::vector<GrepResult>> grepFilesIn(const std::string& root, std::string_view pattern,
                                            std::string_view glob, std::string_view path,
                                            int64_t limit, int context) {
  GrepOptions o;
  o.glob = std::string(glob);
  o.paths = grepSpecList({std::string(path)});
  o.limit = limit;
  o.context = context;
  return grepFilesOpts(root, pattern, o);
}

}  // namespace zv::index
