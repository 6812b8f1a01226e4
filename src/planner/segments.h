// Work segments and the live task view. The active minutes of every session
// bound to a task (with the sub-agents that count for it) are merged by
// minute and cut into "work" segments, separated by "idle" ones wherever 30
// minutes or more lie between two active minutes; the live view of a task
// adds who works on it now, since when, the minutes of work and pause and the
// sessions bound to it.
//
// Thread-safety: read-only; safe from any thread, takes no planner lock.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "planner/dayrec.h"

namespace zv::planner {

struct plannerLiveSeg {
  SysTime from{}, to{};
  std::string kind;                 // "work" or "idle"
  std::vector<std::string> agents;  // sorted
  int64_t steps = 0;
  bool operator==(const plannerLiveSeg&) const = default;
};

struct plannerLiveSession {
  std::string id, name, how;
  SysTime at{};
  bool active = false;
};

struct plannerLiveTask {
  std::vector<plannerLiveSeg> segments;
  bool active = false;
  std::string agent;
  SysTime since{}, lastStep{};
  int64_t workMin = 0, idleMin = 0;
  std::vector<std::string> agents;
  std::vector<plannerLiveSession> sessions;
  bool hasPlan = false;
};

Json plannerLiveTaskToJson(const plannerLiveTask& t);

struct PlTaskSteps {
  std::vector<plLiveStep> steps;  // Who holds session names
  std::vector<plannerLiveSession> sessions;
  std::vector<std::string> codes;  // each link's session, then its counted sub-agents
};

// `all`: the root's sessions as agentSessionsFor lists them, when the caller
// has read them already (null: read here).
PlTaskSteps plannerLiveTaskSteps(const std::string& root, const SessionsDBPtr& sdb,
                                 const std::vector<plannerLiveLink>& links,
                                 const std::map<std::string, AgentSession>& sessions,
                                 const std::map<std::string, plannerLiveLink>& allLinks,
                                 SysTime now, const std::vector<AgentSession>* all = nullptr);
// The steps of tasks by task id, for one view that reads them twice (the
// live view and its hours view), so that each task's are made once.
using PlStepsMemo = std::map<std::string, PlTaskSteps>;
// The task's steps from the memo, made and kept there when missing (a null
// memo: made for this call only, into `own`).
const PlTaskSteps& plannerLiveTaskStepsMemo(PlStepsMemo* memo, PlTaskSteps& own,
                                            const std::string& taskID, const std::string& root,
                                            const SessionsDBPtr& sdb,
                                            const std::vector<plannerLiveLink>& links,
                                            const std::map<std::string, AgentSession>& sessions,
                                            const std::map<std::string, plannerLiveLink>& allLinks,
                                            SysTime now, const std::vector<AgentSession>* all);
// The segments and whether the task is active now.
std::pair<std::vector<plannerLiveSeg>, bool> plannerLiveBuild(const std::vector<plLiveStep>& steps,
                                                              SysTime now, bool live);
// Work minutes and idle minutes.
std::pair<int64_t, int64_t> plannerLiveTotals(const std::vector<plannerLiveSeg>& segs);
// By task id, only tasks with at least one link.
std::map<std::string, plannerLiveTask> plannerLiveFor(const std::string& root,
                                                      const SessionsDBPtr& sdb,
                                                      const std::vector<tasks::Task>& tasks,
                                                      SysTime now, PlStepsMemo* memo = nullptr);

}  // namespace zv::planner
