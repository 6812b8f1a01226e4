// The Agents page's view of one project over a time window: one tab per
// conversation the daemon runs ("page") and per agent session the hooks
// recorded ("hook"), each with its prompts, its sub-agent and task bars laid
// into lanes, the memory events of its sessions as points and the files they
// edited; the files several agents edited, the overlapping live claims and the
// window's figures. The records travel to the browser as the JSON of
// orchViewToJson (lists never null, empty keys left out).
//
// orchBuildView reads everything through OrchViewSources, one small set of
// replaceable functions over the owners of the records (agent sessions,
// traces, timeline, conversations and the runner, claims, tasks, the live
// planner, agent reports, the person's requests); orchDefaultSources() fills
// it from them, and tests feed records directly. The working indexes are hash
// maps keyed by session code, built once per call.
//
// Thread-safety: the conversions are pure functions; the builder holds no
// lock of its own (each source guards itself) and two builds are independent.
// Tests replace the run's sources at set-up (setOrchViewSources,
// orch/testing/view.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "agents/tracesum.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "orch/runner.h"
#include "orch/store.h"
#include "projects/dbs.h"
#include "projects/timeline.h"
#include "reports/agentreports.h"
#include "tasks/task.h"
#include "views/requests.h"

namespace zv::orch {

struct AVPoint {
  std::string ID;
  SysTime TS{};
  std::string Kind, Action, Summary, Object;
};

struct AVTask {
  std::string ID, Key, Title;
  int64_t Pct = 0;
  std::string Status;
  std::vector<tasks::CheckItem> Checklist;
  std::vector<std::string> Files;
  std::string Note;
};

struct AVTurn {
  int N = 0;
  SysTime At{}, Ended{};
  std::string Status, Text, Result;
};

struct AVAgent {
  std::string ID, Branch, Parent, Session, Name, Type, Model;
  SysTime At{}, Ended{};
  std::string Status;
  int Lane = 0;
  std::string Result;
  std::optional<AVTask> Task;
  std::vector<AVPoint> Points;
  std::vector<std::string> Files;
};

struct AVTab {
  std::string ID, Kind, Name, Title, Provider, Model, Effort, Perm, Session, Status, Err;
  SysTime Started{}, Ended{}, LastAt{};
  double CostUSD = 0;
  int64_t Seq = 0;
  int64_t Pending = 0;
  std::vector<AVTurn> Turns;
  std::vector<AVAgent> Agents;
  std::vector<AVPoint> Points;
  std::vector<std::string> Files;
  std::optional<AVTask> Task;
};

struct AVShared {
  std::string Path;
  std::vector<std::string> Who;
};

struct AVSummary {
  int64_t Sessions = 0, Agents = 0, TasksClosed = 0, Minutes = 0;
  std::map<std::string, int64_t> Memory;
};

struct OrchView {
  SysTime From{}, To{}, Now{};
  Json Providers = Json::array();
  std::vector<AVTab> Tabs;
  std::vector<AVShared> Shared;
  std::vector<std::string> Overlaps;
  AVSummary Summary;
};

Json avPointToJson(const AVPoint& p);
Json avTaskToJson(const AVTask& t);
Json avAgentToJson(const AVAgent& a);
Json avTabToJson(const AVTab& t);
// The view's JSON text, written straight from the records; orchViewToJson
// is the same as a document.
std::string orchViewJSON(const OrchView& v);
Json orchViewToJson(const OrchView& v);

// The sources of the view and of the agent detail.
struct OrchViewSources {
  std::function<std::vector<agents::AgentSession>(const std::string& root,
                                                  const projects::SessionsDBPtr&)>
      sessions;
  std::function<std::optional<agents::AgentSession>(
      const std::string& code, const std::string& root, const projects::SessionsDBPtr&)>
      session;
  // Timeline events with from <= ts <= to, newest first, at most limit.
  std::function<std::vector<projects::Event>(const projects::SessionsDBPtr&, SysTime from,
                                             SysTime to, int64_t limit)>
      events;
  // Trace rows of the local days fromDay..toDay ("YYYY-MM-DD"), in time order.
  std::function<std::vector<agents::TraceRec>(const projects::SessionsDBPtr&,
                                              const std::string& fromDay, const std::string& toDay,
                                              SysTime now)>
      trace;
  std::function<std::vector<Orch>(const projects::SessionsDBPtr&, SysTime from, SysTime to)>
      conversations;
  // Whether the runner has a live program for the conversation.
  std::function<bool(const std::string& id)> live;
  std::function<std::vector<OrchPermReq>(const std::string& id)> pending;
  // The texts of the overlapping live claims of the root.
  std::function<std::vector<std::string>(const std::string& root, SysTime now)> overlaps;
  std::function<std::vector<tasks::Task>(const projects::SessionsDBPtr&)> projectTasks;
  std::function<std::vector<tasks::Task>(const projects::SessionsDBPtr&)> personalTasks;
  // The task id of the session's live-planner link, empty when none.
  std::function<std::string(const projects::SessionsDBPtr&, const std::string& code)> liveTaskID;
  // The planner store's find (team tasks first, then personal ones).
  std::function<std::optional<tasks::Task>(const std::string& root, const projects::SessionsDBPtr&,
                                           const std::string& ref)>
      findTask;
  std::function<std::vector<views::OVRequest>(const projects::SessionsDBPtr&, SysTime from,
                                              SysTime to)>
      requests;
  // Newest first, stopping before the first report older than since.
  std::function<std::vector<reports::AgentReport>(const projects::SessionsDBPtr&, SysTime since)>
      reports;
  std::function<Json(const std::string& root)> providers;
};

// Every source filled from its owner.
OrchViewSources orchDefaultSources();
// The run's sources (the defaults until replaced); members left empty in a
// replacement take the default.
OrchViewSources orchViewSources();

// The 15 timeline kinds the page never shows as points nor counts.
bool avSkipKind(std::string_view kind);
// A kind the page shows: not empty and not skipped.
bool avShownKind(std::string_view kind);
std::string avFirst(std::initializer_list<std::string_view> texts);
AVPoint avPointOf(const projects::Event& e);
AVTask avTaskOfRecord(const tasks::Task& t);
AVTurn avTurnOf(const OrchTurn& t);
AVAgent avAgentOfBranch(const OrchBranch& b);
AVAgent avAgentOfTask(const tasks::Task& t);
// "ended", "active" (last seen at most 30 minutes before now) or "idle".
std::string avSessionState(const agents::AgentSession& s, SysTime now);
bool avIn(SysTime from, SysTime to, const agents::AgentSession& s);
AVAgent avAgentOfSession(SysTime now, std::vector<AVPoint> points, std::vector<std::string> files,
                         const agents::AgentSession& s, std::optional<AVTask> task);
std::optional<AVTask> avTaskOf(const OrchViewSources& src, const std::string& root,
                               const projects::SessionsDBPtr& sdb, const std::string& code);
// The first child in start order, not yet paired, started between 5 s before
// and 120 s after the branch, of a matching type (either type empty counts).
const agents::AgentSession* avPairSub(const std::vector<const agents::AgentSession*>& children,
                                      const std::vector<std::string>& paired, const OrchBranch& b);
// Sorts by start (stable) and gives lanes from 1; a running agent holds its
// lane to the end of the view.
void avLanes(std::vector<AVAgent>& agents);

OrchView orchBuildView(const OrchViewSources& src, const std::string& root,
                       const projects::SessionsDBPtr& sdb, SysTime from, SysTime to, SysTime now);

}  // namespace zv::orch
