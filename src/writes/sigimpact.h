// The signature-impact warning: when an agent's edit changes the declaration
// line of a function or method that other code calls, the write road ends its
// success answer with the call sites that may need updating, and leaves the
// same news as an agent message for the project's other agents.
//
// Detection. Anchored edits: every symbol of the file's index record (depth
// first, each symbol before its methods) whose recorded declaration line, in
// its normalised form (words joined by one blank), occurs fewer times in the
// new text than in the old one. Lines that only moved or changed white space
// do not count; an edited or removed declaration line does. Symbol edits: the
// first declaration line (neither blank nor a comment) of the replaced range
// against the first one of the new source; when they differ the requested
// name, as written, is the list. Whole-file writes give no list.
//
// Warning. For each distinct name: its callers from the call tree (one level
// up) of the index as it was before the write; at most 10 entries, then
// "+N more". Each entry is "file:line" of the first line inside the caller
// (from its declaration to its indexed end line) that calls the short name
// and is not a comment line, else "name (file:line, its declaration)". One
// line per name:
//   "⚠ signature of <name> changed — call sites that may need updating:
//    <entries>. Check each one or tell your orchestrator."
// and one agent message from "zorvane" to all agents, already delivered to
// the editing agent, with its event:
//   "signature of <name> changed by <agent> — call sites that may need
//    updating: <entries>"
// Lines are joined by one blank. Lookup failures skip a name or an entry;
// signatureImpactWarningSafe catches anything that escapes, logs it and gives
// an empty warning, so the write it follows is never affected.
//
// Reads follow the program's rule: the status first, regular files only, so a
// FIFO at a caller's path is passed over at once.
//
// Thread-safety: pure functions over the store's immutable cached records and
// the caller's values; the agent message store has its own lock. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "index/store.h"

namespace zv::writes {

inline constexpr size_t kSigImpactMaxEntries = 10;

// The words of a line (split on blanks, tabs, carriage returns and any other
// white space) joined by one blank; "" for a blank line.
std::string normSigLine(std::string_view line);

// The lines of the text (split on "\n") whose normalised form equals norm.
size_t countNormLines(std::string_view text, std::string_view norm);

// The changed-signature list of an anchored edit of `file` (its text before
// and after). Empty without a store or without a record for the file.
std::vector<std::string> anchoredSignatureChanges(const index::StorePtr& store,
                                                  std::string_view file, std::string_view oldText,
                                                  std::string_view newText);

// The changed-signature list of a symbol edit: the file's current text (before
// the write), the replaced line range (1-based, inclusive) and the new source.
// The list is the requested name when the first declaration lines differ.
std::vector<std::string> symbolSignatureChanges(std::string_view currentText, int64_t first,
                                                int64_t last, std::string_view newSource,
                                                std::string_view name);

// Whether the line calls the name: an occurrence that starts the line or
// follows a character other than a letter, a digit, "_" or "$", and whose next
// character other than blanks and tabs is "(".
bool lineCallsTarget(std::string_view line, std::string_view name);

// The end line of the symbol declared at `line` in the file's record (depth
// first, the first whose line equals it and whose end line is not below it);
// 0 when there is none.
int64_t indexedEndLine(index::Store& store, std::string_view file, int64_t line);

// The 1-based line of the first call of `name` inside the caller declared at
// `declLine` of `file`, or 0.
int64_t callSiteLine(const index::StorePtr& store, std::string_view root, std::string_view file,
                     int64_t declLine, std::string_view name);

// The warning text (empty when there is nothing to say); posts one agent
// message per name it warns about.
std::string signatureImpactWarning(const index::StorePtr& store, const std::string& root,
                                   std::string_view agent, const std::vector<std::string>& names);

// signatureImpactWarning with every exception caught: logged as
// " signature-impact lookup panicked (write unaffected): <what>" and the
// warning empty. The write road calls this one after its write.
std::string signatureImpactWarningSafe(const index::StorePtr& store, const std::string& root,
                                       std::string_view agent,
                                       const std::vector<std::string>& names) noexcept;

// What the lookup of this run calls around it (kept in the run's services
// object, projects/services.h; empty members call nothing).
struct SigImpactHooks {
  // Run for each name before its lookup; it may throw (a test's injected
  // failure), which signatureImpactWarningSafe catches like any other.
  std::function<void(std::string_view name)> beforeLookup;
};

}  // namespace zv::writes
