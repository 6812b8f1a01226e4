#include "agents/identity.h"
#include "base/http_iface.h"
#include "base/settings.h"
#include "base/text.h"
#include "projects/registry.h"
#include "reports/agentreports.h"

namespace zv::reports {

namespace {

bool wantsMarkdown(const web::Request& r) {
  return equalFold(r.queryValue("format"), "md");
}

void writeMarkdown(web::Response& w, const std::string& md) {
  w.setHeader("Content-Type", "text/markdown; charset=utf-8");
  w.setStatus(200);
  w.write(md);
}

// A decimal integer from 1 to 365, or none.
std::optional<int64_t> daysOf(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 365) return std::nullopt;
  return n;
}

// "YYYY-MM-DD" read as that local day's midnight.
std::optional<SysTime> dayOf(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  std::string digits =
      std::string(s.substr(0, 4)) + std::string(s.substr(5, 2)) + std::string(s.substr(8, 2));
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  Result<SysTime> t = parseDayKey(digits);
  if (!t) return std::nullopt;
  // A day that does not exist (2024-02-31) is refused rather than rolled over.
  if (formatLocal(*t, "%Y-%m-%d") != s) return std::nullopt;
  return *t;
}

SysTime daysBefore(SysTime now, int64_t days) {
  std::time_t s = static_cast<std::time_t>(unixSeconds(now));
  std::tm tm{};
  localtime_r(&s, &tm);
  tm.tm_mday -= static_cast<int>(days);
  tm.tm_isdst = -1;
  return fromUnixSeconds(static_cast<int64_t>(std::mktime(&tm))) +
         (now - fromUnixSeconds(unixSeconds(now)));
}

void apiAgentReportsList(web::Response& w, web::Request& r, const std::string& project) {
  std::string d(trimSpace(r.queryValue("days")));
  int64_t days = 30;
  if (!d.empty()) {
    std::optional<int64_t> n = daysOf(d);
    if (!n) return writeErr(w, 400, "days must be a whole number from 1 to 365");
    days = *n;
  }
  const SysTime now = nowTime();
  std::vector<AgentReport> reports;
  if (std::optional<AppProject> p = projectByID(project))
    reports = listAgentReports(projects::sessionsDBFor(p->Path), daysBefore(now, days));
  ReportsView v = buildReportsView(reports, days, now);
  if (wantsMarkdown(r)) return writeMarkdown(w, v.markdown);
  writeJSON(w, reportsViewToJson(v));
}

void apiReportSession(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) return writeErr(w, 404, "project not found");
  std::string id(trimSpace(r.queryValue("id")));
  if (id.empty())
    return writeErr(w, 400,
                    "id = a session code (cc-\xE2\x80\xA6); GET /reports lists the reports");
  if (hasPrefix(id, "r_")) id = id.substr(2);
  SessionsDBPtr sdb = projects::sessionsDBFor(p->Path);
  const SysTime now = nowTime();
  auto [rep, ok] = sessionReportRefresh(p->Path, sdb, id, now);
  if (!ok) {
    if (std::string code = agents::agentSessionByDeclared(p->Path, id); !code.empty())
      std::tie(rep, ok) = sessionReportRefresh(p->Path, sdb, code, now);
  }
  if (!ok) {
    std::optional<AgentReport> stored = getAgentReportByID(sdb, "r_" + id);
    if (!stored) return writeErr(w, 404, "no session " + id + " on this project");
    rep = std::move(*stored);
  }
  if (wantsMarkdown(r)) return writeMarkdown(w, workMarkdown(rep));
  writeJSON(w, agentReportToJson(rep));
}

void apiReportsWeekly(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<AppProject> p = projectByID(project);
  if (!p) return writeErr(w, 404, "project not found");
  const SysTime now = nowTime();
  SysTime at = now;
  if (std::string wk(trimSpace(r.queryValue("week"))); !wk.empty()) {
    std::optional<SysTime> t = dayOf(wk);
    if (!t) return writeErr(w, 400, "week must be a day YYYY-MM-DD (any day of the week)");
    at = *t;
  }
  WeeklyReport rep = weeklyFor(p->Path, projects::sessionsDBFor(p->Path), at, now);
  rep.markdown = weeklyMarkdown(p->Name, rep);
  if (wantsMarkdown(r)) return writeMarkdown(w, rep.markdown);
  writeJSON(w, weeklyReportToJson(rep));
}

}  // namespace

void apiReports(web::Response& w, web::Request& r, const std::string& project) {
  const std::string op = asciiLower(trimSpace(r.queryValue("op")));
  if (op.empty() || op == "list") return apiAgentReportsList(w, r, project);
  if (op == "weekly") return apiReportsWeekly(w, r, project);
  if (op == "session") return apiReportSession(w, r, project);
  writeErr(w, 400, "op: list (default) | weekly | session");
}

}  // namespace zv::reports
