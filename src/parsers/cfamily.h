// The C and C++ reader: one C or C++ source or header file to a FileManifest
// with the language the caller passed ("c" or "cpp"). It walks the syntax tree
// of the C grammar (or of the C++ grammar for "cpp") and reports function
// definitions, structs, classes, unions and enums (with their member
// functions as methods), typedefs and preprocessor macros, plus the included
// files as imports. Names are not qualified by their namespace; an
// out-of-class definition keeps its written name ("Widget::draw").
//
// When the tree holds an "ERROR" node, a line reader over the first-column
// lines (the line supplement) adds the top-level declarations whose names the
// tree did not give; those symbols have no EndLine. When no tree can be had
// (time-out, memory guard) the manifest carries no symbols.
//
// Thread-safety: pure functions over tables built once and only read; any
// number of files may be read at the same time.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Bumped whenever the reader's output for the same file changes, so files
// indexed by an older reader are read again.
inline constexpr int kCFamilyReaderVersion = 1;

// Never fails. "cpp" selects the C++ grammar, every other language the C
// grammar; the manifest carries the language as given.
FileManifest parseCFamily(std::string_view path, std::string_view content,
                          std::string_view language);
// Same with explicit parse limits (tests).
FileManifest parseCFamily(std::string_view path, std::string_view content,
                          std::string_view language, const ParseLimits& limits);

// The reader in the shape of the parse entry's dispatch table.
FileManifest readCFamily(std::string_view path, std::string_view language,
                         std::string_view content);

// The declared name of a function definition or member declaration (from its
// "declarator" field), as written: "draw", "Widget::draw", "~Widget",
// "operator==". Empty when none is found.
std::string cFunctionName(TSNode node, std::string_view content);

// The names of the functions called anywhere inside the node, each once, in
// the order first met: a plain callee by name, a qualified one by the part
// after its last "::", a member call by its field name.
std::vector<std::string> cExtractCalls(TSNode node, std::string_view content);

// Whether the node or any node below it has the type "ERROR" (a node the
// parser inserted as missing does not count).
bool cTreeHasErrors(TSNode node);

// The line supplement: reads the first-column lines for enum, union, struct,
// one-line typedef and function-definition heads, and returns `symbols` with
// a symbol appended for each name not already among them.
std::vector<Symbol> cRegexSupplement(const std::vector<std::string_view>& lines,
                                     std::vector<Symbol> symbols);

}  // namespace zv::parsers
