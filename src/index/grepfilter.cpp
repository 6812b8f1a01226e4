// The file filter of one request (globs, path specs, excludes, the code or
// docs kind) and the settings' exclude patterns of a walk (see grep.h).
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "base/text.h"
#include "index/grep.h"
#include "index/grep_parts.h"
#include "platform/paths.h"

namespace zv::index {
namespace {

bool hasGlobMeta(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// Empty segments are kept: "a//b" gives "a", "", "b", and an empty string gives one empty segment.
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

// ---- Glob -------------------------------------------------------------------

// One character of a class; false when malformed.
bool classChar(std::string_view p, size_t& i, char32_t& out) {
  // There is no escape form: "-" and "]" can't be members of a class, and a backslash stands for
  // itself.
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
    // "]" closes the class only after at least one range, so "[]" and "[^]" fail in classChar as
    // malformed.
    if (i < p.size() && p[i] == ']' && nrange > 0) {
      ++i;
      break;
    }
    char32_t lo = 0, hi = 0;
    if (!classChar(p, i, lo)) {
      ok = false;
      return false;
    }
    // A single character is the range from itself to itself; "[a-cx]" is read as a..c, then x..x.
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
    // A hit doesn't end the loop, since i has to reach the closing bracket for the caller to go on
    // behind it. A reversed range such as "z-a" is well formed and holds nothing.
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
      // Only the syntax counts here, so the character tested is arbitrary and the result is
      // dropped; the call also moves i past the class.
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
      // A trailing star takes the whole rest, "/" included, unless a backslash is in it.
      if (pi == p.size()) return s.find('\\', si) == std::string_view::npos;
      // The star first takes nothing, then one more character each round, with the rest of the
      // glob tried by recursion: "*.h" on "grep.h" fails at k = 0 to 3 and matches at 4.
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
      // matchClass has already moved pi past the class, so only si is advanced below.
      if (!matchClass(p, pi, sr.rune, ok) || !ok) return false;
      si += sr.size;
      continue;
    }
    DecodedRune pr = decodeRune(p, pi);
    // The bytes are compared, not the runes: undecodable bytes share kRuneError, and two different
    // ones would otherwise pass as equal.
    if (pr.size != sr.size || p.substr(pi, pr.size) != s.substr(si, sr.size)) return false;
    pi += pr.size;
    si += sr.size;
  }
  return si == s.size();
}

}  // namespace

namespace grep_detail {

// ---- Exclude patterns ---------------------------------------------------------

ExcludeSet::ExcludeSet(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string pat = platform::toSlash(trimSpace(raw));
    size_t a = pat.find_first_not_of('/');
    // A pattern that is blank or only slashes is dropped here, which also keeps a from being npos
    // in the substr below.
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

bool ExcludeSet::matches(std::string_view rel) const {
  if (literals_.empty() && globs_.empty() && paths_.empty()) return false;
  std::string p = toLower(platform::toSlash(rel));
  if (p.empty() || p == ".") return false;
  const std::vector<std::string> segs = splitSegments(p);
  // Every segment is tested, folders as well as the file name, so the literal "build" excludes
  // "src/build/a.txt" and all else under that folder.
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

}  // namespace grep_detail

// ---- Filter ------------------------------------------------------------------------

std::vector<std::string> grepSpecList(const std::vector<std::string>& values) {
  // Values may hold several specs parted by commas: "./src/, lib" gives "src" and "lib". Blank
  // pieces and "." are dropped, so the list can end up empty, which GrepFilter takes as no
  // restriction.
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
  // globMatchAt relies on a well-formed glob, so this test comes first; a malformed glob matches
  // no path.
  if (!globWellFormed(glob)) return false;
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return globMatchAt(glob, 0, base, 0) || globMatchAt(glob, 0, path, 0);
}

bool grepPathSpecMatch(std::string_view spec, std::string_view path) {
  std::string s = toLower(platform::toSlash(spec));
  std::string p = toLower(platform::toSlash(path));
  // Without wildcards the spec is a plain string prefix, not bound to whole folders: "src/in"
  // accepts "src/index/grep.cpp".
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
    // Only the folders are looked at, so "docs/gen.cpp" is a doc path but a file itself named
    // "docs" is not.
    for (const auto& seg : splitSegments(std::string_view(p).substr(0, slash)))
      if (seg == "docs" || seg == "doc" || seg == "documentation") return true;
  }
  // The stem ends at the last dot: "README.txt" gives "readme" and counts, "readme.en.txt" gives
  // "readme.en" and doesn't.
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  for (const char* n : {"readme", "notice", "authors", "license", "changelog", "contributing"})
    if (stem == n) return true;
  return false;
}

// This must stay in step with accept: grepIndexed skips accept for every record when it is true. A
// kind other than "code" or "docs" filters nothing.
bool GrepFilter::acceptsAll() const {
  return glob.empty() && paths.empty() && excludes.empty() && kind != "code" && kind != "docs";
}

bool GrepFilter::accept(std::string_view rawPath) const {
  if (acceptsAll()) return true;  // no filter
  std::string path = platform::toSlash(rawPath);
  if (!glob.empty() && !grepGlobMatch(glob, path)) return false;
  if (!paths.empty()) {
    bool any = false;
    // One matching spec is enough, whereas glob, paths, excludes and kind must all let the file
    // through.
    for (const auto& s : paths)
      if (grepPathSpecMatch(s, path)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  for (const auto& s : excludes) {
    // A spec without a slash goes to matchesExclude even when it has no wildcard; as a prefix,
    // "doc" would also drop "docker/run.cpp".
    bool hit =
        s.find('/') == std::string::npos ? matchesExclude({s}, path) : grepPathSpecMatch(s, path);
    if (hit) return false;
  }
  if (kind == "code") return !isDocPath(path);
  if (kind == "docs") return isDocPath(path);
  return true;
}

}  // namespace zv::index
