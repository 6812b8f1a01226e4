// The write road: every change an agent makes to the text of a project file
// (MCP code_edit, REST file-edit, an approved held write) passes here. In
// order:
//   E1 team write gate (writes paused: its text, one refused-write event)
//   E2 backup run (the given run id, else the agent's synthetic one)
//   S1 agent   S2 edit mode   S3 file (symbol mode: found in the index)
//   S4 containment   S5 protected files   S6 read-deny
//   S7 the file's slot of the lock table, held to the end
//   S8 another agent's lease   S9 pre-write backup (a failure is logged and
//   the answer says "NOT backed up")   S10 the mode's work (hash checks,
//   splice or anchored edits)   S11 review   S12 Git LFS   S13 team scope
//   S14 Perforce checks   S15 cooperative team lock   then the Perforce
//   before-write step (`p4 edit`; a refusal is answered as S14's and
//   releases the lock of S15)   S16 atomic write, only over the file S10
//   read (a file changed on disk meanwhile gets anchored edits applied again,
//   up to eight rounds, and refuses the other modes; a failure releases the
//   lock of S15)   S17 Perforce after-write step (`p4 add`), team lock
//   handed back, signature-impact warning, reindex with the change recorded
//   under the agent (writes/snapshots.h), verify scheduled, the
//   "file"/"edited" event (whose recording appends the audit row)
//   S18 the "✅ …" answer.
// Refusals of E1, S5, S6, S8 and S11–S14 leave a "lock"/"refused" event.
//
// Every read of the file follows the regular-files rule: a FIFO at the path
// answers "code_edit: cannot hash current file: not a regular file" at once
// and never blocks the request that holds the slot.
//
// Thread-safety: runs on the caller's request; S7–S18 hold the file's slot
// (writes/lockkey.h), so two road writes of one file never interleave. Only
// scheduleVerify and teamReleaseAfterWrite schedule work of their own. The
// seams are a table behind a mutex; callers take a copy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/filestamp.h"
#include "base/pathguard.h"
#include "base/result.h"
#include "projects/teamstub.h"
#include "writes/editrequest.h"
#include "writes/lockevent.h"

namespace zv::index {
struct Store;
}

namespace zv::writes {

using PipeStorePtr = std::shared_ptr<index::Store>;

// The answer line, the success flag and, on success only, the
// project-relative path written ("/" separators as the road used it).
struct EditOutcome {
  std::string answer;
  bool ok = false;
  std::string path;
  // The team link's refusal, when it refused the write (answer is its text).
  std::optional<projects::TeamWriteRefusal> team;
};

// The entry of the MCP tool (run id empty) and of the REST route (its
// "run_id"): E1 to E3.
EditOutcome editViaPipeline(const std::string& root, const PipeStorePtr& store,
                            std::string_view runID, const EditRequest& req);

// The road proper, S1 to S18, under a resolved backup run (the review
// approval calls it directly).
EditOutcome fileEditSerialized(const std::string& root, const PipeStorePtr& store,
                               std::string_view runID, std::string_view backupOwner,
                               const EditRequest& req);

// "⛔ stale base_hash — the file changed since you read it (current hash
// <current>). Read the file again …"; current may be kFileGone.
std::string staleHashText(std::string_view current);

// "⛔ <file> changed on disk while this write was prepared (another program
// wrote it) — nothing was written, …": a file changed beside the daemon after
// the road read it, for writes that cannot be applied again.
std::string changedOnDiskText(std::string_view file);
inline constexpr std::string_view kFileGone = "(file no longer exists)";

// The cooperative team lock's refusal (projects/teamstub.h).
using projects::coopLockRefusal;

// A read-deny refusal as its event records it: the text itself when the
// refusing rule carries a code, else "[protected_path] " and the text (code
// "protected_path"); the policy's pattern beside it.
LockRefusal readDenyRefusal(const WriteDenial& denial);
// The refusal of the fixed table of protected files: "[protected_path] " and
// the text, code "protected_path".
LockRefusal protectedRefusal(std::string_view text);
// The team write gate's answer: its text and the team link's object.
LockRefusal teamGateRefusal(const projects::TeamWriteRefusal& refusal);

// What the road calls that tests replace. Empty members keep the real step
// (writeProjectFile, reindexAndCredit, the signature-impact detection and
// warning of writes/sigimpact.h).
struct PipelineSeams {
  // S16: writeProjectFileChecked (check carries the stamp the file must still
  // have and takes back what the write found).
  std::function<Status(const std::string& root, const std::string& rel, std::string_view content,
                       WriteCheck& check)>
      writeFile;
  // S17: reindexAndCredit (the change recorded with the agent).
  std::function<void(const std::string& root, const std::string& rel, const PipeStorePtr& store)>
      reindex;
  // S10, anchored mode: the names whose declaration line the edit changed.
  std::function<std::vector<std::string>(const PipeStorePtr& store, const std::string& file,
                                         std::string_view before, std::string_view after)>
      anchoredSignatureChanges;
  // S17: the warning for the changed names (may throw; the road catches it).
  std::function<std::string(const PipeStorePtr& store, const std::string& root,
                            const std::string& agent, const std::vector<std::string>& changed)>
      signatureImpactWarning;
};
PipelineSeams pipelineSeams();

}  // namespace zv::writes
