// The states of task dependencies: every `depends_on` key of a task resolved
// within its plan (the project's task list or the personal one) to the task
// it names, with that task's real progress, its due end and a state: "ready"
// once the dependency is done and confirmed, "late" when its due end has
// passed or its progress lags 5 points or more behind the expected one,
// "wait" otherwise. From that resolution: the waiting rows of the overview,
// the "dependency" alerts (a ready alert for 7 days after a confirmation, a
// late alert while late), the agents' dependency lines with the folders the
// dependency's work happens in, all recomputed from the current tasks and
// time at each call. Dependencies stay advisory: nothing here refuses work.
//
// The hours setting is always the project's, without query overrides.
//
// Thread-safety: no lock and no state; works on the copies the stores return.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "projects/sysevents.h"
#include "tasks/task.h"
#include "views/ovplans.h"

namespace zv::tasks {

using projects::SessionsDBPtr;

inline constexpr auto kDepReadyAlertFor = std::chrono::seconds(604800);
inline constexpr size_t kDepUpstreamDirs = 4;

// One resolved dependency.
struct TaskDep {
  std::string On;      // the key as written in depends_on
  std::string TaskID;  // empty when no task of the plan has that key
  std::string Title;
  std::string Who;  // the dependency's assignee
  int64_t Pct = 0;
  std::string State;  // "wait", "ready" or "late"
  std::string Due;
  SysTime End{};
  SysTime Confirmed{};
};
Json taskDepToJson(const TaskDep& d);

// The plan and progress fields of a task as the overview's rules read them.
views::OVPlanFacts ovFactsOf(const Task& t);

struct TaskDueEnd {
  SysTime end{};
  std::string due;
  bool late = false;
};
TaskDueEnd taskDueEnd(const views::plHoursCfg& cfg, SysTime now, const Task& t);

using TaskKeyIndex = std::unordered_map<std::string, const Task*>;
std::vector<TaskDep> taskDepsOf(const TaskKeyIndex& index, const views::plHoursCfg& cfg,
                                SysTime now, const Task& t);

// The trimmed text cut before an at sign that is not its first character,
// its first character upper-cased; "?" when nothing is left.
std::string whoShort(std::string_view who);

// The rows of the plan's open tasks held up by a dependency that is not
// ready: those of the viewer, those the viewer holds up, or all of them.
std::vector<views::OVWait> taskWaits(const std::vector<Task>& plan, std::string_view me, bool all,
                                     const views::plHoursCfg& cfg, SysTime now);

// The plans watched for alerts, each with its owner filter ("" for none).
struct TaskDepsPlan {
  std::vector<Task> plan;
  std::string owner;
};
std::vector<TaskDepsPlan> taskDepsStores(const std::string& root, const SessionsDBPtr& sdb);

// The project's dependency alerts at the time.
std::vector<projects::Alert> alertsDeps(const projects::AlertProject& p, SysTime now);

// The folders the dependency's work happens in: its progress files and the
// claimed paths of the sessions bound to it, at most 4, in byte order.
std::vector<std::string> taskDepsUpstreamDirs(const std::string& root, const SessionsDBPtr& sdb,
                                              SysTime now, const Task& dep);
// The folders of a list of paths (the rule taskDepsUpstreamDirs applies).
std::vector<std::string> taskDepsFolders(const std::vector<std::string>& paths);

// The agents' dependency block for the shown tasks within their plan: a
// heading and one line per blocking dependency; "" when nothing blocks.
std::string taskDepsBriefLines(const std::string& root, const SessionsDBPtr& sdb,
                               const std::vector<Task>& shown, const std::vector<Task>& plan,
                               SysTime now);

}  // namespace zv::tasks
