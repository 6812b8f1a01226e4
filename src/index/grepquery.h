// What the REST grep does around the search itself: the check that the raw
// query string decodes (a cut or unencoded query shows up here), the
// clean-up of grep-style alternation in the pattern, the note that says how
// the pattern was read, the cut of the hits into one page, and the rewrite of
// worktree hits into worktree paths.
//
// Query strings decode the URL way: pairs separated by "&", "+" for a blank,
// %XX escapes; a ";" inside a pair and a malformed escape are errors of that
// pair (the pair is left out, the others are kept, the first error is
// reported).
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/grep.h"
#include "index/worktree.h"

namespace zv::index {

// One page of hits.
struct GrepPage {
  std::vector<GrepResult> page;
  int64_t total = 0;
  int64_t offset = 0;  // as used
  int64_t limit = 0;   // as used
  bool more = false;
  bool capped = false;
  int64_t nextOffset = 0;
};
// Limit 0 or less: 200, above 1000: 1000; negative offset: 0; an offset past
// the total: the total. More when hits remain after the page, or when capped
// (the total reached the cap) and the page reaches the end.
GrepPage pageGrep(const std::vector<GrepResult>& results, int64_t offset, int64_t limit,
                  int64_t cap);
inline constexpr int64_t kGrepPageMax = 1000;

// The first decoding error of a raw query string ("invalid semicolon
// separator in query", "invalid URL escape \"%zz\""), or "".
std::string grepQueryDecodeError(std::string_view rawQuery);
// The message for a query string that does not decode, or "" when it does.
std::string grepQueryProblem(std::string_view rawQuery);

// How the pattern was read (or "" when there is nothing to say).
std::string grepPatternNote(std::string_view pattern, bool readAsRegex, std::string_view mode);

// Grep-style alternation rewritten (only without a mode): "\|" as "|",
// blanks around "|" dropped, empty alternatives dropped; the notes of the
// steps that changed something, joined by "; ".
struct GrepNormalized {
  std::string pattern;
  std::string notes;
};
GrepNormalized grepNormalizeAlternation(std::string_view pattern, std::string_view mode);

// With a worktree: every hit's File becomes its worktree path, the project
// path kept in ProjectFile when the two differ. Nothing without one.
void grepWorktreePaths(const WorktreeRef* ref, std::vector<GrepResult>& results);

}  // namespace zv::index
