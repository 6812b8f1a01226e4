/*
 * Answers the HTTP requests about AI usage and costs: a person's own usage, its settings, prices
 * and wipe, and the cost view and budget of a project's manager. The two route functions pick a
 * handler by sub-path and method; a handler checks its input, reads daily rows from the project
 * databases and the usage store, and has buildUsageCosts turn them into the view sent as JSON.
 * Services of a higher layer come through a shared seam whose functions may be unset, so they are
 * tested before each call. installUsage has to run before the web layer can reach the own-usage
 * handlers.
 */
#include "usage/api.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/gosafe.h"
#include "base/http_iface.h"
#include "base/seam.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/text.h"
#include "projects/managermeta.h"
#include "projects/registry.h"
#include "projects/services.h"
#include "projects/teamstub.h"
#include "projects/timeline.h"
#include "usage/collect.h"
#include "usage/costs.h"
#include "usage/insights.h"
#include "usage/pattern.h"
#include "usage/prices.h"
#include "usage/rebuild.h"
#include "usage/sharing.h"
#include "usage/store.h"
#include "web/projectrouter.h"
#include "web/routes.h"

namespace zv::usage {

namespace {

// In bytes. It bounds the JSON bodies of the settings, price and budget requests, which are all
// read through bodyObject.
constexpr size_t kBodyLimit = 4096;

// The type itself is the key: state<UpperSeam>() finds the one slot that setUsageUpperServices
// fills and upper() reads, so both must name this same type.
struct UpperSeam {
  Seam<UsageUpperServices> seam;
};
// Returns the set by value, so a handler keeps working with the functions it fetched even if
// another set is installed meanwhile. A member may be empty and must be tested before it is
// called.
UsageUpperServices upper() {
  return projects::services().state<UpperSeam>().seam.get();
}

// The body as one JSON object; nullopt when it is cut, unreadable or not an
// object.
std::optional<Json> bodyObject(web::Request& r) {
  // Asking for one byte more than the limit makes an oversized body visible: 4096 bytes pass,
  // while a read that yields 4097 is refused instead of being parsed as a cut text.
  web::BodyRead b = r.readBody(kBodyLimit + 1);
  if (!b.ok() || b.bytes.size() > kBodyLimit) return std::nullopt;
  Result<Json> j = parseJSON(b.bytes);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// An empty text is not a number here, and signs or spaces fail too. usagePeriod relies on this
// before std::stoi, which would throw on an empty text and accept a minus.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validDay(std::string_view s) {
  return usageValidDay(s);
}

Json toolLabels() {
  Json j = Json::object();
  for (const std::string& t : usageToolOrder())
    j[t] = usageToolLabel(t);
  return j;
}

// Lists just the projects that belong to a team. When the reference exists but the team itself is
// not found, the entry stays, with an empty team name.
Json sharingInfo() {
  Json a = Json::array();
  for (const AppProject& p : projectsSnapshot()) {
    std::optional<projects::TeamProjectRef> tp = projects::teamProjectForRoot(p.Path);
    if (!tp) continue;
    std::optional<projects::TeamInfo> team = projects::teamByID(tp->teamID);
    Json e = Json::object();
    e["project_id"] = p.ID;
    e["project"] = p.Name;
    e["team_id"] = tp->teamID;
    e["team"] = team ? team->name : "";
    e["active"] = true;
    a.push_back(std::move(e));
  }
  return a;
}

// The names are copied into the returned function, so it outlives this call and needs no lock, but
// it does not see later renames. An id that is unknown or has no name is shown as the id itself;
// an empty id gives an empty label.
UsageProjectLabeler projectLabeler() {
  std::map<std::string, std::string> names;
  for (const AppProject& p : projectsSnapshot())
    if (!p.Name.empty()) names.emplace(p.ID, p.Name);
  return [names](const std::string& id) -> std::string {
    if (id.empty()) return "";
    auto it = names.find(id);
    return it == names.end() ? id : it->second;
  };
}

// Gives the rows saved by the user, not the full table of usagePriceTable. A missing or non-array
// value counts as no rows, and an entry that does not parse is skipped, so it is also gone after
// the next save, which writes back this list.
std::vector<UsagePrice> storedPrices() {
  std::vector<UsagePrice> out;
  Json j;
  if (!usageMetaGet(kUsageMetaPrices, j) || !j.is_array()) return out;
  for (const Json& e : j)
    if (auto p = usagePriceFromJson(e)) out.push_back(std::move(*p));
  return out;
}

// Replaces the whole stored list; callers must pass the rows they want to keep as well as the new
// one.
Status storePrices(const std::vector<UsagePrice>& rows) {
  Json a = Json::array();
  for (const UsagePrice& p : rows)
    a.push_back(usagePriceToJson(p));
  return usageMetaPut(kUsageMetaPrices, a);
}

Status storeSettings(bool enabled, SysTime now) {
  UsageSettings s;
  s.Enabled = enabled;
  s.UpdatedAt = now;
  return usageMetaPut("settings", usageSettingsToJson(s));
}

// An absent or null price passes, since a row need not name all five. A number must be finite and
// within 0..10000, both ends included; a number sent as text, such as "3", fails.
bool priceOK(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  const double v = it->get<double>();
  return std::isfinite(v) && v >= 0 && v <= 10000;
}

}  // namespace

UsageUpperServices usageUpperServices() {
  return upper();
}

// The manager context through the installed seam; its least form knows no
// team.
std::optional<UsageManagerCtx> usageManagerContext(web::Response& w, const std::string& project,
                                                   bool adminOnly) {
  UsageUpperServices u = upper();
  // An empty result means that the response is already written, so callers just return. The
  // fallback below keeps to this too: 404 for an unknown project, 409 for a known one.
  if (u.managerContext) return u.managerContext(w, project, adminOnly);
  if (!projectByID(project)) {
    writeErr(w, 404, "project not found");
    return std::nullopt;
  }
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "not_team_project";
  j["message"] = "The Manager works on team projects: this project does not belong to a team.";
  writeJSON5(w, 409, j);
  return std::nullopt;
}

namespace {

std::optional<UsageManagerCtx> managerCtx(web::Response& w, const std::string& project,
                                          bool adminOnly) {
  return usageManagerContext(w, project, adminOnly);
}

// The wipe's deletions in one project's knowledge database.
int64_t deleteMemberTx(kv::Tx& tx, const std::string& member) {
  kv::Bucket* b = tx.bucket(kUsageDailyBucket);
  if (b == nullptr) return 0;
  // Keys are gathered first and deleted after the walk, so the bucket does not change under
  // forEach.
  std::vector<std::string> keys;
  (void)b->forEach([&](const std::string& k, const std::string& v) -> Status {
    Result<Json> j = parseJSON(v);
    // A row that cannot be read is kept, and the walk goes on: an error status here would report a
    // failure for the sake of one row whose owner is unknown.
    if (!j) return Status::ok();
    std::optional<UsageDaily> d = usageDailyFromJson(*j);
    // Member names are compared without regard to case. Rows under "local" go as well, whoever the
    // current member is.
    if (d && (equalFold(d->Member, member) || d->Member == "local")) keys.push_back(k);
    return Status::ok();
  });
  int64_t n = 0;
  for (const std::string& k : keys)
    if (b->del(k)) ++n;
  return n;
}

// Removes the usage events whose id starts with "e_usage_" and ends in an underscore plus the
// short hash of the member. The member name is hashed as given, so unlike the row match above this
// one depends on usageShortHash for any folding of case.
int64_t deleteMemberEventsTx(kv::Tx& tx, const std::string& member) {
  kv::Bucket* b = tx.bucket(projects::kEventsBucket);
  if (b == nullptr) return 0;
  const std::string suffix = "_" + usageShortHash(member);
  std::vector<std::pair<std::string, std::string>> found;  // key, id
  (void)b->forEach([&](const std::string& k, const std::string& v) -> Status {
    // A cheap text search that spares decoding the many events that cannot match. It may let
    // through an event that only mentions the prefix, so the decoded kind and id are checked again
    // below.
    if (v.find("e_usage_") == std::string::npos) return Status::ok();
    Result<projects::Event> ev = projects::decodeEvent(v);
    if (!ev || ev->Kind != "usage" || !hasPrefix(ev->ID, "e_usage_")) return Status::ok();
    if (ev->ID.size() < suffix.size() ||
        ev->ID.compare(ev->ID.size() - suffix.size(), suffix.size(), suffix) != 0)
      return Status::ok();
    found.emplace_back(k, ev->ID);
    return Status::ok();
  });
  kv::Bucket* byID = tx.bucket(projects::kEventsByIDBucket);
  int64_t n = 0;
  for (const auto& [k, id] : found) {
    if (b->del(k)) ++n;
    // The index by id must lose its entry together with the event, or it would point to a key that
    // no longer exists. Only deletions from the main bucket are counted.
    if (byID != nullptr) (void)byID->del(id);
  }
  return n;
}

}  // namespace

UsageProjectLabeler usageProjectLabeler() {
  return projectLabeler();
}

// Replaces the whole set at once. With members left empty the handlers still answer: hooks_status
// is null, and the roster and the task titles are empty.
void setUsageUpperServices(UsageUpperServices s) {
  projects::services().state<UpperSeam>().seam.set(std::move(s));
}

// Returns the first and last day, both inclusive, or nullopt for a bad query. A month wins over
// from/to, and these win over days; with none of them the period is the last 30 days.
std::optional<std::pair<std::string, std::string>> usagePeriod(const web::Request& r, SysTime now) {
  const std::string month(trimSpace(r.queryValue("month")));
  const std::string fromQ(trimSpace(r.queryValue("from")));
  const std::string toQ(trimSpace(r.queryValue("to")));
  const std::string today = usageDay(now);
  std::string from, to;
  if (!month.empty()) {
    if (month.size() != 7 || month[4] != '-' || !allDigits(month.substr(0, 4)) ||
        !allDigits(month.substr(5, 2)))
      return std::nullopt;
    from = month + "-01";
    if (!validDay(from)) return std::nullopt;
    const int mon = std::stoi(month.substr(5, 2));
    const int year = std::stoi(month.substr(0, 4));
    // The last day of a month is found as the day before the next month's first, which takes care
    // of month lengths and leap years: 2024-02 gives 2024-03-01, less one day 2024-02-29. December
    // moves on to January of the next year.
    const std::string next =
        fmt::format("{:04d}-{:02d}-01", mon == 12 ? year + 1 : year, mon == 12 ? 1 : mon + 1);
    to = std::min(usageDayShift(next, -1), today);
    // The current month ends today. For a month still to come, today lies before its first day, so
    // the period shrinks to that first day instead of being reversed.
    if (from > to) to = from;
    return std::make_pair(from, to);
  }
  if (fromQ.empty() && toQ.empty()) {
    int days = 30;
    if (r.hasQuery("days")) {
      const std::string d = r.queryValue("days");
      // The limit of three digits keeps std::stoi from overflowing and throwing; the range is
      // checked afterwards.
      if (!allDigits(d) || d.size() > 3) return std::nullopt;
      days = std::stoi(d);
      if (days < 1 || days > 366) return std::nullopt;
    }
    // Today counts as one of the days: days=7 on 2025-03-10 gives 2025-03-04 to 2025-03-10.
    return std::make_pair(usageDayShift(today, -(days - 1)), today);
  }
  // An end without a start is refused, whereas a start without an end runs to today.
  if (fromQ.empty()) return std::nullopt;
  from = fromQ;
  to = toQ.empty() ? today : toQ;
  // Days written as YYYY-MM-DD sort as text in calendar order, so plain string comparison is
  // enough. Both must be valid before the span is counted.
  if (!validDay(from) || !validDay(to) || from > to) return std::nullopt;
  if (usageDaysBetween(from, to).size() > 366) return std::nullopt;
  return std::make_pair(from, to);
}

// Collects the daily rows of this member alone. An empty projectID means all projects plus the
// usage store; a project id leaves the store out. A project whose database cannot be opened is
// skipped, so the result may be partial without an error.
std::vector<UsageDaily> usageOwnRows(const std::string& from, const std::string& to,
                                     const std::string& projectID) {
  const std::string member = usageMember();
  std::vector<UsageDaily> out;
  for (const AppProject& p : projectsSnapshot()) {
    if (!projectID.empty() && p.ID != projectID) continue;
    projects::SessionsDBPtr sdb = projects::sdbOpenFor(p.Path);
    if (!sdb) {
      Result<projects::SessionsDBPtr> r = projects::sdbRegistryGet(p.Path);
      if (!r) continue;
      sdb = *r;
    }
    for (UsageDaily& d : projectUsageDaily(sdb, from, to, member)) {
      // The project id is set from the registry entry the row was read under, so that labels and
      // grouping use the id known on this machine.
      d.ProjectID = p.ID;
      out.push_back(std::move(d));
    }
  }
  if (projectID.empty())
    if (Result<projects::DbRef> db = usageDB(); db)
      for (UsageDaily& d : usageReadDaily(*db, from, to, member))
        out.push_back(std::move(d));
  return out;
}

// A project given by the caller wins over the "project" query value. The id is not checked here:
// an unknown one simply matches no project and yields no rows.
void apiUsageOwn(web::Response& w, web::Request& r, const std::string& projectID) {
  const SysTime now = nowTime();
  auto period = usagePeriod(r, now);
  if (!period) return writeErr(w, 400, kUsageBadPeriod);
  const std::string filter =
      projectID.empty() ? std::string(trimSpace(r.queryValue("project"))) : projectID;
  const std::string member = usageMember();
  std::vector<UsageDaily> rows = usageOwnRows(period->first, period->second, filter);
  std::optional<UsagePolicyView> policy = usagePolicyView(filter);
  std::vector<UsagePlan> plans;
  if (policy) {
    // Each plan is copied before the member is filled in, which leaves the policy view untouched.
    // usagePlansCurrent then reduces the list by today's date, not by the period asked for.
    for (UsagePlan p : policy->plans) {
      p.Member = member;
      plans.push_back(std::move(p));
    }
    plans = usagePlansCurrent(plans, usageDay(now));
  }
  UsageCostsView view = buildUsageCosts(rows, plans, usagePriceTable(), period->first,
                                        period->second, projectLabeler());
  // The budget belongs to the manager's view, where apiManagerCosts fills it in; the own view goes
  // out without one.
  view.Budget.reset();
  Json j = Json::object();
  j["ok"] = true;
  j["member"] = member;
  j["project_id"] = filter;
  j["view"] = usageCostsViewToJson(view);
  j["settings"] = usageSettingsToJson(usageSettings());
  j["last_run"] = usageRunResultToJson(usageLastResult());
  j["tools"] = usageToolsStatusToJson(usageToolsStatus(nullptr));
  j["sharing"] = sharingInfo();
  j["team_sharing_active"] = true;
  j["prices_checked"] = kUsagePricesChecked;
  j["plan_catalog"] = usagePlanCatalogToJson();
  j["tool_labels"] = toolLabels();
  UsageUpperServices u = upper();
  if (u.hooksStatus) {
    auto [status, line] = u.hooksStatus(now);
    j["hooks_status"] = std::move(status);
    j["hooks_line"] = std::move(line);
  } else {
    j["hooks_status"] = nullptr;
    j["hooks_line"] = "";
  }
  if (policy) j["policy"] = policy->json;
  writeJSON(w, j);
}

void apiProjectUsageOwn(web::Response& w, web::Request& r, const std::string& id) {
  // The check is made here because apiUsageOwn would answer an unknown id with an empty view
  // rather than a 404.
  if (!projectByID(id)) return writeErr(w, 404, "project not found");
  apiUsageOwn(w, r, id);
}

void apiUsageSettings(web::Response& w, web::Request& r) {
  std::optional<Json> body = bodyObject(r);
  // The order matters: contains comes first, because operator[] on a mutable object would insert a
  // missing key.
  if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean())
    return writeErr(w, 400, "body: {\"enabled\": true|false}");
  const bool enabled = (*body)["enabled"].get<bool>();
  if (Status s = storeSettings(enabled, nowTime()); !s) return writeErr(w, 500, s.message());
  // The first collection runs in the background after the setting is stored, so the answer does
  // not wait for it and does not report its result.
  if (enabled) goSafe("usage-collect", [] { (void)usageCollectNow(nowTime()); });
  Json j = Json::object();
  j["ok"] = true;
  j["settings"] = usageSettingsToJson(usageSettings());
  writeJSON(w, j);
}

Json usagePricesPayload() {
  Json j = Json::object();
  j["ok"] = true;
  Json rows = Json::array();
  for (const UsagePrice& p : usagePriceTable())
    rows.push_back(usagePriceToJson(p));
  j["prices"] = std::move(rows);
  j["checked"] = kUsagePricesChecked;
  j["plan_catalog"] = usagePlanCatalogToJson();
  j["tools"] = toolLabels();
  j["tool_order"] = usageToolOrder();
  return j;
}

// Both methods rewrite the stored list and answer with the full table as it then stands. Deleting
// a model that has no stored row changes nothing and still succeeds.
void apiUsagePrices(web::Response& w, web::Request& r) {
  std::vector<UsagePrice> stored = storedPrices();
  if (r.method == "DELETE") {
    const std::string model = usageNormModel(r.queryValue("model"));
    std::vector<UsagePrice> keep;
    for (UsagePrice& p : stored)
      if (usageNormModel(p.Model) != model) keep.push_back(std::move(p));
    if (Status s = storePrices(keep); !s) return writeErr(w, 500, s.message());
    return writeJSON(w, usagePricesPayload());
  }
  std::optional<Json> body = bodyObject(r);
  std::optional<UsagePrice> row = body ? usagePriceFromJson(*body) : std::nullopt;
  if (!row) return writeErr(w, 400, "invalid JSON body");
  // The normalized id is what rows are matched by, so it is checked and stored in that form;
  // otherwise two spellings of one model could end up as two rows.
  row->Model = usageNormModel(row->Model);
  if (row->Model.empty() || row->Model.size() > 80 ||
      row->Model.find_first_of(" \t|") != std::string::npos)
    return writeErr(w, 400, "model id required (no spaces)");
  // The raw body is checked, not the parsed row, so that a price of the wrong type is refused
  // rather than taken as whatever the parser made of it.
  for (const char* k : {"input", "output", "cache_write", "cache_write_1h", "cache_read"})
    if (!priceOK(*body, k)) return writeErr(w, 400, "prices are USD per million tokens, 0..10000");
  if (row->Input == 0 && row->Output == 0)
    return writeErr(w, 400, "input or output price required");
  row->Provider = compactText(trimSpace(row->Provider), 30);
  // These fields are set here whatever the client sent: the check date is the day of saving.
  row->Checked = usageDay(nowTime());
  row->Source = "";
  row->Custom = false;
  std::vector<UsagePrice> next;
  // Dropping the old row before adding the new one keeps one row per model, with the latest edit
  // at the end.
  for (UsagePrice& p : stored)
    if (usageNormModel(p.Model) != row->Model) next.push_back(std::move(p));
  next.push_back(*row);
  if (Status s = storePrices(next); !s) return writeErr(w, 500, s.message());
  writeJSON(w, usagePricesPayload());
}

void apiUsageWipe(web::Response& w, web::Request&) {
  const SysTime now = nowTime();
  const std::string member = usageMember();
  // Collection is switched off before anything is deleted; done last, a run could start in between
  // with the setting still on. A failure in this or a later step is logged, and the remaining
  // steps still run.
  if (Status s = storeSettings(false, now); !s)
    logCritical("usage wipe: switching collection off failed: " + s.message());
  const int64_t retracted = usageRetractShared(now);
  int64_t removed = 0;
  {
    // Held across both the usage store and the project databases, so that code taking the same
    // lock cannot write rows between the two deletions. The retraction above runs before the lock
    // is taken.
    std::lock_guard lk(usageCollectLock());
    if (Result<projects::DbRef> db = usageDB(); db) {
      Status s = (*db)->update([](kv::Tx& tx) -> Status {
        for (std::string_view b :
             {kUsageSessionsBucket, kUsageDailyBucket, kUsageFilesBucket, kUsageSeenBucket,
              kUsageSessFactsBucket, kUsageHourlyBucket, kUsageLimitLogBucket}) {
          // Each bucket is deleted if present and then created again empty, so code that expects
          // it to exist still finds it.
          if (tx.bucket(b) != nullptr)
            if (Status d = tx.deleteBucket(b); !d) return d;
          if (Result<kv::Bucket*> c = tx.createBucket(b); !c) return c.status();
        }
        // The last Codex rate-limit windows are usage data too.
        return usageCodexWinForgetTx(tx);
      });
      if (!s) logCritical("usage wipe: clearing the usage store failed: " + s.message());
    } else {
      logCritical("usage wipe: the usage store did not open: " + db.status().message());
    }
    for (const AppProject& p : projectsSnapshot()) {
      projects::SessionsDBPtr sdb = projects::sdbOpenFor(p.Path);
      if (!sdb || !sdb->knowledge()) continue;
      int64_t n = 0;
      Status s = sdb->knowledge()->update([&](kv::Tx& tx) -> Status {
        // Assigned, not added, inside the transaction: the total grows only once the update has
        // succeeded. It counts project rows and events, not what was cleared from the usage store.
        n = deleteMemberTx(tx, member) + deleteMemberEventsTx(tx, member);
        return Status::ok();
      });
      if (s)
        removed += n;
      else
        logCritical("usage wipe: deleting this member's usage rows in " + p.Path +
                    " failed: " + s.message());
    }
  }
  Json j = Json::object();
  j["ok"] = true;
  j["removed"] = removed;
  j["retracted"] = retracted;
  j["settings"] = usageSettingsToJson(usageSettings());
  writeJSON(w, j);
}

void routeUsage(web::Response& w, web::Request& r, const std::string& subPath) {
  // Slashes at both ends are dropped, so "/prices/" and "prices" reach the same handler. A known
  // path with another method falls through to the final 404.
  std::string_view sub = subPath;
  while (!sub.empty() && sub.front() == '/')
    sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/')
    sub.remove_suffix(1);
  const std::string& m = r.method;
  if (sub.empty() && m == "GET") return apiUsageOwn(w, r, "");
  if (sub.empty() && m == "DELETE") return apiUsageWipe(w, r);
  if (sub == "refresh" && m == "POST") {
    // Unlike the run started by the settings handler, this one is waited for, and its error text
    // decides the value of "ok".
    UsageRunResult run = usageCollectNow(nowTime());
    Json j = Json::object();
    j["ok"] = run.Error.empty();
    j["run"] = usageRunResultToJson(run);
    return writeJSON(w, j);
  }
  if (sub == "settings" && m == "POST") return apiUsageSettings(w, r);
  if (sub == "members" && m == "GET") return apiUsageMembers(w, r);
  if (sub == "insights" && m == "GET") return apiUsageInsights(w, r);
  if (sub == "pattern" && m == "GET") return apiUsagePattern(w, r);
  if (sub == "limits" && m == "GET") return apiUsageLimits(w, r);
  if (sub == "prices" && m == "GET") return writeJSON(w, usagePricesPayload());
  if (sub == "prices" && (m == "POST" || m == "DELETE")) return apiUsagePrices(w, r);
  writeErr(w, 404, "unknown usage endpoint");
}

void routeManagerCosts(web::Response& w, web::Request& r, const std::string& project,
                       const std::string& rest) {
  std::string_view p = rest;
  // One leading slash is removed and nothing else, so "/budget" matches while "/budget/" ends in
  // the 404.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty() && r.method == "GET") return apiManagerCosts(w, r, project);
  if (p == "budget" && r.method == "POST") return apiManagerCostsBudget(w, r, project);
  if (p == "reshare" && r.method == "POST") return apiManagerCostsReshare(w, r, project);
  writeErr(w, 404, "unknown costs endpoint");
}

void apiManagerCosts(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<UsageManagerCtx> c = managerCtx(w, project, true);
  if (!c) return;
  const SysTime now = nowTime();
  auto period = usagePeriod(r, now);
  if (!period) return writeErr(w, 400, kUsageBadPeriod);
  UsageUpperServices u = upper();
  std::vector<UsageRosterMember> roster;
  if (u.managerRoster) roster = u.managerRoster(*c);
  std::optional<projects::TeamInfo> team = projects::teamByID(c->teamID);
  const std::vector<UsagePlan> plans =
      usageTeamPlansPerMember(team ? team->usagePolicy : std::nullopt, roster, usageDay(now));
  const std::vector<UsagePrice> prices = usagePriceTable();
  const std::string name = c->projectName;
  // All rows come from this one project's database, so any id gets the project's name.
  const UsageProjectLabeler label = [name](const std::string&) { return name; };
  UsageCostsView view =
      buildUsageCosts(projectUsageDaily(c->sdb, period->first, period->second, ""), plans, prices,
                      period->first, period->second, label);
  // The budget is monthly, so its state is worked out from a second view over the current month,
  // whatever period the request asked for.
  const auto [mFrom, mTo] = usageMonthRange(now);
  const UsageCostsView month =
      buildUsageCosts(projectUsageDaily(c->sdb, mFrom, mTo, ""), plans, prices, mFrom, mTo);
  view.Budget = usageBudgetState(projectUsageBudget(c->sdb), month);
  std::vector<std::pair<std::string, Json>> people;
  for (const UsageRosterMember& m : roster) {
    // Removed members and those without an e-mail address are left out of the people list, though
    // the plans above were computed from the full roster.
    if (m.status == "removed" || trimSpace(m.email).empty()) continue;
    Json pj = Json::object();
    pj["email"] = asciiLower(trimSpace(m.email));
    if (!m.name.empty()) pj["name"] = m.name;
    if (!m.role.empty()) pj["role"] = m.role;
    // std::move is only a cast here; the e-mail is read into its own string before the pair takes
    // over pj, in whichever order the arguments are evaluated.
    people.emplace_back(pj["email"].get<std::string>(), std::move(pj));
  }
  std::stable_sort(people.begin(), people.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json peopleJ = Json::array();
  for (auto& [e, pj] : people)
    peopleJ.push_back(std::move(pj));
  Json titles = Json::object();
  if (u.taskTitles)
    for (const auto& [k, t] : u.taskTitles(c->sdb))
      titles[k] = t;
  std::optional<UsagePolicyView> policy = usagePolicyView(c->projectID);
  Json j = Json::object();
  j["ok"] = true;
  j["team_id"] = c->teamID;
  j["team_name"] = c->teamName;
  j["role"] = c->role;
  j["me"] = c->me;
  j["view"] = usageCostsViewToJson(view);
  j["people"] = std::move(peopleJ);
  j["task_titles"] = std::move(titles);
  j["team_sharing_active"] = true;
  j["prices_checked"] = kUsagePricesChecked;
  j["plan_catalog"] = usagePlanCatalogToJson();
  j["tool_labels"] = toolLabels();
  j["tools"] = usageToolsStatusToJson(usageToolsStatus(nullptr));
  j["policy"] = policy ? policy->json : Json(nullptr);
  writeJSON(w, j);
}

void apiManagerCostsBudget(web::Response& w, web::Request& r, const std::string& project) {
  std::optional<UsageManagerCtx> c = managerCtx(w, project, true);
  if (!c) return;
  std::optional<Json> body = bodyObject(r);
  if (!body) return writeErr(w, 400, "invalid JSON body");
  UsageBudget b;
  const Json& j = *body;
  auto num = j.find("monthly_usd");
  auto basis = j.find("basis");
  auto pct = j.find("alert_pct");
  // Types are checked before any value is read, since get would throw on a mismatch. Null counts
  // as absent; alert_pct must be a whole number, so 80.5 is refused.
  if ((num != j.end() && !num->is_null() && !num->is_number()) ||
      (basis != j.end() && !basis->is_null() && !basis->is_string()) ||
      (pct != j.end() && !pct->is_null() && !pct->is_number_integer()))
    return writeErr(w, 400, "invalid JSON body");
  if (num != j.end() && num->is_number()) b.MonthlyUSD = num->get<double>();
  if (basis != j.end() && basis->is_string()) b.Basis = basis->get<std::string>();
  if (pct != j.end() && pct->is_number_integer()) b.AlertPct = pct->get<int64_t>();
  if (!std::isfinite(b.MonthlyUSD) || b.MonthlyUSD < 0 || b.MonthlyUSD > 10000000)
    return writeErr(w, 400, "monthly_usd must be between 0 and 10000000 (0 = no budget)");
  if (b.Basis.empty()) b.Basis = "real";
  if (b.Basis != "real" && b.Basis != "api")
    return writeErr(w, 400, "basis must be \"real\" or \"api\"");
  // Zero stands for "not given" and becomes 80, so an explicit alert_pct of 0 has the same effect;
  // 101 is refused by the next check.
  if (b.AlertPct == 0) b.AlertPct = 80;
  if (b.AlertPct < 1 || b.AlertPct > 100) return writeErr(w, 400, "alert_pct must be 1..100");
  const SysTime now = nowTime();
  b.UpdatedAt = now;
  b.UpdatedBy = c->me;
  if (Status s = projects::putManagerMeta(c->sdb, "usage_budget", usageBudgetToJson(b)); !s)
    return writeErr(w, 500, s.message());
  // An amount of 0 is still stored as a budget record; only the wording changes. An amount of 250
  // with the defaults reads "AI budget: $250.00/month (real cost, alert at 80%)".
  std::string summary = "AI budget removed";
  if (b.MonthlyUSD != 0) {
    char text[200];
    std::snprintf(text, sizeof text, "AI budget: $%.2f/month (%s, alert at %lld%%)", b.MonthlyUSD,
                  b.Basis == "api" ? "API-equivalent" : "real cost",
                  static_cast<long long>(b.AlertPct));
    summary = text;
  }
  projects::Event ev;
  ev.Kind = "manager";
  ev.Action = "changed";
  ev.ObjectID = "costs:budget";
  ev.Agent = projects::determineSender(r);
  ev.Summary = summary;
  projects::emitEventLocal(c->root, ev);
  // Runs after the budget is stored, so the check works with the new amount and threshold.
  usageCheckBudgets(now);
  Json out = Json::object();
  out["ok"] = true;
  out["budget"] = usageBudgetToJson(projectUsageBudget(c->sdb));
  writeJSON(w, out);
}

// Stops at the first failure and returns its status, in which case the project handler is not
// registered.
Status installUsage() {
  usagePatternInstall();
  Status st = web::setRouteHandler(
      "routeUsage",
      [](web::Response& w, web::Request& r, const web::RouteArgs& a) { routeUsage(w, r, a.rest); });
  if (!st) return st;
  return web::setProjectHandler(
      "apiProjectUsageOwn", [](web::Response& w, web::Request& r, const web::ProjectRouteArgs& a) {
        apiProjectUsageOwn(w, r, a.project);
      });
}

}  // namespace zv::usage
