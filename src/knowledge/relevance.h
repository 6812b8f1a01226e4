// Query relevance of symbols: the words of a question (queryTokens, without
// the stop words of queryStopWords), the ordering of candidate symbols by how
// well their names and paths match those words (briefRelevantSymbols), and
// the brief filters every brief and code map shares: the symbols no brief
// shows (briefSymbolUseless: build output, minified and test bundles,
// dependency folders, destructuring variables) and the brief order of
// definitions first and markup last (briefRankSymbols).
//
// The kind tables: anchorSymbolKinds, the definition kinds (function, method,
// class, struct, interface, type, constructor, procedure, enum, trait, impl),
// and markupSymbolKinds, the kinds of markup and data files (heading, key,
// element, selector, atrule). These two are the one definition of both sets;
// the ranking here, the code-map name filter and the brief ordering use them.
//
// Thread-safety: pure functions over tables built once and read-only after;
// safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/manifest.h"

namespace zv::knowledge {

// The 33 words never used as query words.
const std::set<std::string, std::less<>>& queryStopWords();
// The definition kinds (matched exactly).
const std::set<std::string, std::less<>>& anchorSymbolKinds();
// The markup and data kinds.
const std::set<std::string, std::less<>>& markupSymbolKinds();
bool isAnchorKind(std::string_view kind);
bool isMarkupKind(std::string_view kind);

// The unique query words of a text in order: lower-cased, split at every
// character other than a-z, 0-9 and "_", kept when 3 bytes or longer and not
// a stop word.
std::vector<std::string> queryTokens(std::string_view text);

// The symbols that match the query words, best first, at most n (all when n
// is 0 or less). An exact name word weighs 3, a longer name word beginning
// with the query word or a path word 1, a word carried by the names of more
// than max(20, candidates / 3) candidates 0.35 of that; with two or more
// query words a symbol needs one exact name word. Test, generated, mock and
// useless symbols never appear. Nothing without query words.
std::vector<Symbol> briefRelevantSymbols(std::string_view query, const std::vector<Symbol>& symbols,
                                         int n = 0);

// True for a symbol no brief should show: its file under dist, build,
// node_modules, coverage or server/editor/assets, a test or spec bundle, a
// "_*.js"-like file; or a variable whose name begins with "{".
bool briefSymbolUseless(const Symbol& sym);
// The useful symbols in brief order: definition kinds first, other kinds
// next, then at most 2 of the markup kinds; input order kept within each
// group; at most n when n is positive.
std::vector<Symbol> briefRankSymbols(const std::vector<Symbol>& symbols, int n = 0);

}  // namespace zv::knowledge
