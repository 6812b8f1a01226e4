/*
 * Turns paths and patterns given by callers into one normal form and decides whether two such
 * forms can touch the same file. Normalizing settles first whether the text is a pattern, because
 * patterns are handled as text while plain paths are resolved against the root and marked as
 * folders with a trailing "/". The overlap test relies on that mark and branches on which side is
 * a pattern. Patterns and paths are then split into segments and matched recursively, one segment
 * at a time. Two patterns are compared by a cheaper test that may report an overlap where none
 * exists.
 */
#include "writes/claimpath.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/pathguard.h"
#include "base/text.h"
#include "platform/paths.h"
#include "writes/lease.h"

namespace zv::writes {

namespace {

bool isGlobChar(char c) {
  return c == '*' || c == '?' || c == '[';
}

// Only the outer slashes are stripped. An inner "//" still gives an empty segment, so "a//b"
// becomes "a", "", "b", and claimNormGlob has to drop it.
std::vector<std::string> splitSegs(std::string_view key) {
  while (!key.empty() && key.front() == '/')
    key.remove_prefix(1);
  while (!key.empty() && key.back() == '/')
    key.remove_suffix(1);
  std::vector<std::string> out;
  if (key.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    out.emplace_back(
        key.substr(start, slash == std::string_view::npos ? key.size() - start : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joinSegs(const std::vector<std::string>& segs) {
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinRoot(std::string_view root, std::string_view rel) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// A bracket expression beginning at p[i] == '['; the index after its "]", or
// npos when it is malformed (unclosed, empty, a bad range).
size_t classEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  size_t first = j;
  while (j < p.size() && (p[j] != ']' || j == first)) {
    if (p[j] == ']') return std::string_view::npos;  // "[]" is empty
    // A "-" just before the "]" is a plain character, so "[a-]" holds 'a' and '-'. classHit must
    // read ranges the same way. A reversed range such as "[z-a]" makes the whole class malformed.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      if (static_cast<unsigned char>(p[j]) > static_cast<unsigned char>(p[j + 2]))
        return std::string_view::npos;
      j += 3;
    } else {
      ++j;
    }
  }
  if (j >= p.size() || j == first) return std::string_view::npos;
  return j + 1;
}

// Needs an end that classEnd really returned, since the bytes are read without bounds checks. With
// "[^a-c]", 'b' falls in the range, so hit equals neg and the answer is false; 'd' gives true.
bool classHit(std::string_view p, size_t i, size_t end, unsigned char c) {
  size_t j = i + 1;
  bool neg = false;
  if (p[j] == '^') neg = true, ++j;
  bool hit = false;
  const size_t last = end - 1;  // the closing "]"
  while (j < last) {
    unsigned char lo = static_cast<unsigned char>(p[j]);
    if (j + 2 < last && p[j + 1] == '-') {
      unsigned char hi = static_cast<unsigned char>(p[j + 2]);
      if (c >= lo && c <= hi) hit = true;
      j += 3;
    } else {
      if (c == lo) hit = true;
      ++j;
    }
  }
  return hit != neg;
}

bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[') continue;
    size_t e = classEnd(p, i);
    if (e == std::string_view::npos) return false;
    // Jumps to the closing "]" and lets the loop step past it, so a '[' inside a class is not
    // taken for the start of another.
    i = e - 1;
  }
  return true;
}

// Needs a pattern that passed wellFormed, because the result of classEnd is used here without a
// check for npos. After a run of '*' it tries the rest of the pattern at each later position: for
// "a*b" against "axb", 'b' fails at 'x' and then matches at the end.
bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*')
        ++pi;
      if (pi == p.size()) return true;
      for (size_t k = si; k <= s.size(); ++k)
        if (matchFrom(p, pi, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      ++pi, ++si;
    } else if (c == '[') {
      size_t e = classEnd(p, pi);
      if (!classHit(p, pi, e, static_cast<unsigned char>(s[si]))) return false;
      pi = e, ++si;
    } else {
      if (c != s[si]) return false;
      ++pi, ++si;
    }
  }
  return si == s.size();
}

std::string keyWithFolderMark(std::string_view p) {
  std::string k = normalizeLockKey(p);
  // Puts the folder mark back if the key has lost it. Without it the folder "src/" and the file
  // "src" would share a key, and the prefix tests in claimPathsOverlap would have no "/" to stop
  // at.
  if (!p.empty() && p.back() == '/' && (k.empty() || k.back() != '/')) k += '/';
  return k;
}

}  // namespace

bool claimIsGlob(std::string_view s) {
  return std::any_of(s.begin(), s.end(), isGlobChar);
}

std::optional<std::string> claimNormPath(std::string_view root, std::string_view path) {
  std::string s(trimSpace(platform::toSlash(path)));
  if (claimIsGlob(s)) return claimNormGlob(root, s);
  if (s.empty() || s == "." || s == "/" || s == "./") return std::string("/");
  std::string bare = s;
  while (!bare.empty() && bare.back() == '/')
    bare.pop_back();
  if (std::optional<std::string> rel = teamLockRelPath(root, bare)) {
    // A trailing "/" from the caller makes it a folder even when nothing exists on disk. Without
    // one the disk decides, so the same text can normalize differently once the folder is created.
    if (s.back() == '/') return *rel + "/";
    if (isFolder(joinRoot(root, *rel))) return *rel + "/";
    return *rel;
  }
  // No relative path can also mean the root itself: "src/.." cleans to the root and claims the
  // whole project. Everything else that gets here is outside.
  std::string t = platform::isAbsPath(s) ? s : joinRoot(root, s);
  if (platform::cleanPath(t) == platform::cleanPath(root)) return std::string("/");
  return std::nullopt;
}

std::optional<std::string> claimNormGlob(std::string_view root, std::string_view pattern) {
  std::string g(trimSpace(platform::toSlash(pattern)));
  std::string rootKey = platform::pathKey(root);
  if (!rootKey.empty() && rootKey != "/" && g.size() > rootKey.size() &&
      g.compare(0, rootKey.size(), rootKey) == 0 && g[rootKey.size()] == '/')
    g = g.substr(rootKey.size() + 1);
  std::vector<std::string> segs;
  for (std::string& seg : splitSegs(g)) {
    if (seg.empty() || seg == ".") continue;
    // Dot segments are never resolved in a pattern, so ".." is refused even where it would stay
    // inside the root.
    if (seg == "..") return std::nullopt;
    segs.push_back(std::move(seg));
  }
  bool allStars =
      std::all_of(segs.begin(), segs.end(), [](const std::string& x) { return x == "**"; });
  if (segs.empty() || allStars) return std::string("/");
  if (segs.back() == "**") {
    std::vector<std::string> head(segs.begin(), segs.end() - 1);
    std::string joined = joinSegs(head);
    if (!claimIsGlob(joined)) return joined + "/";
  }
  return joinSegs(segs);
}

std::vector<std::string> claimGlobSegs(std::string_view g) {
  std::vector<std::string> segs = splitSegs(normalizeLockKey(g));
  if (segs.size() == 1 && segs[0] != "**") segs.insert(segs.begin(), "**");
  return segs;
}

std::vector<std::string> claimPathSegs(std::string_view p) {
  return splitSegs(normalizeLockKey(p));
}

bool claimSegMatch(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  return matchFrom(pattern, 0, name, 0);
}

namespace {

bool segHit(const std::string& g, const std::string& name) {
  return g == name || claimSegMatch(g, name);
}

}  // namespace

bool claimGlobFull(const std::vector<std::string>& g, size_t gi, const std::vector<std::string>& p,
                   size_t pi, size_t pend) {
  if (gi == g.size()) return pi == pend;
  if (g[gi] == "**") {
    if (claimGlobFull(g, gi + 1, p, pi, pend)) return true;
    return pi < pend && claimGlobFull(g, gi, p, pi + 1, pend);
  }
  return pi < pend && segHit(g[gi], p[pi]) && claimGlobFull(g, gi + 1, p, pi + 1, pend);
}

bool claimGlobUnder(const std::vector<std::string>& g, size_t gi, const std::vector<std::string>& d,
                    size_t di) {
  if (di == d.size()) return true;
  if (gi == g.size()) return false;
  if (g[gi] == "**") return claimGlobUnder(g, gi + 1, d, di) || claimGlobUnder(g, gi, d, di + 1);
  return segHit(g[gi], d[di]) && claimGlobUnder(g, gi + 1, d, di + 1);
}

bool claimGlobHitsPath(std::string_view g, std::string_view p) {
  std::vector<std::string> gs = claimGlobSegs(g);
  std::vector<std::string> ps = claimPathSegs(p);
  if (!p.empty() && p.back() == '/') return claimGlobUnder(gs, 0, ps, 0);
  for (size_t i = 1; i <= ps.size(); ++i)
    if (claimGlobFull(gs, 0, ps, 0, i)) return true;
  return false;
}

bool claimSegsOverlap(std::string_view x, std::string_view y) {
  if (x == y) return true;
  bool gx = claimIsGlob(x), gy = claimIsGlob(y);
  if (gx && gy) {
    auto head = [](std::string_view s) { return s.substr(0, s.find_first_of("*?[")); };
    auto tail = [](std::string_view s) {
      size_t last = s.find_last_of("*?]");
      return last == std::string_view::npos ? s : s.substr(last + 1);
    };
    std::string_view hx = head(x), hy = head(y), tx = tail(x), ty = tail(y);
    bool heads = hx.starts_with(hy) || hy.starts_with(hx);
    bool tails = tx.ends_with(ty) || ty.ends_with(tx);
    return heads && tails;
  }
  if (gx) return claimSegMatch(x, y);
  if (gy) return claimSegMatch(y, x);
  return false;
}

bool claimGlobsOverlap(std::string_view a, std::string_view b) {
  std::vector<std::string> as = claimGlobSegs(a);
  std::vector<std::string> bs = claimGlobSegs(b);
  for (size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    // A "**" can stand for any folders, so the walk gives up here and assumes an overlap. That is
    // why "*.go" and "*.ts", both preceded by "**", count as overlapping.
    if (as[i] == "**" || bs[i] == "**") return true;
    if (!claimSegsOverlap(as[i], bs[i])) return false;
  }
  return true;
}

bool claimPathsOverlap(std::string_view a, std::string_view b) {
  if (a == "/" || b == "/") return true;
  bool ga = claimIsGlob(a), gb = claimIsGlob(b);
  if (ga && gb) return claimGlobsOverlap(a, b);
  if (ga) return claimGlobHitsPath(a, b);
  if (gb) return claimGlobHitsPath(b, a);
  std::string ka = keyWithFolderMark(a), kb = keyWithFolderMark(b);
  if (ka == "/" || kb == "/") return true;
  if (ka == kb) return true;
  // Only a key ending in "/" can contain another, so "src/" covers "src/a.go" while the file "src"
  // covers nothing.
  if (!ka.empty() && ka.back() == '/' && kb.starts_with(ka)) return true;
  if (!kb.empty() && kb.back() == '/' && ka.starts_with(kb)) return true;
  return false;
}

ClaimOverlap claimOverlaps(const std::vector<std::string>& first,
                           const std::vector<std::string>& second) {
  ClaimOverlap out;
  auto addOnce = [](std::vector<std::string>& v, const std::string& s) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
  };
  for (const std::string& f : first)
    for (const std::string& s : second)
      if (claimPathsOverlap(f, s)) {
        addOnce(out.theirs, s);
        addOnce(out.mine, f);
      }
  return out;
}

std::vector<std::string> claimShow(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (size_t i = 0; i < paths.size() && i < 6; ++i)
    out.push_back(paths[i] == "/" ? std::string("(the whole project)") : paths[i]);
  // Exactly six paths get no count entry; eight give "+2" as a seventh entry.
  if (paths.size() > 6) out.push_back("+" + std::to_string(paths.size() - 6));
  return out;
}

std::string claimShowJoined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& s : claimShow(paths)) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace zv::writes
