/*
 * Works on paths as text and never looks at the disk, so "a/link/.." becomes "a" wherever the link
 * leads. Joining, splitting and the containment test all go through cleanPath(), which takes both
 * kinds of slash and writes "/". An empty path cleans to ".", while pathKey() keeps it empty so
 * that "no path" stays distinct from the current folder.
 */
#include "platform/paths.h"

#include <cctype>
#include <vector>

namespace zv::platform {

namespace {

bool isSep(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::string toSlash(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Splits into elements, resolves "." and "..", and joins what is left: "/a/./b//../c/" leaves a
// and c, giving "/a/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = isSep(p.front());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && isSep(p[i]))
      ++i;
    size_t j = i;
    while (j < p.size() && !isSep(p[j]))
      ++j;
    if (j > i) {
      std::string_view e = p.substr(i, j - i);
      if (e == ".") {
        // dropped
      } else if (e == "..") {
        // A kept ".." must not be cancelled by the next one: "../../a" stays whole, and
        // "a/../../b" gives "../b".
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!rooted) {
          parts.push_back(e);  // a relative path keeps its leading ".."
        }                      // ".." above "/" is dropped
      } else {
        parts.push_back(e);
      }
    }
    i = j;
  }
  std::string out;
  if (rooted) out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string pathKey(std::string_view p) {
  if (p.empty()) return std::string();
  return cleanPath(p);
}

bool isAbsPath(std::string_view p) {
  return !p.empty() && isSep(p.front());
}

std::string joinPath(std::string_view base, std::string_view rel) {
  // An absolute rel replaces the base, and ".." may climb out of it: "/a" joined with "/b" or with
  // "../b" gives "/b".
  if (isAbsPath(rel) || base.empty()) return cleanPath(rel);
  if (rel.empty()) return cleanPath(base);
  std::string s(base);
  s += '/';
  s.append(rel);
  return cleanPath(s);
}

std::string baseName(std::string_view p) {
  std::string c = cleanPath(p);
  if (c == "/") return c;
  size_t k = c.rfind('/');
  return k == std::string::npos ? c : c.substr(k + 1);
}

std::string dirName(std::string_view p) {
  std::string c = cleanPath(p);
  size_t k = c.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return c.substr(0, k);
}

bool pathIsUnder(std::string_view p, std::string_view root) {
  if (p.empty() || root.empty()) return false;
  std::string a = cleanPath(p);
  std::string r = cleanPath(root);
  if (isAbsPath(a) != isAbsPath(r)) return false;
  if (a == r) return true;
  if (r == "/") return true;
  // Cleaning leaves any climb at the front, so "../a" is outside while a file named "..a" is
  // inside.
  if (r == ".") return a != ".." && a.rfind("../", 0) != 0;
  // The separator test keeps "/a/bc" from counting as under "/a/b"; the size test makes that index
  // valid.
  return a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/';
}

bool isReservedDeviceName(std::string_view element) {
  // Only the text before the first dot counts, without trailing spaces and in any case: "nul .txt"
  // is reserved, and so is "com1.log", but not "com10".
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.remove_suffix(1);
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  std::string u;
  for (char c : stem)
    u += up(c);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  if (u.size() == 4 && (u.compare(0, 3, "COM") == 0 || u.compare(0, 3, "LPT") == 0) &&
      u[3] >= '1' && u[3] <= '9')
    return true;
  return false;
}

const char* nullDevice() {
  return "/dev/null";
}

}  // namespace zv::platform
