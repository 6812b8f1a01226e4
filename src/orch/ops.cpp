/*
 * Checks a request, keeps the conversation's record in the sessions database and starts or feeds
 * its agent program. orchStart stores an idle record and hands the prompt to orchSend, which opens
 * a numbered turn and then writes to a live Claude Code process or starts a new process. A mutex
 * per conversation, kept in the run's services state, covers the way from the status check to the
 * program's start. orchStop and orchAnswer reach a running program through orchLiveGet.
 */
#include "orch/ops.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/gosafe.h"
#include "base/text.h"
#include "orch/programs.h"
#include "orch/providers.h"
#include "orch/runner.h"
#include "projects/services.h"

namespace zv::orch {

namespace {

// One send at a time per conversation.
struct SendLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> byID;
};
// The map's own mutex is held only for the lookup, so a long send in one conversation does not
// hold up another. Entries are not removed, so one id gives the same mutex for the whole run.
std::shared_ptr<std::mutex> sendLockFor(const std::string& id) {
  SendLocks& s = projects::services().state<SendLocks>();
  std::lock_guard lk(s.mu);
  auto& m = s.byID[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Status refuse(std::string text) {
  return Status::invalidArgument(std::move(text));
}

}  // namespace

Result<Orch> orchStart(const std::string& root, const projects::SessionsDBPtr& sdb,
                       const OrchStartArgs& a, Orch* built) {
  std::string model(trimSpace(a.model));
  if (!orchProviderByID(a.provider)) return refuse("provider: claude-code | gemini | codex");
  std::string perm = a.perm.empty() ? "ask" : a.perm;
  if (perm != "read" && perm != "ask" && perm != "free") return refuse("perm: read | ask | free");
  if (!model.empty() && !validModel(model))
    return refuse("model: letters, digits and . _ - : only");
  if (!validEffort(a.effort)) return refuse("effort: low | medium | high | xhigh | max");
  std::string name = orchCut(a.name, 40);
  if (name.empty()) name = orchCut(a.prompt, 24);
  SysTime now = nowTime();
  Orch o;
  o.ID = orchNewID();
  o.Root = root;
  o.Provider = a.provider;
  o.Perm = perm;
  o.Model = model;
  o.Effort = a.effort;
  o.Name = name;
  o.Title = orchCut(a.prompt, 120);
  o.Status = "idle";
  o.Started = now;
  o.LastAt = now;
  o.By = a.by;
  // Copied before the save and the send, so the caller has the record even when one of them fails.
  // The refusals above leave it untouched.
  if (built) *built = o;
  if (Status s = orchSave(sdb, o); !s.isOk()) return s;
  // A loop of the run: it may use the run's locks until it returns.
  projects::services().startLoop("orch-prune",
                                 [root, sdb, now](std::stop_token) { orchPrune(root, sdb, now); });
  // The prompt is checked only in here: an empty one is refused after the record was stored, and
  // the record then ends as "error".
  Status sent = orchSend(root, sdb, o.ID, a.prompt);
  if (sent.isOk()) {
    // Read again because orchSend changed the stored record; the local one still says "idle" and
    // has no turn.
    if (std::optional<Orch> stored = orchGet(sdb, o.ID)) return *stored;
    return o;
  }
  std::string err = sent.message();
  orchUpdate(sdb, o.ID, [&](Orch& r) {
    r.Status = "error";
    r.Err = orchCut(err, 400);
  });
  return sent;
}

Status orchSend(const std::string& root, const projects::SessionsDBPtr& sdb, const std::string& id,
                const std::string& rawPrompt) {
  std::string prompt(trimSpace(rawPrompt));
  if (prompt.empty()) return refuse("empty request");
  if (runeCount(prompt) > kOrchPromptMax)
    return refuse(fmt::format("the request is longer than {} letters", kOrchPromptMax));

  // Declared before the lock, so the mutex is still there when the lock is released on return.
  std::shared_ptr<std::mutex> sendMu = sendLockFor(id);
  std::unique_lock sendLk(*sendMu);
  std::optional<Orch> rec = orchGet(sdb, id);
  if (!rec) return Status::notFound("no such conversation");
  if (rec->Status == "running" || rec->Status == "waiting")
    return Status::busy("the agent is still answering: wait for its end or stop it");
  const OrchProvider* prov = orchProviderByID(rec->Provider);
  std::string bin = prov ? orchFindBin(root, prov->program) : std::string();
  if (bin.empty())
    return Status::notFound(
        fmt::format("{} is not installed on this computer", prov ? prov->label : rec->Provider));

  int n = static_cast<int>(rec->Turns.size()) + 1;
  SysTime now = nowTime();
  std::string kept = orchCut(prompt, kOrchPromptMax);
  std::optional<Orch> updated = orchUpdate(sdb, id, [&](Orch& o) {
    // Counted again from the record being updated, which decides the number: two stored turns give
    // 3. The event, the process and the turn's end below all use this n.
    n = static_cast<int>(o.Turns.size()) + 1;
    o.Status = "running";
    o.Err.clear();
    o.Ended = {};
    OrchTurn t;
    t.N = n;
    t.Prompt = kept;
    t.At = now;
    t.Status = "running";
    // With Seq 7 the turn begins at 8, set before the user's event is appended.
    t.FromSeq = o.Seq + 1;
    o.Turns.push_back(std::move(t));
  });
  if (!updated) return Status::ioError("no such conversation");
  OrchEvent user;
  user.K = "user";
  user.Text = orchCut(prompt, 6000);
  user.Turn = n;
  orchAppend1(sdb, root, id, std::move(user));

  // Only Claude Code takes a further prompt in a process that is already running; for the others
  // each turn starts a new one.
  if (OrchProcPtr p = orchLiveGet(id); p && rec->Provider == "claude-code" && p->alive()) {
    sendLk.unlock();
    return p->sendClaude(prompt, n);
  }
  auto p = std::make_shared<OrchProc>();
  p->id = id;
  p->root = root;
  p->prov = rec->Provider;
  p->perm = rec->Perm;
  p->sdb = sdb;
  p->lim = orchLimitsFor(root);
  p->openTurn(n);
  // Takes the updated record, so a stored provider session is resumed by the new process.
  if (Status s = p->start(bin, orchArgs(*updated)); !s.isOk()) {
    // The turn is already stored as "running"; left open, it would make later sends fail as busy.
    orchTurnEnd(sdb, root, id, n, false,
                std::string("could not start ") + prov->label + ": " + s.message(), 0);
    return s;
  }
  sendLk.unlock();
  if (rec->Provider == "claude-code") return p->sendClaude(prompt, n);
  return p->writePromptAndClose(prompt);
}

void orchStop(const projects::SessionsDBPtr& sdb, const std::string& id) {
  if (OrchProcPtr p = orchLiveGet(id)) {
    p->killFor("stopped");
    return;
  }
  // Without a live process nothing else would close the turn, so the record and its running turns
  // are closed here.
  SysTime now = nowTime();
  orchUpdate(sdb, id, [&](Orch& o) {
    o.Status = "stopped";
    o.Ended = now;
    for (OrchTurn& t : o.Turns)
      if (t.Status == "running") {
        t.Status = "stopped";
        t.Ended = now;
      }
  });
}

Status orchAnswer(const std::string& id, const std::string& req, bool allow,
                  const std::string& why) {
  OrchProcPtr p = orchLiveGet(id);
  if (!p) return Status::closed(kAgentClosed);
  size_t left = 0;
  std::optional<OrchPermReq> r = p->takePerm(req, &left);
  if (!r) return Status::notFound("no such permission request (already answered?)");
  // The status moves back before the answer is written: the program may end
  // its turn as soon as it reads the answer, and that end must not be
  // overwritten by a late "running".
  if (left == 0)
    orchUpdate(p->sdb, id, [](Orch& o) {
      // Only "waiting" moves back, so a status set in the meantime, such as "stopped", stays.
      if (o.Status == "waiting") o.Status = "running";
    });
  return p->answerPerm(allow, why, *r);
}

}  // namespace zv::orch
