// Comment blocks above declarations and indentation-delimited bodies.
//
// A comment block is the run of comment lines directly above a declaration,
// read upwards until a blank line, a line that is not a comment, or a region
// line ("// ── Loading ──"). Words written "$name" in the block become the
// symbol's tags; the region line names the symbol's region. findBlockEnd finds
// where a body delimited by indentation (Python style) ends.
//
// Lines are the file content split at every "\n" with nothing else removed,
// so a CR LF file keeps a "\r" at the end of each line.
//
// Thread-safety: pure functions over read-only tables; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zv::parsers {

// What scanCommentBlock finds above one declaration; every field may be empty.
struct CommentBlock {
  std::string doc;                // the comment bodies joined with one blank, top to bottom
  std::vector<std::string> tags;  // tag names without "$", nearest line first
  std::string region;             // the region named by the line that closes the block

  bool operator==(const CommentBlock&) const = default;
};

// Reads the comment block above lines[declIndex] with the comment prefix
// (for example "//", "#", "--", "/*"). declIndex 0 has no block.
CommentBlock scanCommentBlock(const std::vector<std::string>& lines, size_t declIndex,
                              std::string_view prefix);
CommentBlock scanCommentBlock(const std::vector<std::string_view>& lines, size_t declIndex,
                              std::string_view prefix);

// The names of all "$name" tags in a comment body, in order, duplicates kept.
// A name is made of ASCII letters, digits, "_", ":" and "-".
std::vector<std::string> extractTags(std::string_view body);

// The region a comment body declares between two runs of "─" (U+2500),
// trimmed, or the empty text.
std::string extractRegion(std::string_view body);

// True when the line, after leading blanks and tabs, is empty or starts with "#".
bool isCommentOrBlank(std::string_view line);

// The indentation of a line: each leading blank counts 1, each leading tab 4.
int lineIndent(std::string_view line);

// The index of the first line at or after start that is neither blank nor a
// "#" comment and is indented no deeper than indent; lines.size() when none
// is (or start itself when start lies beyond the last line). Used as the
// exclusive end of the body that follows a declaration whose own line has
// lineIndent() == indent.
size_t findBlockEnd(const std::vector<std::string>& lines, size_t start, int indent);
size_t findBlockEnd(const std::vector<std::string_view>& lines, size_t start, int indent);

}  // namespace zv::parsers
