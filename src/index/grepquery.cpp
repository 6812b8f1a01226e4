/*
 * Checks a raw query string, rewrites and describes a pattern, cuts a hit list into a page and
 * renames hits in place. The query check walks the pairs and passes key and value separately to
 * unescapeError, and grepQueryProblem wraps the first error in advice. Alternation clean-up runs
 * in ordered steps, each working on the text the step before left and adding a note if it changed
 * something. The calls share no state except one compiled expression that never changes.
 */
#include "index/grepquery.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace zv::index {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The error of unescaping one key or value, or "".
std::string unescapeError(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A cut escape fails on the length test before its digits are read, so "%4" at the end never
    // indexes past the view. substr clamps, and the message then quotes just "%4".
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return "invalid URL escape \"" + std::string(bad) + "\"";
    }
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return {};
}

// Compiled on first use and kept for later calls; C++ makes the initialization of a local static
// thread-safe.
const RE2& spacedBarRe() {
  static const RE2 re("[ \t]*\\|[ \t]*");
  return re;
}

}  // namespace

GrepPage pageGrep(const std::vector<GrepResult>& results, int64_t offset, int64_t limit,
                  int64_t cap) {
  GrepPage p;
  if (limit <= 0) limit = kGrepDefaultLimit;
  if (limit > kGrepPageMax) limit = kGrepPageMax;
  if (offset < 0) offset = 0;
  p.total = static_cast<int64_t>(results.size());
  p.capped = p.total >= cap;
  // Must come before the slice: begin() + offset past the end would be undefined. Offset 6000 of
  // 5000 hits becomes 5000, which gives an empty page.
  if (offset > p.total) offset = p.total;
  const int64_t end = std::min(p.total, offset + limit);
  p.page.assign(results.begin() + offset, results.begin() + end);
  // A capped total may hide further hits, so reaching its end still counts as more. With cap 5000,
  // offset 4900 and limit 100, end is 5000 and nextOffset is 5000; uncapped, the same page would
  // give 0.
  p.more = end < p.total || (p.capped && end == p.total);
  p.nextOffset = p.more ? end : 0;
  p.offset = offset;
  p.limit = limit;
  return p;
}

std::string grepQueryDecodeError(std::string_view raw) {
  std::string first;
  while (!raw.empty()) {
    std::string_view piece;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      piece = raw;
      raw = {};
    } else {
      piece = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    std::string err;
    // Tested before the escapes, so a pair with both problems reports the semicolon.
    if (piece.find(';') != std::string_view::npos) {
      err = "invalid semicolon separator in query";
    } else if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      err = unescapeError(k);
      if (err.empty()) err = unescapeError(v);
    }
    if (!err.empty() && first.empty()) first = err;
  }
  return first;
}

std::string grepQueryProblem(std::string_view rawQuery) {
  std::string err = grepQueryDecodeError(rawQuery);
  if (err.empty()) return {};
  return "the query string cannot be decoded (" + err +
         "): URL-encode the parameters — '|' → %7C, ';' → %3B, '&' → %26, '#' → %23, "
         "'+' → %2B, space → %20 (or let your client do it: curl -G --data-urlencode 'q=a|b')";
}

std::string grepPatternNote(std::string_view pattern, bool readAsRegex, std::string_view mode) {
  if (readAsRegex && mode.empty())
    return "pattern read as a case-insensitive regex because it contains metacharacters (| is "
           "alternation, not a literal bar); pass re=0 to search it as literal text";
  // Reached with a mode set, since the empty mode returned above.
  if (readAsRegex) return "pattern read as a case-insensitive regex (re=1)";
  if (mode == "literal" && grepHasMeta(pattern))
    return "pattern searched as literal text (re=0): metacharacters match themselves";
  if (pattern.find_first_of(" \t") != std::string_view::npos)
    return "pattern is literal text including its spaces: it matches only that exact sequence "
           "on one line (use '|' for alternatives, or re=1 for a regex)";
  return {};
}

GrepNormalized grepNormalizeAlternation(std::string_view pattern, std::string_view mode) {
  GrepNormalized out{std::string(pattern), {}};
  if (!mode.empty()) return out;
  std::vector<std::string> notes;
  std::string& p = out.pattern;
  // A single escaped backslash before a bar anywhere in the pattern turns this step off for the
  // whole pattern.
  if (p.find("\\|") != std::string::npos && p.find("\\\\|") == std::string::npos) {
    std::string r;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == '|') {
        r.push_back('|');
        ++i;
      } else {
        r.push_back(p[i]);
      }
    }
    p = std::move(r);
    notes.emplace_back("\\| read as alternation (grep syntax)");
  }
  auto joinNotes = [&] {
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i) out.notes += "; ";
      out.notes += notes[i];
    }
  };
  if (p.find('|') == std::string::npos) {
    joinNotes();
    return out;
  }
  bool spaced = false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '|') continue;
    if ((i > 0 && (p[i - 1] == ' ' || p[i - 1] == '\t')) ||
        (i + 1 < p.size() && (p[i + 1] == ' ' || p[i + 1] == '\t')))
      spaced = true;
  }
  if (spaced) {
    std::string before = p;
    RE2::GlobalReplace(&p, spacedBarRe(), "|");
    if (p != before) notes.emplace_back("spaces around | dropped");
  }
  // Splitting at bars is sound only when each bar is top level. Groups, classes and backslashes
  // could hold or escape one, so "(a||b)" stays as it is.
  if (p.find_first_of("()[]\\") == std::string::npos) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t e = p.find('|', start);
      parts.push_back(p.substr(start, e == std::string::npos ? std::string::npos : e - start));
      if (e == std::string::npos) break;
      start = e + 1;
    }
    if (parts.size() >= 2) {
      std::vector<std::string> kept;
      for (auto& s : parts)
        if (!s.empty()) kept.push_back(s);
      // A pattern of bars alone keeps nothing and is left unchanged, rather than becoming empty.
      if (kept.size() < parts.size() && !kept.empty()) {
        std::string j;
        for (size_t i = 0; i < kept.size(); ++i) {
          if (i) j.push_back('|');
          j += kept[i];
        }
        p = std::move(j);
        notes.emplace_back("empty alternatives dropped (they match every line)");
      }
    }
  }
  joinNotes();
  return out;
}

void grepWorktreePaths(const WorktreeRef* ref, std::vector<GrepResult>& results) {
  if (!ref) return;
  for (auto& r : results) {
    auto in = ref->inner(r.File);
    if (!in || in->empty()) continue;
    // Saves the project path before the next line overwrites File.
    if (*in != r.File) r.ProjectFile = r.File;
    r.File = *in;
  }
}

}  // namespace zv::index
