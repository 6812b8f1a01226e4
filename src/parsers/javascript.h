// The JavaScript and TypeScript tree reader: one file to a FileManifest read
// from the javascript grammar's syntax tree (TypeScript goes through the same
// grammar). It records the top-level functions, classes with their methods,
// exported declarations, top-level variables and function assignments, the
// functions, methods and classes nested inside them under qualified names
// ("Cart.add.check"), the import statements, and the names each function
// calls. Where the tree cannot be had, or yields no top-level symbol, the line
// reader of parsers/jsline.h answers instead; where the tree breaks off at a
// top-level syntax error, the recovery merge of jsline.h may replace the
// symbols below the error with the line reading's.
//
// Trees are walked with tree cursors and explicit stacks, never by recursion,
// so files up to the parse entry's 2 MiB limit cannot exhaust the stack.
//
// Index-log lines ("FALLBACK js regex ...", "PARTIAL js tree ...") go through
// a replaceable hook that the index area installs; without one they are
// dropped.
//
// Thread-safety: the reader functions are pure over read-only tables and may
// run on many threads at once. setJsIndexLog may be called at any time (the
// hook is held atomically); the hook itself must be safe from any thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/budget.h"
#include "parsers/manifest.h"

namespace zv::parsers {

// Version of the JavaScript/TypeScript reader (tree reader, line reader and
// merge). Raise it whenever the symbols read from a file may change, so that
// indexes re-parse javascript and typescript files.
inline constexpr int kJavaScriptReaderVersion = 1;

// Limits of the nested collection: a node whose scope holds more than this
// many enclosing names is not examined, and at most kJsMaxNestedSymbols nested
// symbols are made per file.
inline constexpr size_t kJsMaxScopeNames = 12;
inline constexpr size_t kJsMaxNestedSymbols = 3000;

// Value hints longer than this many bytes are cut and get "…" appended.
inline constexpr size_t kJsValueHintBytes = 80;

// ── Index-log hook ──

// Receives one index-log line: the path of the file being read (as the caller
// passed it; the index picks the project log from it when it is absolute) and
// the finished message.
using JsIndexLogFn = void (*)(std::string_view path, std::string_view message);

// Installs the hook (nullptr: lines are dropped). Returns the previous hook.
JsIndexLogFn setJsIndexLog(JsIndexLogFn fn);
// Hands one line to the installed hook, if any.
void jsIndexLog(std::string_view path, std::string_view message);

// ── Shared tables ──

// The 23 names never recorded as calls ("if", "for", "console", "JSON",
// "Math", "Object", "Array", "while", "switch", "catch", "return", "typeof",
// "instanceof", "do", "else", "await", "case", "delete", "void", "in", "of",
// "function", "with"); the line reader uses them too.
bool isJsCallKeyword(std::string_view name);

// A value hint: the text trimmed, cut to kJsValueHintBytes bytes with "…"
// appended when longer (the cut counts bytes and may split a character).
std::string jsValueHint(std::string_view value);

// ── The reader ──

// Never fails. The dispatch calls it for "javascript" and "typescript"; the
// component reader calls it for script blocks. `language` is copied to the
// manifest and changes nothing else.
FileManifest parseJavaScript(std::string_view path, std::string_view source,
                             std::string_view language);
// The same in the dispatch table's argument order (path, language, content).
FileManifest readJavaScript(std::string_view path, std::string_view language,
                            std::string_view content);
// Same with explicit parse limits (tests).
FileManifest parseJavaScript(std::string_view path, std::string_view source,
                             std::string_view language, const ParseLimits& limits);

// The pieces of the tree reading, over nodes of a javascript-grammar tree
// parsed from `source`. Single-symbol extractors return a symbol with an
// empty name when they find nothing.

// A function declaration with the given kind: name, lines, calls, hash.
Symbol jsExtractFunction(TSNode node, std::string_view source, std::string_view kind);
// A class declaration with its direct, named methods in Methods; no calls.
Symbol jsExtractClass(TSNode node, std::string_view source);
// The first declaration inside an export statement that yields a symbol.
Symbol jsExtractExport(TSNode node, std::string_view source);
// One symbol per declarator that has both a name and a value.
std::vector<Symbol> jsExtractVarDecl(TSNode node, std::string_view source);
// A function assigned by an expression statement (a = function ..., x.y = () => ...).
Symbol jsExtractExprStmt(TSNode node, std::string_view source);
// The nested functions, methods and classes of the whole tree, with Parent,
// Qualified and Depth, in visiting order.
std::vector<Symbol> jsCollectNested(TSNode root, std::string_view source);
// The names called inside the subtree, each once, in order of first
// appearance, without the call keywords.
std::vector<std::string> jsExtractCalls(TSNode node, std::string_view source);

}  // namespace zv::parsers
