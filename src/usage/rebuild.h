// Attribution, the daily rebuild and the budget check. Raw usage rows go to
// the registered project whose folder holds the row's folder (the longest
// root wins, so a nested project keeps its own files), or, for Gemini CLI
// rows without a folder, whose path hash matches; each row goes to the task
// the project's memory records of that session (else of that time) name most.
// The rebuild turns the raw rows of the changed days into priced daily rows:
// a project's rows into its own database, rows of no project into the usage
// store; the member's rows of a day (and the "local" ones) are replaced, other
// members' rows stay. Days more than 90 days back are not rebuilt: only the
// raw rows a pass itself read are added to them. A finished day with usage
// gets one timeline event per member; a project's monthly budget reaching its
// alert level or 100 % gets one event per month and state.
//
// Paths: cleaned lexically, "\" read as "/", trailing slashes removed; letter
// case is kept (two folders that differ only in case are two projects).
//
// Thread-safety: the rebuild runs inside a collection pass (under its lock);
// the budget check also from the budget route; both write in the stores' own
// transactions and hold no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "memory/records.h"
#include "projects/dbs.h"
#include "usage/prices.h"
#include "usage/records.h"
#include "usage/store.h"

namespace zv::usage {

// One registered project as the attribution sees it.
struct UsageProjectRef {
  std::string ID;
  std::string Root;
  std::string norm;
  std::set<std::string> hashes;
};

std::string usageNormPath(std::string_view path);
// Every registered project with a path (disabled ones too), longest root first.
std::vector<UsageProjectRef> usageProjectIndex();
const UsageProjectRef* usageProjectFor(const std::vector<UsageProjectRef>& index,
                                       std::string_view folder, std::string_view projectHash);
std::string usageTaskFor(const std::vector<memory::Memory>& memories, const UsageSessionRow& row);

using UsageTaskFn = std::function<std::string(const UsageSessionRow&)>;
std::map<std::string, std::vector<UsageDaily>> usageAggregate(
    const std::vector<UsageSessionRow>& rows, const std::string& projectID, const UsageTaskFn& task,
    const std::vector<UsagePrice>& prices, SysTime now);

// Rebuilds the days; passRows are the raw rows this pass read (the only
// ones added to days before the cutoff). The number of days.
int64_t usageRebuild(const std::set<std::string>& days,
                     const std::vector<UsageSessionRow>& passRows, SysTime now);
void usageEmitDailyEvents(const projects::SessionsDBPtr& sdb, std::string_view member,
                          const std::map<std::string, std::vector<UsageDaily>>& byDay, SysTime now);
void usageCheckBudgets(SysTime now);

// First 10 hex digits of SHA-256 of the lower-cased text.
std::string usageShortHash(std::string_view text);
// The local day n calendar days after (n < 0: before) the day.
std::string usageDayShift(std::string_view day, int n);
// A real local calendar day written YYYY-MM-DD.
bool usageValidDay(std::string_view day);

}  // namespace zv::usage
