// The brief's file index and its worktree: for the few files a task is
// about, one outline line per file listing each definition with its line
// range, so that an agent reads only the range it needs; which worktree of
// the project (".claude/worktrees/<name>", index/worktree.h) the agent works
// in, so that the brief reads files and certifies code from there; and the
// paths the agent's session has claimed.
//
// The worktree hints (three case-insensitive patterns whose first group names
// a worktree) and the pattern of a path prefix inside a worktree are compiled
// once (RE2).
//
// Thread-safety: pure functions over the file system, the symbol store and
// the claims table (each takes its own locks); a ProofSource passed in
// belongs to the calling task. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "briefs/records.h"
#include "index/proof.h"
#include "index/store.h"
#include "index/worktree.h"

namespace zv::briefs {

// Files in the index at most.
inline constexpr int kBriefIndexMaxFiles = 8;
// Bytes of all outline lines together.
inline constexpr int kBriefIndexTotalBytes = 3600;
// Bounds of the per-file byte budget (3600 / files).
inline constexpr int kBriefIndexLineMin = 520;
inline constexpr int kBriefIndexLineMax = 1500;

// The first 171 bytes of the section header.
inline constexpr std::string_view kBriefIndexHeader =
    "\n## FILE INDEX (symbol@lines of the files of the task: read ONLY the range you need — "
    "code_context{name:\"<file>:<a>-<b>\"} or a ranged Read; do not re-read the whole file";

// The worktree the agent works in: the first worktree hint (in the text,
// then in each path, in order; per text each of the three hints, at most 4
// matches each) whose name resolves as a worktree of the root; else the
// worktree named like the agent; none when the root is empty or nothing
// resolves.
std::optional<index::WorktreeRef> briefWorktreeFor(const std::string& root, std::string_view text,
                                                   std::string_view agent,
                                                   const std::vector<std::string>& paths);

// "" without a worktree; else "worktree <name> (<folder with '/'>)".
std::string briefCheckoutText(const std::optional<index::WorktreeRef>& wt);

// The paths of the live claims (at `now`) that belong to the session (its
// own, its parent's claims that name no agent) or to the agent name (ignoring
// case), in order, "/" left out, repeats kept. Empty when both session and
// name are empty.
std::vector<std::string> briefSessionClaimPaths(const std::string& root, std::string_view session,
                                                std::string_view agent, SysTime now);
// The same over a given list of claims and the session's parent code.
std::vector<std::string> briefClaimPathsOf(const std::vector<writes::FileClaim>& claims,
                                           std::string_view session, std::string_view parent,
                                           std::string_view agent);

// At most 8 files for the index: the requested files, the claim paths, then
// the files briefQuerySplit finds in the text once every worktree path
// prefix is removed from it; trimmed, folders ("…/") and empty ones skipped,
// each path key once (src/a.go and src\a.go are one file, SRC/a.go another),
// and with a store only files the index knows.
std::vector<std::string> briefIndexFiles(const index::StorePtr& st, const std::string& root,
                                         std::string_view text,
                                         const std::vector<std::string>& requested,
                                         const std::vector<std::string>& claimPaths);

// The outline lines of the files read through the proof source (so from the
// bound worktree when it has one): per-file budget 3600 / files within
// [520, 1500], lines kept while the total stays within 3600.
std::vector<std::string> briefFileIndex(index::ProofSource& src,
                                        const std::vector<std::string>& paths);
// The same from the stored index records; empty without a store.
std::vector<std::string> briefFileIndexFast(const index::StorePtr& st,
                                            const std::vector<std::string>& paths);

// The FILE INDEX section ("" when the brief has no index): the header, "; lines
// of " and the checkout when set, ")\n", the lines joined by line breaks and a
// line break.
std::string renderBriefIndex(const AgentBrief& b);

}  // namespace zv::briefs
