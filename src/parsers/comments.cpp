/*
 * Reads the comments above a declaration and finds where an indented body ends. The string and
 * view overloads forward to one shared template per task, so both line types follow the same
 * rules. The upward scan asks of each line first whether it names a region, then collects its tags
 * and keeps its text, which is joined once the scan stops. The downward scan passes over blank and
 * "#" lines before it compares indentation.
 */
#include "parsers/comments.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace zv::parsers {
namespace {

const RE2& tagPattern() {
  static const RE2 re(R"(\$([A-Za-z0-9_:\-]+))");
  return re;
}

// "─" is U+2500 (E2 94 80 in UTF-8); the pattern is read as UTF-8, so "─+"
// repeats the whole character.
const RE2& regionPattern() {
  // The lazy group needs at least one character between the two runs and stops at the first later
  // run that lets the pattern match.
  static const RE2 re("\xE2\x94\x80+\\s*(.+?)\\s*\xE2\x94\x80+");
  return re;
}

template <typename Line>
CommentBlock scanBlock(const std::vector<Line>& lines, size_t declIndex, std::string_view prefix) {
  CommentBlock out;
  std::vector<std::string_view> bodies;  // bottom to top
  // A declaration beyond the end of the lines has no line directly above it
  // unless it sits right after the last one.
  if (declIndex == 0 || declIndex > lines.size()) return out;
  for (size_t i = declIndex; i-- > 0;) {
    std::string_view line = trimSpace(std::string_view(lines[i]));
    if (line.empty() || !hasPrefix(line, prefix)) break;
    std::string_view body = trimSpace(line.substr(prefix.size()));
    // The region test comes before the tags and the text are taken, so a region line adds to
    // neither.
    std::string region = extractRegion(body);
    if (!region.empty()) {
      out.region = std::move(region);
      break;
    }
    for (std::string& t : extractTags(body))
      out.tags.push_back(std::move(t));
    bodies.push_back(body);
  }
  // bodies starts with the nearest line, hence the walk from its end. An empty body still gets its
  // separator: "a", "", "b" become "a  b".
  for (size_t k = bodies.size(); k-- > 0;) {
    out.doc.append(bodies[k]);
    if (k != 0) out.doc.push_back(' ');
  }
  return out;
}

template <typename Line>
size_t blockEnd(const std::vector<Line>& lines, size_t start, int indent) {
  for (size_t i = start; i < lines.size(); ++i) {
    std::string_view line(lines[i]);
    if (isCommentOrBlank(line)) continue;
    if (lineIndent(line) <= indent) return i;
  }
  return std::max(lines.size(), start);
}

}  // namespace

std::vector<std::string> extractTags(std::string_view body) {
  std::vector<std::string> tags;
  re2::StringPiece rest(body.data(), body.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&rest, tagPattern(), &name)) {
    tags.emplace_back(name.data(), name.size());
  }
  return tags;
}

std::string extractRegion(std::string_view body) {
  re2::StringPiece name;
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), regionPattern(), &name)) {
    return {};
  }
  // In "─ ─" the group can capture only the blank; trimming empties it, so scanBlock goes on as
  // with an ordinary comment line.
  return std::string(trimSpace(std::string_view(name.data(), name.size())));
}

bool isCommentOrBlank(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos || line[i] == '#';
}

int lineIndent(std::string_view line) {
  int n = 0;
  for (char c : line) {
    if (c == ' ') {
      n += 1;
    } else if (c == '\t') {
      // A tab adds a flat 4 and does not advance to a tab stop: " \t x" counts 1 + 4 + 1 = 6.
      n += 4;
    } else {
      break;
    }
  }
  return n;
}

CommentBlock scanCommentBlock(const std::vector<std::string>& lines, size_t declIndex,
                              std::string_view prefix) {
  return scanBlock(lines, declIndex, prefix);
}

CommentBlock scanCommentBlock(const std::vector<std::string_view>& lines, size_t declIndex,
                              std::string_view prefix) {
  return scanBlock(lines, declIndex, prefix);
}

size_t findBlockEnd(const std::vector<std::string>& lines, size_t start, int indent) {
  return blockEnd(lines, start, indent);
}

size_t findBlockEnd(const std::vector<std::string_view>& lines, size_t start, int indent) {
  return blockEnd(lines, start, indent);
}

}  // namespace zv::parsers
