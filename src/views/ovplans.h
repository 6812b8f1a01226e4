// Task plans and progress as the day-by-day overview reads them, in their
// least form: the working-hours setting of the live planner (plHoursCfg,
// read afresh from the project's settings, with the query's overrides), the
// two planned windows of a task (the manager's and the person's own), the
// real and the expected progress, the waiting row of a task held up by a
// dependency (OVWait), and the team lookup of a folder (ovTeamOf: the team
// the folder is shared with, this machine's role in it and the team author
// identity, unless a run replaces it).
//
// The plan functions take the few task fields they read (OVPlanFacts), so
// the task model above this area can call them without this area knowing
// its record.
//
// Thread-safety: pure functions over the caller's values (the settings are
// read from disk on each call); ovTeamOf is a seam of the run's services
// object, set at start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/timefmt.h"

namespace zv::views {

// Idle limit in minutes and working hours (WorkFrom <= hour < WorkTo).
struct plHoursCfg {
  int64_t IdleMin = 10;
  int WorkFrom = 8;
  int WorkTo = 20;
};

// The query overrides of the hours setting, as given (absent when not).
struct plHoursQuery {
  std::optional<std::string> idleMin;  // "idle_min": used when 1..1440
  std::optional<std::string> hours;    // "hours": a from-to text
};

// A working-hours text "from-to" in whole hours (minutes after ":" are
// ignored), 0..24 each, from before to; none when invalid.
std::optional<std::pair<int, int>> plParseHours(std::string_view text);
// The project's setting (defaults 10 and 8-20), then the overrides.
plHoursCfg plannerHoursCfg(const std::string& root, const plHoursQuery* q = nullptr);
// Whether the local hour of the instant lies in the working hours.
bool plInWorkHours(SysTime t, const plHoursCfg& cfg);

// One planned window.
struct OVPlan {
  SysTime From{}, To{};
  int64_t Pct = 0;
  std::string By;
};

// The task fields the plans and the progress are made from.
struct OVPlanFacts {
  std::string source, origin, assignedBy, createdBy, assigneeEmail;
  std::string startDate, dueDate, userStart, userDue, userPlanBy;
  bool autoCreated = false;
  int64_t plannedPct = 0;
  // progress
  std::string status;
  bool actualSet = false;
  int64_t actualPct = 0;
  int64_t progressAgent = 0;
  size_t checkItems = 0, checkDone = 0;
};

// The task has a manager other than its assignee.
bool ovHasManager(const OVPlanFacts& t);
// A plan text as a time: RFC 3339, "YYYY-MM-DDThh:mm" or "YYYY-MM-DD hh:mm"
// in local time, else its first ten characters as a day at the first (start)
// or last (end) working hour; zero when nothing reads.
SysTime ovPlanTime(std::string_view text, bool isEnd, const plHoursCfg& cfg);
// The manager's window and the own window, each possibly absent.
std::pair<std::optional<OVPlan>, std::optional<OVPlan>> ovPlans(const plHoursCfg& cfg,
                                                                const OVPlanFacts& t);
// The stated actual percentage, 100 when done, else the agent's report or the
// ticked share of the checklist, whichever is larger.
int64_t ovRealPct(const OVPlanFacts& t);
// The expected progress at the time over the own window, else the manager's;
// none without either.
std::optional<int64_t> ovExpectedAt(const std::optional<OVPlan>& m, const std::optional<OVPlan>& u,
                                    SysTime at);

// One task held up by one of its dependencies.
struct OVWait {
  std::string Task, TaskID, Title, Assignee, Status;
  std::string On, OnID, OnTitle, Who;
  int64_t Pct = 0;
  std::string State, Due;
  bool Mine = false, ForMe = false;
};
Json ovWaitToJson(const OVWait& w);

// Whether the folder is a team project, the person's role in that team and
// the lower-cased team author identity.
struct OVTeam {
  bool team = false;
  std::string role;
  std::string me;
};
using OVTeamLookup = std::function<OVTeam(const std::string& root)>;
// The project layer's team record of the folder, unless a test gave its own
// lookup for its run (views/testing/ovplans.h).
OVTeam ovTeamOf(const std::string& root);

}  // namespace zv::views
