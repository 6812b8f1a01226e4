/*
 * Answers code_lock calls by turning them into file leases, team locks and timeline events. A call
 * is decoded, its path made relative to the root, and then handed to acquire or release. Acquire
 * refuses forbidden files first, takes the lease, and then runs the gates that may still take it
 * back; what it leaves held stays so until the matching release or the lease's end. Both calls
 * must therefore arrive with the same path and agent. Refusals are returned as text, with an empty
 * string meaning that a step had no objection.
 */
#include "writes/codelock.h"

#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pathguard.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "index/indexlog.h"
#include "index/seams.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "vcs/lfs.h"
#include "vcs/p4gate.h"
#include "writes/claims.h"
#include "writes/lease.h"
#include "writes/lockevent.h"
#include "writes/lockkey.h"
#include "writes/pipeline.h"
#include "writes/refusal.h"
#include "writes/review.h"

namespace zv::writes {

namespace {

// The gates begin their texts with one of these marks. An answer has to begin with "refused: " to
// block the edit, so the mark is cut and that prefix put in its place, while the event keeps the
// text as the gate wrote it.
constexpr std::string_view kPauseMark = "\xE2\x8F\xB8 ";  // "⏸ "
constexpr std::string_view kStopMark = "\xE2\x9B\x94 ";   // "⛔ "
constexpr std::string_view kProtectedMark = "REFUSED: ";
constexpr std::string_view kRefused = "refused: ";

// The decoded arguments; a call that does not decode leaves them empty.
struct LockArgs {
  std::string op, path, agent;
  bool failed = false;
};

// Never fails: a missing key or a value of the wrong type keeps its default. A call that does not
// decode thus has an empty op, which teamLockCallSt refuses; "failed" given as the string "true"
// counts as false.
LockArgs readArgs(std::string_view raw) {
  LockArgs a;
  Result<Json> j = parseJSON(raw);
  if (!j.isOk() || !j.value().is_object()) return a;
  const Json& o = j.value();
  auto text = [&](std::string_view key) -> std::string {
    const Json* v = findKey(o, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  a.op = text("op");
  a.path = text("path");
  a.agent = text("agent");
  if (const Json* f = findKey(o, "failed"); f && f->is_boolean()) a.failed = f->get<bool>();
  return a;
}

// Cuts the mark only when it leads the text, so a text without one passes unchanged.
std::string withoutMark(std::string_view text, std::string_view mark) {
  if (text.substr(0, mark.size()) == mark) text.remove_prefix(mark.size());
  return std::string(text);
}

void emitPlain(const std::string& root, std::string kind, std::string action,
               const std::string& agent, const std::string& rel, std::string summary,
               std::string detail = {}) {
  projects::Event ev;
  ev.Kind = std::move(kind);
  ev.Action = std::move(action);
  ev.Agent = agent;
  ev.ObjectID = rel;
  ev.Summary = std::move(summary);
  ev.DiffJSON = std::move(detail);
  projects::emitEvent(root, std::move(ev));
}

// False for a missing file, a folder or a failing stat; a symbolic link counts as what it points
// to.
bool regularFileAt(const std::string& root, const std::string& rel) {
  struct stat st {};
  return ::stat((root + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The gates of one acquire, once the lease is held; the refusal or "".
std::string gateRefusal(const std::string& root, const std::string& rel, const std::string& agent,
                        const vcs::P4Gate& p4, bool& teamLockHeld) {
  // The refusal of a gate after the lease: the lease goes back, one event.
  auto refuse = [&](const LockRefusal& refusal, std::string answer) {
    // Every refusal after the grant must drop the lease, or the file would stay blocked for others
    // until the 120 seconds run out. Holder and time are empty in the event because a rule refused
    // the edit, not another editor.
    releaseFileLease(root, rel, agent);
    emitLockRefused(root, rel, agent, "", SysTime{}, refusal);
    return answer;
  };
  auto coded = [](const std::string& text, std::string_view code) {
    return LockRefusal{text, std::string(code), "", {}};
  };
  // Review.
  const std::string level = reviewLevel(root);
  // A native edit is written by the host's own editor and cannot be held back for review, so this
  // level refuses all of them and points to code_edit.
  if (level == kReviewWrite) {
    const std::string t =
        std::string(kPauseMark) +
        "[review_required] this project holds every agent write for a member's review: use "
        "code_edit so the change can be held, not the editor's own Edit/Write.";
    return refuse(coded(t, kReviewRequiredCode),
                  std::string(kRefused) + withoutMark(t, kPauseMark));
  }
  // Approval is looked up for this agent, so one agent's approved plan does not open the project
  // to another.
  if (level == kReviewPlan && !planApproved(root, agent)) {
    const std::string& t = reviewPlanRefusal();
    return refuse(coded(t, kReviewRequiredCode),
                  std::string(kRefused) + withoutMark(t, kPauseMark));
  }
  // Team scope.
  if (std::string t = projects::teamScopeRefusal(root, rel); !t.empty())
    return refuse(coded(t, kOutsideTeamPathsCode),
                  std::string(kRefused) + withoutMark(t, kStopMark));
  // Perforce: the checks only; opening the file for edit comes last.
  if (!p4.refusal.empty())
    return refuse(coded(p4.refusal, kP4LockedCode),
                  std::string(kRefused) + withoutMark(p4.refusal, kStopMark));
  // Git LFS.
  if (vcs::LfsWriteGate g = vcs::lfsWriteGate(root, rel); !g.text.empty())
    return refuse(coded(g.text, g.code), std::string(kRefused) + withoutMark(g.text, kStopMark));
  // Team write gate.
  if (std::optional<projects::TeamWriteRefusal> t = projects::teamWriteGate(root))
    return refuse(teamGateRefusal(*t), std::string(kRefused) + t->text());
  // The cooperative team lock.
  if (projects::teamLockingActive(root)) {
    // Three outcomes: a service error, a lock held by someone else, or the lock taken. An error
    // refuses the edit too; it does not let it go on without the team lock.
    projects::TeamLockTry t = projects::teamTryLock(root, rel);
    if (!t.error.empty()) {
      const std::string text = "team lock service error: " + t.error;
      return refuse(coded(text, ""), std::string(kRefused) + text);
    }
    // Does not use the refuse helper, because this event names the other holder and the expiry. An
    // expiry that does not parse is recorded as the zero time.
    if (!t.held) {
      releaseFileLease(root, rel, agent);
      Result<SysTime> until = parseRFC3339(t.expiry);
      emitLockRefused(root, rel, agent, t.holder, until.isOk() ? until.value() : SysTime{}, {});
      return std::string(kRefused) + t.holder + " is editing " + rel +
             " right now \xE2\x80\x94 wait until they release the lock" +
             projects::teamLockUntilNote(t.expiry) + " (cooperative team lock).";
    }
    // From here on a refusal has two things to give back, the lease and the team lock.
    teamLockHeld = true;
  }
  // Perforce's before-write step, now that every gate let the edit through.
  if (std::string t = p4.runBeforeWrite(); !t.empty()) {
    // This is the only step that can refuse after the team lock was taken, so it is the only one
    // that returns it. A failing release is just logged and the caller still gets the Perforce
    // refusal. A new gate placed after the team lock would need the same undo.
    if (teamLockHeld) {
      logIfFailed("team lock release", projects::teamReleaseMyLock(root, rel));
      teamLockHeld = false;
    }
    return refuse(coded(t, kP4LockedCode), std::string(kRefused) + withoutMark(t, kStopMark));
  }
  return "";
}

std::string acquire(const std::string& root, const std::string& rel, const std::string& agent) {
  // Files no agent may write, and existing files it may not read: refused
  // before any lease.
  if (std::string t = protectedWriteRefusal(root, rel); !t.empty()) {
    // No lease has been taken yet, so these early refusals only record the event and have nothing
    // to give back.
    emitLockRefused(root, rel, agent, "", SysTime{}, protectedRefusal(t));
    return std::string(kRefused) + withoutMark(t, kProtectedMark);
  }
  if (WriteDenial d = writeDenial("code_lock", root, rel, regularFileAt(root, rel));
      !d.text.empty()) {
    emitLockRefused(root, rel, agent, "", SysTime{}, readDenyRefusal(d));
    return std::string(kRefused) + d.text;
  }
  // The lease, tested and granted under the file's slot.
  LeaseAcquire got;
  {
    // The slot is held for the test and grant only. The gates below may wait on the team service
    // or on p4, and holding the slot through them would stall other work on the same file.
    std::unique_lock<std::mutex> slot = lockProjectFile(root, rel);
    got = acquireFileLease(root, rel, agent, kCodeLockLease);
  }
  if (!got.granted) {
    emitLockRefused(root, rel, agent, got.holder, got.until, {});
    return fileLeaseRefusal(got.holder, rel, got.until);
  }
  bool teamLockHeld = false;
  // One gate object serves both ends of gateRefusal: its refusal is read among the checks, and its
  // before-write step runs last.
  const vcs::P4Gate p4 = vcs::p4WriteGate(root, rel);
  if (std::string refusal = gateRefusal(root, rel, agent, p4, teamLockHeld); !refusal.empty())
    return refusal;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  detail["holder"] = agent;
  detail["until"] = formatRFC3339Nano(got.until);
  emitPlain(root, "lock", "acquired", agent, rel, agent + " is editing " + rel, detail.dump());
  std::string answer = "ok: locked " + rel;
  // A warning does not block: it follows on a second line, and the answer still begins with "ok:
  // ".
  if (std::string warning = claimEditWarning(root, rel, agent); !warning.empty())
    answer += "\n" + warning;
  return answer;
}

std::string release(const std::string& root, const std::shared_ptr<index::Store>& store,
                    const std::string& rel, const std::string& agent, bool failed) {
  // False when there was no lease of this agent to drop. Then nothing is reindexed or recorded,
  // but the team lock is still handed back and the answer is the same.
  const bool released = releaseFileLease(root, rel, agent);
  if (projects::teamLockingActive(root)) projects::teamReleaseAfterWrite(root, rel);
  // A failed edit is not reindexed. A failing reindex is only logged, and the edit is still
  // recorded below.
  if (released && !failed && store) {
    index::ReindexResult r = index::reindexAndRecord(root, rel, store, agent);
    if (!r.status.isOk())
      index::idxLogR(root, "SYNC   reindex-after-write failed  {}: {}", rel, r.status.message());
  }
  if (released) {
    // The outcome of the edit is recorded before the release of the lock, in both branches.
    if (failed) {
      emitPlain(root, "file", "failed", agent, rel, agent + " failed to edit " + rel);
      emitPlain(root, "lock", "released", agent, rel,
                agent + " released " + rel + " (edit failed)");
    } else {
      emitPlain(root, "file", "edited", agent, rel, agent + " edited " + rel);
      emitPlain(root, "lock", "released", agent, rel, agent + " released " + rel);
    }
  }
  return "ok: released " + rel;
}

}  // namespace

std::string teamLockCallSt(const std::string& root, const std::shared_ptr<index::Store>& store,
                           std::string_view args) {
  const LockArgs a = readArgs(args);
  const std::string op = toLower(trimSpace(a.op));
  // Checked before the path, so an unknown op is refused even for a file outside the project.
  if (op != "acquire" && op != "release") return "refused: op must be acquire or release";
  std::optional<std::string> rel = teamLockRelPath(root, a.path);
  // Begins with "ok" so that the host goes on with edits of files that do not belong to the
  // project.
  if (!rel) return "ok: outside the project, nothing to lock";
  std::string agent(trimSpace(a.agent));
  // Acquire and release both pass through this default, so a host that sends no agent on either
  // call still releases the lease it took.
  if (agent.empty()) agent = std::string(kNativeEditor);
  return op == "acquire" ? acquire(root, *rel, agent) : release(root, store, *rel, agent, a.failed);
}

}  // namespace zv::writes
