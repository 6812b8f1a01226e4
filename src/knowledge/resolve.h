// Code resolution: turning the symbol names and keywords that memory keeps
// into places in the current code. A name resolves to the file and lines of
// its best definition (its doc comment included), with its kind, the number
// of further definitions and the worktree it was read from; when no name
// resolves, the keywords find the best matching symbols instead. The answers
// are ResolvedRef values, rendered for agents as
//   "✓ file:lines Symbol", "≈ file:lines Symbol (per parole)",
//   "⚠ Symbol non trovato".
// Also the normalisation of typed names and keywords (cleanNames,
// cleanKeywords) that every writer of symbols and keywords applies, and the
// two source-line helpers shared with excerpts and briefs (docCommentStart,
// symbolBodyEnd).
//
// Everything here reads; nothing is written. A resolution runs over one
// index::ProofSource made for the call (each file read at most once), and
// never fails outwards: missing stores, unreadable files and names the index
// does not know give no place, or a not-found ref.
//
// Bounds: at most 40 distinct names per call, three candidate files per name,
// a nested-symbol walk stopped after nine hits, three keyword hits, a comment
// walk of 40 lines.
//
// Thread-safety: the functions keep no state. A ProofSource belongs to the
// call that made it and is used by one thread; the index is read through the
// Store's own locking, so any number of resolutions may run at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "index/proof.h"
#include "index/store.h"
#include "parsers/manifest.h"

namespace zv::knowledge {

using Json = nlohmann::ordered_json;

// Most distinct names resolved per call.
inline constexpr size_t kResolveMaxNames = 40;
// Candidate definitions tried per name.
inline constexpr size_t kResolveTryCandidates = 3;
// Most keyword hits.
inline constexpr size_t kResolveMaxKeywordHits = 3;
// Lines the doc-comment walk goes up at most.
inline constexpr int64_t kDocCommentMaxLines = 40;

// The answer for one name (or one keyword hit). Lines are 1-based.
// JSON: "symbol" and "found" always; "file", "kind", "checkout", "via" left
// out when empty; "start", "end", "line", "more" left out when 0.
struct ResolvedRef {
  std::string Symbol;    // the cleaned name as asked; for a keyword hit the qualified name
  bool Found = false;    // located in a readable file
  std::string File;      // project-relative, "/" separators
  int64_t Start = 0;     // first line of the doc comment above, else the declaration line
  int64_t End = 0;       // last line of the body
  int64_t Line = 0;      // the declaration line
  std::string Kind;      // the index's kind ("function", "method", ...)
  std::string Checkout;  // the worktree read from; "" for the main tree
  std::string Via;       // "symbol" or "keywords"
  int64_t More = 0;      // further definitions of the same name

  // "Start-End" when Start < End, else "Start".
  std::string Lines() const;

  bool operator==(const ResolvedRef&) const = default;
};

// nlohmann conversions (found by ADL).
void to_json(Json& j, const ResolvedRef& r);
void from_json(const Json& j, ResolvedRef& r);

// Names as typed, normalised: trimmed, a trailing "()" dropped (before the
// backticks are trimmed), a "file:" prefix dropped (unless "::" is present),
// "::" and "#" turned into "."; empty results and texts with a space, "/" or
// "\" are dropped. Order and repeats are kept.
std::vector<std::string> cleanNames(const std::vector<std::string>& names);
// The unique lower-case words of the keywords, in order of first appearance:
// split at white space, trimmed of . , ; : ( ) [ ] { } ' " ` $ and kept when
// longer than 2 bytes.
std::vector<std::string> cleanKeywords(const std::vector<std::string>& keywords);

// The given store, or with none (and a root) the store already open for the
// root in the registry; never opens one. Null when there is none.
index::StorePtr storeOr(index::StorePtr st, const std::string& root);

// Resolves names and keywords against the store found by storeOr; with a
// worktree name (trimmed, not empty) that resolves, files are read from that
// worktree (an unknown name reads the main tree). Empty without a store.
std::vector<ResolvedRef> resolveRefs(index::StorePtr st, const std::string& root,
                                     const std::vector<std::string>& names,
                                     const std::vector<std::string>& keywords,
                                     std::string_view worktree = {});
// The answers already given over one source, by cleaned name and by cleaned
// keyword list, so that a caller resolving many name lists over the same
// source (a list of code maps) resolves each name once. It belongs to that
// source and its thread; the answers equal fresh ones, since the source reads
// each file once.
struct ResolveMemo {
  using Names = std::map<std::string, ResolvedRef, std::less<>>;
  using Keywords = std::map<std::vector<std::string>, std::vector<ResolvedRef>>;
  Names names;
  Keywords keywords;
};

// The resolution over a source made by the caller: the cleaned names (the
// first 40 distinct ones), then, when no name was found, up to three keyword
// hits. Every ref carries the bound worktree's name in Checkout. Empty when
// the source is null, has no store, or the index has no search entries. With
// a memo (made for the same source), answers found there are reused and new
// ones added.
std::vector<ResolvedRef> resolveRefsIn(index::ProofSource* src,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& keywords,
                                       ResolveMemo* memo = nullptr);

// One cleaned name: the best of the first three definitions whose file can
// be read (in a worktree, that still declares it there).
ResolvedRef resolveOne(index::ProofSource& src, std::string_view name);
// The nested symbols (Depth above 0) of that bare name, in path order and
// depth first, from whole files until the file of the ninth hit.
std::vector<Symbol> nestedNamed(index::Store& st, std::string_view name);
// At most three refs for cleaned keywords, scored over every search entry.
std::vector<ResolvedRef> resolveByKeywords(index::ProofSource& src,
                                           const std::vector<std::string>& keywords);

// The first line of the comment, annotation or decorator block directly
// above the declaration line (at most 40 lines up), else the line itself.
int64_t docCommentStart(const std::vector<std::string>& lines, int64_t line);
// The last line of the symbol's body: its EndLine when known, else the end
// of the indented block after the declaration (a closing "}" included).
int64_t symbolBodyEnd(const std::vector<std::string>& lines, const Symbol& sym);
int64_t symbolBodyEnd(const std::vector<std::string>& lines, int64_t line, int64_t endLine);

// "⚠ <name> non trovato", or "<mark> file:lines Symbol" with the suffixes
// " (per parole)", " (+N definizioni)" and " [worktree <name>]".
std::string resolvedLine(const ResolvedRef& r);
// The lines joined with "\n" (none after the last).
std::string resolvedText(const std::vector<ResolvedRef>& refs);
// "<mark> Symbol file:lines" or "⚠ <name>" per ref, joined with ", ".
std::string resolvedInline(const std::vector<ResolvedRef>& refs);

// The distinct files ("/" separators) that the names' top-level definitions
// lie in, in the order of the names, from the index alone (no file read, no
// nested symbols, no keywords); ordinary code preferred over test code.
std::vector<std::string> resolveFilesFast(index::Store* st, const std::vector<std::string>& names);

}  // namespace zv::knowledge
