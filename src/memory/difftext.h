// The character diff of the note history: the main diff of the diff-match-patch
// kind over Unicode code points, and its HTML rendering.
//
// The diff (diffMain):
//   1. equal texts give one equality (none for two empty texts);
//   2. the common prefix and suffix are set aside as equalities;
//   3. shortcuts: an empty side is one insertion or deletion; the shorter text
//      found inside the longer gives edit, equality, edit; a one-character
//      shorter text not found gives one deletion and one insertion;
//   4. half-match: when a common substring at least half as long as the longer
//      text exists, both sides of it are diffed on their own;
//   5. otherwise the middle snake is found by bisection (Myers) and both halves
//      are diffed recursively;
//   6. adjacent segments of the same kind are merged, common affixes of a
//      deletion/insertion pair are moved into the neighbouring equalities, and
//      single edits between equalities are slid sideways when that removes an
//      equality. No other cleanup runs.
// At each change the deletion comes before the insertion.
//
// Time budget: one deadline for the whole call. The bisection looks at it once
// per edit distance step, the half-match seed search once per candidate seed
// position (that search is quadratic on repetitive text, so it must be bounded
// too). Past the deadline, the pair still open is answered as one deletion and
// one insertion. The segments always rebuild both texts.
//
// Texts are UTF-8; a byte that is not part of valid UTF-8 reads as U+FFFD (one
// per byte), and the segments are given back as UTF-8.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace zv::memory {

enum class DiffOp { Equal, Delete, Insert };

struct DiffSegment {
  DiffOp op = DiffOp::Equal;
  std::u32string text;
  bool operator==(const DiffSegment&) const = default;
};

// The budget diffText gives itself, from the start of the call.
inline constexpr std::chrono::seconds kDiffTextBudget{1};

// The code points of a UTF-8 text (an invalid byte becomes U+FFFD).
std::u32string decodeCodePoints(std::string_view s);
std::string encodeCodePoints(std::u32string_view s);

// The main diff of two code-point sequences, bounded by `deadline` on `clock`.
std::vector<DiffSegment> diffMain(std::u32string_view a, std::u32string_view b, const Clock& clock,
                                  Clock::Time deadline);

// The HTML rendering of segments: each text escaped (& ' < > "), deletions in
// <span class="hist-removed">, insertions in <span class="hist-added">.
std::string renderDiffHTML(const std::vector<DiffSegment>& segs);

// The HTML character diff of the old and the new text, within one second of
// the system clock. Never fails; no size limit.
std::string diffText(std::string_view oldText, std::string_view newText);
// The same with the deadline given (tests, benchmarks).
std::string diffTextUntil(std::string_view oldText, std::string_view newText, const Clock& clock,
                          Clock::Time deadline);

}  // namespace zv::memory
