#include "agents/sessionhook.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "agents/announce.h"
#include "agents/budget.h"
#include "agents/callbind.h"
#include "agents/hookdupe.h"
#include "agents/hookstatus.h"
#include "agents/hostident.h"
#include "agents/identity.h"
#include "agents/ingest.h"
#include "agents/plannerhooks.h"
#include "agents/subagents.h"
#include "agents/tasks.h"
#include "agents/taskstools.h"
#include "agents/testing/sessionhook.h"
#include "agents/trace.h"
#include "agents/tracebrief.h"
#include "agents/tracehints.h"
#include "agents/traceredact.h"
#include "agents/tracker.h"
#include "base/gosafe.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/tooltable.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "views/requests.h"

namespace zv::agents {

namespace {

// The handler's services of one run, in its services object.
struct HookSeams {
  std::mutex mu;
  SessionHookServices svc;  // guarded by mu
};

HookSeams& hookSeams() {
  return projects::services().state<HookSeams>();
}

void startTracker() {
  std::function<void()> fn = sessionHookServices().startTracker;
  if (fn)
    fn();
  else
    startAgentTracker();
}

SessionHookServices::FinishFn finishFn() {
  SessionHookServices::FinishFn fn = sessionHookServices().finish;
  if (fn) return fn;
  return [](std::string_view id, std::string_view status, std::string_view note, SysTime now) {
    return agentTaskFinish(id, status, note, now);
  };
}

std::chrono::milliseconds endWait() {
  const std::chrono::milliseconds d = sessionHookServices().endWait;
  return d.count() > 0 ? d : std::chrono::milliseconds(kSessionHookEndWait);
}

// A text field of a record: absent or null is empty; another type fails.
bool textField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = findKeyCI(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool isAbsolutePath(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

// The one-value hand-off of the end-of-work report: the finishing task puts
// its result once and never waits; the handler waits for it a bounded time.
struct FinishSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AgentFinish> value;
};

std::string withHint(std::string answer, const std::string& hint) {
  if (hint.empty() || !hasPrefix(answer, "ok")) return answer;
  return answer + "\nhint: " + hint;
}

void startIngest(const std::string& taskID) {
  if (taskID.empty()) return;
  goSafe("agent-ingest", [taskID] {
    Result<int64_t> r = agentTaskIngest(taskID, nowTime());
    if (!r) logLine("agent-ingest " + taskID + ": " + r.message());
  });
}

int64_t intArg(const Json& a, std::string_view key, bool& ok) {
  const Json* v = findKeyCI(a, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  ok = false;
  return 0;
}

}  // namespace

const std::set<std::string, std::less<>>& sessionHookReadTools() {
  static const std::set<std::string, std::less<>> s = {"Read", "NotebookRead", "read_file"};
  return s;
}

std::string AgentHookInput::model() const {
  if (modelValue.is_string()) return modelValue.get<std::string>();
  if (modelValue.is_object()) {
    if (const Json* id = findKeyCI(modelValue, "id"); id && id->is_string())
      return id->get<std::string>();
  }
  return {};
}

const Json& AgentHookInput::toolInput() const {
  static const Json kNull;
  return toolInputPtr != nullptr ? *toolInputPtr : kNull;
}

Result<AgentHookInput> decodeAgentHookInput(const Json& v) {
  AgentHookInput in;
  if (v.is_null()) return in;
  if (!v.is_object()) return Status::invalidArgument("hook input is not an object");
  const std::pair<std::string_view, std::string*> texts[] = {
      {"session_id", &in.sessionID},
      {"transcript_path", &in.transcriptPath},
      {"cwd", &in.cwd},
      {"hook_event_name", &in.hookEventName},
      {"source", &in.source},
      {"reason", &in.reason},
      {"tool_name", &in.toolName},
      {"agent_id", &in.agentID},
      {"agent_type", &in.agentType},
      {"message", &in.message}};
  for (const auto& [key, out] : texts) {
    if (!textField(v, key, *out))
      return Status::invalidArgument("hook input: " + std::string(key) + " is not a text");
  }
  if (const Json* m = findKeyCI(v, "model")) in.modelValue = *m;
  in.toolInputPtr = findKeyCI(v, "tool_input");
  return in;
}

void overviewRequestOnStop(const std::string& root, const SessionsDBPtr& sdb, std::string_view code,
                           SysTime at) {
  if (!sdb || !sdb->sessions() || code.empty()) return;
  std::optional<views::OVReqTask> task;
  if (PlannerHooks h = plannerHooks(); h.plannerSessionTask)
    if (std::optional<PlannerBoundTask> b = h.plannerSessionTask(root, sdb, code);
        b && !b->id.empty())
      task = views::OVReqTask{b->id, b->key};
  views::ovReqClose(sdb, code, at, task);
}

std::string sessionHookTool(const std::string& rawArgs, const SessionsDBPtr& sdb,
                            const std::string& root, SysTime now) {
  Result<Json> a = parseJSON(rawArgs);
  if (!a || !a->is_object()) return "error: bad arguments";
  SessionHookArgs args;
  bool ok = textField(*a, "event", args.event) && textField(*a, "agent_type", args.agentType) &&
            textField(*a, "zv_ts", args.zvTs);
  std::string rootArg;
  ok = ok && textField(*a, "root", rootArg);
  args.respBytes = intArg(*a, "zv_resp_bytes", ok);
  if (!ok) return "error: bad arguments";
  if (const Json* h = findKeyCI(*a, "hook"); h && !h->is_null()) args.hook = h;
  return sessionHookRun(args, sdb, root, now);
}

std::string sessionHookRun(const SessionHookArgs& a, const SessionsDBPtr& sdb,
                           const std::string& root, SysTime now) {
  // 1. The host's input.
  AgentHookInput in;
  if (a.hook != nullptr) {
    Result<AgentHookInput> d = decodeAgentHookInput(*a.hook);
    if (!d) return "error: hook input is not JSON";
    in = std::move(*d);
  }
  // 2-4. Host type, host session, project.
  const std::string hostType =
      trimSpace(a.agentType).empty() ? std::string("claude-code") : agentTypeNorm(a.agentType);
  if (!agentHostSessionIDValid(in.sessionID)) return "skip: no session id";
  if (!sdb || projects::projectIDForRoot(root).empty()) return "skip: not a registered project";
  // 5-6. The tracker and the conversation's session.
  startTracker();
  std::optional<AgentSession> sess =
      agentSessionEnsure(root, sdb, hostType, in.sessionID, "hook", now);
  if (!sess) return "skip: no session id";
  // 7-8. Event, transcript and model.
  const std::string event = asciiLower(trimSpace(a.event));
  std::string transcript(trimSpace(in.transcriptPath));
  if (!isAbsolutePath(transcript)) transcript.clear();
  const std::string agentID(trimSpace(in.agentID));
  const std::string model = agentID.empty() ? in.model() : std::string();
  if ((!transcript.empty() && transcript != sess->Transcript) ||
      (!model.empty() && model != sess->Model) || sess->Source != "hook") {
    if (auto u = agentSessionUpdate(sdb, sess->ID, [&](AgentSession& s) {
          if (!transcript.empty()) s.Transcript = transcript;
          if (!model.empty()) s.Model = model;
          if (s.Source == "task") s.Source = "hook";
        }))
      sess = std::move(u);
  }
  const std::string code = sess->ID;
  // 9. The task.
  AgentTask task = agentTaskEnsureForSession(root, sdb, now, *sess);
  // 10. The sub-agent's session.
  std::optional<AgentSession> child;
  if (!agentID.empty() && agentSubagentIDValid(agentID)) {
    if (event != "subagent-stop" || agentSubKnown(agentID, *sess))
      child = agentSubSessionEnsure(root, sdb, agentID, in.agentType, *sess, now);
  }
  const AgentSession& acting = child ? *child : *sess;
  const std::string actingCode = acting.ID;
  const std::string toolName(trimSpace(in.toolName));
  static const Json kNull;
  const Json& hookInput = a.hook != nullptr ? *a.hook : kNull;

  // 11. Brief code deliveries the agent has now seen.
  if (event == "pre" || event == "post" || event == "post-fail" || event == "prompt") {
    std::vector<std::string> names;
    if (!acting.Declared.empty()) names.push_back(acting.Declared);
    briefCodeConfirm(actingCode, now, names);
  }
  // 12. The trace.
  std::string hint;
  if (event == "pre") {
    hint = agentTracePre(sdb, root, in.sessionID, actingCode, toolName, in.toolInput(), hookInput,
                         a.zvTs, now);
  } else if (event == "post" || event == "post-fail") {
    agentTracePost(sdb, root, hostType, in.sessionID, child.has_value(), a.respBytes, *sess,
                   child ? *child : AgentSession{}, toolName, in.toolInput(), hookInput, a.zvTs,
                   event == "post-fail", now);
    return "ok traced " + actingCode;
  } else if (event == "prompt") {
    hint = agentTraceTurn(sdb, actingCode, now);
  }
  // 13. Activity reopens a stale or detached session.
  const bool activity =
      event == "pre" || event == "stop" || event == "prompt" || event == "subagent-stop";
  if (activity) {
    auto [s2, t2] = agentReopenStale(sdb, now, *sess, task);
    sess = std::move(s2);
    task = std::move(t2);
    if (!sess->DetachReason.empty()) {
      if (auto u = agentSessionUpdate(sdb, code, [](AgentSession& s) {
            s.DetachReason.clear();
            s.DetachedAt = SysTime{};
          }))
        sess = std::move(u);
    }
  }
  // 14. Last activity (throttled for pre).
  if (activity || event == "end") {
    const bool due = now > sess->LastActivity &&
                     (event != "pre" || now - sess->LastActivity >= kSessionHookActivityEvery);
    if (due) {
      agentSessionUpdate(sdb, code, [&](AgentSession& s) {
        if (now > s.LastActivity) s.LastActivity = now;
      });
    }
  }

  // 15. The event.
  if (event == "start") {
    bool resumed = false;
    std::string source = asciiLower(in.source);
    agentSessionUpdate(sdb, code, [&](AgentSession& s) {
      if (source == "resume" || s.Status == "ended") {
        s.Resumes++;
        resumed = true;
      }
      if (source == "compact") s.Compactions++;
      s.Status = "active";
      s.EndReason.clear();
      s.Ended = SysTime{};
      s.DetachReason.clear();
      s.DetachedAt = SysTime{};
    });
    if (resumed || task.Status != "running") {
      agentTaskUpdate(sdb, task.ID, [&](AgentTask& t) {
        if (t.Status != "running") {
          t.Status = "running";
          t.StatusNote = "resumed";
          t.Ended = SysTime{};
        }
        t.Updated = now;
      });
    }
    return withHint("ok " + code + " " + task.ID, hint);
  }
  if (event == "prompt") {
    agentTaskUpdate(sdb, task.ID, [&](AgentTask& t) {
      t.Prompts++;
      t.Updated = now;
    });
    startIngest(task.ID);
    return withHint("ok " + code, hint);
  }
  if (event == "pre") {
    std::string answer;
    if (hasPrefix(toolName, "mcp__")) {
      agentAnnounceAdd(actingCode, toolName, encodeJSON(in.toolInput()), now);
      answer = "ok announced " + actingCode;
    } else if (agentShellTools().count(toolName) > 0) {
      std::string command;
      if (in.toolInput().is_object()) command = getStringCI(in.toolInput(), "command");
      std::string name = agentNameFromCommand(command);
      if (!name.empty()) {
        agentSessionDeclareName(actingCode, name);
        answer = "ok named " + actingCode + " " + name;
      } else {
        answer = "ok " + code;
      }
    } else if (sessionHookReadTools().count(toolName) > 0) {
      std::string path;
      int64_t offset = 0, limit = 0;
      if (in.toolInput().is_object()) {
        for (const char* k : {"file_path", "notebook_path", "absolute_path", "path"}) {
          path = getStringCI(in.toolInput(), k);
          if (!path.empty()) break;
        }
        offset = getIntCI(in.toolInput(), "offset");
        limit = getIntCI(in.toolInput(), "limit");
      }
      const std::string thread = agentID.empty() ? std::string("main") : "agent-" + agentID;
      if (!path.empty() && agentTaskRecordRead(code, thread, path, offset, limit, now))
        answer = "ok read " + code;
      else
        answer = "skip: read not recorded";
    } else {
      answer = "ok " + code;
    }
    return withHint(std::move(answer), hint);
  }
  if (event == "stop" || event == "subagent-stop") {
    if (event == "subagent-stop" && child) {
      const std::string childCode = child->ID;
      agentSessionUpdate(sdb, childCode, [&](AgentSession& s) {
        s.Status = "ended";
        s.EndReason = "subagent-stop";
        s.Ended = now;
      });
      goSafe("session-report", [root, childCode] { sessionReportOnEnd(root, childCode); });
    } else if (event == "stop" && !child) {
      overviewRequestOnStop(root, sdb, code, now);
    }
    startIngest(task.ID);
    return withHint("ok " + code, hint);
  }
  if (event == "notify") {
    const std::string notice = traceCut(traceRedact(in.message), kSessionHookNoticeMax);
    agentSessionUpdate(sdb, actingCode, [&](AgentSession& s) {
      s.Notice = notice;
      s.NoticeAt = now;
    });
    return withHint("ok " + actingCode, hint);
  }
  if (event == "end") {
    const std::string reason(trimSpace(in.reason));
    if (!sessEndFinal(reason)) {
      agentSessionUpdate(sdb, code, [&](AgentSession& s) {
        s.DetachReason = reason;
        s.DetachedAt = now;
      });
      startIngest(task.ID);
      return withHint("ok detached " + code + " " + reason, hint);
    }
    agentSessionUpdate(sdb, code, [&](AgentSession& s) {
      s.Status = "ended";
      s.EndReason = reason;
      s.Ended = now;
    });
    // A sub-agent cannot outlive its session. Its own stop may never come,
    // or come before its first tool call is seen (the host sends tool results
    // in the background): what is still open ends with the session.
    for (const AgentSession& sub : agentSessionsFor(root, sdb)) {
      if (sub.Parent != code || sub.Status == "ended") continue;
      const std::string subCode = sub.ID;
      agentSessionUpdate(sdb, subCode, [&](AgentSession& s) {
        if (s.Status == "ended") return;
        s.Status = "ended";
        s.EndReason = reason;
        s.Ended = now;
      });
      goSafe("session-report", [root, subCode] { sessionReportOnEnd(root, subCode); });
    }
    goSafe("planner-live-end", [root, sdb, code, now] { plannerLiveOnEnd(root, sdb, code, now); });
    auto slot = std::make_shared<FinishSlot>();
    const std::string taskID = task.ID;
    const std::string kind = reason == "error" ? "error" : "done";
    goSafe("agent-finish", [slot, fn = finishFn(), taskID, kind, reason, now] {
      AgentFinish f = fn(taskID, kind, reason, now);
      std::lock_guard lk(slot->mu);
      if (!slot->value) slot->value = std::move(f);
      slot->cv.notify_all();
    });
    std::optional<AgentFinish> got;
    {
      std::unique_lock lk(slot->mu);
      slot->cv.wait_for(lk, endWait(), [&] { return slot->value.has_value(); });
      got = slot->value;
    }
    if (!got) return withHint("ok report pending " + taskID, hint);
    if (!got->done) return withHint("ok " + code, hint);
    // The report's turns; without a report builder installed, the finished
    // task's own turn count.
    int64_t turns = 0;
    if (got->report && got->report->is_object()) {
      turns = getIntCI(*got->report, "turns");
    } else if (auto t = agentTaskGet(taskID, root, sdb)) {
      turns = t->Turns;
    }
    return withHint("ok report " + taskID + " " + std::to_string(turns) + " turns", hint);
  }
  return withHint("skip: unknown event", hint);
}

mcp::McpResp sessionHookCall(const mcp::ToolCall& call) {
  if (hookDupeArgs(call.root, call.args, nowTime())) return mcp::textResp(call.id, "ok duplicate");
  hooksStatusMarkSessionHook(call.args, call.root, nowTime());
  return mcp::textResp(call.id, sessionHookTool(call.args, call.sdb, call.root, nowTime()));
}

ToolDef codeLockToolDef() {
  return {"code_lock",
          "File semaphore around one native Edit/Write (called by the plugin hooks): "
          "op=acquire | release. Answers `ok ...` or `refused: <agent> is editing <file>...`.",
          obj({{"root", rootArgProp()},
               {"op", prop("string", "acquire | release")},
               {"path", prop("string", "File path, absolute or project-relative")},
               {"agent", filledAgentProp()},
               {"failed", prop("boolean", "release: the edit failed (recorded as failed)")}}),
          McpToolAnnotations{"File lock (plugin hooks)", false, false, true}};
}

Status installAgentTools() {
  ZV_RETURN_IF_ERROR(mcp::registerTool("agents", "session_hook", sessionHookCall));
  ZV_RETURN_IF_ERROR(mcp::registerTool("agents", tasksGetToolDef(), tasksGetCall));
  ZV_RETURN_IF_ERROR(mcp::registerTool("agents", tasksReportToolDef(), tasksReportCall));
  return mcp::registerTool("agents", codeLockToolDef(), [](const mcp::ToolCall& call) {
    return mcp::textResp(call.id, codeLockBudgeted(call.root, call.store, call.args));
  });
}

void setSessionHookServices(SessionHookServices s) {
  HookSeams& h = hookSeams();
  std::lock_guard lk(h.mu);
  h.svc = std::move(s);
}

SessionHookServices sessionHookServices() {
  HookSeams& h = hookSeams();
  std::lock_guard lk(h.mu);
  return h.svc;
}

}  // namespace zv::agents
