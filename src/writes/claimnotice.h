// Claim warnings and notices of edits and disk changes. None of them blocks
// anything.
//
//  - The edit warning (claimEditWarningFor, reached through claimEditWarning
//    of claims.h): an editor that announces an edit of a file inside another
//    owner's live claim gets one "claim: " line, at most once per claim every
//    15 minutes per editor, and the owner of each local claim it is warned
//    about gets an agent message from "zorvane". It returns at once, without
//    a session lookup, while no claim exists anywhere and team locking is not
//    active for the root.
//  - The disk-change notice (claimWatchNoticeFor, reached through
//    claimWatchNotice of claims.h, the file watcher's hook): a claimed file
//    changed on disk with no edit announced in the last 2 minutes brings the
//    claim's owner a message, unless a session of the owner was active in the
//    last 10 minutes or no other session of the project was active in the
//    last 3; at most one notice per claim every 15 minutes.
//
// State in memory for the daemon's run: the warned table (root NUL editor NUL
// claim id -> last warning) under claimEditWarnLock; the edit notes (claims
// edit key -> who announced an edit and when) and the notified table (claims
// root key NUL claim id -> last notice) under claimNoteLock. The two locks
// are never nested, never held together with claimsLock or the session
// registry's lock, and never while a message is posted. Times come from the
// claims clock (claimsNow).
//
// The warned, notes and notified tables belong to the run's services object
// (projects/services.h): a test that installs its own starts with none.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "writes/claims.h"

namespace zv::writes {

inline constexpr std::chrono::minutes kClaimWarnEvery{15};
inline constexpr std::chrono::minutes kClaimEditNoteLife{2};
inline constexpr std::chrono::minutes kClaimOwnerActive{10};
inline constexpr std::chrono::minutes kClaimOtherActive{3};

// "file <path> claimed by <items>: coordinate (agents_msg[ to <owner>]) or
// pick other files. Claims are advisory: this edit goes on; the holder has
// been told." (three items at most, then "and N more claim(s)").
std::string claimEditSentence(std::string_view path, const std::vector<ClaimConflict>& conflicts);

// Empty, or a line beginning "claim: ". path: project-relative with "/";
// editor: an agent name or a session code.
std::string claimEditWarningFor(const std::string& root, const std::string& path,
                                const std::string& editor);

// The claims root key, NUL, the path's lock key.
std::string claimEditKey(std::string_view root, std::string_view path);
// Notes who announced an edit of the file now (notes over 2 minutes old are
// dropped).
void claimNoteEdit(const std::string& root, const std::string& path, const std::string& session,
                   const std::string& name);

// The notice of a changed project-relative path ("/" separators).
void claimWatchNoticeFor(const std::string& root, const std::string& path);

}  // namespace zv::writes
