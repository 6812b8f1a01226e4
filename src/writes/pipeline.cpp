/*
 * Turns an edit request into new file content and puts it on disk, or answers with the reason why
 * not. editViaPipeline settles the team pause and the backup run, then fileEditSerialized picks
 * the mode, asks the gates in order and has a mode function build a ModeWork: the new text and the
 * stamp of the file it came from. That stamp ties the stages together, because the write loop
 * replaces only a file that still matches it. The content is built before the review gate, which
 * judges it. The cooperative lock comes late, and the returns below it must hand it back.
 */
#include "writes/pipeline.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/agentname.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/seam.h"
#include "base/text.h"
#include "index/watcher.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/lfs.h"
#include "vcs/p4gate.h"
#include "writes/backup.h"
#include "writes/filehash.h"
#include "writes/lease.h"
#include "writes/lockevent.h"
#include "writes/lockkey.h"
#include "writes/refusal.h"
#include "writes/review.h"
#include "writes/sigimpact.h"
#include "writes/snapshots.h"
#include "writes/symedit.h"
#include "writes/testing/pipeline.h"
#include "writes/verify.h"

namespace zv::writes {

namespace {

// Given to the identity refusal and the read-deny check. The "code_edit: " prefixes in the
// messages are separate literals, so a rename has to touch both.
constexpr std::string_view kOp = "code_edit";
constexpr std::string_view kDash = "\xE2\x80\x94";

// The path stays empty on purpose: a caller may take a non-empty path as proof that something was
// written.
EditOutcome refuse(std::string text) {
  return EditOutcome{std::move(text), false, ""};
}

// How often anchored edits are applied again to a file that changed on disk
// between their read and the rename.
constexpr int kReapplyRounds = 8;

// What the mode's work hands on to the write: the new content and the stamp of
// the file it was made from (the write refuses to replace anything else).
struct ModeWork {
  std::string content;
  // The middle of the success line only; the check mark, the agent and the backup state are put
  // around it at S18.
  std::string message;
  // Names whose declaration the write changed. Whole-file work leaves it empty, so such a write
  // never carries a signature warning.
  std::vector<std::string> changed;
  FileStamp base;
};

// base_hash is the agent's proof of what it has read. No file and no hash creates; a file with its
// matching hash replaces; the other combinations refuse and name the current hash or its absence.
Result<ModeWork> wholeWork(const std::string& file, const std::string& abs,
                           const EditRequest& req) {
  Result<StampedRead> cur = readStamped(abs, kReadFileMaxBytes);
  if (!cur) return Status::error("code_edit: cannot hash current file: " + cur.message());
  const bool exists = cur->stamp.exists;
  const std::string h = exists ? cur->stamp.hash : std::string();
  ModeWork w;
  w.base = cur->stamp;
  if (!exists) {
    // A hash for a missing file means the agent read something deleted since; creating it here
    // would silently undo that deletion.
    if (!req.BaseHash.empty()) return Status::error(staleHashText(kFileGone));
    w.message = "created " + file;
    w.content = *req.Content;
    return w;
  }
  if (req.BaseHash.empty())
    return Status::error(
        "\xE2\x9B\x94 " + file +
        " already exists \xE2\x80\x94 a whole-file write over an existing file requires "
        "base_hash: its current hash is " +
        h +
        ". Read the file with your own Read tool, then resend with base_hash to consciously "
        "replace it, or use anchored edits {old,new} for a surgical change. Nothing was "
        "written.");
  if (h != req.BaseHash) return Status::error(staleHashText(h));
  w.message = "replaced " + file + " (base_hash verified)";
  w.content = *req.Content;
  return w;
}

// Splices a second time, now under the file's slot. The splice at S3 only served to find the file,
// and another road write may have changed the text before the slot was taken.
Result<ModeWork> symbolWork(const std::string& root, const PipeStorePtr& store,
                            const std::string& file, const std::string& abs,
                            const EditRequest& req) {
  // The stamp before the splice reads the file: a change in between shows at
  // the write.
  Result<StampedRead> cur = readStamped(abs, kReadFileMaxBytes);
  if (!cur) return Status::error("code_edit: cannot hash current file: " + cur.message());
  // base_hash is optional in this mode: without one, the index lookup and the stamp check at the
  // write are what guard the splice.
  if (!req.BaseHash.empty()) {
    const std::string h = cur->stamp.exists ? cur->stamp.hash : std::string();
    if (h != req.BaseHash) return Status::error(staleHashText(h.empty() ? kFileGone : h));
  }
  const std::string symbol(trimSpace(req.Symbol));
  Result<SymbolSplice> sp = spliceSymbolBody(store, root, symbol, file, *req.Content);
  if (!sp) return Status::error("ERROR: " + sp.message());
  ModeWork w;
  w.base = cur->stamp;
  w.message = fmt::format("replaced {} (lines {}-{} of {})", symbol, sp->first, sp->last, sp->file);
  w.changed = symbolSignatureChanges(sp->oldText, sp->first, sp->last, *req.Content, symbol);
  w.content = std::move(sp->text);
  return w;
}

// Text, hash and stamp all come from one read, so the edits apply to exactly the bytes the write
// will later expect. The write loop calls this again after an outside change; a request that
// carried a base_hash is then refused as stale, because the new content has another hash.
Result<ModeWork> anchoredWork(const std::string& root, const PipeStorePtr& store,
                              const std::string& file, const EditRequest& req,
                              const PipelineSeams& seams) {
  std::optional<std::string> abs = containedPath(root, file);
  if (!abs) return Status::error("code_edit: file outside project root");
  Result<StampedRead> cur = readStamped(*abs, kReadFileMaxBytes);
  if (cur && !cur->stamp.exists)
    return Status::error("code_edit: " + file +
                         " does not exist \xE2\x80\x94 anchored edits need existing text; use "
                         "whole-file mode (file + content) to create it.");
  if (!cur) return Status::error("code_edit: cannot read " + file + ": " + cur.message());
  if (!req.BaseHash.empty() && cur->stamp.hash != req.BaseHash)
    return Status::error(staleHashText(cur->stamp.hash));
  Result<std::string> edited = applyAnchoredEdits(cur->text, req.Edits);
  if (!edited) return Status::error("code_edit: " + edited.message());
  ModeWork w;
  w.base = cur->stamp;
  w.message = fmt::format("applied {} edit(s) to {}", req.Edits.size(), file);
  w.changed = seams.anchoredSignatureChanges
                  ? seams.anchoredSignatureChanges(store, file, cur->text, *edited)
                  : anchoredSignatureChanges(store, file, cur->text, *edited);
  w.content = std::move(*edited);
  return w;
}

// The warning after the write; whatever it throws leaves the write alone.
std::string signatureWarning(const PipelineSeams& seams, const PipeStorePtr& store,
                             const std::string& root, const std::string& agent,
                             const std::vector<std::string>& changed) {
  // Without changed names there is nothing to look up, and the answer gets no warning.
  if (changed.empty()) return "";
  if (!seams.signatureImpactWarning) return signatureImpactWarningSafe(store, root, agent, changed);
  try {
    return seams.signatureImpactWarning(store, root, agent, changed);
  } catch (const std::exception& e) {
    logf("signature-impact lookup panicked (write unaffected): {}", e.what());
  } catch (...) {
    logf("signature-impact lookup panicked (write unaffected): {}", "unknown exception");
  }
  return "";
}

// Records who edited what, with the hash of the new content instead of the text itself. The
// ordered JSON keeps "hash" before "mode", which readers comparing the string rely on.
void emitEdited(const std::string& root, const std::string& agent, const std::string& file,
                const std::string& mode, std::string_view content) {
  std::string obj = file;
  // Event paths use one spelling: src\a.py is recorded as src/a.py, so both forms lead to the same
  // object.
  for (char& c : obj)
    if (c == '\\') c = '/';
  projects::Event ev;
  ev.Kind = "file";
  ev.Action = "edited";
  ev.Agent = agent;
  ev.ObjectID = obj;
  ev.Summary = agent + " edited " + obj + " (" + mode + ")";
  nlohmann::ordered_json diff = nlohmann::ordered_json::object();
  diff["hash"] = hashString(content);
  diff["mode"] = mode;
  ev.DiffJSON = diff.dump();
  projects::emitEvent(root, std::move(ev));
}

}  // namespace

std::string changedOnDiskText(std::string_view file) {
  return "\xE2\x9B\x94 " + std::string(file) +
         " changed on disk while this write was prepared (another program wrote it) "
         "\xE2\x80\x94 nothing was written, so that change is kept. Read the file again and "
         "resend the write against its current content.";
}

std::string staleHashText(std::string_view current) {
  return "\xE2\x9B\x94 stale base_hash \xE2\x80\x94 the file changed since you read it (current "
         "hash " +
         std::string(current) +
         "). Read the file again with your own Read tool and retry with base_hash set to the "
         "current hash above.";
}

LockRefusal readDenyRefusal(const WriteDenial& denial) {
  if (denial.code.empty())
    return {"[protected_path] " + denial.text, std::string(kProtectedPathCode), denial.pattern, {}};
  return {denial.text, denial.code, denial.pattern, {}};
}

LockRefusal protectedRefusal(std::string_view text) {
  return {"[protected_path] " + std::string(text), std::string(kProtectedPathCode), "", {}};
}

LockRefusal teamGateRefusal(const projects::TeamWriteRefusal& refusal) {
  return {refusal.text(), "", "", refusal.fields};
}

void setPipelineSeams(PipelineSeams s) {
  // The table lives in the state of the current services, not in a static, so another installed
  // Services has its own.
  projects::services().state<Seam<PipelineSeams>>().set(std::move(s));
}

PipelineSeams pipelineSeams() {
  return projects::services().state<Seam<PipelineSeams>>().get();
}

EditOutcome editViaPipeline(const std::string& root, const PipeStorePtr& store,
                            std::string_view runID, const EditRequest& req) {
  // E1: a team project whose writes are paused.
  if (std::optional<projects::TeamWriteRefusal> gate = projects::teamWriteGate(root)) {
    const std::string agent(trimSpace(req.Agent));
    // Nothing has been validated yet, so either field may be blank. The write is refused all the
    // same, but an event needs both a file and an agent; a symbol request without a file therefore
    // leaves none.
    if (!trimSpace(req.File).empty() && !agent.empty())
      emitLockRefused(root, editEventRel(root, req.File), agent, "", SysTime{},
                      teamGateRefusal(*gate));
    // The text is taken before the gate is moved into the outcome; the other order would read a
    // moved-from object.
    EditOutcome out = refuse(gate->text());
    out.team = std::move(gate);
    return out;
  }
  // E2, E3.
  BackupRun run = resolveBackupRun(runID, req.Agent);
  return fileEditSerialized(root, store, run.runID, run.owner, req);
}

EditOutcome fileEditSerialized(const std::string& root, const PipeStorePtr& store,
                               std::string_view runID, std::string_view backupOwner,
                               const EditRequest& req) {
  // One copy serves the whole call, so a table set meanwhile cannot mix old and new steps within
  // one write.
  const PipelineSeams seams = pipelineSeams();
  // S1.
  const std::string agent(trimSpace(req.Agent));
  if (agent.empty()) return refuse(agentRequiredText(kOp));
  // S2.
  EditMode mode = resolveEditMode(req);
  if (!mode.refusal.empty()) return refuse(mode.refusal);
  // S3.
  std::string file(trimSpace(req.File));
  // The gates below judge a path, so symbol mode has to find its file first. Only sp->file is
  // kept; it replaces the request's spelling with that of the index, and the spliced text is
  // dropped.
  if (mode.mode == "symbol") {
    Result<SymbolSplice> sp =
        spliceSymbolBody(store, root, trimSpace(req.Symbol), file, *req.Content);
    if (!sp) return refuse("ERROR: " + sp.message());
    file = sp->file;
  }
  // S4.
  std::optional<std::string> abs = containedPath(root, file);
  // Comes after the symbol lookup so that a path taken from the index is checked like one from the
  // request.
  if (!abs) return refuse("code_edit: file outside project root");
  bool existing = false;
  {
    struct stat st {};
    // False for a directory and whenever stat fails, true for a FIFO. It only informs the
    // read-deny check; the stamped read decides for itself whether the file exists.
    existing = ::stat(abs->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  // S5.
  if (std::string t = protectedWriteRefusal(root, file); !t.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{}, protectedRefusal(t));
    return refuse(t);
  }
  // S6.
  if (WriteDenial d = writeDenial(kOp, root, file, existing); !d.text.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{}, readDenyRefusal(d));
    return refuse(d.text);
  }
  // S7: the file's slot, held until the road ends.
  std::unique_lock<std::mutex> slot = lockProjectFile(root, file);
  const std::string rel = editEventRel(root, file);
  // S8.
  if (LeaseHolder h = fileLeaseHolder(root, rel, agent); h.held) {
    emitLockRefused(root, rel, agent, h.agent, h.until, {});
    return refuse(fileLeaseRefusal(h.agent, file, h.until));
  }
  // S9.
  std::string backupError;
  // Runs before the content is built and before the later gates, so a write refused further down
  // may already have its backup. A failure does not stop the write; it is kept for the answer.
  if (Status b = backupBeforeWrite(root, runID, backupOwner, file); !b.isOk()) {
    backupError = b.message();
    logf("backup before edit failed for {} ({}): {}", runID, file, backupError);
  }
  // S10.
  auto doWork = [&]() -> Result<ModeWork> {
    return mode.mode == "whole"    ? wholeWork(file, *abs, req)
           : mode.mode == "symbol" ? symbolWork(root, store, file, *abs, req)
                                   : anchoredWork(root, store, file, req, seams);
  };
  Result<ModeWork> work = doWork();
  if (!work) return refuse(work.message());
  // S11.
  if (ReviewGate g = reviewWriteGate(root, file, agent, work->content); g.held) {
    emitLockRefused(root, file, agent, "", SysTime{},
                    {g.text, std::string(kReviewRequiredCode), "", {}});
    return refuse(g.text);
  }
  // S12.
  if (vcs::LfsWriteGate g = vcs::lfsWriteGate(root, file); !g.text.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{}, {g.text, g.code, "", {}});
    return refuse(g.text);
  }
  // S13.
  if (std::string t = projects::teamScopeRefusal(root, file); !t.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{},
                    {t, std::string(kOutsideTeamPathsCode), "", {}});
    return refuse(t);
  }
  // S14: the checks only; opening for edit waits for the cooperative lock.
  vcs::P4Gate p4 = vcs::p4WriteGate(root, file);
  if (!p4.refusal.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{},
                    {p4.refusal, std::string(kP4LockedCode), "", {}});
    return refuse(p4.refusal);
  }
  // S15.
  bool coopLock = false;
  if (projects::teamLockingActive(root)) {
    projects::TeamLockTry t = projects::teamTryLock(root, rel);
    // The error is tested before held: a failed lock call also comes back not held, and would
    // otherwise be told as a colleague's lock.
    if (!t.error.empty()) return refuse("code_edit: " + t.error);
    if (!t.held) return refuse(coopLockRefusal(t.holder, file, t.expiry));
    coopLock = true;
  }
  // Does nothing when no lock was taken. A failed release is logged only, so the refusal being
  // returned keeps its own text.
  auto releaseCoop = [&] {
    if (coopLock) logIfFailed("team lock release", projects::teamReleaseMyLock(root, rel));
  };
  // The Perforce before-write step, answered as the Perforce gate's refusal.
  if (std::string t = p4.runBeforeWrite(); !t.empty()) {
    emitLockRefused(root, file, agent, "", SysTime{}, {t, std::string(kP4LockedCode), "", {}});
    releaseCoop();
    return refuse(t);
  }
  // S16, never over a change made beside the daemon: the write checks, just
  // before its rename, that the file is still the one the work was made from.
  // Anchored edits are applied again to the new content; other modes refuse.
  // A write that landed in the replaced file right after the check comes back
  // as its last content: anchored edits are applied to it and written again,
  // other modes put it back and refuse.
  bool reapplied = false;
  // A retry needs round < 8, so rounds 1 to 7 may go on to another and the eighth is the last
  // attempt. The check is made new each round, so flags and late content from the previous one
  // cannot leak in.
  for (int round = 1;; ++round) {
    WriteCheck check;
    check.expect = work->base;
    Status wrote = seams.writeFile ? seams.writeFile(root, file, work->content, check)
                                   : writeProjectFileChecked(root, file, work->content, check);
    const bool changed = check.changed, late = check.lateChanged;
    const std::string& lateText = check.lateContent;
    // Success alone is not enough: a write may have landed and still report that the file it
    // replaced got new content at the last moment.
    if (wrote.isOk() && !late) break;
    if (late) {
      // Ours is on disk now: the next write must replace exactly it.
      Result<StampedRead> ours = readStamped(*abs, kReadFileMaxBytes);
      if (ours && mode.mode == "anchored" && round < kReapplyRounds) {
        // Applied to the late text and not through doWork, because the disk now holds our own
        // result with the anchors already replaced. With "rewritten" → "R", ours is "R\n", the
        // late text "rewritten\nlate\n", and the next round writes "R\nlate\n".
        Result<std::string> edited = applyAnchoredEdits(lateText, req.Edits);
        if (edited) {
          work->content = std::move(*edited);
          work->base = ours->stamp;
          reapplied = true;
          continue;
        }
      }
      if (ours) {
        WriteCheck back;
        // The late text goes back only over our own bytes. If yet another program has written
        // meanwhile, the stamp differs and that newer content stays.
        back.expect = ours->stamp;
        logIfFailed("restore of a file changed on disk",
                    writeProjectFileChecked(root, file, lateText, back));
      }
      releaseCoop();
      return refuse(changedOnDiskText(file));
    }
    if (changed && mode.mode == "anchored" && round < kReapplyRounds) {
      // Reads the file afresh, so existence, base_hash and anchor counts are all judged against
      // the new content, and the new stamp becomes the next round's expectation.
      work = doWork();
      if (!work) {
        releaseCoop();
        return refuse(work.message() + " (" + file +
                      " changed on disk while the edit was being written; nothing was written)");
      }
      reapplied = true;
      continue;
    }
    releaseCoop();
    // Reached by whole and symbol writes on their first mismatch, and by anchored ones when the
    // rounds are used up.
    if (changed) return refuse(changedOnDiskText(file));
    return refuse("code_edit: write failed: " + wrote.message());
  }
  if (reapplied) work->message += " (re-applied to the file as it changed on disk meanwhile)";
  // S17.
  p4.runAfterWrite();
  // Takes the place of releaseCoop: after a landed write the lock goes to the after-write release,
  // never to both.
  if (coopLock) projects::teamReleaseAfterWrite(root, rel);
  // Looked up before the reindex below, while the index still describes the project as it was
  // before this write.
  const std::string warning = signatureWarning(seams, store, root, agent, work->changed);
  if (seams.reindex)
    seams.reindex(root, rel, store);
  else
    reindexAndCredit(root, rel, store, agent);
  scheduleVerify(root);
  emitEdited(root, agent, file, mode.mode, work->content);
  // S18.
  std::string answer = "\xE2\x9C\x85 " + work->message + " (as '" + agent + "', ";
  if (backupError.empty())
    answer += "backed up, reindexed).";
  else
    answer += "NOT backed up " + std::string(kDash) +
              " the pre-write backup failed: " + backupError + "; reindexed).";
  if (!warning.empty()) answer += " " + warning;
  return EditOutcome{std::move(answer), true, file};
}

}  // namespace zv::writes
