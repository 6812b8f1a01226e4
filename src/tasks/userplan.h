// The assignee's own plan with its history, and the variations from the plan.
// Every version of the own plan (user_start, user_due, estimate, with a title,
// a to-do text, hours and a reason) is an entry of the task's user_plan_log;
// the newest is the plan in force. Changing a plan that has a version needs a
// reason; withdrawing it keeps the withdrawn version. Eight hours make one
// working day.
//
// Thread-safety: pure functions over the caller's copies; callers that store
// the result hold tasksMu() (store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/timeline.h"
#include "tasks/agentargs.h"
#include "tasks/task.h"

namespace zv::tasks {

// Applies the plan keys to t (already carrying the update's other keys) and
// logs the new version; nothing of t is to be stored after an error.
Status plannerLiveApplyPlanKeys(Task& t, std::string_view who, const OffsetTime& now,
                                const Task& before, const PlannerAgentArgs& a);
// Appends a plan version when the own plan changed or an entry is pending.
void taskUserPlanLog(Task& t, std::string_view who, const OffsetTime& now, const Task& prev);
// The newest entry in one line ("2024-05-02..2024-05-03 12h (review)").
std::string userPlanLine(const std::vector<UserPlanEntry>& log);
projects::Event plannerLivePlanEvent(std::string_view agent, std::string_view who,
                                     std::string_view session, bool created, const Task& t,
                                     const UserPlanEntry& e);
// "2d", "1.5h", "90m", "3" as hours (two decimals); 0 when it does not read.
double estimateHours(std::string_view estimate);
// Hours in their shortest decimal form ("2.5", "8").
std::string formatHours(double h);
std::vector<UserPlanEntry> mergeUserPlanLog(const std::vector<UserPlanEntry>& a,
                                            const std::vector<UserPlanEntry>& b);
std::vector<TaskVariation> mergeTaskVariations(const std::vector<TaskVariation>& a,
                                               const std::vector<TaskVariation>& b);

}  // namespace zv::tasks
