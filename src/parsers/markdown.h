// The Markdown reader: a document to a FileManifest whose symbols are its ATX
// headings ("## Setup"), kind "heading", with the heading's "#" run as the
// value hint. The main road walks the block grammar's syntax tree (headings
// inside block quotes and list items included; setext headings are not
// read); when no tree can be had, the line reader takes every line that
// starts with "#" after trimming, fenced code included. No imports.
//
// The tree is walked with a cursor, never by recursion, so deeply nested
// quotes and lists cannot exhaust the stack. The grammar's scanner itself
// cannot hold more than about 250 open quotes and list items (its saved
// state overruns a fixed buffer and the parse crashes), so a document whose
// lines may nest deeper than kMarkdownMaxNesting goes to the line reader
// without being parsed.
//
// Thread-safety: pure functions over the read-only grammar; safe from any
// thread.
#pragma once

#include <string_view>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kMarkdownReaderVersion = 1;

// The deepest container nesting the tree parse is trusted with.
inline constexpr size_t kMarkdownMaxNesting = 200;

// An upper bound of the number of containers (quotes, list items, code
// blocks) open at any line: over the leading run of blanks, tabs, ">" and
// list marker characters of each line, one per marker character, one per
// two columns of indentation, plus two.
size_t markdownNestingBound(std::string_view content);

// Never fails.
FileManifest parseMarkdown(std::string_view path, std::string_view content);
FileManifest parseMarkdown(std::string_view path, std::string_view content,
                           const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("markdown").
FileManifest readMarkdown(std::string_view path, std::string_view language,
                          std::string_view content);

// The line reader: headings without EndLine.
FileManifest parseMarkdownFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
