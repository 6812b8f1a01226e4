// The end of an agent task and the reopening of a session after activity.
//
// A task ends when its host reports the session's end, when it is finished
// through the REST API, or when the tracker (tracker.h) closes its session as
// stale. Finishing brings the task's turns up to date, sets its final status
// and counts one report, builds the task's usage report and stores it with
// its timeline event (through the agent reports' table, usagereport.h; none
// while that is not installed); the session's automatic report is refreshed
// through the installed hooks.
//
// Thread-safety: any thread; finishing may run at the same time from the
// tracker, a hook and the REST API, each counting one report.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/sessions.h"
#include "agents/taskrecord.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace zv::agents {

inline constexpr std::string_view kAgentStaleCloseNote =
    "closed by Zorvane: no SessionEnd received";
inline constexpr std::string_view kAgentReopenNote = "reopened: activity after a stale close";

struct AgentFinish {
  bool done = false;
  // The usage report of the finished task as JSON; none while no report
  // builder is installed.
  std::optional<Json> report;
};

// Finishes a task: ingest (a failure goes on when the task is registered);
// with a status given, status and status_note (an empty note clears it) and,
// for a status other than "running", ended = now; always reports + 1 and
// updated = now; then the usage report at now, stored with its event. Not
// done for an unknown task.
AgentFinish agentTaskFinish(std::string_view taskID, std::string_view status, std::string_view note,
                            SysTime now);

// Whether an end reason (trimmed, any letter case) means the conversation is
// over: empty, "exit", "error", "stale", "logout", "subagent-stop",
// "prompt_input_exit".
bool sessEndFinal(std::string_view reason);

// After activity: a session ended as "stale" or for a reason that is not
// final becomes "active" again (end reason and end time cleared) and its task,
// when not running, "running" with the note "reopened: activity after a stale
// close". Otherwise both come back unchanged.
std::pair<AgentSession, AgentTask> agentReopenStale(const SessionsDBPtr& sdb, SysTime now,
                                                    const AgentSession& session,
                                                    const AgentTask& task);

// The automatic session report, through the functions the agent reports
// area installs: sessionReportOnEnd starts the end-of-session refresh (and
// sharing) in the background and returns at once; sessionReportText is the
// tasks report tool's text. Least forms, with none installed: nothing is
// refreshed and the text is empty.
void sessionReportOnEnd(const std::string& root, std::string_view code);
std::string sessionReportText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime now);
struct SessionReportHooks {
  std::function<void(const std::string& root, std::string_view code)> onEnd;
  std::function<std::string(const std::string& root, const SessionsDBPtr& sdb,
                            std::string_view code, SysTime now)>
      text;
};
// A seam of the run's services object; empty members keep their least forms.
void setSessionReportHooks(SessionReportHooks h);

}  // namespace zv::agents
