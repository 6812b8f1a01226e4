// The C# reader: one C# file to a FileManifest with language "csharp": the
// type declarations (classes, interfaces, structs, records, enums, delegates)
// with their methods, constructors and properties, and the using directives.
// The main road walks the syntax tree of the c_sharp grammar with an explicit
// stack, so types nested far deeper than the call stack allows are read too.
// A nested type becomes a symbol of its own, placed before the type that
// contains it; names are never qualified.
//
// A line reader (parseCSharpFallback) takes over when no tree can be had, and
// also when the tree gives no symbol at all; the tree's manifest (imports, no
// symbols) stands only when the line reader finds no symbol either.
//
// Thread-safety: pure functions over tables and patterns built once and only
// read; safe from any thread.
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
inline constexpr int kCSharpReaderVersion = 1;

// Never fails.
FileManifest parseCSharp(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parseCSharp(std::string_view path, std::string_view content,
                         const ParseLimits& limits);
// parseCSharp in the shape of the parse entry's dispatch table (for "csharp").
FileManifest readCSharp(std::string_view path, std::string_view language, std::string_view content);

// The parameter names of a member: the field "name" of each direct
// "parameter" child of its field "parameters", in order.
std::vector<std::string> csParams(TSNode member, std::string_view content);

// The names called anywhere inside the node, each once, in the order first
// met: a called identifier, or the name of a called member access.
std::vector<std::string> csExtractCalls(TSNode node, std::string_view content);

// The line reader: using directives, type lines and, after the first type
// line, method lines as members of the last type above them. Its symbols
// have no EndLine, Doc, Calls or Params.
FileManifest parseCSharpFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
