/*
 * Finishes agent tasks, reopens sessions that show activity after a close, and passes session
 * reports to installed hooks. Finishing runs in a fixed order: turns are ingested, the task record
 * is updated, and the usage report is built from that updated record. Both finishing and reopening
 * change records through the update functions of the registry, so they act on the live record and
 * hand back copies.
 */
#include "agents/taskend.h"

#include "agents/ingest.h"
#include "agents/tasks.h"
#include "agents/usagereport.h"
#include "base/seam.h"
#include "base/text.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

std::string reasonKey(std::string_view reason) {
  return asciiLower(trimSpace(reason));
}

// Ended as stale, or for a reason that does not end the conversation.
bool reopenable(const AgentSession& s) {
  // "stale" is tested by itself because sessEndFinal counts it as final. So a session ended as "
  // Stale " can reopen, one ended as "exit" cannot, and one ended with an unlisted reason can.
  return s.Status == "ended" && (reasonKey(s.EndReason) == "stale" || !sessEndFinal(s.EndReason));
}

}  // namespace

// An empty status keeps the status, note and end time but still counts a report. The session hook
// is decided by the task's resulting status, not by the argument, so such a call on an already
// ended task also triggers it.
AgentFinish agentTaskFinish(std::string_view taskIDView, std::string_view status,
                            std::string_view note, SysTime now) {
  const std::string taskID(taskIDView);
  AgentFinish out;
  // 1. The turns brought up to date; a failed ingest still finishes a
  // registered task.
  if (auto n = agentTaskIngest(taskID, now); !n) {
    if (!agentTaskGet(taskID, "", nullptr)) return out;
  }
  // 2-3. Status, end time and one more report.
  const std::string root = agentTaskRoot(taskID);
  // Without a root there is no database: the update below then changes the task in memory and its
  // save does nothing.
  SessionsDBPtr sdb = root.empty() ? nullptr : projects::sessionsDBFor(root);
  auto up = agentTaskUpdate(sdb, taskID, [&](AgentTask& t) {
    if (!status.empty()) {
      t.Status = std::string(status);
      t.StatusNote = std::string(note);
      if (status != "running") t.Ended = now;
    }
    t.Reports += 1;
    t.Updated = now;
  });
  if (!up) return out;
  // 4. The usage report of the updated task, stored with its timeline event.
  if (std::optional<AgentUsageReport> rep = agentReportBuild(now, *up)) {
    agentReportStoreOf(*up, *rep);
    out.report = agentUsageReportToJson(*rep);
  }
  // 5. The session's automatic report.
  if (up->Status != "running") sessionReportOnEnd(up->Root, up->SessionID);
  out.done = true;
  return out;
}

bool sessEndFinal(std::string_view reason) {
  const std::string r = reasonKey(reason);
  return r.empty() || r == "exit" || r == "error" || r == "stale" || r == "logout" ||
         r == "subagent-stop" || r == "prompt_input_exit";
}

std::pair<AgentSession, AgentTask> agentReopenStale(const SessionsDBPtr& sdb, SysTime now,
                                                    const AgentSession& session,
                                                    const AgentTask& task) {
  std::pair<AgentSession, AgentTask> out{session, task};
  if (!reopenable(session)) return out;
  // If the update finds no session, the caller's copy is returned as it came.
  if (auto up = agentSessionUpdate(sdb, session.ID, [](AgentSession& s) {
        // The first check used the caller's copy, which may be out of date; this one tests the
        // live record, so a session reopened in the meantime is left alone.
        if (!reopenable(s)) return;
        s.Status = "active";
        s.EndReason.clear();
        s.Ended = SysTime{};
      }))
    out.first = *up;
  if (!task.ID.empty() && task.Status != "running") {
    if (auto up = agentTaskUpdate(sdb, task.ID, [&](AgentTask& t) {
          // The live task may already be running again; its note and times then stay as they are.
          if (t.Status == "running") return;
          t.Status = "running";
          t.StatusNote = std::string(kAgentReopenNote);
          t.Ended = SysTime{};
          t.Updated = now;
        }))
      out.second = *up;
  }
  return out;
}

void setSessionReportHooks(SessionReportHooks h) {
  projects::services().state<Seam<SessionReportHooks>>().set(std::move(h));
}

void sessionReportOnEnd(const std::string& root, std::string_view code) {
  // The shared pointer keeps this set of hooks alive through the call, even if another set is
  // installed meanwhile.
  std::shared_ptr<const SessionReportHooks> h =
      projects::services().state<Seam<SessionReportHooks>>().ref();
  if (h->onEnd) h->onEnd(root, code);
}

std::string sessionReportText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime now) {
  std::shared_ptr<const SessionReportHooks> h =
      projects::services().state<Seam<SessionReportHooks>>().ref();
  return h->text ? h->text(root, sdb, code, now) : std::string();
}

}  // namespace zv::agents
