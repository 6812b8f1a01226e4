/*
 * Sums up one local calendar week, Monday to Monday, of a project's agent sessions, tasks and
 * memory corrections, and renders it as JSON or Markdown. weeklyFor finds the week, loads the
 * records and calls buildWeekly, which works on what it is given and reads no storage. The week is
 * half-open throughout: start belongs to it, end to the next. The renderers read the finished
 * WeeklyReport and decide which empty parts to leave out.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "agents/ingestusage.h"
#include "base/text.h"
#include "reports/agentreports.h"
#include "tasks/mytasks.h"
#include "tasks/store.h"

namespace zv::reports {

namespace {

// f must hold exactly one conversion for a double, with any text around it; the result is cut at
// 63 characters.
std::string weeklyNum(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

// Local midnight of t's calendar day moved by `days` calendar days (00:00
// kept across daylight-saving changes).
SysTime localMidnightPlus(SysTime t, int days, int* weekday = nullptr) {
  std::time_t s = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  // Read before the date moves, so it is the weekday of t itself.
  if (weekday) *weekday = tm.tm_wday;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // May leave the month's range; mktime carries it over, so 30 March plus 7 becomes 6 April.
  tm.tm_mday += days;
  // Lets mktime decide whether daylight-saving time holds on the new date; the flag of the old
  // date could shift the result by an hour.
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(std::mktime(&tm)));
}

// Without votes the average is 0 and nothing is divided.
double weeklyAvg(int64_t sum, int64_t n) {
  return n > 0 ? roundHalfUp(static_cast<double>(sum) / static_cast<double>(n), 1) : 0.0;
}

void sortKeys(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return tasks::taskKeyLess(a, b); });
}

}  // namespace

std::pair<SysTime, SysTime> weekBounds(SysTime t) {
  int wd = 0;
  (void)localMidnightPlus(t, 0, &wd);
  // tm_wday counts from Sunday as 0: Monday (1) goes back 0 days, Wednesday (3) 2 and Sunday (0)
  // 6.
  const int back = (wd + 6) % 7;
  SysTime start = localMidnightPlus(t, -back);
  // Seven calendar days, not 168 hours, so the end is a local midnight also in a week when the
  // clocks change.
  return {start, localMidnightPlus(start, 7)};
}

// Counts the event by its action and returns false, with nothing changed, for an action it does
// not know.
bool WeeklyCorrections::add(const projects::Event& e) {
  const std::string& a = e.Action;
  if (a == "review")
    review += 1;
  else if (a == "archived")
    archived += 1;
  else if (a == "conflict")
    conflict += 1;
  else if (a == "corrected")
    corrected += 1;
  else if (a == "retracted")
    retracted += 1;
  else
    return false;
  // Agents are credited for corrected and retracted alone; a blank name counts in the totals but
  // under no agent.
  if ((a == "corrected" || a == "retracted") && !trimSpace(e.Agent).empty())
    byAgent[procIdent(e.Agent)] += 1;
  return true;
}

Json weeklyReportToJson(const WeeklyReport& w) {
  Json j = Json::object();
  j["week"] = w.week;
  j["from"] = w.from;
  j["to"] = w.to;
  // Optional keys are left out when empty, so a reader must treat them as absent and not expect an
  // empty string or list. Counts and averages are written even when zero.
  if (!w.project.empty()) j["project"] = w.project;
  if (!w.member.empty()) j["member"] = w.member;
  j["reports"] = w.reports;
  Json agents = Json::array();
  for (const WeeklyAgent& a : w.agents) {
    Json o = Json::object();
    o["agent"] = a.agent;
    o["sessions"] = a.sessions;
    o["subagents"] = a.subagents;
    o["steps"] = a.steps;
    o["zorvane"] = a.zorvane;
    o["direct"] = a.direct;
    o["rereads"] = a.rereads;
    o["reread_lines"] = a.rereadLines;
    o["tokens"] = a.tokens;
    o["cost_usd"] = a.costUSD;
    o["votes"] = a.votes;
    o["avg_vote"] = a.avgVote;
    o["no_hooks"] = a.noHooks;
    agents.push_back(std::move(o));
  }
  j["agents"] = std::move(agents);
  j["work"] = reportWorkSumToJson(w.work);
  Json t = Json::object();
  t["planned"] = w.tasks.planned;
  t["done"] = w.tasks.done;
  t["done_planned"] = w.tasks.donePlanned;
  t["done_unplanned"] = w.tasks.doneUnplanned;
  t["open_planned"] = w.tasks.openPlanned;
  if (!w.tasks.doneKeys.empty()) t["done_keys"] = w.tasks.doneKeys;
  if (!w.tasks.openKeys.empty()) t["open_keys"] = w.tasks.openKeys;
  j["tasks"] = std::move(t);
  Json c = Json::object();
  c["corrected"] = w.corrections.corrected;
  c["retracted"] = w.corrections.retracted;
  c["review"] = w.corrections.review;
  c["archived"] = w.corrections.archived;
  c["conflict"] = w.corrections.conflict;
  if (!w.corrections.byAgent.empty()) {
    Json b = Json::object();
    for (const auto& [k, n] : w.corrections.byAgent)
      b[k] = n;
    c["by_agent"] = std::move(b);
  }
  j["corrections"] = std::move(c);
  j["votes"] = w.votes;
  j["avg_vote"] = w.avgVote;
  j["generated"] = formatStoreTime(w.generated);
  // Neither buildWeekly nor weeklyFor fills this field; it appears when the caller has set it.
  if (!w.markdown.empty()) j["markdown"] = w.markdown;
  return j;
}

// start and end are expected as weekBounds gives them, since the printed last day and the due-date
// test are derived from end.
WeeklyReport buildWeekly(const std::vector<AgentReport>& reports,
                         const std::vector<tasks::Task>& taskList,
                         const std::vector<projects::Event>& events, SysTime start, SysTime end,
                         SysTime generated) {
  WeeklyReport w;
  w.week = w.from = formatLocal(start, "%Y-%m-%d");
  // end is the Monday after, so the last day shown is the Sunday before it.
  w.to = formatLocal(localMidnightPlus(end, -1), "%Y-%m-%d");
  w.generated = generated;
  // Maps a label to its index in w.agents. An index stays valid when push_back moves the elements,
  // which a pointer would not.
  std::map<std::string, size_t> at;
  for (const AgentReport& r : reports) {
    SysTime from = r.TS, to = r.TS;
    if (r.Work && r.Work->Start != SysTime{}) {
      from = r.Work->Start;
      // An end before the start, such as one never set, makes the session a single moment.
      to = r.Work->End < from ? from : r.Work->End;
    }
    // Keeps what overlaps the week, so a session from Sunday 23:00 to Monday 01:00 counts in both
    // weeks.
    if (!(to >= start && from < end)) continue;
    // A report without work data gives its vote to the week's average but is no session, so votes
    // can exist while reports is 0.
    if (!r.Work) {
      if (r.Vote > 0) {
        w.votes += 1;
        w.voteSum += r.Vote;
      }
      continue;
    }
    const SessionWork& wk = *r.Work;
    w.reports += 1;
    w.work.add(&wk);
    std::string label = r.Agent.empty() ? wk.Who : r.Agent;
    // A subagent with no name of its own, or just its session id, is gathered under its parent's
    // label, giving one row for all such subagents of that parent.
    if (wk.Kind == "subagent" && (label.empty() || label == wk.Session) && !wk.Parent.empty())
      label = procIdent(wk.Parent) + " \xE2\x80\xBA subagents";
    auto [it, fresh] = at.try_emplace(label, w.agents.size());
    if (fresh) w.agents.push_back(WeeklyAgent{label});
    WeeklyAgent& a = w.agents[it->second];
    if (wk.Kind == "subagent")
      a.subagents += 1;
    else
      a.sessions += 1;
    a.steps += wk.Steps;
    a.zorvane += wk.Zorvane;
    a.direct += wk.Direct;
    a.rereads += wk.Rereads;
    a.rereadLines += wk.RereadLn;
    if (wk.HookRows == 0) a.noHooks += 1;
    for (const WorkTokens& t : wk.Tokens) {
      a.tokens += t.Total;
      // Rounding after each addition keeps binary fractions from piling up in the sum.
      a.costUSD = roundHalfUp(a.costUSD + t.CostUSD, 6);
    }
    // A vote of 0 means none was given and must not lower the average.
    if (r.Vote > 0) {
      a.votes += 1;
      a.voteSum += r.Vote;
      w.votes += 1;
      w.voteSum += r.Vote;
    }
  }
  for (WeeklyAgent& a : w.agents)
    a.avgVote = weeklyAvg(a.voteSum, a.votes);
  w.avgVote = weeklyAvg(w.voteSum, w.votes);
  // Runs after the loop because sorting invalidates the indexes held in at. Labels are unique, so
  // the tie-break gives one fixed order.
  std::sort(w.agents.begin(), w.agents.end(), [](const WeeklyAgent& a, const WeeklyAgent& b) {
    return a.steps != b.steps ? a.steps > b.steps : a.agent < b.agent;
  });
  // The same kinds as the filter in weeklyFor; a kind added in one place has to be added in the
  // other to be counted.
  static const std::set<std::string> kinds = {"decision", "trap",   "fact",
                                              "codemap",  "memory", "doc"};
  for (const projects::Event& e : events)
    if (e.TS >= start && e.TS < end && kinds.count(e.Kind)) w.corrections.add(e);
  std::set<std::string> seen;
  for (const tasks::Task& t : taskList) {
    // A task can come from both lists that weeklyFor joins; the first copy counts, and one without
    // an id is skipped.
    if (t.ID.empty() || !seen.insert(t.ID).second) continue;
    // The user's own date takes precedence over the task's.
    const std::string due = t.UserDue.empty() ? t.DueDate : t.UserDue;
    // Compares text, which orders dates correctly as long as they are written year-month-day like
    // from and to. Both ends count, as to is the last day.
    const bool planned = !due.empty() && due >= w.from && due <= w.to;
    const bool done = t.Status == "done" && !t.StatusAt.isZero() && t.StatusAt.time >= start &&
                      t.StatusAt.time < end;
    if (planned) w.tasks.planned += 1;
    if (done) {
      w.tasks.done += 1;
      w.tasks.doneKeys.push_back(t.Key);
      if (planned) w.tasks.donePlanned += 1;
      // Goes by origin and not by the due date, so this and donePlanned need not add up to done.
      if (t.Origin == "agent") w.tasks.doneUnplanned += 1;
    } else if (planned && t.Status != "done") {
      w.tasks.openPlanned += 1;
      w.tasks.openKeys.push_back(t.Key);
    }
  }
  sortKeys(w.tasks.doneKeys);
  sortKeys(w.tasks.openKeys);
  return w;
}

WeeklyReport weeklyFor(const std::string& root, const SessionsDBPtr& sdb, SysTime t,
                       SysTime generated) {
  auto [start, end] = weekBounds(t);
  // Loads from a day before the week; the overlap test in buildWeekly drops what does not reach
  // into it.
  std::vector<AgentReport> reports = listAgentReports(sdb, localMidnightPlus(start, -1));
  std::vector<tasks::Task> all = tasks::listTasks(sdb);
  // Appended after the project's tasks, so for an id in both lists the project's copy is the one
  // counted.
  for (tasks::Task& m : tasks::listMyTasks(sdb))
    all.push_back(std::move(m));
  projects::EventFilter f;
  f.Since = start;
  f.Until = end;
  f.Kind = "decision,trap,fact,codemap,memory,doc";
  f.Limit = 5000;
  std::vector<projects::Event> events = projects::listEvents(sdb, f);
  WeeklyReport w = buildWeekly(reports, all, events, start, end, generated);
  // Without a team project the field stays empty and the JSON has no project key.
  if (std::optional<projects::TeamProjectRef> ref = projects::teamProjectForRoot(root))
    w.project = ref->teamProjectID;
  return w;
}

// An empty label just shortens the title. Names and keys pass through mdCell before they enter a
// table cell.
std::string weeklyMarkdown(std::string_view label, const WeeklyReport& w) {
  std::string out =
      fmt::format("# Zorvane weekly report \xE2\x80\x94 {} \xE2\x86\x92 {}", w.from, w.to);
  if (!label.empty()) out += fmt::format(" \xC2\xB7 {}", label);
  out += "\n\n";
  if (w.reports > 0) {
    out += workSumMarkdown(w.work);
    // A bare table row: it continues the table that workSumMarkdown has just written, so nothing
    // may be put between them.
    if (w.votes > 0)
      out += fmt::format("| Agents' vote | {}/10 ({} votes) |\n", weeklyNum("%.1f", w.avgVote),
                         w.votes);
    out +=
        "\n## Agents\n\n| Agent | Sessions | Subagents | Steps (Zorvane / direct) | Re-reads "
        "(lines) | Tokens | List price |\n|---|---|---|---|---|---|---|\n";
    for (const WeeklyAgent& a : w.agents) {
      std::string steps = fmt::format("{} ({} / {})", a.steps, a.zorvane, a.direct);
      // When no session in the row has hook rows, a direct count of 0 would look like a
      // measurement. One session with hook rows is enough for the full form.
      if (a.noHooks > 0 && a.noHooks == a.sessions + a.subagents)
        steps = fmt::format("{} Zorvane (direct not measured)", a.zorvane);
      out += fmt::format("| {} | {} | {} | {} | {} ({}) | {} | {} |\n", mdCell(a.agent), a.sessions,
                         a.subagents, steps, a.rereads, a.rereadLines,
                         agents::usageHumanTokens(a.tokens), weeklyNum("$%.2f", a.costUSD));
    }
  } else {
    out += "No session report in this week.\n";
  }
  const WeeklyCorrections& c = w.corrections;
  // The section is dropped when all five counts are zero.
  if (c.corrected + c.retracted + c.review + c.archived + c.conflict > 0) {
    std::string by;
    if (!c.byAgent.empty()) {
      std::vector<std::string> items;
      for (const auto& [k, n] : c.byAgent)
        items.push_back(fmt::format("{} {}", k, n));
      // Sorted as finished text, so the order does not depend on how byAgent is walked.
      std::sort(items.begin(), items.end());
      std::string joined;
      for (size_t i = 0; i < items.size(); ++i)
        joined += (i ? ", " : "") + items[i];
      by = mdCell(" (by " + joined + ")");
    }
    out += "\n## Project memory\n\n| Item | Value |\n|---|---|\n";
    out += fmt::format("| Corrections by the agents | {} corrected, {} retracted{} |\n",
                       c.corrected, c.retracted, by);
    out += fmt::format(
        "| Checked by Zorvane | {} to review, {} archived, {} decisions in conflict |\n", c.review,
        c.archived, c.conflict);
  }
  // Written every week, even with zero counts; just the two key rows below depend on having keys.
  out += "\n## Plan\n\n| Item | Value |\n|---|---|\n";
  out += fmt::format("| Planned for the week | {} |\n", w.tasks.planned);
  out += fmt::format("| Done in the week | {} ({} of the planned, {} unplanned) |\n", w.tasks.done,
                     w.tasks.donePlanned, w.tasks.doneUnplanned);
  out += fmt::format("| Planned and still open | {} |\n", w.tasks.openPlanned);
  // Joins the keys first and passes the whole list through mdCell once.
  auto keys = [](const std::vector<std::string>& k) {
    std::string s;
    for (size_t i = 0; i < k.size(); ++i)
      s += (i ? ", " : "") + k[i];
    return mdCell(s);
  };
  if (!w.tasks.doneKeys.empty()) out += fmt::format("| Done | {} |\n", keys(w.tasks.doneKeys));
  if (!w.tasks.openKeys.empty()) out += fmt::format("| Open | {} |\n", keys(w.tasks.openKeys));
  return out;
}

}  // namespace zv::reports
