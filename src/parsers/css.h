// The CSS reader: a style sheet to a FileManifest whose symbols are its
// top-level rule sets (kind "selector", the selector list as written),
// top-level custom properties (kind "variable") and at-rules (kind "atrule":
// "@fade" for keyframes, the prelude text for @media, @import and the rest),
// each key once per file, with the tags and region of the "/*" comment block
// above. Nested rules and declarations inside rule sets are not read. When
// no tree can be had, the line reader reads the sheet with regular
// expressions; it names keyframes "@keyframes fade", skips other at-rules
// and lists the @import targets as imports (the tree reading has none).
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
inline constexpr int kCssReaderVersion = 1;

// Never fails.
FileManifest parseCSS(std::string_view path, std::string_view content);
FileManifest parseCSS(std::string_view path, std::string_view content, const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("css").
FileManifest readCSS(std::string_view path, std::string_view language, std::string_view content);

// The line reader: symbols without EndLine.
FileManifest parseCSSFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
