// The Rust reader: one Rust file to a FileManifest with language "rust": free
// functions, impl blocks with their methods, structs, enums, traits (kind
// "interface") with their method signatures, type aliases, unions, constants
// and statics, and the use declarations. It walks the syntax tree of the rust
// grammar with an explicit stack (inline modules and error nodes are walked
// into, function bodies are not); there is no line reader, so a file without
// a tree gives a manifest with no imports and no symbols.
//
// Thread-safety: pure functions over the read-only grammar; safe from any
// thread.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Raised whenever what this reader gives for the same bytes changes, so that
// files indexed by an older reader are read again.
inline constexpr int kRustReaderVersion = 1;

// Never fails.
FileManifest parseRust(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parseRust(std::string_view path, std::string_view content, const ParseLimits& limits);
// parseRust in the shape of the parse entry's dispatch table (for "rust").
FileManifest readRust(std::string_view path, std::string_view language, std::string_view content);

// The names called anywhere inside the node, each once, in the order first
// met: a called name, the last segment of a called path, the field of a
// called method, and "name!" for a macro invocation named by a plain name.
std::vector<std::string> rustExtractCalls(TSNode node, std::string_view content);

// The parameter names of a parameter list text such as "(&self, f: &mut F)":
// pieces between commas that hold a ':' after their first byte give the text
// before it; self receivers and pieces without ':' give nothing.
std::vector<std::string> rustParamNames(std::string_view parameters);

}  // namespace zv::parsers
