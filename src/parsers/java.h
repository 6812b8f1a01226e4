// The Java reader: one Java file to a FileManifest with language "java": the
// type declarations (classes, interfaces, enums, records, annotation types)
// with their methods and constructors, and the import declarations. It walks
// the syntax tree of the java grammar with an explicit stack; a nested type
// becomes a symbol of its own, placed before the type that contains it, and
// names are never qualified. Members are the direct children of a type's
// body only, so the members of an enum (which sit in its
// enum_body_declarations) are passed over. There is no line reader: a file
// without a tree gives a manifest with no imports and no symbols.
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
inline constexpr int kJavaReaderVersion = 1;

// Never fails.
FileManifest parseJava(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parseJava(std::string_view path, std::string_view content, const ParseLimits& limits);
// parseJava in the shape of the parse entry's dispatch table (for "java").
FileManifest readJava(std::string_view path, std::string_view language, std::string_view content);

// The method names invoked anywhere inside the node (the field "name" of each
// method_invocation), each once, in the order first met.
std::vector<std::string> javaExtractCalls(TSNode node, std::string_view content);

}  // namespace zv::parsers
