// The code_lock tool: how agent hosts that edit files with their own editor
// tools (not through code_edit) announce each edit. The host's edit-lock hook
// calls code_lock with op "acquire" before the native edit and "release"
// after it ("failed" true when the host reports that the edit failed). The
// answer is one line: an acquire answer beginning "refused: " blocks the
// edit, any other lets it go on.
//
// Acquire takes a 120-second lease of the file (writes/lease.h, under the
// file's slot of the lock table) and then runs the write road's gates on the
// native edit: protected files, read-deny, review, team scope, the Perforce
// checks, Git LFS, the team write gate and the cooperative team lock, and
// last the Perforce before-write step (`p4 edit`), so that a refused lock
// never leaves a file opened in Perforce. Every refusal after the lease was
// granted gives the lease back and records a "lock"/"refused" event.
// Release drops the caller's lease, hands the team lock back, reindexes and
// records the change (or, with "failed", records the failure only).
//
// Arguments (one JSON object): "op" ("acquire" or "release", trimmed, any
// letter case), "path" (absolute or relative to the root), "agent" (blank:
// "native-editor"), "failed" (release only). Arguments that do not decode
// leave every field empty.
//
// Thread-safety: any request task may call it; the per-file slot serialises
// the lease test-and-grant with the write road's lease test. The call may
// block on the team transport and on p4 (their own time limits).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zv::index {
struct Store;
}

namespace zv::writes {

inline constexpr std::chrono::seconds kCodeLockLease{120};
inline constexpr std::string_view kNativeEditor = "native-editor";

// The code_lock answer for one call: root is the resolved project root,
// store the project's index store (may be null: no reindex on release),
// args the raw JSON arguments.
std::string teamLockCallSt(const std::string& root, const std::shared_ptr<index::Store>& store,
                           std::string_view args);

}  // namespace zv::writes
