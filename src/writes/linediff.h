// The line difference of two versions of a file: a patch in the unified
// format and the numbers of added and removed lines, for the change history.
//
// Lines are the pieces between line feeds; a carriage return before a line
// feed stays part of its line, and lines compare as exact byte strings. The
// edit script is a longest common subsequence walked from the top, removals
// before insertions on a tie. Hunks carry 3 lines of context and changes
// separated by at most 6 unchanged lines share one hunk. A missing final line
// feed gets no mark: the last line is written with a line feed like the rest.
//
// The table of common-subsequence lengths is kept as one bit per cell (the
// difference of two neighbouring counts), about 4.5 MB at 6000 x 6000 lines,
// and lines are compared through an id per distinct line; the script is the
// one a table of counts gives.
//
// Limits: unifiedDiff gives nothing (empty patch, 0, 0) when either version is
// over 2 MiB or over 6000 lines; callers fall back to quickLineDelta, which
// counts lines as a bag, in linear time.
//
// Thread-safety: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::writes {

inline constexpr size_t kLineDiffMaxBytes = size_t{2} << 20;  // 2 MiB, still compared
inline constexpr size_t kLineDiffMaxLines = 6000;

// One line of the edit script. `line` points into the texts handed to
// splitLines, which must outlive the script.
struct DiffOp {
  char kind = ' ';  // ' ' in both versions, '-' only in the old, '+' only in the new
  std::string_view line;
};

struct LineDiff {
  std::string patch;  // empty when nothing changed or over the limits
  int64_t added = 0;
  int64_t removed = 0;
};

// The lines of a content: empty content gives none; a final empty piece
// (content ending in a line feed) is dropped.
std::vector<std::string_view> splitLines(std::string_view content);

// The edit script of two line lists.
std::vector<DiffOp> lcsDiff(const std::vector<std::string_view>& oldLines,
                            const std::vector<std::string_view>& newLines);

// The patch text of a script: "--- a/<path>", "+++ b/<path>", then its hunks.
std::string renderUnified(const std::vector<DiffOp>& ops, std::string_view path);

// The patch and the counts; the path is used only in the header.
LineDiff unifiedDiff(std::string_view oldContent, std::string_view newContent,
                     std::string_view path);

// Added and removed lines counted as a bag of lines, without limits.
struct LineDelta {
  int64_t added = 0;
  int64_t removed = 0;
};
LineDelta quickLineDelta(std::string_view oldContent, std::string_view newContent);

}  // namespace zv::writes
