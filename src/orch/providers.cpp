/*
 * Translates between stored conversations and the command lines and JSON output of three agent
 * programs. orchArgs turns a record into arguments. The stream readers take one output line at a
 * time, drop what is not a JSON object and turn the rest into events, session data and the turn's
 * end. They share the answer text collected during the turn, guarded by mu, which becomes the
 * closing text when the program gives no other.
 */
#include "orch/providers.h"

#include <nlohmann/json.hpp>

#include <re2/re2.h>

#include "base/text.h"
#include "orch/programs.h"
#include "orch/runner.h"

namespace zv::orch {

namespace {

// Allocated once and never freed, so the pattern stays usable while static objects are destroyed
// at exit.
const RE2& sessionRe() {
  static const RE2* re = new RE2("^[A-Za-z0-9_-]{6,100}$");
  return *re;
}
const RE2& modelRe() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9._:\[\]-]{1,80}$)");
  return *re;
}

// A missing member and one of another type both read as empty, so the readers need no separate
// check; flag and num do the same with false and 0.
std::string textMemberOf(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool flag(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_boolean() && v->get<bool>();
}
double num(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_number() ? v->get<double>() : 0;
}
// A member as raw JSON text ("" when absent).
std::string raw(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v ? encodeJSON(*v) : std::string();
}
const Json* obj(const Json& j, const char* key) {
  const Json* v = findKey(j, key);
  return v && v->is_object() ? v : nullptr;
}

// The two highest levels are both passed as "high". An empty or unknown level gives "", and
// orchArgs then leaves the option out.
std::string codexEffort(std::string_view e) {
  if (e == "low" || e == "medium" || e == "high") return std::string(e);
  if (e == "xhigh" || e == "max") return "high";
  return {};
}

}  // namespace

const std::vector<OrchProvider>& orchProviders() {
  static const std::vector<OrchProvider> rows = {
      {"claude-code", "Claude Code", "claude"},
      {"gemini", "Gemini CLI", "gemini"},
      {"codex", "Codex", "codex"},
  };
  return rows;
}

// The pointer leads into the static table, so it stays valid for the whole run; an unknown id
// gives null.
const OrchProvider* orchProviderByID(std::string_view id) {
  for (const OrchProvider& p : orchProviders())
    if (id == p.id) return &p;
  return nullptr;
}

// Programs are looked up on each call, so the list follows what is installed now for this root.
// "asks" is true only for Claude Code, whose reader alone handles permission requests.
Json orchProvidersFor(const std::string& root) {
  Json out = Json::array();
  for (const OrchProvider& p : orchProviders()) {
    if (orchFindBin(root, p.program).empty()) continue;
    Json j = Json::object();
    j["id"] = p.id;
    j["label"] = p.label;
    j["asks"] = std::string_view(p.id) == "claude-code";
    out.push_back(std::move(j));
  }
  return out;
}

bool validSession(std::string_view s) {
  return RE2::FullMatch(s, sessionRe());
}
bool validModel(std::string_view s) {
  return RE2::FullMatch(s, modelRe());
}
bool validEffort(std::string_view s) {
  return s.empty() || s == "low" || s == "medium" || s == "high" || s == "xhigh" || s == "max";
}

std::vector<std::string> orchArgs(const Orch& o) {
  // A session id that does not match the pattern is dropped, so the program starts a new session
  // instead of resuming.
  std::string session = validSession(o.ProviderSession) ? o.ProviderSession : std::string();
  std::vector<std::string> a;
  if (o.Provider == "claude-code") {
    // "free" also runs in the default mode: the program still asks for permission, and onClaude
    // allows each tool request itself.
    a = {"-p",
         "--output-format",
         "stream-json",
         "--input-format",
         "stream-json",
         "--verbose",
         "--permission-prompt-tool",
         "stdio",
         "--permission-mode",
         o.Perm == "read" ? "plan" : "default"};
    if (!session.empty()) a.insert(a.end(), {"--resume", session});
    if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
    if (!o.Effort.empty() && validEffort(o.Effort)) a.insert(a.end(), {"--effort", o.Effort});
  } else if (o.Provider == "codex") {
    a = {"exec", "--json", "--skip-git-repo-check"};
    // There is no way to ask the person during a Codex turn here, so "ask" runs read-only just as
    // "read" does.
    if (o.Perm == "free")
      a.push_back("--full-auto");
    else
      a.insert(a.end(), {"-s", "read-only"});
    if (!o.Model.empty()) a.insert(a.end(), {"-m", o.Model});
    if (std::string e = codexEffort(o.Effort); !e.empty())
      a.insert(a.end(), {"-c", "model_reasoning_effort=" + e});
    if (!session.empty()) a.insert(a.end(), {"resume", session});
    // The closing "-" makes Codex read the prompt from standard input, so it must come after all
    // options and the resume arguments.
    a.push_back("-");
  } else if (o.Provider == "gemini") {
    a = {"--output-format", "stream-json"};
    if (o.Perm == "free") a.insert(a.end(), {"--approval-mode", "yolo"});
    if (!session.empty()) a.insert(a.end(), {"--resume", session});
    if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
  }
  return a;
}

// The order of the keys is their priority: {"description":"x","file_path":"a.c"} gives "file_path:
// a.c". Input that does not parse, is no object or has none of these keys as non-empty text is
// shown raw, cut to the same length.
std::string orchInputShort(std::string_view rawInput) {
  Result<Json> j = parseJSON(rawInput);
  if (j.isOk() && j->is_object())
    for (const char* key :
         {"command", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
      std::string v = textMemberOf(*j, key);
      if (!v.empty()) return orchCut(std::string(key) + ": " + v, 400);
    }
  return orchCut(rawInput, 400);
}

// Content is either one string or a list of items. Items without text are skipped, so the texts
// "a" and "b" around an image give "a\nb\n" with real line feeds; one item that is no object makes
// the whole result empty.
std::string orchResultText(std::string_view rawContent) {
  Result<Json> j = parseJSON(rawContent);
  if (!j.isOk()) return {};
  if (j->is_string()) return j->get<std::string>();
  if (!j->is_array()) return {};
  std::string out;
  for (const Json& item : *j) {
    if (!item.is_object()) return {};
    std::string t = textMemberOf(item, "text");
    if (!t.empty()) {
      out += t;
      out += '\n';
    }
  }
  return out;
}

// ---- Stream readers ---------------------------------------------------------

void OrchProc::onClaude(std::string_view line) {
  Result<Json> pj = parseJSON(line);
  if (!pj.isOk() || !pj->is_object()) return;
  const Json& j = *pj;
  std::string type = textMemberOf(j, "type");
  // Set on messages that come from inside a sub-agent's tool call, and copied to their events so
  // they can be told from the main agent's.
  std::string parent = textMemberOf(j, "parent_tool_use_id");
  if (type == "system") {
    if (textMemberOf(j, "subtype") == "init")
      setSession(textMemberOf(j, "session_id"), textMemberOf(j, "model"));
  } else if (type == "assistant") {
    const Json* msg = obj(j, "message");
    const Json* content = msg ? findKey(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return;
    std::vector<OrchEvent> events;
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      std::string it = textMemberOf(item, "type");
      if (it == "text") {
        std::string t = textMemberOf(item, "text");
        if (trimSpace(t).empty()) continue;
        OrchEvent e;
        e.K = "text";
        e.Text = orchCut(t, 6000);
        e.Parent = parent;
        events.push_back(std::move(e));
        // Only the main agent's text is collected; a sub-agent's words would otherwise end up in
        // the turn's closing answer.
        if (parent.empty()) {
          std::lock_guard lk(mu);
          text += t;
          text += '\n';
        }
      } else if (it == "tool_use") {
        OrchEvent e;
        e.K = "tool";
        e.Name = textMemberOf(item, "name");
        e.ID = textMemberOf(item, "id");
        std::string input = raw(item, "input");
        e.Input = orchInputShort(input);
        e.Parent = parent;
        events.push_back(e);
        // Either tool name starts a sub-agent. Its branch is opened under the tool call's id, the
        // same id that the later tool_result carries to branchEnd.
        if (e.Name == "Agent" || e.Name == "Task") {
          std::string sub, desc;
          if (const Json* in = obj(item, "input")) {
            sub = textMemberOf(*in, "subagent_type");
            desc = textMemberOf(*in, "description");
          }
          branchStart(e.ID, parent, sub, desc);
        }
      }
    }
    append(events);
  } else if (type == "user") {
    const Json* msg = obj(j, "message");
    const Json* content = msg ? findKey(*msg, "content") : nullptr;
    if (!content || !content->is_array()) return;
    std::vector<OrchEvent> events;
    // Keeps the full result texts for branchEnd, since the events hold only the first part.
    std::vector<std::tuple<std::string, bool, std::string>> ends;
    for (const Json& item : *content) {
      if (!item.is_object() || textMemberOf(item, "type") != "tool_result") continue;
      bool isErr = flag(item, "is_error");
      std::string full = orchResultText(raw(item, "content"));
      OrchEvent e;
      e.K = "result";
      e.ID = textMemberOf(item, "tool_use_id");
      e.OK = !isErr;
      e.Text = orchCut(full, 400);
      e.Parent = parent;
      events.push_back(e);
      ends.emplace_back(e.ID, !isErr, full);
    }
    // Runs for every tool result, so branchEnd also receives ids of plain tools that opened no
    // branch.
    for (auto& [tid, ok, full] : ends)
      branchEnd(tid, ok, full);
    append(events);
  } else if (type == "result") {
    std::string t = textMemberOf(j, "result");
    // An empty result falls back to the text collected during the turn. The lock ends with this
    // block, before closeTurn is called.
    if (t.empty()) {
      std::lock_guard lk(mu);
      t = text;
    }
    closeTurn(!flag(j, "is_error"), std::string(trimSpace(t)), num(j, "total_cost_usd"));
  } else if (type == "control_request") {
    std::string reqID = textMemberOf(j, "request_id");
    const Json* req = obj(j, "request");
    if (!req || reqID.empty() || textMemberOf(*req, "subtype") != "can_use_tool") return;
    OrchPermReq pr;
    pr.Req = reqID;
    pr.Tool = textMemberOf(*req, "tool_name");
    // The request keeps the whole input for answerPerm, while the event shows only the short form.
    pr.Input = raw(*req, "input");
    pr.Desc = orchCut(textMemberOf(*req, "description"), 400);
    OrchEvent e;
    e.K = "perm";
    e.Req = reqID;
    e.Name = pr.Tool;
    e.Input = orchInputShort(pr.Input);
    e.Text = pr.Desc;
    // Recorded before the decision, so requests answered automatically below show up in the
    // conversation too.
    append1(std::move(e));
    // "free" and "read" answer at once: the request never enters perms and the status does not
    // become "waiting".
    if (perm == "free") {
      ignoreError(answerPerm(true, "", pr), "a failed answer ends the turn with the program");
    } else if (perm == "read") {
      ignoreError(answerPerm(false,
                             "This conversation is read only (Zorvane Agents page): no changes, "
                             "no commands.",
                             pr),
                  "a failed answer ends the turn with the program");
    } else {
      {
        std::lock_guard lk(mu);
        // Stored before the status changes, so a person who sees "waiting" can already answer this
        // request.
        perms[reqID] = pr;
      }
      orchUpdate(sdb, id, [](Orch& o) { o.Status = "waiting"; });
    }
  }
}

// Turns the pending pieces into one text event and returns the whole turn's text, not only the
// flushed part. Pieces "Hel" and "lo" before a tool call give the event "Hello"; a later "Bye"
// gives its own event, and the return value is then "HelloBye".
std::string OrchProc::flushText() {
  std::string p, t;
  {
    std::lock_guard lk(mu);
    p = std::move(pend);
    // A moved-from string has no specified content, so it is emptied before new pieces are added.
    pend.clear();
    t = text;
  }
  if (!trimSpace(p).empty()) {
    OrchEvent e;
    e.K = "text";
    e.Text = orchCut(p, 6000);
    append1(std::move(e));
  }
  return std::string(trimSpace(t));
}

void OrchProc::onGemini(std::string_view line) {
  Result<Json> pj = parseJSON(line);
  if (!pj.isOk() || !pj->is_object()) return;
  const Json& j = *pj;
  std::string type = textMemberOf(j, "type");
  auto errorMessage = [&]() -> std::optional<std::string> {
    const Json* e = obj(j, "error");
    if (!e) return std::nullopt;
    return textMemberOf(*e, "message");
  };
  if (type == "init") {
    setSession(textMemberOf(j, "session_id"), textMemberOf(j, "model"));
  } else if (type == "message") {
    std::string c = textMemberOf(j, "content");
    if (textMemberOf(j, "role") != "assistant" || c.empty()) return;
    // Messages arrive in pieces that may break inside a word, so they are joined without a
    // separator and no event is written until flushText runs.
    std::lock_guard lk(mu);
    text += c;
    pend += c;
  } else if (type == "tool_use") {
    // Text that came before the tool call must be stored first, or the events would be out of
    // order.
    flushText();
    OrchEvent e;
    e.K = "tool";
    e.Name = textMemberOf(j, "tool_name");
    e.ID = textMemberOf(j, "tool_id");
    e.Input = orchInputShort(raw(j, "parameters"));
    append1(std::move(e));
  } else if (type == "tool_result") {
    std::string t = textMemberOf(j, "output");
    // A failed tool may send no output; the error's message then takes its place.
    if (t.empty())
      if (auto m = errorMessage()) t = *m;
    OrchEvent e;
    e.K = "result";
    e.ID = textMemberOf(j, "tool_id");
    e.OK = textMemberOf(j, "status") == "success";
    e.Text = orchCut(t, 400);
    append1(std::move(e));
  } else if (type == "error") {
    // Only noted as a system event: the turn stays open until the "result" line.
    OrchEvent e;
    e.K = "system";
    e.Text = orchCut(textMemberOf(j, "message"), 400);
    append1(std::move(e));
  } else if (type == "result") {
    std::string t = flushText();
    // The error message replaces the collected text as closing text; that text is not lost, since
    // flushText has already stored it as events.
    if (auto m = errorMessage(); m && !m->empty()) t = *m;
    closeTurn(textMemberOf(j, "status") == "success", t, 0);
  }
}

void OrchProc::onCodex(std::string_view line) {
  Result<Json> pj = parseJSON(line);
  if (!pj.isOk() || !pj->is_object()) return;
  const Json& j = *pj;
  std::string type = textMemberOf(j, "type");
  if (type == "thread.started") {
    setSession(textMemberOf(j, "thread_id"), "");
  } else if (type == "item.completed") {
    const Json* item = obj(j, "item");
    if (!item) return;
    std::string it = textMemberOf(*item, "type");
    std::string iid = textMemberOf(*item, "id");
    if (it == "agent_message") {
      std::string t = textMemberOf(*item, "text");
      {
        std::lock_guard lk(mu);
        text += t;
        text += '\n';
      }
      OrchEvent e;
      e.K = "text";
      e.Text = orchCut(t, 6000);
      append1(std::move(e));
    } else if (it == "command_execution") {
      // Codex reports a command here once it has finished, so one item yields both the call and
      // its result, with the same id and in that order.
      std::vector<OrchEvent> events(2);
      events[0].K = "tool";
      events[0].Name = "shell";
      events[0].ID = iid;
      events[0].Input = orchCut(textMemberOf(*item, "command"), 400);
      const Json* code = findKey(*item, "exit_code");
      events[1].K = "result";
      events[1].ID = iid;
      // A missing or non-integer exit code counts as failure.
      events[1].OK = code && code->is_number_integer() && code->get<int64_t>() == 0;
      events[1].Text = orchCut(textMemberOf(*item, "aggregated_output"), 400);
      append(events);
    } else if (it == "file_change") {
      std::string changes;
      // Builds one line for all files, such as "update a.c, add b.c".
      if (const Json* cs = findKey(*item, "changes"); cs && cs->is_array())
        for (const Json& c : *cs) {
          if (!c.is_object()) continue;
          if (!changes.empty()) changes += ", ";
          changes += textMemberOf(c, "kind") + " " + textMemberOf(c, "path");
        }
      OrchEvent e;
      e.K = "tool";
      e.Name = "edit";
      e.ID = iid;
      e.Input = orchCut(changes, 400);
      append1(std::move(e));
    } else if (it == "mcp_tool_call") {
      OrchEvent e;
      e.K = "tool";
      e.Name = textMemberOf(*item, "server") + "." + textMemberOf(*item, "tool");
      e.ID = iid;
      append1(std::move(e));
    } else if (it == "web_search") {
      OrchEvent e;
      e.K = "tool";
      e.Name = "web_search";
      e.ID = iid;
      e.Input = orchCut(textMemberOf(*item, "query"), 400);
      append1(std::move(e));
    } else if (it == "error") {
      OrchEvent e;
      e.K = "system";
      e.Text = orchCut(textMemberOf(*item, "message"), 400);
      append1(std::move(e));
    }
  } else if (type == "turn.completed") {
    std::string t;
    {
      // The text is copied under the lock and closeTurn runs after its release.
      std::lock_guard lk(mu);
      t = std::string(trimSpace(text));
    }
    closeTurn(true, t, 0);
  } else if (type == "turn.failed" || type == "error") {
    // The message is taken from the "error" object when there is one, else from the top level of
    // the line. Both line types end the turn as failed.
    const Json* e = obj(j, "error");
    closeTurn(false, e ? textMemberOf(*e, "message") : textMemberOf(j, "message"), 0);
  }
}

}  // namespace zv::orch
