// Code references in free text and excerpts of the current source. Agents
// point at code in checkpoints, traps and briefs as "file.go:42", a call-like
// name next to it ("Get (store.go:42)", "store.go:42 (Store.Get)"), a dotted
// name ("Store.Get") or a name in backticks. extractCodeRefs finds them,
// resolveCodeRefs turns them into short excerpts of the current source (the
// enclosing symbol, at most 30 lines, or 13 lines around the line), and
// renderCodeExcerpts renders those under a byte budget.
//
// Reads: one index::ProofSource per resolveCodeRefs call, so files are read
// with its rules: regular files only (a FIFO never blocks), at most
// kProofMaxBytes, inside the root once links are resolved, never a file the
// index floor keeps out (credentials, git internals, the project policy).
// Such a file gives no excerpt, as an unreadable one does. Each file is read
// and its index record looked up once per call.
//
// Thread-safety: pure functions; the reader of resolveCodeRefs belongs to the
// call. The RE2 patterns are compiled once and shared read-only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/record.h"
#include "index/store.h"
#include "memory/journal.h"
#include "parsers/manifest.h"

namespace zv::knowledge {

using Json = nlohmann::ordered_json;

// Excerpts resolved when the caller asks for 0 or less.
inline constexpr int kExcerptDefault = 3;
// Lines of a symbol shown at most.
inline constexpr int64_t kExcerptMaxSymbolLines = 30;
// Lines shown on each side of a line outside any symbol.
inline constexpr int64_t kExcerptWindow = 6;
// The rendering budget in bytes when the caller gives 0 or less.
inline constexpr int kExcerptBudget = 3000;

// One reference found in a text; never stored.
struct CodeRef {
  std::string File;    // as written, trimmed, "\" turned into "/"; "" for a name only
  int64_t Line = 0;    // the line after the file; 0 for a name only
  std::string Symbol;  // a name found with the reference, may be empty

  bool operator==(const CodeRef&) const = default;
};

// An excerpt of current source. Lines are 1-based.
// JSON: "file", "start", "end", "lines" always; "symbol" left out when
// empty, "total" when 0, "stale" when false.
struct CodeExcerpt {
  std::string File;                // project-relative, "/" separators
  std::string Symbol;              // qualified (or bare) name; "" for a window
  int64_t Start = 0;               // first line shown
  int64_t End = 0;                 // last line shown
  int64_t Total = 0;               // the symbol's full length when cut, else 0
  bool Stale = false;              // the file changed since it was indexed
  std::vector<std::string> Lines;  // "<n>: <text>" per line shown

  bool operator==(const CodeExcerpt&) const = default;
};

void to_json(Json& j, const CodeExcerpt& e);
void from_json(const Json& j, CodeExcerpt& e);

// The references of a text: every file and line first (with the name in
// parentheses after it or the call-like name before it), then dotted names
// with an upper-case letter or "_", then backticked names of 3 bytes or more;
// names that look like file names are left out; repeats are dropped.
std::vector<CodeRef> extractCodeRefs(std::string_view text);
// True when the word has a "." followed by 1 to 4 lower-case letters a-z
// only (cache.go, notes.yaml; not Store.Get, config.json5).
bool looksLikeFileName(std::string_view word);
// next, each open, each trap, status, each done: one line each.
std::string checkpointText(const memory::CheckpointPayload& p);
// The symbol of the record that a name (nearest the line) or else a line
// (the innermost symbol spanning it; Line + 30 when its end is unknown)
// points at; null when none. Symbols are taken depth first.
const Symbol* symbolAt(const index::FileRecord* rec, int64_t line, std::string_view name);
// True for generated and mock sources (".pb.go", "_gen.go", "zz_generated*",
// "mock_*", "*mocks.*", a "mocks" folder and the like).
bool generatedSourcePath(std::string_view path);
// At most `max` (3 when 0 or less) excerpts for the references: those with a
// file first, then names looked up in the index (parent type, a file the
// text mentions, ordinary code preferred). Never fails: what cannot be read
// or found gives no excerpt.
std::vector<CodeExcerpt> resolveCodeRefs(index::StorePtr st, const std::string& root,
                                         const std::vector<CodeRef>& refs, int max = 0);
// The "## CODE" block of the excerpts under a budget in bytes (3000 when 0
// or less); nothing for no excerpts.
std::vector<std::string> renderCodeExcerpts(const std::vector<CodeExcerpt>& excerpts,
                                            int budget = 0);

}  // namespace zv::knowledge
