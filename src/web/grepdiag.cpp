/*
 * Explains grep requests that may not mean what the caller intended. One part sorts out query
 * parameters with unknown names; the other finds path specs that match no indexed record, looks
 * for similar paths and words the result as a message. The functions depend on their arguments and
 * a fixed set of names, and grepPathMissingMessage expects what grepPathMissing returns.
 */
#include "web/grepdiag.h"

#include <algorithm>

#include "base/text.h"
#include "index/grep.h"
#include "platform/paths.h"

namespace zv::web {
namespace {


// The byte offset in `orig` of the character that starts at byte `lowerOff`
// of its lower case (lower-casing maps one character to one character).
size_t origOffset(std::string_view orig, std::string_view lower, size_t lowerOff) {
  // Both texts are walked one character at a time because a character and its lower case can
  // differ in length: the Kelvin sign takes three bytes, the letter k one.
  size_t o = 0, l = 0;
  while (l < lowerOff && o < orig.size() && l < lower.size()) {
    o += decodeRune(orig, o).size;
    l += decodeRune(lower, l).size;
  }
  return o;
}

}  // namespace

// Names added here must be in lower case, since the caller lower-cases a key before looking it up.
const std::set<std::string, std::less<>>& grepKnownParams() {
  static const std::set<std::string, std::less<>> known = {
      "q",  "glob",    "path",  "exclude",  "kind",    "offset", "limit",
      "re", "context", "agent", "worktree", "profile", "format", "_"};
  return known;
}

GrepStrays grepStrayParams(const std::vector<QueryPair>& pairs) {
  std::map<std::string, bool> unknown;  // name → has a non-empty value
  for (const auto& p : pairs) {
    if (grepKnownParams().count(toLower(p.key))) continue;
    // A new name starts as false, and one non-empty value is enough to turn it true: "x=&x=1"
    // lists x once, under strays. The key keeps its spelling, so "Foo" and "foo" are separate
    // entries.
    bool& v = unknown[p.key];
    v = v || !p.value.empty();
  }
  GrepStrays out;
  for (const auto& [name, valued] : unknown)
    (valued ? out.strays : out.flags).push_back(name);
  return out;
}

GrepPathCheck grepPathMissing(const index::RecordList& records,
                              const std::vector<std::string>& specs) {
  GrepPathCheck out;
  for (const auto& spec : specs) {
    // A spec with wildcards is never reported as missing, even when it matches nothing.
    if (spec.find_first_of("*?[") != std::string::npos) continue;
    bool exists = false;
    for (const auto& rec : records) {
      if (rec && index::grepPathSpecMatch(spec, rec->Path)) {
        exists = true;
        break;
      }
    }
    if (exists) continue;
    out.missing.push_back(spec);

    std::string needle = spec;
    // Slashes at both ends are dropped, so "/src/Web/" becomes "src/web". A spec of slashes alone
    // ends up empty and gets no suggestions.
    size_t a = needle.find_first_not_of('/');
    size_t b = needle.find_last_not_of('/');
    needle = a == std::string::npos ? std::string() : needle.substr(a, b - a + 1);
    needle = toLower(needle);
    std::vector<std::string> sugg;
    if (!needle.empty()) {
      // The slashes make whole names match: "web" finds "src/web/a.cpp" but not "src/myweb/a.cpp".
      // The slash put before each path lets a top-level name match too.
      const std::string folderNeedle = "/" + needle + "/";
      const std::string tailNeedle = "/" + needle;
      for (const auto& rec : records) {
        if (!rec) continue;
        const std::string path = platform::toSlash(rec->Path);
        const std::string hay = "/" + path;
        const std::string lowHay = "/" + toLower(path);
        // For "src/Web/a.cpp" and the needle "web", at is 4 and endLow is 8, which gives
        // "src/Web/" in its original spelling. A path that only ends in the needle is suggested
        // whole, as a file.
        size_t at = lowHay.find(folderNeedle);
        if (at != std::string::npos) {
          // hay[at] is the "/" before the name; the name ends needle bytes later.
          size_t endLow = at + 1 + needle.size();
          size_t endOrig = origOffset(hay, lowHay, endLow);
          sugg.push_back(hay.substr(1, endOrig - 1) + "/");
        } else if (hasSuffix(lowHay, tailNeedle)) {
          sugg.push_back(path);
        }
      }
    }
    // Files in one folder suggest it repeatedly, and unique removes only neighbours, so the sort
    // must come first. The stable sort then puts shorter paths in front and keeps equal lengths in
    // alphabetical order.
    std::sort(sugg.begin(), sugg.end());
    sugg.erase(std::unique(sugg.begin(), sugg.end()), sugg.end());
    std::stable_sort(sugg.begin(), sugg.end(), [](const std::string& x, const std::string& y) {
      return x.size() < y.size();
    });
    if (sugg.size() > 5) sugg.resize(5);
    out.suggestions[spec] = std::move(sugg);
  }
  return out;
}

// Returns an empty text when nothing is missing. Specs are joined by "; ", and the question is
// added only for those with suggestions.
std::string grepPathMissingMessage(const GrepPathCheck& check) {
  std::string out;
  for (const auto& spec : check.missing) {
    if (!out.empty()) out += "; ";
    out += "path not found: '" + spec + "' (paths are relative to the project root)";
    auto it = check.suggestions.find(spec);
    if (it != check.suggestions.end() && !it->second.empty()) {
      out += " — did you mean ";
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (i) out += " or ";
        out += it->second[i];
      }
      out += "?";
    }
  }
  return out;
}

}  // namespace zv::web
