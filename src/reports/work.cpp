/*
 * Measures the work done in one agent session, or under one agent label, and renders it as JSON or
 * as a line of text. workForSession and workForAgent widen the time span to whole days, collect
 * the trace rows and saved records of those days plus the events, and let workSelect cut them down
 * to the right owner and span. buildSessionWork then does the counting. The output functions only
 * read the finished SessionWork, so a new counter has to be filled there before it can be shown.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "agents/ingest.h"
#include "agents/ingestusage.h"
#include "agents/sessions.h"
#include "agents/shownend.h"
#include "base/text.h"
#include "reports/reports.h"
#include "tasks/store.h"

namespace zv::reports {

namespace {

// Rows stamped slightly outside a span still count: with a start of 1000 s, a row at 998.5 s is in
// and one at 997 s is out.
constexpr auto kSlack = std::chrono::seconds(2);

// A default SysTime leaves that side open, so two default bounds let every row through.
bool inSpan(SysTime t, SysTime start, SysTime end) {
  if (start != SysTime{} && t < start - kSlack) return false;
  if (end != SysTime{} && t > end + kSlack) return false;
  return true;
}

// The text is cut to 63 characters, and f has to hold exactly one conversion, for a double.
std::string workNum(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

}  // namespace

// The models key is dropped when the list is empty; the numbers are written even at zero.
Json workTokensToJson(const WorkTokens& t) {
  Json o = Json::object();
  o["provider"] = t.Provider;
  if (!t.Models.empty()) o["models"] = t.Models;
  o["turns"] = t.Turns;
  o["input"] = t.Input;
  o["cache_write"] = t.CacheWrite;
  o["cache_read"] = t.CacheRead;
  o["output"] = t.Output;
  o["total"] = t.Total;
  o["cost_usd"] = t.CostUSD;
  o["cost_known"] = t.CostKnown;
  return o;
}

// Optional texts such as parent or task, and the lists, drop their key when empty, while the
// counters are written even at zero. A reader has to test for the optional keys first.
Json sessionWorkToJson(const SessionWork& w) {
  Json j = Json::object();
  j["kind"] = w.Kind;
  j["session"] = w.Session;
  j["who"] = w.Who;
  if (!w.Parent.empty()) j["parent"] = w.Parent;
  if (!w.SubType.empty()) j["sub_type"] = w.SubType;
  if (!w.AgentType.empty()) j["agent_type"] = w.AgentType;
  if (!w.Task.empty()) j["task"] = w.Task;
  j["start"] = formatStoreTime(w.Start);
  j["end"] = formatStoreTime(w.End);
  j["ended"] = w.Ended;
  j["duration_min"] = w.DurationMin;
  j["steps"] = w.Steps;
  j["zorvane"] = w.Zorvane;
  j["direct"] = w.Direct;
  if (!w.Tools.empty()) {
    Json t = Json::object();
    for (const auto& [k, n] : w.Tools)
      t[k] = n;
    j["tools"] = std::move(t);
  }
  j["reads"] = w.Reads;
  j["shell_reads"] = w.Shell;
  j["files_read"] = w.Files;
  j["rereads"] = w.Rereads;
  j["reread_lines"] = w.RereadLn;
  if (!w.Reread.empty()) {
    Json a = Json::array();
    for (const WorkFile& f : w.Reread)
      a.push_back(workFileToJson(f));
    j["reread_files"] = std::move(a);
  }
  j["commands"] = w.Commands;
  j["searches"] = w.Searches;
  j["edits"] = w.Edits;
  j["files_edited"] = w.Edited;
  j["errors"] = w.Errors;
  j["hook_rows"] = w.HookRows;
  if (!w.Tokens.empty()) {
    Json a = Json::array();
    for (const WorkTokens& t : w.Tokens)
      a.push_back(workTokensToJson(t));
    j["tokens"] = std::move(a);
  }
  if (!w.Tasks.empty()) j["tasks"] = w.Tasks;
  j["claims"] = w.Claims;
  j["conflicts"] = w.Conflicts;
  if (!w.Children.empty()) j["children"] = w.Children;
  return j;
}

// Trace rows are matched by their id fields, saved records and events by text, and all three pass
// the same time check first. Kept rows are copies in their old order, so the inputs stay as they
// were.
WorkSelection workSelect(const std::vector<TraceRec>& rows, const std::vector<SavedRecord>& saved,
                         const std::vector<Event>& events, std::string_view code,
                         std::string_view label, bool sub, SysTime start, SysTime end) {
  WorkSelection out;
  // Blank text never matches, and an empty code or label is skipped, so a blank sender can't match
  // a search that has no code.
  auto textMatches = [&](std::string_view raw) {
    std::string_view t = trimSpace(raw);
    if (t.empty()) return false;
    if (!code.empty() && equalFold(t, code)) return true;
    return !label.empty() && equalFold(t, label);
  };
  for (const TraceRec& r : rows) {
    if (!inSpan(r.TS, start, end)) continue;
    bool pass = false;
    // For a sub-agent only the Sub field counts. For a main session Sub has to be empty, so a
    // parent isn't credited with steps that its sub-agents made under the same Session.
    if (sub) {
      pass = equalFold(r.Sub, code);
    } else if (r.Sub.empty() && (code.empty() ? r.Session.empty() : equalFold(r.Session, code))) {
      pass = true;
    }
    // Label search, reached only when no code is given. The row's most specific id, Sub before
    // Session, goes through procIdent and is compared without case.
    if (!pass && code.empty() && !label.empty())
      pass = equalFold(procIdent(r.Sub.empty() ? r.Session : r.Sub), label);
    if (pass) out.trace.push_back(r);
  }
  for (const SavedRecord& s : saved) {
    if (!inSpan(s.Timestamp, start, end)) continue;
    // The sender is tried as written and then through procIdent, so a record that carries a raw id
    // can still match a label.
    if (textMatches(s.Sender) || (!trimSpace(s.Sender).empty() && textMatches(procIdent(s.Sender))))
      out.saved.push_back(s);
  }
  for (const Event& e : events) {
    if (!inSpan(e.TS, start, end)) continue;
    if (textMatches(e.Agent) || textMatches(e.Session)) out.events.push_back(e);
  }
  return out;
}

// Gives the first and last local day to load. The end is settled first because both start rules
// count back from it: an open or reversed start becomes 24 hours before the end, and a span over
// 31 days keeps its last 31. A session begun 40 days ago is loaded from the day 31 days back.
ProcDayRange workDays(SysTime start, SysTime end, SysTime now) {
  if (end == SysTime{}) end = now;
  if (start == SysTime{} || start > end) start = end - std::chrono::hours(24);
  if (end - start > std::chrono::hours(31 * 24)) start = end - std::chrono::hours(31 * 24);
  return {formatLocal(start, "%Y-%m-%d"), formatLocal(end, "%Y-%m-%d")};
}

SessionWorkInput buildSessionWork(SessionWorkInput in) {
  SessionWork& w = in.Work;
  w = SessionWork{};
  w.Kind = in.Kind;
  w.Session = in.Session;
  w.Who = in.Who.empty() ? in.Session : in.Who;
  w.Parent = in.Parent;
  w.SubType = in.SubType;
  w.AgentType = in.AgentType;
  w.Task = in.Task;
  w.Start = in.Start;
  w.End = in.End;
  w.Ended = in.Ended;
  w.Children = in.Children;
  if (in.Start != SysTime{} && in.End > in.Start) {
    // Whole minutes and the rest are divided apart, then rounded half up to one decimal: 90 s is 1
    // minute plus 30 s, so x is 1.5 and trunc(15.5) / 10 gives 1.5. The clock has to count in
    // nanoseconds for kMin to be one minute.
    const int64_t ns = (in.End - in.Start).count();
    constexpr int64_t kMin = 60'000'000'000;
    const double x = static_cast<double>(ns / kMin) + static_cast<double>(ns % kMin) / 6e10;
    w.DurationMin = std::trunc(x * 10 + 0.5) / 10;
  }
  const ProcView v = buildProcedure(in.Trace, in.Saved, "", 0, nullptr);
  w.HookRows = v.Summary.HookRows;
  w.Zorvane = v.Summary.Zorvane;
  w.Direct = v.Summary.Native;
  w.Errors = v.Summary.Errors;
  // Derived from the two counts, so the "steps (via Zorvane, direct)" text in workLine adds up.
  w.Steps = w.Zorvane + w.Direct;
  // Edits counts edit steps and Edited counts distinct files: two edits of a.go give 2 and 1. An
  // edit step without a file name raises Edits only.
  std::set<std::string> edited;
  for (const ProcStep& s : v.Steps) {
    if (s.Kind == "edit") {
      ++w.Edits;
      if (!s.File.empty()) edited.insert(s.File);
    } else if (s.Kind == "shell" || s.Kind == "zorvane-shell") {
      ++w.Commands;
    } else if (s.Kind == "search") {
      ++w.Searches;
    } else if (s.Kind == "zorvane") {
      // A zorvane-shell step was already taken by the command branch, so it never appears in this
      // map.
      ++w.Tools[procShortTool(s.Tool)];
    }
  }
  w.Edited = static_cast<int64_t>(edited.size());
  const ReadStats rs = traceReadStats(in.Root, in.Trace);
  w.Reads = rs.Reads;
  w.Shell = rs.ShellReads;
  w.Files = rs.Files;
  w.Rereads = rs.Rereads;
  w.RereadLn = rs.RereadLines;
  w.Reread = rs.Top;
  // Without turns Tokens stays empty, and both the JSON and the text line then leave the token
  // part out.
  if (!in.Turns.empty()) {
    const agents::AgentTotals t = agents::agentTotals(in.Turns);
    WorkTokens wt;
    // A provider given in the input wins; the agent type is only the fallback.
    if (!in.Provider.empty())
      wt.Provider = in.Provider;
    else if (in.AgentType == "codex")
      wt.Provider = "openai";
    else if (in.AgentType == "gemini")
      wt.Provider = "google";
    else if (in.AgentType == "claude-code")
      wt.Provider = "anthropic";
    else
      wt.Provider = "other";
    wt.Models = t.Models;
    wt.Turns = t.Turns;
    wt.Input = t.Tokens.Input;
    wt.Output = t.Tokens.Output;
    wt.CacheRead = t.Tokens.CacheRead;
    // Both cache write counts are folded into one figure before the total is taken, so the total
    // includes them.
    wt.CacheWrite = t.Tokens.CacheWrite + t.Tokens.CacheWrite1h;
    wt.Total = wt.Input + wt.Output + wt.CacheWrite + wt.CacheRead;
    // Rounded half up to six decimals: 0.12345678 becomes 0.123457.
    wt.CostUSD = std::floor(t.CostUSD * 1e6 + 0.5) / 1e6;
    wt.CostKnown = t.CostKnown;
    w.Tokens.push_back(std::move(wt));
  }
  // The set drops repeated names but orders them as plain text, hence the second sort further
  // down.
  std::set<std::string> taskSet;
  for (const Event& e : in.Events) {
    Json diff;
    // Text that doesn't parse to an object leaves diff as created, and the is_object tests below
    // then find nothing in it.
    if (!e.DiffJSON.empty())
      if (Result<Json> d = parseJSON(e.DiffJSON); d.isOk() && d.value().is_object()) diff = *d;
    auto str = [&](const char* k) {
      const Json* x = diff.is_object() ? findKey(diff, k) : nullptr;
      return x != nullptr && x->is_string() ? x->get<std::string>() : std::string();
    };
    if (e.Kind == "task") {
      // The first non-empty name wins: the diff's task, its key, then the event's ObjectID. An
      // event with none of them adds no task.
      std::string name = str("task");
      if (name.empty()) name = str("key");
      if (name.empty()) name = e.ObjectID;
      if (!name.empty()) taskSet.insert(name);
    } else if (e.Kind == "lock" && e.Action == "acquired" && hasPrefix(e.ObjectID, "c_")) {
      // Only an acquired lock whose id starts with c_ is a claim. A non-empty conflicts list
      // raises Conflicts by one however many entries it has; a refused lock adds one whatever its
      // id.
      ++w.Claims;
      const Json* c = diff.is_object() ? findKey(diff, "conflicts") : nullptr;
      if (c != nullptr && c->is_array() && !c->empty()) ++w.Conflicts;
    } else if (e.Kind == "lock" && e.Action == "refused") {
      ++w.Conflicts;
    }
  }
  w.Tasks.assign(taskSet.begin(), taskSet.end());
  // taskKeyLess puts T-9 ahead of T-10, which text order wouldn't. The sort has to come before the
  // cut to 20, because the cut drops the tail.
  std::stable_sort(w.Tasks.begin(), w.Tasks.end(), [](const std::string& a, const std::string& b) {
    return tasks::taskKeyLess(a, b);
  });
  if (w.Tasks.size() > 20) w.Tasks.resize(20);
  return in;
}

namespace {

// Asks for a minute more on both sides than the span; workSelect trims the result to the tighter
// slack. An open start stays open, but an open end isn't handled here, so callers pass a real
// time.
std::vector<Event> spanEvents(const SessionsDBPtr& sdb, SysTime start, SysTime end) {
  projects::EventFilter f;
  f.Since = start == SysTime{} ? SysTime{} : start - std::chrono::seconds(60);
  f.Until = end + std::chrono::seconds(60);
  f.Kind = "task,lock";
  f.Limit = 5000;
  return projects::listEvents(sdb, f);
}

}  // namespace

// The second value is false, and the work empty, when agentSessionGet finds no such session.
std::pair<SessionWork, bool> workForSession(const std::string& root, const SessionsDBPtr& sdb,
                                            std::string_view code, SysTime now) {
  std::optional<agents::AgentSession> s = agents::agentSessionGet(code, root, sdb);
  if (!s) return {SessionWork{}, false};
  const SysTime shown = agents::sessShownEnd(*s);
  // Both conditions are needed: a session marked ended but without a shown end is measured up to
  // now and reported as not ended.
  const bool ended = s->Status == "ended" && shown != SysTime{};
  const SysTime start = s->Started, end = ended ? shown : now;
  const ProcDayRange days = workDays(start, end, now);
  ProcInputs inputs = procCollect(sdb, days.from, days.to, now);
  std::vector<Event> events = spanEvents(sdb, start, end);
  const std::string label = procIdent(s->ID);
  const bool isSub = !s->Parent.empty();
  WorkSelection sel =
      workSelect(inputs.trace, inputs.saved, events, s->ID, label, isSub, start, end);

  SessionWorkInput in;
  in.Kind = "session";
  in.Session = s->ID;
  in.Who = label;
  in.AgentType = s->AgentType;
  in.Provider = s->Provider;
  in.Root = root;
  in.Task = s->TaskID;
  in.Start = start;
  in.End = end;
  in.Ended = ended;
  in.Trace = std::move(sel.trace);
  in.Saved = std::move(sel.saved);
  in.Events = std::move(sel.events);
  std::string thread;
  if (isSub) {
    in.Kind = "subagent";
    in.Parent = s->Parent;
    in.SubType = s->SubagentType;
    // The parent's task replaces the sub-agent's own, while its provider is borrowed only if the
    // sub-agent has none. If the parent isn't found, both stay as set above.
    if (std::optional<agents::AgentSession> p = agents::agentSessionGet(s->Parent, root, sdb)) {
      in.Task = p->TaskID;
      if (in.Provider.empty()) in.Provider = p->Provider;
    }
    thread = "agent-" + s->SubagentID;
  } else {
    for (const agents::AgentSession& o : agents::agentSessionsFor(root, sdb))
      if (o.Parent == s->ID) in.Children.push_back(o.ID);
    std::sort(in.Children.begin(), in.Children.end());
    thread = "main";
  }
  // Turns are fetched by task, and the thread name picks out those of this session. A sub-agent
  // without a SubagentID would get the bare name "agent-", so none are looked up for it.
  if (!in.Task.empty() && (!isSub || !s->SubagentID.empty())) {
    for (agents::AgentTurn& t : agents::agentTurnsOf(sdb, in.Task))
      if (t.Thread == thread) in.Turns.push_back(std::move(t));
  }
  return {buildSessionWork(std::move(in)).Work, true};
}

// The empty code passed to workSelect switches it to label matching. Without a database handle the
// events and the root are empty.
SessionWork workForAgent(const SessionsDBPtr& sdb, std::string_view label, SysTime start,
                         SysTime end, SysTime now) {
  const ProcDayRange days = workDays(start, end, now);
  ProcInputs inputs = procCollect(sdb, days.from, days.to, now);
  std::vector<Event> events =
      sdb ? spanEvents(sdb, start, end == SysTime{} ? now : end) : std::vector<Event>{};
  WorkSelection sel = workSelect(inputs.trace, inputs.saved, events, "", label, false, start, end);
  SessionWorkInput in;
  in.Kind = "agent";
  in.Session = std::string(label);
  in.Who = std::string(label);
  in.Root = sdb ? sdb->root() : std::string();
  in.Start = start;
  in.End = end;
  in.Trace = std::move(sel.trace);
  in.Saved = std::move(sel.saved);
  in.Events = std::move(sel.events);
  return buildSessionWork(std::move(in)).Work;
}

std::string workLine(const SessionWork& w) {
  std::vector<std::string> parts;
  // Without hook rows the direct steps are unknown, so the line says so instead of showing zeros
  // for reads, commands and edits.
  if (w.HookRows == 0) {
    parts.push_back(
        fmt::format("{} Zorvane calls (direct steps not measured: no hook rows)", w.Zorvane));
  } else {
    parts.push_back(
        fmt::format("{} steps ({} via Zorvane, {} direct)", w.Steps, w.Zorvane, w.Direct));
    parts.push_back(fmt::format("{} reads of {} files, {} re-reads ({} lines)", w.Reads, w.Files,
                                w.Rereads, w.RereadLn));
    parts.push_back(fmt::format("{} commands, {} edits", w.Commands, w.Edits));
  }
  for (const WorkTokens& t : w.Tokens)
    parts.push_back(fmt::format("{} {} tokens{}", t.Provider, agents::usageHumanTokens(t.Total),
                                t.CostKnown ? workNum(", $%.2f list price", t.CostUSD) : ""));
  if (!w.Tasks.empty()) {
    std::string s = "tasks ";
    for (size_t i = 0; i < w.Tasks.size(); ++i)
      s += (i ? "," : "") + w.Tasks[i];
    parts.push_back(std::move(s));
  }
  if (w.Claims > 0 || w.Conflicts > 0)
    parts.push_back(fmt::format("{} claims, {} conflicts", w.Claims, w.Conflicts));
  if (w.Errors > 0) parts.push_back(fmt::format("{} errors", w.Errors));
  // Rounded to whole minutes for display, so 1.5 shows as "2 min"; a zero duration is left out.
  if (w.DurationMin > 0) parts.push_back(workNum("%.0f min", w.DurationMin));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i ? " · " : "") + parts[i];
  return out;
}

// The map hands over its rows in name order, and the stable sort keeps that order among equal
// counts: read 3, grep 3 and edit 5 with n = 2 give "edit 5, grep 3".
std::string reportTopCalls(const std::map<std::string, int64_t>& calls, size_t n) {
  std::vector<std::pair<std::string, int64_t>> rows(calls.begin(), calls.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (size_t i = 0; i < rows.size() && i < n; ++i)
    out += (i ? ", " : "") + fmt::format("{} {}", rows[i].first, rows[i].second);
  return out;
}

// Fits text into one Markdown table cell: a bare | would start a new cell, and a newline would end
// the row.
std::string mdCell(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '|')
      out += "\\|";
    else if (c == '\n')
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace zv::reports
