// Pattern reading and line matching: a pattern read as literal text or as
// an RE2 expression with its candidate finder (see grep.h).
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/grep.h"
#include "index/grep_parts.h"

namespace zv::index {

using namespace grep_detail;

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

  // The words the expression requires; none (an alternation with a branch
  // that requires nothing, a word shorter than the least) leaves every
  // content to the expression.
  auto pre = std::make_shared<GrepPrefilter>(kGrepPrefilterMinWord);
  int id = 0;
  if (pre->filter.Add("(?i)" + clean, opt, &id) == RE2::NoError) {
    pre->filter.Compile(&pre->words);
    std::vector<int> none;
    std::vector<int> may;
    pre->filter.AllPotentials(none, &may);
    // An expression the filter passes with no word found is not filtered.
    if (may.empty() && !pre->words.empty() && pre->words.size() <= kGrepPrefilterMaxWords)
      m.prefilter = std::move(pre);
  }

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

}  // namespace zv::index
