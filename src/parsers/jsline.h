// The JavaScript line reader and the recovery merge of the tree reader.
//
// The line reader reads a JavaScript or TypeScript file without a syntax
// tree: each line is cleaned of strings, template literals and comments,
// matched against a fixed, ordered set of patterns (which also accept the
// common TypeScript annotations), and a stack of open scopes is kept by
// counting braces; afterwards the calls found on the lines of each function,
// method or class are attributed to it. Lines are the source split at "\n";
// a raw line keeps its "\r".
//
// The recovery merge replaces the tree reading's symbols below the first
// top-level syntax error with the line reading's when the line reading finds
// more top-level symbols there, and writes the "PARTIAL js tree" index-log
// line (through the hook of parsers/javascript.h).
//
// Thread-safety: pure functions over tables built once; safe from any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/manifest.h"

namespace zv::parsers {

// The cleaning state carried from one line to the next.
struct JsLineState {
  bool inBlockComment = false;  // inside /* ... */
  bool inTemplate = false;      // inside a backquoted template literal
};

// The line without strings, template literals (interpolations included) and
// comments; the quotes themselves are dropped too. A string left open ends
// with the line; a block comment or template literal stays open in `state`.
std::string jsSanitizeLine(std::string_view line, JsLineState& state);

// The identifier-like word ([A-Za-z0-9_$]+) that ends the text after trailing
// blanks and tabs are removed; empty when the text ends in anything else.
std::string_view jsPrevWord(std::string_view text);

// The names called on one cleaned line ("name(" with optional white space),
// left to right, duplicates kept; call keywords, the line's own declared
// names and names after "new", "class" or "function" are left out.
std::vector<std::string> jsCallsOnLine(std::string_view cleaned,
                                       const std::set<std::string, std::less<>>& localNames);

// Sets Calls of every "function", "method" and "class" symbol from the calls
// on its lines (Line to max(EndLine, Line)), without its own name. cleaned and
// localNames are indexed by 0-based line.
void jsFallbackAttachCalls(std::vector<Symbol>& symbols, const std::vector<std::string>& cleaned,
                           const std::vector<std::set<std::string, std::less<>>>& localNames);

// The line reader. Never fails; symbols come in line order.
FileManifest parseJavaScriptFallback(std::string_view path, std::string_view source,
                                     std::string_view language);

// 1-based line of the first "ERROR" node among the root's direct children; 0
// when there is none.
int64_t jsFirstTopLevelError(TSNode root);

// The recovery merge for a tree reading whose first top-level error is on
// errorLine (>= 1): the tree's symbols and imports unchanged when the line
// reading finds no more top-level symbols at or after errorLine; otherwise the
// tree's symbols above the line followed by the line reading's from the line
// on, and the tree's imports followed by the line reading's new ones.
std::pair<std::vector<Symbol>, std::vector<std::string>> jsMergeAfterError(
    std::string_view path, std::string_view source, std::string_view language, int64_t errorLine,
    const std::vector<Symbol>& treeSymbols, const std::vector<std::string>& treeImports);

}  // namespace zv::parsers
