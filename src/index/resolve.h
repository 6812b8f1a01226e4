// Symbol resolution and call dependencies.
//
//  - symbolCandidates / resolveSymbol: a bare, qualified or "Type.method" name
//    to the definitions the index holds for it, best first, and the one picked
//    (optionally narrowed by a file selector "path" or "path:line"), with the
//    texts that explain an ambiguous pick (candidatesLine, ambiguityMessage).
//  - findSymbolRecord: the one best match of a name, as the symbol route and
//    the code comparison pick it.
//  - resolveCallDeps: the calls made inside one function resolved to the
//    project definitions they most likely reach, in code only (never a
//    heading, key or rule), members included, the nearest first
//    (index/callsite.h: the caller's file, its imports, its folder, its
//    language); names that are locals, runtime built-ins, too generic to
//    resolve or defined in markup only are skipped (skippedLine).
//
// Candidates point into the cached records passed in: the caller keeps that
// list (a RecordListPtr) alive while it uses them. resolveCallDeps returns
// copies.
//
// Thread-safety: pure functions over the store's immutable cached records;
// any number may run at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/record.h"
#include "index/store.h"
#include "parsers/manifest.h"

namespace zv::index {

// One candidate definition of a name.
struct SymCandidate {
  const CachedSymbol* Sym = nullptr;  // points into the cached records
  std::string File;                   // the record's path, as stored
  int Rank = 0;         // lower is better: 2 x Depth for the name, 1 qualified, 3 a method
  bool Markup = false;  // read from a markup or data file (after code at equal rank)
};

// The printable form of a candidate. JSON: "name", "kind", "file", "line".
struct CandidateRow {
  std::string Name;  // Qualified when not empty, else Symbol
  std::string Kind;
  std::string File;  // backslashes turned into "/"
  int64_t Line = 0;

  bool operator==(const CandidateRow&) const = default;
};
void to_json(Json& j, const CandidateRow& r);

// Candidates in the order of the records and their symbols, then sorted by
// rank (stable), a definition in code before one in a markup or data file at
// equal rank.
std::vector<SymCandidate> symbolCandidates(const RecordList& records, std::string_view name);

struct Resolved {
  const CachedSymbol* sym = nullptr;  // none when nothing matched
  std::string file;
  std::vector<SymCandidate> candidates;
  bool ambiguous = false;
  bool missed = false;  // a selector was passed and matched no candidate
};
// Picks the definition of a name; `fileSel` ("path" or "path:line") narrows
// the candidates when not blank.
Resolved resolveSymbol(const RecordList& records, std::string_view name, std::string_view fileSel);

// "path" or "path:line" (line 0 when none; "C:/x" stays one path).
std::pair<std::string, int64_t> splitFileSel(std::string_view sel);
// The selector path equals the file path or is a tail of it after a "/"
// (case ignored).
bool fileSelMatches(std::string_view selPath, std::string_view file);

CandidateRow candidateRow(const SymCandidate& c);
// Rows of the first `limit` candidates (all when limit <= 0).
std::vector<CandidateRow> candidateRows(const std::vector<SymCandidate>& cands, int limit);
// "file:line (kind), ..." for up to 12 candidates, then ", … +N more".
std::string candidatesLine(const std::vector<SymCandidate>& cands);
// "N symbols are named 'x'; this is file:line. Pass file=<path> ..." text.
std::string ambiguityMessage(std::string_view name, const CachedSymbol& chosen,
                             std::string_view chosenFile, const std::vector<SymCandidate>& cands);

// The walk stops once this many definitions were collected.
inline constexpr size_t kCallDepsLimit = 40;

struct CallDeps {
  std::vector<Symbol> defs;          // copies, in the order added
  std::vector<std::string> skipped;  // each once, in the order first met
};
// Resolves the caller's calls; `body` is the source of the caller's lines
// (may be empty), `callerFile` the project-relative path of its record. A
// definition found in the caller's file is taken first; else those of the
// nearest place (CallPlace) are the ones the rules choose from. Members are
// definitions in their record's file at their owner's depth + 1, so only
// those of the caller's own file are reached.
CallDeps resolveCallDeps(Store& store, const Symbol& caller, std::string_view callerFile,
                         std::string_view body);

// "" for none; up to 8 names joined with ", "; then ", … +N".
std::string skippedLine(const std::vector<std::string>& names);
// Backup, quarantine, minified and hashed bundle files.
bool isJunkSymbolPath(std::string_view path);

// Parameters and local variables of the caller (its Params and the names
// its body declares), without the caller's own name when a body is given.
std::set<std::string> callerLocals(const Symbol& caller, std::string_view body);
void paramNames(std::string_view params, std::set<std::string>& out);
void destructuredNames(std::string_view pattern, std::set<std::string>& out);

// The best match of a name among the records' top-level symbols and their
// methods, and the path of the record holding it: a symbol named so ranks
// 2 x Depth, one whose Qualified equals the name 1, a method named so (or
// "Owner.method") 3; the lowest rank wins, on a tie code before markup, then
// the first met (records in the order given, the cache's path order). None
// when nothing matches.
struct FoundSymbol {
  Symbol sym;  // a copy
  std::string path;
};
std::optional<FoundSymbol> findSymbolRecord(const RecordList& files, std::string_view name);

// The two fixed name tables (names in lower case).
bool isCommonMethodName(std::string_view lowerName);
bool isGenericMethodName(std::string_view lowerName);

}  // namespace zv::index
