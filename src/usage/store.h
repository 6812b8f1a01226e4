// The usage store "zorvane-usage.db" in the state folder: read positions of
// the AI tools' logs, the keys already counted, raw per-session rows, the
// daily rows of usage that belongs to no registered project and small meta
// records (settings, the user's prices). Daily rows of a registered project
// and its plans live in the project's own database (its knowledge database,
// else its sessions database); a project's monthly budget is its manager-meta
// record "usage_budget".
//
// Keys that embed a path (usage_files, usage_seen, usage_sessions) go through
// kv::longKey, so a long folder never makes a key the store refuses; values
// keep the full fields. The day heads the keys of usage_sessions and
// usage_daily (the first 10 characters), so cursor order is day order.
//
// Thread-safety: usageDB holds one lock around the open handle and its path
// (reopened when the computed path changes); everything else runs in the
// store's own transactions, or in the caller's for the ...Tx operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "kv/kv.h"
#include "projects/dbfile.h"
#include "projects/dbs.h"
#include "usage/records.h"

namespace zv::usage {

inline constexpr std::string_view kUsageFilesBucket = "usage_files";
inline constexpr std::string_view kUsageSeenBucket = "usage_seen";
inline constexpr std::string_view kUsageSessionsBucket = "usage_sessions";
inline constexpr std::string_view kUsageDailyBucket = "usage_daily";
inline constexpr std::string_view kUsageSessFactsBucket = "usage_sess_facts";
inline constexpr std::string_view kUsageHourlyBucket = "usage_hourly";
inline constexpr std::string_view kUsageLimitLogBucket = "usage_limit_log";
inline constexpr std::string_view kUsagePlansBucket = "usage_plans";

// The usage of one member with one tool and model on one day, in one project
// (or none) and one task (or none).
struct UsageDaily {
  std::string Day;                            // day
  std::string Member;                         // member (lower case)
  std::string Tool;                           // tool
  std::string Model;                          // model
  std::string ProjectID;                      // project_id (omitted when empty)
  std::string Task;                           // task (omitted when empty)
  UsageTokens Tokens;                         // tokens
  double CostUSD = 0;                         // cost_usd (6 decimals)
  bool CostKnown = false;                     // cost_known (omitted when false)
  int64_t Sessions = 0;                       // sessions
  int64_t Messages = 0;                       // messages
  int64_t LimitHits = 0;                      // limit_hits (omitted when 0)
  std::map<std::string, int64_t> LimitKinds;  // limit_kinds (omitted when empty)
  SysTime UpdatedAt{};                        // updated_at
};
Json usageDailyToJson(const UsageDaily& d);
std::optional<UsageDaily> usageDailyFromJson(const Json& j);
// day|member|tool|model|task
std::string usageDailyKey(const UsageDaily& d);

// A member's subscription plan for one tool.
struct UsagePlan {
  std::string Member;       // member
  std::string Tool;         // tool
  std::string Plan;         // plan
  std::string Name;         // name (omitted when empty)
  double MonthlyUSD = 0;    // monthly_usd
  bool Metered = false;     // metered (omitted when false)
  std::string ID;           // id (omitted when empty)
  std::string PeriodStart;  // period_start (omitted when empty)
  std::string PeriodEnd;    // period_end (omitted when empty)
  SysTime UpdatedAt{};      // updated_at
  std::string UpdatedBy;    // updated_by (omitted when empty)
};
Json usagePlanToJson(const UsagePlan& p);
std::optional<UsagePlan> usagePlanFromJson(const Json& j);

struct UsageSettings {
  bool Enabled = true;  // enabled
  SysTime UpdatedAt{};  // updated_at (the zero time when never set)
};
Json usageSettingsToJson(const UsageSettings& s);

// A project's monthly AI budget; MonthlyUSD 0 or less: none.
struct UsageBudget {
  double MonthlyUSD = 0;  // monthly_usd
  std::string Basis;      // basis: "real" or "api"
  int64_t AlertPct = 0;   // alert_pct
  SysTime UpdatedAt{};    // updated_at
  std::string UpdatedBy;  // updated_by (omitted when empty)
};
Json usageBudgetToJson(const UsageBudget& b);

// The open usage store (opened, and the eight buckets made, on first use;
// reopened when the state folder changes).
Result<projects::DbRef> usageDB();
// The raw value of a meta record; nullopt without store or record.
std::optional<std::string> usageMetaRaw(std::string_view name);
// Decodes the record into out: true when it exists and parses.
bool usageMetaGet(std::string_view name, Json& out);
Status usageMetaPut(std::string_view name, const Json& value);

// Enabled with no time unless a record with a set time says otherwise.
UsageSettings usageSettings();
// The member under which this machine's usage is counted: the team author
// identity trimmed and lower case; "local" when that is empty or "0" (no
// account known yet).
std::string usageMember();

// The local day YYYY-MM-DD.
std::string usageDay(SysTime t);
// The days from first to last, both included, at most 400; empty when either
// does not parse or last is before first.
std::vector<std::string> usageDaysBetween(std::string_view first, std::string_view last);

// The raw-row key: day|tool|session|model|cwd+project hash (long-key form).
std::string usageSessionKey(const UsageSessionRow& r);
// The raw rows of the days (values that do not decode are skipped).
std::vector<UsageSessionRow> usageRawRowsForDays(const std::set<std::string>& days);
// Deletes raw rows of days more than 90 days before now and the states (and
// seen keys) of log files gone for more than 90 days; the raw rows deleted.
int64_t usagePruneRaw(SysTime now);

// Replaces the member's rows of the day (with alsoLocal, also the day's
// "local" rows) by rows, in the caller's write transaction.
Status usageReplaceMemberDayTx(kv::Tx& tx, std::string_view day, std::string_view member,
                               const std::vector<UsageDaily>& rows, bool alsoLocal);
// Adds each row onto the stored row of its key (counters, cost and kinds
// summed, updated_at taken; the rest as stored) or stores it.
Status usageAddDailyTx(kv::Tx& tx, const std::vector<UsageDaily>& rows);

struct UsageFilter {
  std::string First, Last, Member;  // empty: no restriction
  bool match(const UsageDaily& d) const;
};
// The matching daily rows of the database's usage_daily, in key order.
std::vector<UsageDaily> usageReadDaily(const projects::DbRef& db, std::string_view first,
                                       std::string_view last, std::string_view member);
std::vector<UsageDaily> projectUsageDaily(const projects::SessionsDBPtr& sdb,
                                          std::string_view first, std::string_view last,
                                          std::string_view member);
std::vector<UsagePlan> projectUsagePlans(const projects::SessionsDBPtr& sdb);
// The budget with defaults: basis "real" unless exactly "api", alert 80
// unless within 1..100.
UsageBudget projectUsageBudget(const projects::SessionsDBPtr& sdb);

}  // namespace zv::usage
