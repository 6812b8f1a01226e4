#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "agents/ingestusage.h"
#include "base/text.h"
#include "base/version.h"
#include "reports/agentreports.h"

namespace zv::reports {

namespace {

std::string printfNum(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

std::string localDay(SysTime t) {
  return formatLocal(t, "%Y-%m-%d");
}

double avgOf(int64_t sum, int64_t n) {
  return n > 0 ? roundHalfUp(static_cast<double>(sum) / static_cast<double>(n), 1) : 0.0;
}

}  // namespace

double roundHalfUp(double x, int k) {
  const double p = std::pow(10.0, k);
  return std::trunc(x * p + 0.5) / p;
}

void ReportWorkSum::add(const SessionWork* w) {
  if (!w) return;
  sessions += 1;
  steps += w->Steps;
  zorvane += w->Zorvane;
  direct += w->Direct;
  reads += w->Reads;
  rereads += w->Rereads;
  rereadLines += w->RereadLn;
  commands += w->Commands;
  edits += w->Edits;
  errors += w->Errors;
  claims += w->Claims;
  conflicts += w->Conflicts;
  minutes = roundHalfUp(minutes + w->DurationMin, 1);
  if (w->HookRows == 0) noHooks += 1;
  for (const WorkTokens& t : w->Tokens) {
    auto [it, fresh] = tokens.try_emplace(t.Provider);
    WorkTokens& s = it->second;
    if (fresh) {
      s.Provider = t.Provider;
      s.CostKnown = true;
    }
    s.Turns += t.Turns;
    s.Input += t.Input;
    s.CacheWrite += t.CacheWrite;
    s.CacheRead += t.CacheRead;
    s.Output += t.Output;
    s.Total += t.Total;
    s.CostUSD = roundHalfUp(s.CostUSD + t.CostUSD, 6);
    s.CostKnown = s.CostKnown && t.CostKnown;
    for (const std::string& m : t.Models) {
      bool have = false;
      for (const std::string& o : s.Models)
        if (equalFold(o, m)) have = true;
      if (!have) s.Models.push_back(m);
    }
  }
}

Json reportWorkSumToJson(const ReportWorkSum& s) {
  Json j = Json::object();
  j["sessions"] = s.sessions;
  j["steps"] = s.steps;
  j["zorvane"] = s.zorvane;
  j["direct"] = s.direct;
  j["reads"] = s.reads;
  j["rereads"] = s.rereads;
  j["reread_lines"] = s.rereadLines;
  j["commands"] = s.commands;
  j["edits"] = s.edits;
  j["errors"] = s.errors;
  j["claims"] = s.claims;
  j["conflicts"] = s.conflicts;
  j["minutes"] = s.minutes;
  j["no_hooks"] = s.noHooks;
  if (!s.tokens.empty()) {
    Json t = Json::object();
    for (const auto& [p, w] : s.tokens)
      t[p] = workTokensToJson(w);
    j["tokens"] = std::move(t);
  }
  return j;
}

Json reportsViewToJson(const ReportsView& v) {
  Json j = Json::object();
  j["days"] = v.days;
  j["count"] = v.count;
  j["avg_vote"] = v.avgVote;
  j["votes"] = v.votes;
  j["work"] = reportWorkSumToJson(v.work);
  Json notes = Json::array();
  for (const ReportNoteRow& n : v.notes) {
    Json o = Json::object();
    o["ts"] = formatStoreTime(n.ts);
    o["agent"] = n.agent;
    if (n.vote != 0) o["vote"] = n.vote;
    o["text"] = n.text;
    notes.push_back(std::move(o));
  }
  j["notes"] = std::move(notes);
  Json days = Json::array();
  for (const ReportDay& d : v.byDay)
    days.push_back(
        Json{{"day", d.day}, {"reports", d.reports}, {"votes", d.votes}, {"avg_vote", d.avgVote}});
  j["by_day"] = std::move(days);
  Json agents = Json::array();
  for (const ReportAgentRow& a : v.byAgent) {
    Json o = Json::object();
    o["agent"] = a.agent;
    o["reports"] = a.reports;
    o["avg_vote"] = a.avgVote;
    o["last_vote"] = a.lastVote;
    o["last_ts"] = formatStoreTime(a.lastTS);
    if (!a.calls.empty()) {
      Json c = Json::object();
      for (const auto& [k, n] : a.calls)
        c[k] = n;
      o["calls"] = std::move(c);
    }
    o["calls_total"] = a.callsTotal;
    o["votes"] = a.votes;
    o["work"] = reportWorkSumToJson(a.work);
    agents.push_back(std::move(o));
  }
  j["by_agent"] = std::move(agents);
  Json bugs = Json::array();
  for (const ReportBugRow& b : v.bugs) {
    Json o = Json::object();
    o["text"] = b.text;
    o["count"] = b.count;
    o["first"] = formatStoreTime(b.first);
    o["last"] = formatStoreTime(b.last);
    Json es = Json::array();
    for (const ReportBugEntry& e : b.entries)
      es.push_back(Json{{"ts", formatStoreTime(e.ts)}, {"agent", e.agent}});
    o["entries"] = std::move(es);
    o["agents"] = b.agents;
    bugs.push_back(std::move(o));
  }
  j["bugs"] = std::move(bugs);
  Json useful = Json::array();
  for (const ReportToolRow& t : v.useful)
    useful.push_back(Json{{"tool", t.tool}, {"count", t.count}});
  j["useful"] = std::move(useful);
  Json reps = Json::array();
  for (const AgentReport& r : v.reports)
    reps.push_back(agentReportToJson(r));
  j["reports"] = std::move(reps);
  j["markdown"] = v.markdown;
  return j;
}

std::string reportBugKey(std::string_view text) {
  std::string s;
  for (std::string_view f : splitFields(text)) {
    if (!s.empty()) s += ' ';
    s += f;
  }
  s = asciiLower(s);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == ';'))
    s.pop_back();
  return s;
}

ReportsView buildReportsView(const std::vector<AgentReport>& reports, int64_t days, SysTime now) {
  ReportsView v;
  v.days = days;
  v.count = static_cast<int64_t>(reports.size());
  std::map<std::string, size_t> dayAt, agentAt, bugAt;
  std::map<std::string, int64_t> usefulCount;
  int64_t voteSum = 0;
  for (const AgentReport& r : reports) {
    auto [di, dnew] = dayAt.try_emplace(r.Day, v.byDay.size());
    if (dnew) v.byDay.push_back(ReportDay{r.Day});
    ReportDay& d = v.byDay[di->second];
    d.reports += 1;
    auto [ai, anew] = agentAt.try_emplace(r.Agent, v.byAgent.size());
    if (anew) {
      ReportAgentRow row;
      row.agent = r.Agent;
      row.lastTS = r.TS;
      v.byAgent.push_back(std::move(row));
    }
    ReportAgentRow& a = v.byAgent[ai->second];
    a.reports += 1;
    if (r.Work) {
      a.work.add(&*r.Work);
      v.work.add(&*r.Work);
    }
    if (r.Vote > 0) {
      v.votes += 1;
      voteSum += r.Vote;
      d.votes += 1;
      d.voteSum += r.Vote;
      if (a.votes == 0) a.lastVote = r.Vote;
      a.votes += 1;
      a.voteSum += r.Vote;
    }
    if (std::string text = reportNotesOf(r); !text.empty() && v.notes.size() < 50)
      v.notes.push_back({r.TS, r.Agent, r.Vote, std::move(text)});
    for (const auto& [tool, n] : r.Calls)
      a.calls[tool] += n;
    a.callsTotal += r.CallsTotal;
    for (const std::string& b : r.Bugs) {
      const std::string key = reportBugKey(b);
      if (key.empty()) continue;
      auto [bi, bnew] = bugAt.try_emplace(key, v.bugs.size());
      if (bnew) v.bugs.push_back(ReportBugRow{b, 0, r.TS, r.TS});
      ReportBugRow& g = v.bugs[bi->second];
      g.count += 1;
      g.entries.push_back({r.TS, r.Agent});
      g.first = std::min(g.first, r.TS);
      g.last = std::max(g.last, r.TS);
    }
    std::set<std::string> once;
    for (const std::string& u : r.Useful)
      if (once.insert(asciiLower(u)).second) usefulCount[u] += 1;
  }
  v.avgVote = avgOf(voteSum, v.votes);
  for (ReportDay& d : v.byDay)
    d.avgVote = avgOf(d.voteSum, d.votes);
  for (ReportAgentRow& a : v.byAgent)
    a.avgVote = avgOf(a.voteSum, a.votes);
  std::sort(v.byDay.begin(), v.byDay.end(),
            [](const ReportDay& a, const ReportDay& b) { return a.day < b.day; });
  std::stable_sort(
      v.byAgent.begin(), v.byAgent.end(),
      [](const ReportAgentRow& a, const ReportAgentRow& b) { return a.lastTS > b.lastTS; });
  for (ReportBugRow& g : v.bugs) {
    for (const ReportBugEntry& e : g.entries)
      if (std::find(g.agents.begin(), g.agents.end(), e.agent) == g.agents.end())
        g.agents.push_back(e.agent);
    std::stable_sort(g.entries.begin(), g.entries.end(),
                     [](const ReportBugEntry& a, const ReportBugEntry& b) { return a.ts > b.ts; });
  }
  std::sort(v.bugs.begin(), v.bugs.end(), [](const ReportBugRow& a, const ReportBugRow& b) {
    return a.last != b.last ? a.last > b.last : a.text < b.text;
  });
  for (const auto& [tool, n] : usefulCount)
    v.useful.push_back({tool, n});
  std::stable_sort(
      v.useful.begin(), v.useful.end(),
      [](const ReportToolRow& a, const ReportToolRow& b) { return a.count > b.count; });
  v.reports.assign(reports.begin(), reports.begin() + std::min<size_t>(reports.size(), 100));
  v.markdown = reportsMarkdown(v, now);
  return v;
}

std::string workSumMarkdown(const ReportWorkSum& s) {
  std::string out = "## Measured by Zorvane\n\n| Item | Value |\n|---|---|\n";
  out += fmt::format("| Sessions | {} ({}) |\n", s.sessions, printfNum("%.0f min", s.minutes));
  out += fmt::format("| Steps | {}: {} via Zorvane, {} direct |\n", s.steps, s.zorvane, s.direct);
  if (s.noHooks > 0)
    out += fmt::format(
        "| Sessions without hook rows | {} (their direct steps are not measured) |\n", s.noHooks);
  out += fmt::format("| Reads / re-reads of the same file | {} / {} ({} lines) |\n", s.reads,
                     s.rereads, s.rereadLines);
  out +=
      fmt::format("| Commands / edits / errors | {} / {} / {} |\n", s.commands, s.edits, s.errors);
  out += fmt::format("| Claims / conflicts | {} / {} |\n", s.claims, s.conflicts);
  for (const auto& [p, t] : s.tokens)
    out += fmt::format("| Tokens {} | {} ({} turns) \xC2\xB7 {} |\n", mdCell(p),
                       agents::usageHumanTokens(t.Total), t.Turns,
                       t.CostKnown ? printfNum("$%.2f at list price", t.CostUSD)
                                   : std::string("price unknown for a model"));
  return out;
}

std::string reportsMarkdown(const ReportsView& v, SysTime now) {
  std::string out = fmt::format("# Zorvane agent reports \xE2\x80\x94 last {} days\n\n", v.days);
  out += fmt::format("Version {} \xC2\xB7 {} \xC2\xB7 {} reports", appDisplayVersion(),
                     localDay(now), v.count);
  if (v.votes > 0)
    out += fmt::format(" \xC2\xB7 average vote {}/10 ({} votes)", printfNum("%.1f", v.avgVote),
                       v.votes);
  out += "\n\n";
  if (v.count == 0) return out + "No report in this period.\n";
  if (v.work.sessions > 0) out += workSumMarkdown(v.work);
  out +=
      "\n## Per agent\n\n| Agent | Reports | Last vote | Average | Steps (Zorvane / direct) | "
      "Re-reads (lines) | Most used Zorvane tools |\n|---|---|---|---|---|---|---|\n";
  for (const ReportAgentRow& a : v.byAgent) {
    const bool voted = a.lastVote > 0;
    std::string steps = fmt::format("{} ({} / {})", a.work.steps, a.work.zorvane, a.work.direct);
    if (a.work.sessions > 0 && a.work.noHooks == a.work.sessions)
      steps = fmt::format("{} Zorvane (direct not measured)", a.work.zorvane);
    out += fmt::format("| {} | {} | {} | {} | {} | {} ({}) | {} |\n", mdCell(a.agent), a.reports,
                       voted ? std::to_string(a.lastVote) : "\xE2\x80\x94",
                       voted ? printfNum("%.1f", a.avgVote) : "\xE2\x80\x94", steps, a.work.rereads,
                       a.work.rereadLines, mdCell(reportTopCalls(a.calls, 5)));
  }
  auto joinAgents = [](const std::vector<std::string>& a) {
    std::string s;
    for (size_t i = 0; i < a.size(); ++i)
      s += (i ? ", " : "") + a[i];
    return s;
  };
  if (!v.bugs.empty()) {
    out += "\n## Bugs reported (reports before Vorurav v2)\n\n";
    for (const ReportBugRow& b : v.bugs) {
      if (b.count < 2)
        out += fmt::format("- {} ({}, {})\n", b.text, localDay(b.first), joinAgents(b.agents));
      else
        out += fmt::format("- {} (\xC3\x97{}, {} \xE2\x80\x94 {}, {})\n", b.text, b.count,
                           localDay(b.first), localDay(b.last), joinAgents(b.agents));
    }
  }
  if (!v.notes.empty()) {
    out += "\n## Notes of the agents\n\n";
    for (size_t i = 0; i < v.notes.size() && i < 15; ++i) {
      const ReportNoteRow& n = v.notes[i];
      out += fmt::format("- {} {}{}: {}\n", localDay(n.ts), n.agent,
                         n.vote > 0 ? fmt::format(" ({}/10)", n.vote) : "", n.text);
    }
  }
  return out;
}

}  // namespace zv::reports
