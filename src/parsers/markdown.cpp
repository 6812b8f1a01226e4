/*
 * Turns the ATX headings of a markdown text into "heading" symbols. parseMarkdown first estimates
 * the nesting from the raw text, then parses and walks the tree; too high an estimate or a failed
 * parse sends the content to a plain line scan instead. Both ways start from the same manifest,
 * but only headings from the tree carry an end line.
 */
#include "parsers/markdown.h"

#include <algorithm>
#include <string>

#include "base/hash.h"
#include "base/text.h"
#include "parsers/langs.h"

namespace zv::parsers {
namespace {

FileManifest emptyManifest(std::string_view path, std::string_view content) {
  FileManifest m;
  m.file = std::string(path);
  m.language = "markdown";
  m.sourceHash = hashString(content);
  return m;
}

bool isAtxMarker(std::string_view type) {
  // 5 and 7 are the lengths of the prefix and the suffix; the strict test demands at least one
  // character between them, as in "atx_h1_marker" with 13.
  return type.size() > 5 + 7 && hasPrefix(type, "atx_h") && hasSuffix(type, "_marker");
}

Symbol headingSymbol(TSNode heading, std::string_view content) {
  Symbol s;
  size_t level = 0;
  std::string_view title;
  eachChild(heading, [&](TSNode c) {
    const std::string_view t = nodeType(c);
    // The marker's text also holds the blanks that indent the heading.
    if (level == 0 && isAtxMarker(t)) {
      const std::string_view mk = nodeText(content, c);
      level = static_cast<size_t>(std::count(mk.begin(), mk.end(), '#'));
    }
    if (title.empty() && t == "inline") title = trimSpace(nodeText(content, c));
  });
  // An empty name tells parseMarkdown to drop the heading.
  if (title.empty()) return s;
  // The node ends after its line feed, at column 0 of the next row: the
  // heading itself is the row before, and its text stops before the feed.
  std::string_view text = nodeText(content, heading);
  const int64_t last = lastTextLine(heading);
  // True only when the node ends at column 0 of a later row. Cutting the line ending gives a
  // heading the same hash whether or not a line feed follows it.
  if (last < endLine(heading)) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  s.name = std::string(title);
  s.kind = "heading";
  s.line = startLine(heading);
  s.endLine = last;
  s.valueHint = std::string(level < 1 ? 1 : level, '#');
  s.hash = hashString(text);
  return s;
}

}  // namespace

// Estimates the deepest nesting from each line's leading blanks and marker characters, without
// parsing. For "> > - x" there are 3 markers and 3 blanks, so the line counts 3 + (3 + 1) / 2 + 2
// = 7. The largest line wins, and empty content gives 2.
size_t markdownNestingBound(std::string_view content) {
  size_t worst = 0;
  size_t markers = 0, columns = 0;
  bool prefix = true;
  auto closeLine = [&] {
    worst = std::max(worst, markers + (columns + 1) / 2 + 2);
    markers = columns = 0;
    prefix = true;
  };
  for (const char c : content) {
    if (c == '\n') {
      closeLine();
      continue;
    }
    if (!prefix) continue;
    if (c == ' ') {
      columns++;
    } else if (c == '\t') {
      columns += 4;
    } else if (c == '>' || c == '-' || c == '*' || c == '+' || c == '.' || c == ')' ||
               (c >= '0' && c <= '9')) {
      markers++;
    } else {
      prefix = false;
    }
  }
  closeLine();
  return worst;
}

FileManifest parseMarkdown(std::string_view path, std::string_view content) {
  return parseMarkdown(path, content, ParseLimits{});
}

FileManifest parseMarkdown(std::string_view path, std::string_view content,
                           const ParseLimits& limits) {
  // Runs before the nesting test, so a grammar set that failed to load throws even for content the
  // line scan would take.
  initLangs();
  if (markdownNestingBound(content) > kMarkdownMaxNesting)
    return parseMarkdownFallback(path, content);
  ParseOutcome pr = parseWithTimeout(grammarFor("markdown"), content, limits);
  if (!pr.ok()) return parseMarkdownFallback(path, content);
  FileManifest m = emptyManifest(path, content);
  walkPreorder(pr.root(), [&](TSNode n) {
    if (nodeType(n) != "atx_heading") return true;
    Symbol s = headingSymbol(n, content);
    if (!s.name.empty()) m.symbols.push_back(std::move(s));
    return false;
  });
  return m;
}

FileManifest readMarkdown(std::string_view path, std::string_view, std::string_view content) {
  return parseMarkdown(path, content);
}

FileManifest parseMarkdownFallback(std::string_view path, std::string_view content) {
  FileManifest m = emptyManifest(path, content);
  int64_t n = 0;
  for (std::string_view raw : splitLines(content)) {
    n++;
    const std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() != '#') continue;
    const size_t k = line.find_first_not_of('#');
    // A line of only '#' makes k npos, which substr would reject by throwing, so it is tested
    // first. "## Setup" gives k = 2 and the title "Setup".
    const std::string_view title =
        k == std::string_view::npos ? std::string_view() : trimSpace(line.substr(k));
    if (title.empty()) continue;
    Symbol s;
    s.name = std::string(title);
    s.kind = "heading";
    s.line = n;
    s.valueHint = std::string(k, '#');
    // Hashes the trimmed line, so indentation does not change the hash. endLine stays 0, which
    // to_json leaves out.
    s.hash = hashString(line);
    m.symbols.push_back(std::move(s));
  }
  return m;
}

}  // namespace zv::parsers
