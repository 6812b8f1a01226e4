// The HTML reader: a page to a FileManifest whose symbols are its element ids
// ("#main", kind "element", each distinct id once) and inline click handlers
// (kind "handler", named by the text before the first "("), and whose imports
// are the scripts and style sheets it loads ("script:app.js", "css:a.css"),
// in document order. The main road walks the html grammar's syntax tree; when
// no tree can be had, the line reader finds the same facts with regular
// expressions, which read some attributes differently (case-sensitive names,
// ids inside "data-id", only <link> style sheets). Inline scripts and styles
// are not read.
//
// The tree is walked with a cursor, never by recursion, so deeply nested
// pages cannot exhaust the stack.
//
// Thread-safety: pure functions over the read-only grammar and patterns
// (compiled once); safe from any thread.
#pragma once

#include <string_view>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kHtmlReaderVersion = 1;

// Never fails.
FileManifest parseHTML(std::string_view path, std::string_view content);
FileManifest parseHTML(std::string_view path, std::string_view content, const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("html").
FileManifest readHTML(std::string_view path, std::string_view language, std::string_view content);

// The line reader: symbols without EndLine.
FileManifest parseHTMLFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
