/*
 * Measures one agent session, keeps the result as a stored report and renders it as Markdown.
 * sessionReportRefresh merges fresh figures from workForSession into the report kept under the
 * session's id and writes it back. workMarkdown turns one such report into a heading and tables
 * without touching the store. sessionReportText joins the two: it refreshes the asked session,
 * renders it, then appends sections for its child sessions.
 */
#include <fmt/format.h>

#include <cstdio>

#include "agents/ingestusage.h"
#include "agents/sessions.h"
#include "base/text.h"
#include "reports/agentreports.h"

namespace zv::reports {

namespace {

std::string printfNum(const char* f, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

// Only the value goes through mdCell, so a label must already be fit for a table cell.
void row(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("| {} | {} |\n", label, mdCell(value));
}

}  // namespace

// Looks at these five measures alone: a session that has errors but no steps, claims, conflicts,
// tokens or task still counts as empty.
bool workEmpty(const SessionWork& w) {
  return w.Steps == 0 && w.Claims == 0 && w.Conflicts == 0 && w.Tokens.empty() && w.Task.empty();
}

// The flag is false when the session is unknown or the write failed. A new report without any work
// comes back with true but is not stored, so a true flag does not prove that the store has the
// report.
std::pair<AgentReport, bool> sessionReportRefresh(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view code, SysTime now) {
  auto [work, exists] = workForSession(root, sdb, code, now);
  if (!exists) return {AgentReport{}, false};
  // Held from the read to the write, so that a vote or note stored under this lock in between is
  // not overwritten by the older copy. The measuring above runs before the lock is taken.
  std::lock_guard lk(reportsMu());
  const std::string id = sessionReportID(code);
  std::optional<AgentReport> stored = getAgentReportByID(sdb, id);
  const bool isNew = !stored;
  AgentReport r = stored ? std::move(*stored) : AgentReport{};
  // ID, first time and day are set once. Later refreshes keep them, as well as the stored vote and
  // notes, and replace the measured fields below.
  if (isNew) {
    r.ID = id;
    r.TS = now;
    r.Day = formatLocal(now, "%Y-%m-%d");
  }
  r.Agent = work.Who;
  r.Session = std::string(code);
  r.Source = "zorvane";
  r.Updated = now;
  r.Calls = work.Tools;
  r.CallsTotal = work.Zorvane;
  r.Work = std::move(work);
  if (isNew && workEmpty(*r.Work)) return {std::move(r), true};
  Status st = upsertAgentReport(sdb, r);
  return {std::move(r), st.isOk()};
}

std::string workMarkdown(const AgentReport& r) {
  if (!r.Work) return "";
  const SessionWork& w = *r.Work;
  std::string title = w.Who;
  if (w.Kind == "subagent") title += " (subagent of " + procIdent(w.Parent) + ")";
  std::string out = fmt::format("## {} \xE2\x80\x94 {}\n\n", mdCell(title),
                                formatLocal(w.Start, "%Y-%m-%d %H:%M"));
  out += "| Item | Value |\n|---|---|\n";
  row(out, "Session", w.Session);
  row(out, "Duration",
      printfNum("%.0f min", w.DurationMin) + " (" +
          (w.Ended ? "ended " + formatLocal(w.End, "%H:%M") : std::string("running")) + ")");
  // Without hook rows the direct steps are unknown, so the table says that they were not measured
  // instead of showing a zero.
  if (w.HookRows != 0) {
    row(out, "Steps", fmt::format("{}: {} via Zorvane, {} direct", w.Steps, w.Zorvane, w.Direct));
    row(out, "Reads",
        fmt::format(
            "{} of {} files ({} by shell commands); {} re-reads of the same file ({} lines)",
            w.Reads, w.Files, w.Shell, w.Rereads, w.RereadLn));
    row(out, "Commands / searches / edits",
        fmt::format("{} / {} / {} ({} files edited)", w.Commands, w.Searches, w.Edits, w.Edited));
  } else {
    row(out, "Steps",
        fmt::format("{} via Zorvane; direct steps not measured (no hook rows)", w.Zorvane));
  }
  if (!w.Tools.empty()) row(out, "Zorvane calls", reportTopCalls(w.Tools, 8));
  if (w.Tokens.empty()) row(out, "Tokens", "not measured (no transcript of this session)");
  for (const WorkTokens& t : w.Tokens) {
    std::string cost =
        t.CostKnown ? printfNum("$%.2f at list price", t.CostUSD) : "no list price for " + [&] {
          std::string m;
          for (size_t i = 0; i < t.Models.size(); ++i)
            m += (i ? "," : "") + t.Models[i];
          return m;
        }();
    row(out, "Tokens " + t.Provider,
        fmt::format("{} (input {}, cache write {}, cache read {}, output {}; {} turns) \xC2\xB7 {}",
                    agents::usageHumanTokens(t.Total), agents::usageHumanTokens(t.Input),
                    agents::usageHumanTokens(t.CacheWrite), agents::usageHumanTokens(t.CacheRead),
                    agents::usageHumanTokens(t.Output), t.Turns, cost));
  }
  if (!w.Tasks.empty()) {
    std::string t;
    for (size_t i = 0; i < w.Tasks.size(); ++i)
      t += (i ? ", " : "") + w.Tasks[i];
    row(out, "Plan tasks", t);
  }
  row(out, "Claims / conflicts", fmt::format("{} / {}", w.Claims, w.Conflicts));
  row(out, "Errors", fmt::format("{}", w.Errors));
  if (!w.Children.empty()) {
    std::string names;
    // The first 20 children are named but the full number is shown: 23 children give "23: ", 20
    // names and "… 3 more".
    for (size_t i = 0; i < w.Children.size() && i < 20; ++i)
      names += (i ? ", " : "") + procIdent(w.Children[i]);
    if (w.Children.size() > 20)
      names += fmt::format(", \xE2\x80\xA6 {} more", w.Children.size() - 20);
    row(out, "Subagents", fmt::format("{}: {}", w.Children.size(), names));
  }
  if (r.Vote > 0) row(out, "Vote (agent)", fmt::format("{}/10", r.Vote));
  if (!r.Notes.empty()) row(out, "Notes (agent)", r.Notes);
  if (!w.Reread.empty()) {
    out +=
        "\nFiles re-read most:\n\n| File | Reads | Re-reads | Lines re-read |\n|---|---|---|---|\n";
    for (const WorkFile& f : w.Reread)
      out += fmt::format("| {} | {} | {} | {} |\n", mdCell(f.File), f.Reads, f.Rereads, f.Lines);
  }
  return out;
}

std::string sessionReportText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code, SysTime now) {
  if (code.empty() || !sdb) return "";
  auto [rep, ok] = sessionReportRefresh(root, sdb, code, now);
  if (!ok || !rep.Work) return "";
  std::string out = "# Session report (measured by Zorvane)\n\n" + workMarkdown(rep);
  if (std::optional<agents::AgentSession> s = agents::agentSessionGet(code, root, sdb)) {
    if (DepsEarlyLineFn f = sharingSeams().depsEarlyLine) out += f(root, sdb, code, s->Started);
  }
  for (const std::string& child : rep.Work->Children) {
    // A child's stored report is used as it stands; a child without one is measured now. That
    // second path also renders an empty child, because the refresh answers true for it.
    std::optional<AgentReport> c = getAgentReportByID(sdb, sessionReportID(child));
    if (c && c->Work) {
      out += "\n" + workMarkdown(*c);
      continue;
    }
    auto [cr, cok] = sessionReportRefresh(root, sdb, child, now);
    if (cok) out += "\n" + workMarkdown(cr);
  }
  if (rep.Vote == 0 && rep.Notes.empty())
    out += "\nVote and notes: add them with memory_set report {vote 1-10, notes}.\n";
  return out;
}

}  // namespace zv::reports
