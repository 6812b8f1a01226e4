// The Perforce write gate: before an agent writes a file of a Perforce
// workspace, p4WriteGate asks `p4 fstat` whether someone else holds the file
// (a lock, or an exclusive open of a +l file type) and refuses with a
// "⛔ [p4_locked] " text. The gate itself only reads: opening the file for
// edit is the gate's before-write step, which the caller runs once every
// later gate has let the write through, right before the write; adding a new
// file is its after-write step. A refused write thus never leaves a file
// opened in Perforce.
//
// The gate fails open: p4 missing, a root that is no workspace, or an fstat
// that fails for another reason than an unknown file let the write go on.
// In a workspace a path holding "..." (a Perforce wildcard that no escape
// can quote) is refused before any p4 run.
//
// Thread-safety: no shared state; gates of different files may run at once.
// The steps hold copies of the root and path and may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zv::vcs {

// The tagged fields of one file as `p4 -ztag fstat` prints them; a tag seen
// twice keeps its first value.
using P4Tags = std::map<std::string, std::string, std::less<>>;

// Reads fstat's tagged output: lines trimmed, any number of leading "... "
// markers dropped, split at the first blank into tag and value.
P4Tags p4ParseFstat(std::string_view output);

// `p4 -ztag fstat -Ol <file>` in the folder. A file Perforce does not know
// gives no tags and no error.
Result<P4Tags> p4Fstat(const std::string& folder, const std::string& absPath);

struct P4Gate {
  // Non-empty: the write is refused with this text.
  std::string refusal;
  // Run right before the write, after every other gate: opens an existing
  // file for edit. A non-empty answer refuses the write (nothing opened).
  std::function<std::string()> beforeWrite;
  // Run once the file has been written: adds a file Perforce does not have.
  std::function<void()> afterWrite;

  // The steps, or a no-op when none was set.
  std::string runBeforeWrite() const { return beforeWrite ? beforeWrite() : std::string(); }
  void runAfterWrite() const {
    if (afterWrite) afterWrite();
  }
};

// The gate for a write of a project path (relative, either slash) under root.
P4Gate p4WriteGate(const std::string& root, std::string_view projectPath);

// "⛔ [p4_locked] <path> cannot be opened for edit in Perforce: a name
// holding '...' is a Perforce wildcard. Nothing was written."
std::string p4WildcardRefusal(std::string_view path);

// `p4 edit` of an absolute path in the root: the refusal, or empty.
std::string p4OpenForEdit(const std::string& root, const std::string& absPath,
                          std::string_view shown);
// `p4 add` of an absolute path (`add -f` with its literal name when the name
// holds Perforce's special characters); the result is not examined.
void p4AddFile(const std::string& root, const std::string& absPath);

}  // namespace zv::vcs
