// The code-read answer: one symbol read for an agent, the same for every
// transport. The steps, in order:
//   1. resolve the name (and the optional file selector) in the index;
//   2. stop with the candidates when the name is common and no file is given;
//   3. resolve the worktree asked for (".claude/worktrees/<name>");
//   4. cut the symbol's source: from the worktree's copy when one was asked
//      and it still has the symbol, else from the main tree;
//   5. resolve its calls to project definitions;
//   6. with the caller's codename and no worktree asked, warn when the
//      caller's own worktree holds a different copy of the file.
// REST and MCP only read their request and format this answer.
//
// Limits: a file is read only through the project file reader (the link rule,
// regular files only) and at most parsers::kMaxParseBytes; a longer file, like
// one that cannot be read, gives no source (SourceState::kUnreadable). A file
// that has fewer lines than the symbol's first line gives no source
// (kShrunk, with the line count it has now).
//
// Thread-safety: each call works on its own objects; the store has its own
// locking. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/resolve.h"
#include "index/store.h"
#include "index/worktree.h"
#include "parsers/manifest.h"

namespace zv::index {

struct CodeReadRequest {
  std::string name;      // the symbol name as asked
  std::string file;      // "path" or "path:line" to choose a definition; "" for none
  std::string worktree;  // a worktree name to read from; "" for the main tree
  std::string agent;     // the caller's codename for the worktree warning; "" for none
};

enum class CodeReadOutcome {
  kNotFound,        // no definition of the name
  kNotInFile,       // defined, but not in the file asked for (candidates)
  kCandidatesOnly,  // a common name of several definitions and no file: no source
  kBadWorktree,     // the worktree asked for does not resolve (error)
  kFound,
};

enum class SourceState {
  kCut,          // source holds the symbol's lines
  kOutsideRoot,  // the indexed path leaves the project root (links resolved)
  kUnreadable,   // not a regular file, unreadable or longer than the read limit
  kShrunk,       // the file now ends before the symbol's first line
};

struct CodeRead {
  CodeReadOutcome outcome = CodeReadOutcome::kNotFound;
  std::string error;  // kBadWorktree: the worktree resolution's message

  std::vector<SymCandidate> candidates;  // every outcome but kNotFound and kBadWorktree
  bool ambiguous = false;                // kFound: several definitions, the first picked
  // kCandidatesOnly: the common-name message; kFound and ambiguous: the
  // ambiguity message; else "".
  std::string hint;

  Symbol sym;        // kFound: the stored symbol
  std::string file;  // kFound: the project path of its record
  int64_t line = 0;  // kFound: its first line in the copy read

  SourceState sourceState = SourceState::kUnreadable;
  std::string source;     // the symbol's lines joined with "\n" (kCut)
  int64_t fileLines = 0;  // kShrunk: the lines the file has now

  std::optional<WorktreeRef> worktree;  // the worktree asked for, resolved
  std::string worktreeNote;             // asked, but the source came from the main tree
  std::string worktreeWarning;          // the caller's own worktree has another copy

  CallDeps deps;
};

CodeRead readCode(Store& store, const std::string& root, const CodeReadRequest& rq);

// True when a resolved name gets its candidates only: no file was given, and
// the name is generic or common, at most two characters, or one of four or
// more definitions of equal rank.
bool contextCandidatesOnly(std::string_view name, std::string_view fileText, const Resolved& res);
std::string contextCandidatesMessage(std::string_view name, const Resolved& res);

// The symbol's lines cut from a file's text by symbolSource (index/worktree.h):
// kShrunk (with the file's line count) when it ends before the first line.
struct SourceCut {
  SourceState state = SourceState::kCut;
  std::string text;
  int64_t fileLines = 0;
};
SourceCut cutSource(std::string_view content, const Symbol& sym);

}  // namespace zv::index
