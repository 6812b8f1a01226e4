// The Vue and Svelte reader: a single-file component to a FileManifest whose
// first symbol is the component itself (kind "component", named after the
// file without its extension, line 1), followed by the symbols the JavaScript
// reader finds in the body of the first <script> block, moved to the
// component file's line numbers. The block's imports are the manifest's.
// A block whose attributes say lang="ts" (or "typescript") is read as
// TypeScript. Templates and styles are not read.
//
// Thread-safety: pure functions over read-only tables (the pattern is
// compiled once); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "parsers/budget.h"
#include "parsers/javascript.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// The component reader's own version. The version recorded for "vue" and
// "svelte" combines it with the JavaScript reader's, so raising either
// re-parses component files.
inline constexpr int kComponentReaderVersion = 1;
inline constexpr int kVueSvelteReaderVersion =
    1000 * kComponentReaderVersion + kJavaScriptReaderVersion;

// Never fails. `language` ("vue" or "svelte") is copied to the manifest.
FileManifest parseVueSvelte(std::string_view path, std::string_view source,
                            std::string_view language);
FileManifest parseVueSvelte(std::string_view path, std::string_view source,
                            std::string_view language, const ParseLimits& limits);

// In the shape of the parse entry's dispatch table ("vue", "svelte").
FileManifest readVueSvelte(std::string_view path, std::string_view language,
                           std::string_view content);

// The file's base name (after the last "/" or "\") without its extension.
std::string componentName(std::string_view path);

}  // namespace zv::parsers
