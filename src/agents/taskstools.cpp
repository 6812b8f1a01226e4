/*
 * Answers the two MCP tools with text, JSON or CSV made from task and session records. Both parse
 * their arguments leniently and turn an id into a task with agentResolveID; tasks_get then formats
 * records and stored turns, while tasks_report first takes in new transcript lines, builds a
 * report and saves it. Task and session are looked up separately, so one answer can combine states
 * from slightly different moments. When every project is wanted, agentLoadAllProjects has to run
 * before the lookups without a root, which see loaded records only.
 */
#include "agents/taskstools.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agents/ingest.h"
#include "agents/ingestusage.h"
#include "agents/taskend.h"
#include "agents/tasks.h"
#include "agents/usagereport.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/dbs.h"
#include "projects/registry.h"

namespace zv::agents {

namespace {

// The format must take exactly one double. Output beyond 63 characters is cut by snprintf, not
// written past the buffer.
std::string fmtNum(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

double minutesOf(SysTime::duration d) {
  return std::chrono::duration<double, std::ratio<60>>(d).count();
}

// The members of the tool arguments; what does not decode stays empty.
struct ToolArgs {
  std::string id, status, format, agent;
  bool all = false;
};

// Bad JSON, or JSON that is not an object, gives the same result as no arguments, so a tool
// answers with its default form instead of an error. A member of the wrong type counts as absent:
// "all" given as the string "true" stays false.
ToolArgs toolArgsOf(const std::string& args) {
  ToolArgs a;
  auto j = parseJSON(args);
  if (!j || !j->is_object()) return a;
  auto text = [&](const char* k) {
    const Json* v = findKeyCI(*j, k);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  a.id = text("id");
  a.status = text("status");
  a.format = text("format");
  a.agent = text("agent");
  const Json* all = findKeyCI(*j, "all");
  a.all = all != nullptr && all->is_boolean() && all->get<bool>();
  return a;
}

Json taskAndSession(const AgentTask& t) {
  Json o = Json::object();
  o["session"] = agentTaskSessionJson(t);
  o["task"] = agentTaskAnswerJson(t);
  return o;
}

std::string turnLine(const AgentTurn& t) {
  std::string l = formatLocal(t.TS, "%H:%M:%S") + " " + t.Thread + " " + t.Model + ": " +
                  std::to_string(t.In) + " / " + std::to_string(t.CW5) + "+" +
                  std::to_string(t.CW1h) + " / " + std::to_string(t.CR) + " / " +
                  std::to_string(t.Out);
  // A turn flagged both ways is shown as a restart only, because Restart is tested first; both
  // labels share the one Cause.
  if (t.Restart) {
    l += " RESTART: " + t.Cause;
  } else if (t.Inval) {
    l += " CACHE LOST: " + t.Cause;
  }
  return l;
}

}  // namespace

std::optional<AgentTask> agentResolveID(std::string_view text, const std::string& root,
                                        const SessionsDBPtr& sdb) {
  const std::string id(trimSpace(text));
  if (id.empty()) return std::nullopt;
  if (auto t = agentTaskGet(id, root, sdb)) return t;
  // The session's task is fetched without a root, since the two lookups above have already been
  // given the root to load.
  if (auto s = agentSessionGet(id, root, sdb); s && !s->TaskID.empty())
    return agentTaskGet(s->TaskID, "", nullptr);
  // A text that already has the prefix was tried as a task id above; going on would look for
  // "t-t-...". A bare session code still gets a last try, as "cc-1" becomes "t-cc-1".
  if (id.starts_with("t-")) return std::nullopt;
  return agentTaskGet("t-" + id, "", nullptr);
}

void agentLoadAllProjects() {
  for (const AppProject& p : projectsSnapshot()) {
    if (p.Path.empty()) continue;
    // The database is obtained before the registry lock is taken, and the lock is held for one
    // project at a time, so other callers can get in between. A project without a path or database
    // is skipped and the rest still load.
    SessionsDBPtr sdb = projects::sessionsDBFor(p.Path);
    if (!sdb) continue;
    agentRegistryLocked([&](AgentRegistryState& st) { agentLoadRootLocked(st, p.Path, sdb); });
  }
}

Json agentTaskAnswerJson(const AgentTask& t) {
  Json j = agentTaskToJson(t);
  j.erase("files");
  return j;
}

Json agentTaskSessionJson(const AgentTask& t) {
  std::optional<AgentSession> s;
  if (!t.SessionID.empty()) s = agentSessionGet(t.SessionID, "", nullptr);
  return agentSessionToJson(s.value_or(AgentSession{}));
}

std::vector<AgentTurn> agentTaskTurns(const AgentTask& t) {
  // The store comes from the task's own root, not from the caller's project, because an id may
  // resolve to a task of another project.
  if (t.Root.empty()) return {};
  return agentTurnsOf(projects::sessionsDBFor(t.Root), t.ID);
}

std::string agentSessionShownStatus(const AgentSession& s, SysTime now) {
  if (s.Status == "ended") return "ended";
  // The bound is inclusive: seen exactly 30 minutes ago is still active. A LastSeen later than now
  // gives a negative difference and is active too.
  return now - s.LastSeen <= kAgentActiveWindow ? "active" : "idle";
}

std::string agentTaskLine(SysTime now, const AgentTask& t) {
  std::optional<AgentSession> s;
  if (!t.SessionID.empty()) s = agentSessionGet(t.SessionID, "", nullptr);
  std::string session = "(no session yet)";
  if (!t.SessionID.empty())
    session = std::string(trimSpace((s ? s->Name : std::string()) + " " + t.SessionID));
  std::string model = !t.Model.empty() ? t.Model : (s ? s->Model : std::string());
  std::string state = t.Status;
  if (t.Status == "running" && s) state += "/" + agentSessionShownStatus(*s, now);
  std::string warm = "-";
  if (t.LastTurn != SysTime{}) {
    // The prompt cache lives 60 minutes with TTL1h and 5 without, counted from the last turn. A
    // turn 2 minutes ago gives "warm 3.0 min left"; idle time equal to the lifetime is already
    // cold. A task with no turn keeps the "-".
    const double life = t.TTL1h ? 60 : 5;
    const double idle = minutesOf(now - t.LastTurn);
    warm = idle < life ? fmtNum("warm %.1f min left", life - idle)
                       : fmtNum("cold, idle %.0f min", idle);
  }
  std::string cost = fmtNum("$%.4f est.", t.CostUSD);
  if (!t.CostKnown && t.Turns > 0) cost += " (partial)";
  std::string l = t.ID + " | " + session + " | " + t.AgentType + " " + model + " | " + state +
                  " | " + std::to_string(t.Turns) + " turns | ctx " +
                  usageHumanTokens(t.LastContext) + " | " +
                  fmtNum("%.0f%% cache", cachePct(t.Tokens)) + " | " + warm + " | " + cost + " | " +
                  std::to_string(t.Restarts) + " restart(s) | " + std::to_string(t.Checkpoints) +
                  " checkpoint(s) | " + std::to_string(t.Reads) + " read(s)";
  if (t.Kind == "agentic") {
    l += " | started by " + t.StartedBy;
    if (!t.StartedByID.empty()) l += " " + t.StartedByID;
  }
  // Compacting puts the text on one line of limited length, which keeps the promise that a task
  // takes a single line in the list.
  if (!t.Description.empty()) l += " | work: " + compactText(t.Description, 120);
  return l;
}

std::string tasksGetTool(const std::string& args, const SessionsDBPtr& sdb, const std::string& root,
                         SysTime now) {
  const ToolArgs a = toolArgsOf(args);
  if (a.all) agentLoadAllProjects();
  if (!a.id.empty()) {
    std::optional<AgentTask> t = agentResolveID(a.id, root, sdb);
    // The second try, without a root, comes after agentLoadAllProjects has filled the registry, so
    // it can reach tasks of other projects.
    if (!t && a.all) t = agentResolveID(a.id, "", nullptr);
    if (!t) return "No task or session " + a.id + " on this project.";
    if (a.format == "json") return encodeJSONIndent(taskAndSession(*t), 1);
    std::string out = agentTaskLine(now, *t) + "\n";
    std::vector<AgentTurn> turns = agentTaskTurns(*t);
    if (!turns.empty()) {
      out +=
          "last requests (time thread model: input / cache write 5m+1h / cache read / output):\n";
      // Shows at most the last five turns: 7 turns start at index 2. The size test comes first
      // because the subtraction is unsigned and would wrap for shorter lists.
      size_t from = turns.size() > 5 ? turns.size() - 5 : 0;
      for (size_t i = from; i < turns.size(); ++i)
        out += turnLine(turns[i]) + "\n";
    }
    return out;
  }
  std::vector<AgentTask> tasks;
  if (a.all) {
    tasks = agentTasksFor("", nullptr);
  } else if (!root.empty()) {
    tasks = agentTasksFor(root, sdb);
  }
  int64_t running = 0;
  // Holds pointers into tasks, so tasks must not be changed or moved from once this is filled. The
  // running count and the total cover the whole list, whatever the status filter leaves to show.
  std::vector<const AgentTask*> shown;
  for (const AgentTask& t : tasks) {
    const bool run = t.Status == "running";
    if (run) ++running;
    if (run || a.status == "all") shown.push_back(&t);
  }
  if (a.format == "json") {
    Json list = Json::array();
    for (const AgentTask* t : shown)
      list.push_back(taskAndSession(*t));
    Json o = Json::object();
    o["running"] = running;
    o["tasks"] = std::move(list);
    o["total"] = tasks.size();
    return encodeJSON(o);
  }
  if (shown.empty()) {
    if (tasks.empty())
      return "No agent session or task recorded yet for this project (they appear when an agent "
             "with the Zorvane hooks works here).";
    return "No running task (" + std::to_string(tasks.size()) +
           " recorded: status=all lists them).";
  }
  std::string out = "Tasks - " + std::to_string(running) + " running of " +
                    std::to_string(tasks.size()) +
                    " (task | session | agent model | state | turns | context | cache | "
                    "warm/cold | cost | restarts | checkpoints | reads)\n";
  for (const AgentTask* t : shown)
    out += agentTaskLine(now, *t) + "\n";
  return out;
}

std::string tasksReportTool(const std::string& args, const SessionsDBPtr& sdb,
                            const std::string& root, SysTime now) {
  const ToolArgs a = toolArgsOf(args);
  std::string key(trimSpace(a.id));
  if (key.empty()) key = std::string(trimSpace(a.agent));
  if (key.empty()) return "Which task? Pass id (a task id or session code); tasks_get lists them.";
  std::optional<AgentTask> t = agentResolveID(key, root, sdb);
  if (!t) return "No task or session " + key + " on this project (tasks_get lists them).";
  // The task's new transcript lines, read now; then the task afresh.
  (void)agentTaskIngest(t->ID, now);
  // The copy in t dates from before the ingest and would give a report with old counters; it
  // serves only if the task can no longer be found.
  const AgentTask fresh = agentTaskGet(t->ID, "", nullptr).value_or(*t);
  const std::string code = fresh.SessionID.empty() ? key : fresh.SessionID;
  std::string session = sessionReportText(fresh.Root.empty() ? root : fresh.Root, sdb, code, now);
  std::optional<AgentUsageReport> rep = agentReportBuild(now, fresh);
  // Without a report nothing is saved, and the session text, if there is any, is the answer
  // whatever format was asked for.
  if (!rep) return session.empty() ? std::string(kTasksReportUnavailable) : session;
  // Saved ahead of the format choice, so all three output forms store the same report. CSV and
  // JSON then carry the report alone, without the session text.
  agentReportSave(fresh, *rep);
  if (a.format == "csv") return agentReportsCSVOf({*rep});
  if (a.format == "json") return encodeJSONIndent(agentUsageReportToJson(*rep), 1);
  if (session.empty()) return agentReportTextOf(*rep);
  return session + "\n" + agentReportTextOf(*rep);
}

mcp::McpResp tasksGetCall(const mcp::ToolCall& call) {
  // The clock is read once per call, so every idle time and state in one answer refers to the same
  // moment.
  return mcp::textResp(call.id, tasksGetTool(call.args, call.sdb, call.root, nowTime()));
}

mcp::McpResp tasksReportCall(const mcp::ToolCall& call) {
  return mcp::textResp(call.id, tasksReportTool(call.args, call.sdb, call.root, nowTime()));
}

// The defaults named here rest on exact comparisons in tasksGetTool: any status other than "all"
// lists running tasks, and any format other than "json" gives text.
ToolDef tasksGetToolDef() {
  return {"tasks_get",
          "Who does what: every agent session and agentic task of the project with state, "
          "turns, context, % from cache, warm/cold, idle minutes, estimated cost and restarts "
          "from zero. Numbers only.",
          obj({{"root", prop("string", "Project root (absolute path)")},
               {"id", prop("string", "One task id or session code: details")},
               {"status", prop("string", "running (default) or all")},
               {"all", prop("boolean", "Every registered project")},
               {"format", prop("string", "text (default) or json")}}),
          McpToolAnnotations{"Agent tasks and sessions", true, false, true, false}};
}

ToolDef tasksReportToolDef() {
  return {"tasks_report",
          "End-of-work usage report of a task or session (default: yours): duration, turns, "
          "new/cached/output tokens, % cache, estimated cost, restarts from zero, files read, "
          "children, vs project average.",
          obj({{"root", prop("string", "Project root (absolute path)")},
               {"id", prop("string", "Task id or session code (default: yours)")},
               {"format", prop("string", "text (default), json or csv")},
               {"agent", prop("string", "Your agent name (filled automatically)")}}),
          McpToolAnnotations{"Usage report of a task", true, false, true, false}};
}

}  // namespace zv::agents
