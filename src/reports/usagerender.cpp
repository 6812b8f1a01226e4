// The usage report's CSV, text and stored copy, and its place in the agents
// area's table.
#include <charconv>
#include <cstdio>

#include "agents/sessions.h"
#include "base/text.h"
#include "projects/registry.h"
#include "projects/timeline.h"
#include "reports/usagereport.h"

namespace zv::reports {

namespace {

using agents::usageHumanTokens;

constexpr size_t kUsageSummaryMax = 200;

// The order must match csvRow value for value: both have 24 entries, and nothing checks that they
// agree. A new column goes into the same place in both.
const char* const kCSVHeader[] = {"id",
                                  "agent",
                                  "models",
                                  "first_turn",
                                  "duration_min",
                                  "turns",
                                  "input",
                                  "cache_write_5m",
                                  "cache_write_1h",
                                  "cache_read",
                                  "output",
                                  "total_tokens",
                                  "new_tokens",
                                  "cache_pct",
                                  "cost_usd",
                                  "restarts",
                                  "restarts_cost_usd",
                                  "invalidations",
                                  "pauses",
                                  "reads",
                                  "reads_reread",
                                  "read_chars",
                                  "children",
                                  "child_tokens"};

// The shortest decimal text that reads back to the same value, never in
// exponent form.
std::string decimal(double v) {
  // Fixed form can be long: the largest double has 309 digits before the point and the smallest
  // ones need more than 320 places after it, so 400 bytes leave room. Typical values stay short:
  // 12.5 gives "12.5" and 3.0 gives "3".
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

// A field is quoted when it holds a comma, a quote or a line break, or starts with white space; an
// inner quote is doubled. So a,b becomes "a,b" in quotes, while a plain or empty field is returned
// unchanged.
std::string csvField(const std::string& f) {
  const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                     (!f.empty() && (f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f' ||
                                     f[0] == '\r' || f[0] == '\n'));
  if (!quote) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

void appendRow(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += csvField(fields[i]);
  }
  out += '\n';
}

// Formats in two passes: the first measures, the second writes. The arguments go through C
// varargs, so each must match its conversion exactly; that is why callers cast their counters to
// long long for %lld and pass size() to %zu.
template <class... A>
std::string fmtc(const char* f, A... a) {
  int n = std::snprintf(nullptr, 0, f, a...);
  if (n <= 0) return std::string();
  // One byte more than the text, for the terminating zero that snprintf writes; the resize below
  // cuts it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f, a...);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string joinedBy(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

std::string clock(SysTime t) {
  return formatLocal(t, "%H:%M");
}

}  // namespace

// Cells in the order of kCSVHeader. Models are joined by a space, not a comma, so that joining
// them does not force quotes. An unset first turn gives an empty cell instead of a date at the
// clock's zero.
std::vector<std::string> csvRow(const AgentUsageReport& r) {
  return {r.TaskID,
          r.SessionName,
          joinedBy(r.Models, " "),
          r.FirstTurn == SysTime{} ? std::string() : formatRFC3339UTC(r.FirstTurn),
          decimal(r.DurationMin),
          std::to_string(r.Turns),
          std::to_string(r.Tokens.Input),
          std::to_string(r.Tokens.CacheWrite),
          std::to_string(r.Tokens.CacheWrite1h),
          std::to_string(r.Tokens.CacheRead),
          std::to_string(r.Tokens.Output),
          std::to_string(r.TotalTokens),
          std::to_string(r.NewTokens),
          decimal(r.CachePct),
          decimal(r.CostUSD),
          std::to_string(r.Restarts.size()),
          decimal(r.RestartsCostUSD),
          std::to_string(r.Invalidations.size()),
          std::to_string(r.Pauses),
          std::to_string(r.Reads),
          std::to_string(r.ReadsReread),
          std::to_string(r.ReadChars),
          std::to_string(r.Children.size()),
          std::to_string(r.ChildTotals.TotalTokens)};
}

// The header row is written even for an empty list, so the result is never an empty text.
std::string agentReportsCSV(const std::vector<AgentUsageReport>& rs) {
  std::string out;
  appendRow(out, std::vector<std::string>(std::begin(kCSVHeader), std::end(kCSVHeader)));
  for (const AgentUsageReport& r : rs)
    appendRow(out, csvRow(r));
  return out;
}

// Renders one report as lines of text for reading, built top to bottom in out. Lines about the
// work, the cache prediction, the children and the project average appear only when the report has
// that data; the others are always present.
std::string agentReportText(const AgentUsageReport& r) {
  std::string out;
  std::string who = r.SessionName;
  // With an empty session name this leaves " (id)", whose leading space the trimming below
  // removes.
  if (!r.SessionID.empty()) who += " (" + r.SessionID + ")";
  out += "Usage report " + r.TaskID + " - " + std::string(trimSpace(who)) + ", " + r.Kind + ", " +
         r.Status + "\n";
  if (!r.Description.empty()) out += "work: " + r.Description + "\n";
  out += "models: " + joinedBy(r.Models, ", ") +
         fmtc(
             " | turns %lld | prompts %lld | resumes %lld | duration %.1f min | idle now %.1f "
             "min, total %.1f min\n",
             static_cast<long long>(r.Turns), static_cast<long long>(r.Prompts),
             static_cast<long long>(r.Resumes), r.DurationMin, r.IdleMin, r.IdleTotalMin);
  // The time to expiry is shown just for a warm cache; a cold one has nothing left to expire.
  const std::string cache = r.Warm ? fmtc("warm, expires in %.1f min", r.ExpiresInMin) : "cold";
  out += "tokens: new " + usageHumanTokens(r.NewTokens) + " (input " +
         usageHumanTokens(r.Tokens.Input) + " + cache write 5m " +
         usageHumanTokens(r.Tokens.CacheWrite) + " + 1h " +
         usageHumanTokens(r.Tokens.CacheWrite1h) + ") | cache read " +
         usageHumanTokens(r.Tokens.CacheRead) + " | output " + usageHumanTokens(r.Tokens.Output) +
         " | total " + usageHumanTokens(r.TotalTokens) + fmtc(" | %.1f%% from cache", r.CachePct) +
         " | context " + usageHumanTokens(r.Context) + " | cache " + cache + " (TTL " + r.TTL +
         ")\n";
  // An unknown price does not suppress the amount: the sum is still printed, marked as partial.
  out += "cost: " + fmtc("$%.4f", r.CostUSD) +
         (r.CostKnown ? "" : " (some models not in the price table: partial)") + " - " +
         r.CostNote + "\n";
  if (!r.CachePredicted.empty())
    out += "start (" + r.CacheStartSource + "): cache predicted " + r.CachePredicted +
           ", measured " + (r.CacheMeasured.empty() ? "not measured yet" : r.CacheMeasured) +
           " (first turn: cache read " + usageHumanTokens(r.FirstTurnCacheRead) + ", cache write " +
           usageHumanTokens(r.FirstTurnCacheWrite) + ")\n";
  // Names at most three restarts and sums up the rest: with five, three are spelled out and "; +2
  // more" follows. This line is held in its own string because lost caches may still be appended
  // before the line break.
  std::string line = fmtc("restarts from zero: %zu", r.Restarts.size());
  for (size_t i = 0; i < r.Restarts.size() && i < 3; ++i) {
    const agents::AgentRestartReport& x = r.Restarts[i];
    line += "; " + clock(x.TS) + " " + usageHumanTokens(x.Rewritten) + " rewritten on " +
            usageHumanTokens(x.Context) + " (" + x.Cause + ")";
  }
  if (r.Restarts.size() > 3) line += fmtc("; +%zu more", r.Restarts.size() - 3);
  // At most two losses are spelled out here; the count in front still covers all of them.
  if (!r.Invalidations.empty()) {
    line += fmtc(" | cache lost without a pause: %zu", r.Invalidations.size());
    for (size_t i = 0; i < r.Invalidations.size() && i < 2; ++i) {
      const agents::AgentRestartReport& x = r.Invalidations[i];
      line += "; " + clock(x.TS) + " " + usageHumanTokens(x.Rewritten) + " (" + x.Cause + ")";
    }
  }
  out += line + "\n";
  out += fmtc(
      "files read: %lld reads (%lld re-reads), %lld files, %lld chars | checkpoints %lld "
      "| certified points given %lld\n",
      static_cast<long long>(r.Reads), static_cast<long long>(r.ReadsReread),
      static_cast<long long>(r.ReadFiles), static_cast<long long>(r.ReadChars),
      static_cast<long long>(r.Checkpoints), static_cast<long long>(r.PointsGiven));
  if (!r.Children.empty())
    out += fmtc("children: %zu, %lld turns, ", r.Children.size(),
                static_cast<long long>(r.ChildTotals.Turns)) +
           usageHumanTokens(r.ChildTotals.TotalTokens) +
           fmtc(" tokens, $%.4f\n", r.ChildTotals.CostUSD);
  // The plus flag prints a sign on both differences, so 12.5 reads +12.5% and a saving reads as a
  // negative number.
  if (r.ProjectAvg)
    out += fmtc(
        "vs project average (%lld tasks): tokens %+.1f%%, cost %+.1f%%, turns %.1f, "
        "cache %.1f%%\n",
        static_cast<long long>(r.ProjectAvg->Tasks), r.ProjectAvg->DeltaTokensPct,
        r.ProjectAvg->DeltaCostPct, r.ProjectAvg->AvgTurns, r.ProjectAvg->AvgCachePct);
  return out;
}

// Saves a finished report twice: as the task's stored report and as a timeline event. Nothing is
// returned to the caller, and the results of both writes are dropped. A task without a root, or a
// root without a sessions database, stores nothing.
void agentReportStore(const agents::AgentTask& t, const AgentUsageReport& r) {
  if (t.Root.empty()) return;
  agents::SessionsDBPtr sdb = projects::sessionsDBFor(t.Root);
  if (!sdb || !sdb->sessions()) return;
  const std::string json = encodeJSON(agents::agentUsageReportToJson(r));
  // Text that is not valid JSON stops both writes, as the same string also becomes the event's
  // DiffJSON.
  if (!validJSON(json)) return;
  (void)agents::agentReportPut(sdb, t.ID, json);

  // The session is looked up just for the event's author; if it is missing, the event is still
  // written with an empty author.
  std::optional<agents::AgentSession> s;
  if (!t.SessionID.empty()) s = agents::agentSessionGet(t.SessionID, "", nullptr);
  const std::string name = !r.SessionName.empty() ? r.SessionName : t.ID;
  projects::Event ev;
  // Built from the task and its report count: task "t7" with Reports at 2 gives "e_report_t7_2".
  // Storing again under the same count produces the same id, while a higher count gives a new one.
  ev.ID = "e_report_" + t.ID + "_" + std::to_string(t.Reports);
  ev.TS = r.Generated;
  ev.Author = s ? s->User : std::string();
  ev.Agent = t.SessionID;
  ev.Kind = "usage";
  ev.Action = "report";
  ev.ObjectID = t.ID;
  // The summary is a shortened line for display, limited through kUsageSummaryMax; the full
  // figures travel in DiffJSON. The cost is printed here with two decimals, against four in the
  // report text.
  ev.Summary = compactText(
      "Usage report " + name + ": " + std::to_string(r.Turns) + " turns, " +
          usageHumanTokens(r.TotalTokens) + " tokens (" + usageHumanTokens(r.NewTokens) +
          " new), " +
          fmtc("%.0f%% from cache, ~$%.2f est., %zu restart(s) from zero, %lld file read(s)",
               r.CachePct, r.CostUSD, r.Restarts.size(), static_cast<long long>(r.Reads)),
      kUsageSummaryMax);
  ev.DiffJSON = json;
  (void)projects::putEventRaw(sdb, ev);
}

// Hands the agents area the functions for pricing, building, rendering and storing usage reports,
// so it can use them through seams without calling this namespace by name. Registration has no
// failing step, hence the constant ok.
Status installUsageReports() {
  agents::AgentReportSeams s;
  s.pricer = [] { return usageTurnPricer(); };
  s.build = [](SysTime now, const agents::AgentTask& t) { return agentBuildReport(now, t); };
  s.text = [](const AgentUsageReport& r) { return agentReportText(r); };
  s.csv = [](const std::vector<AgentUsageReport>& rs) { return agentReportsCSV(rs); };
  s.store = [](const agents::AgentTask& t, const AgentUsageReport& r) { agentReportStore(t, r); };
  agents::setAgentReportSeams(std::move(s));
  return Status::ok();
}

}  // namespace zv::reports
