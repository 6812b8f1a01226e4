/*
 * Turns raw usage rows into daily rows per project, and daily rows into timeline events and budget
 * alerts. A rebuild takes a set of days, assigns the rows to projects by folder or path hash,
 * guesses a task from the project's memories, sums by day, member, tool, model and task, and
 * writes the result to the project's database, or to the usage store when no project fits.
 * Finished days are announced once that write has succeeded. The budget check is a separate entry
 * point that reads the stored daily rows, so it sees new usage after a rebuild. Days are local
 * dates written YYYY-MM-DD, which lets plain text comparison order them.
 */
#include "usage/rebuild.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/hash.h"
#include "base/settings.h"
#include "base/text.h"
#include "memory/supersede.h"
#include "platform/paths.h"
#include "projects/managermeta.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/timeline.h"
#include "usage/costs.h"

namespace zv::usage {

namespace {

// Checks the shape, not the calendar: "2026-02-30" passes and is left for mktime to normalize. The
// digit check comes before stoi, which would throw on other text.
bool dayTm(std::string_view s, std::tm& tm, int hour) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  tm = {};
  tm.tm_year = std::stoi(std::string(s.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(s.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(s.substr(8, 2)));
  tm.tm_hour = hour;
  // A negative value lets mktime find out whether summer time applies on that day.
  tm.tm_isdst = -1;
  return true;
}

// The local time of the day at h:m:s; the zero time for a bad day.
SysTime dayAt(std::string_view day, int h, int m, int s) {
  std::tm tm;
  if (!dayTm(day, tm, h)) return SysTime{};
  tm.tm_min = m;
  tm.tm_sec = s;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return SysTime{};
  return fromUnixSeconds(t);
}

// Rounds to six decimals with halves going up: 0.0000016 becomes floor(1.6 + 0.5) = 2 millionths.
double roundMillionths(double x) {
  return std::floor(x * 1e6 + 0.5) / 1e6;
}

// Also strips backslashes, so Windows paths work; a path of slashes alone becomes empty.
std::string trimSlashes(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
    s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v)
    out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Kept in the services object, so the threads of a run share one mutex for the budget marks.
struct BudgetLock {
  std::mutex mu;
};

}  // namespace

// Moves a day by n calendar days. Text of the wrong shape comes back unchanged, which callers must
// rule out where it matters.
std::string usageDayShift(std::string_view day, int n) {
  std::tm tm;
  // Noon stays clear of clock changes around midnight, which could otherwise push the result to a
  // neighbouring date.
  if (!dayTm(day, tm, 12)) return std::string(day);
  tm.tm_mday += n;
  // Called for its normalizing effect: "2026-03-01" with n = -1 has day 0 here and becomes
  // "2026-02-28".
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool usageValidDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  // A round trip finds impossible dates: "2026-02-30" normalizes to "2026-03-02" and differs. The
  // shape check above must come first, because a malformed text would return unchanged and compare
  // equal.
  return usageDayShift(s, 0) == s;
}

// Ten hex digits of the hash, for use in event IDs. ASCII case is folded first, so "Ann" and "ann"
// give the same ID.
std::string usageShortHash(std::string_view text) {
  return sha256Hex(asciiLower(text)).substr(0, 10);
}

// Brings folders to one comparable form without a trailing slash, so that a prefix test can append
// exactly one. Blank input gives "".
std::string usageNormPath(std::string_view path) {
  const std::string_view t = trimSpace(path);
  if (t.empty()) return "";
  std::string n = platform::pathKey(t);
  while (!n.empty() && n.back() == '/')
    n.pop_back();
  return n;
}

// Lists the projects that have a path, in the order in which usageProjectFor must try them.
std::vector<UsageProjectRef> usageProjectIndex() {
  std::vector<UsageProjectRef> out;
  for (const AppProject& p : projectsSnapshot()) {
    if (p.Path.empty()) continue;
    UsageProjectRef r;
    r.ID = p.ID;
    r.Root = p.Path;
    r.norm = usageNormPath(p.Path);
    // A log may give just a hash of the folder, and the hash depends on the exact spelling; the
    // path as stored, cleaned and without end slashes are all accepted.
    r.hashes.insert(sha256Hex(p.Path));
    r.hashes.insert(sha256Hex(platform::cleanPath(p.Path)));
    r.hashes.insert(sha256Hex(trimSlashes(p.Path)));
    out.push_back(std::move(r));
  }
  // Longest path first, so a project inside another one wins: /w/a/sub is tried before /w/a.
  std::stable_sort(out.begin(), out.end(), [](const UsageProjectRef& a, const UsageProjectRef& b) {
    return a.norm.size() > b.norm.size();
  });
  return out;
}

// The folder decides first; the hash is tried when the folder is blank or lies in no project. The
// result points into index, so it is valid as long as that vector lives unchanged. Null means no
// project.
const UsageProjectRef* usageProjectFor(const std::vector<UsageProjectRef>& index,
                                       std::string_view folder, std::string_view projectHash) {
  if (!trimSpace(folder).empty()) {
    const std::string n = usageNormPath(folder);
    for (const UsageProjectRef& r : index)
      if (n == r.norm || hasPrefix(n, r.norm + "/")) return &r;
  }
  if (!projectHash.empty()) {
    const std::string h = asciiLower(projectHash);
    for (const UsageProjectRef& r : index)
      if (r.hashes.count(h) != 0) return &r;
  }
  return nullptr;
}

// Picks the task named by the most memories of the session. Memories tied to the session by their
// agent name decide alone; if there are none, those written around the session's time are used.
// Returns "" when nothing fits.
std::string usageTaskFor(const std::vector<memory::Memory>& memories, const UsageSessionRow& row) {
  const std::string tag =
      "session-" + row.Session.substr(0, std::min<size_t>(12, row.Session.size()));
  std::map<std::string, int64_t> counts;
  for (const memory::Memory& m : memories) {
    if (m.Tasks.empty()) continue;
    // The agent name is either the tag with the first 12 characters of the session, or contains
    // the full session ID. IDs of 7 characters or fewer are left out of the second test, since
    // they could occur in a name by chance.
    const bool direct = m.Agent == tag ||
                        (row.Session.size() > 7 && m.Agent.find(row.Session) != std::string::npos);
    if (!direct) continue;
    for (const std::string& t : m.Tasks)
      ++counts[t];
  }
  if (counts.empty()) {
    const SysTime from = row.First - std::chrono::minutes(10);
    const SysTime to = row.Last + std::chrono::minutes(30);
    for (const memory::Memory& m : memories) {
      if (m.Tasks.empty()) continue;
      if (m.TS.time < from || m.TS.time > to) continue;
      // A memory without an author may belong to this member; one by somebody else may not.
      if (!m.Author.empty() && !equalFold(m.Author, row.Member)) continue;
      // An agent name that marks a different session rules the memory out, even if its time fits.
      if (m.Agent.size() >= 8 && hasPrefix(m.Agent, "session-") && m.Agent != tag) continue;
      for (const std::string& t : m.Tasks)
        ++counts[t];
    }
  }
  std::string best;
  int64_t bestN = 0;
  for (const auto& [t, n] : counts)  // byte order: the first of equal counts wins
    if (n > bestN) {
      best = t;
      bestN = n;
    }
  return best;
}

// Sums rows that share day, member, tool, model and task into one daily row and returns them by
// day, in order of first appearance. Days without rows get no entry, and an empty task function
// leaves the task blank.
std::map<std::string, std::vector<UsageDaily>> usageAggregate(
    const std::vector<UsageSessionRow>& rows, const std::string& projectID, const UsageTaskFn& task,
    const std::vector<UsagePrice>& prices, SysTime now) {
  std::map<std::string, UsageDaily> daily;
  std::map<std::string, std::set<std::string>> sessions;
  std::vector<std::string> order;
  for (const UsageSessionRow& r : rows) {
    const std::string t = task ? task(r) : std::string();
    const std::string key = r.Day + "|" + r.Member + "|" + r.Tool + "|" + r.Model + "|" + t;
    auto it = daily.find(key);
    if (it == daily.end()) {
      UsageDaily d;
      d.Day = r.Day;
      d.Member = r.Member;
      d.Tool = r.Tool;
      d.Model = r.Model;
      d.ProjectID = projectID;
      d.Task = t;
      it = daily.emplace(key, std::move(d)).first;
      order.push_back(key);
    }
    UsageDaily& d = it->second;
    d.Tokens += r.Tokens;
    d.Messages += r.Messages;
    d.LimitHits += r.LimitHits;
    for (const auto& [k, n] : r.LimitKinds)
      d.LimitKinds[k] += n;
    const UsageTokens& tk = r.Tokens;
    // A session with limit hits alone does not count as a session, though its hits are added
    // above. The set counts a session once even if several raw rows share the key.
    if (r.Messages > 0 || tk.Input + tk.Output + tk.CacheWrite + tk.CacheWrite1h + tk.CacheRead > 0)
      sessions[key].insert(r.Session);
  }
  std::map<std::string, std::vector<UsageDaily>> out;
  for (const std::string& key : order) {
    UsageDaily& d = daily[key];
    d.Sessions = static_cast<int64_t>(sessions[key].size());
    // The cost comes from the summed tokens, so rounding happens once per daily row. A model
    // without a price keeps CostKnown unset, which tells unknown from free.
    if (std::optional<UsagePrice> p = usagePriceFor(prices, d.Model)) {
      d.CostUSD = roundMillionths(usageCost(d.Tokens, *p));
      d.CostKnown = true;
    }
    d.UpdatedAt = now;
    out[d.Day].push_back(std::move(d));
  }
  return out;
}

namespace {

// The two row lists exist because recent days are rewritten from the full raw rows, while old days
// just get the rows of this pass added.
struct Group {
  std::string root;  // empty: no project
  std::string projectID;
  std::vector<UsageSessionRow> rows;      // every raw row of the days
  std::vector<UsageSessionRow> passRows;  // the rows this pass read
};

// The day writer over one group's daily rows, inside the caller's
// transaction.
Status writeDays(kv::Tx& tx, const std::vector<std::string>& days, const std::string& cutoff,
                 const std::string& member,
                 const std::map<std::string, std::vector<UsageDaily>>& all,
                 const std::map<std::string, std::vector<UsageDaily>>& fromPass) {
  // Static, so a day without rows can pass an empty list by reference; the day is still written,
  // which clears rows that no longer apply.
  static const std::vector<UsageDaily> kNone;
  for (const std::string& day : days) {
    if (day < cutoff) {
      // An old day only accumulates what this pass itself found.
      auto it = fromPass.find(day);
      if (it != fromPass.end() && !it->second.empty())
        if (Status s = usageAddDailyTx(tx, it->second); !s) return s;
      continue;
    }
    auto it = all.find(day);
    if (Status s =
            usageReplaceMemberDayTx(tx, day, member, it == all.end() ? kNone : it->second, true);
        !s)
      return s;
  }
  return Status::ok();
}

}  // namespace

// Rebuilds the daily rows of the given days in the usage store and in the projects concerned. A
// store that cannot be opened or written is passed over and the others continue. The result is the
// number of days asked for, not of successful writes.
int64_t usageRebuild(const std::set<std::string>& days,
                     const std::vector<UsageSessionRow>& passRows, SysTime now) {
  if (days.empty()) return 0;
  std::vector<UsageSessionRow> raw = usageRawRowsForDays(days);
  const std::vector<UsageProjectRef> index = usageProjectIndex();
  const std::string member = usageMember();
  const std::vector<UsagePrice> prices = usagePriceTable();

  std::map<std::string, Group> groups;
  groups[""];  // the usage store's own rows are always rewritten
  auto place = [&](UsageSessionRow r, bool fromPass) {
    // Rows without a real member name take the current one, so they fall under the same member
    // whose days are replaced below.
    if (r.Member.empty() || r.Member == "local") r.Member = member;
    const UsageProjectRef* p = usageProjectFor(index, r.Cwd, r.ProjectHash);
    Group& g = groups[p ? p->Root : std::string()];
    if (p) {
      g.root = p->Root;
      g.projectID = p->ID;
    }
    (fromPass ? g.passRows : g.rows).push_back(std::move(r));
  };
  for (UsageSessionRow& r : raw)
    place(std::move(r), false);
  // Raw rows were fetched for these days, but the pass may have read others, so they are filtered
  // here.
  for (const UsageSessionRow& r : passRows)
    if (days.count(r.Day) != 0) place(r, true);
  // A project whose usage rows have gone still needs its days rewritten, or its old sums would
  // remain.
  for (const UsageProjectRef& p : index)
    if (groups.count(p.Root) == 0 && projects::sdbOpenFor(p.Root)) {
      Group& g = groups[p.Root];
      g.root = p.Root;
      g.projectID = p.ID;
    }

  const std::vector<std::string> dayList(days.begin(), days.end());  // ascending
  // With today 2026-03-31 the cutoff is 2025-12-31; that day itself is still rewritten, earlier
  // ones are added to.
  const std::string cutoff = usageDayShift(usageDay(now), -90);

  for (auto& [root, g] : groups) {
    if (root.empty()) {
      auto all = usageAggregate(g.rows, "", {}, prices, now);
      auto fromPass = usageAggregate(g.passRows, "", {}, prices, now);
      Result<projects::DbRef> db = usageDB();
      if (!db) continue;
      (void)(*db)->update(
          [&](kv::Tx& tx) { return writeDays(tx, dayList, cutoff, member, all, fromPass); });
      continue;
    }
    projects::SessionsDBPtr sdb;
    if (!g.rows.empty() || !g.passRows.empty()) {
      Result<projects::SessionsDBPtr> r = projects::sdbRegistryGet(root);
      if (r) sdb = *r;
    } else {
      sdb = projects::sdbOpenFor(root);
    }
    if (!sdb) continue;
    std::vector<memory::Memory> mems;
    if (!g.rows.empty()) {
      memory::MemoryQuery q;
      // One day of margin before and a full extra day after: for 12-01 to 12-03 the range runs
      // from 11-30 00:00 to 12-05 00:00. This covers sessions across midnight and the time window
      // in usageTaskFor.
      q.since = dayAt(usageDayShift(dayList.front(), -1), 0, 0, 0);
      q.until = dayAt(usageDayShift(dayList.back(), 2), 0, 0, 0);
      q.limit = 20000;
      mems = memory::listMemories(sdb, q);
    }
    const UsageTaskFn task = [&mems](const UsageSessionRow& r) { return usageTaskFor(mems, r); };
    auto all = usageAggregate(g.rows, g.projectID, task, prices, now);
    auto fromPass = usageAggregate(g.passRows, g.projectID, task, prices, now);
    projects::DbRef kdb = sdb->knowledge();
    if (!kdb) continue;
    Status s = kdb->update(
        [&](kv::Tx& tx) { return writeDays(tx, dayList, cutoff, member, all, fromPass); });
    // The events describe the stored sums, so they are sent after a successful write.
    if (s) usageEmitDailyEvents(sdb, member, all, now);
  }
  return static_cast<int64_t>(days.size());
}

// Writes one summary event per finished day. The ID is built from day and member, so a repeated
// rebuild yields the same ID again.
void usageEmitDailyEvents(const projects::SessionsDBPtr& sdb, std::string_view member,
                          const std::map<std::string, std::vector<UsageDaily>>& byDay,
                          SysTime now) {
  if (!sdb) return;
  const std::string today = usageDay(now);
  for (const auto& [day, rows] : byDay) {
    // Today is still growing and waits for a later rebuild.
    if (day >= today || rows.empty()) continue;
    UsageTokens tok;
    int64_t sessions = 0, hits = 0;
    double cost = 0;
    std::set<std::string> tools;
    for (const UsageDaily& d : rows) {
      tok += d.Tokens;
      sessions += d.Sessions;
      hits += d.LimitHits;
      cost += d.CostUSD;
      tools.insert(d.Tool);
    }
    const int64_t total = tok.total();
    // A day without tokens is still reported when a plan limit was hit.
    if (total == 0 && hits == 0) continue;
    std::vector<std::string> labels;
    // Following the fixed tool order keeps the text the same from one rebuild to the next.
    for (const std::string& t : usageToolOrder())
      if (tools.count(t) != 0) labels.push_back(usageToolLabel(t));
    std::string summary = "AI usage " + day + ": " + usageHumanTokens(total) + " tokens, " +
                          std::to_string(sessions) + " session(s) — " + joined(labels);
    if (hits > 0) summary += " — " + std::to_string(hits) + " plan-limit hit(s)";
    Json diff = Json::object();
    diff["day"] = day;
    diff["tokens"] = usageTokensToJson(tok);
    diff["total_tokens"] = total;
    diff["sessions"] = sessions;
    diff["limit_hits"] = hits;
    diff["api_equiv_usd"] = usageRoundCents(cost);
    diff["tools"] = labels;
    projects::Event ev;
    ev.ID = "e_usage_" + day + "_" + usageShortHash(member);
    ev.TS = dayAt(day, 23, 59, 59);
    ev.Author = std::string(member);
    ev.Agent = "Zorvane";
    ev.Kind = "usage";
    ev.Action = "daily";
    ev.ObjectID = day;
    ev.Summary = compactText(summary, projects::kEventSummaryMax);
    ev.DiffJSON = diff.dump();
    (void)projects::putEventRaw(sdb, ev);
  }
}

// Raises an alert when a project's spending this month reaches the state "warn" or "over".
// Projects without a database or with a budget of zero or less are skipped.
void usageCheckBudgets(SysTime now) {
  const auto [from, to] = usageMonthRange(now);
  const std::string month = from.substr(0, 7);
  const std::vector<UsagePrice> prices = usagePriceTable();
  for (const AppProject& p : projectsSnapshot()) {
    projects::SessionsDBPtr sdb = projects::sdbOpenFor(p.Path);
    if (!sdb) continue;
    const UsageBudget budget = projectUsageBudget(sdb);
    if (budget.MonthlyUSD <= 0) continue;
    const UsageCostsView view = buildUsageCosts(projectUsageDaily(sdb, from, to, ""),
                                                projectUsagePlans(sdb), prices, from, to);
    const UsageBudgetView bv = usageBudgetState(budget, view);
    if (bv.State != "warn" && bv.State != "over") continue;
    // For example "2026-12:warn". Month and state together let a project alert once for each state
    // and start afresh next month.
    const std::string mark = month + ":" + bv.State;
    {
      // The lock spans reading, testing and storing the mark, so two checks at once cannot both
      // find it absent.
      std::lock_guard lk(projects::services().state<BudgetLock>().mu);
      Json alerts = Json::object();
      if (!projects::getManagerMeta(sdb, "usage_budget_alerts", alerts) || !alerts.is_object())
        alerts = Json::object();
      if (alerts.contains(mark)) continue;
      alerts[mark] = true;
      // The mark is stored before the event is written; if that fails, no event goes out and the
      // next check tries again.
      if (!projects::putManagerMeta(sdb, "usage_budget_alerts", alerts)) continue;
    }
    char text[320];
    std::snprintf(text, sizeof text, "AI budget %s for %s: %s $%.2f of $%.2f (%lld%%)",
                  bv.State == "warn" ? "alert" : "exceeded", month.c_str(),
                  budget.Basis == "api" ? "API-equivalent" : "real cost", bv.MonthToDate,
                  budget.MonthlyUSD, static_cast<long long>(bv.Pct));
    projects::Event ev;
    // The path hash keeps the alerts of different projects apart.
    ev.ID = "e_budget_" + month + "_" + bv.State + "_" + usageShortHash(p.Path);
    ev.TS = now;
    ev.Author = usageMember();
    ev.Agent = "Zorvane";
    ev.Kind = "manager";
    ev.Action = "budget";
    ev.ObjectID = "budget:" + month;
    ev.Summary = compactText(text, projects::kEventSummaryMax);
    (void)projects::putEventRaw(sdb, ev);
  }
}

}  // namespace zv::usage
