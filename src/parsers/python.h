// The Python reader: one Python file to a FileManifest with language
// "python": module-level functions, classes with their methods, module-level
// variables and the import statements. The main road walks the syntax tree of
// the python grammar; when no tree can be had (a failed, aborted or timed-out
// parse) a line reader with regular expressions gives a coarser manifest.
//
// The tree reader looks only at the direct children of the module (and at the
// bodies of classes for their methods): definitions nested in if/try blocks or
// in functions are not symbols, and whatever lies inside an error node is not
// read. A decorated definition spans from its first decorator.
//
// Thread-safety: pure functions over read-only tables (the grammar and the
// compiled patterns); safe from any thread.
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
inline constexpr int kPythonReaderVersion = 1;

// Never fails.
FileManifest parsePython(std::string_view path, std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parsePython(std::string_view path, std::string_view content,
                         const ParseLimits& limits);
// parsePython in the shape of the parse entry's dispatch table (for "python").
FileManifest readPython(std::string_view path, std::string_view language, std::string_view content);

// One "function_definition" node as a symbol of the given kind ("function" or
// "method"): name, docstring, calls, lines and hash of the node itself.
Symbol pyExtractFunction(TSNode node, std::string_view content, std::string_view kind);

// One "class_definition" node with its methods (plain and decorated functions
// of its body, in order); nested classes and assignments are passed over.
Symbol pyExtractClass(TSNode node, std::string_view content);

// The docstring of a definition: the first statement of its body when that is
// a string, with the quote characters at both ends stripped, every triple
// quote removed and white space trimmed; empty otherwise.
std::string pyExtractDocstring(TSNode node, std::string_view content);

// The names called anywhere inside the node (a plain name, or the last name
// of a dotted callee), each once, in the order first met, without "if",
// "for", "while", "def", "print", "len", "range", "enumerate" and "super".
std::vector<std::string> pyExtractCalls(TSNode node, std::string_view content);

// The line reader: imports, top-level functions and classes (their bodies
// skipped, found by indentation) and unindented variables. Its symbols have no
// EndLine, Doc, Calls or Methods.
FileManifest parsePythonFallback(std::string_view path, std::string_view content);

}  // namespace zv::parsers
