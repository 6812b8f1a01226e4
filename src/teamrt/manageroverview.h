// The manager's day at a glance (GET /api/project/{id}/manager/overview,
// owner and admins only): members and the agents active today, the state of
// the project's tasks with the ones at risk, the blockers of the latest
// standup day, today's lock refusals, and today's and this month's costs
// against the budget. Everything is read on request from this machine's
// copy of the project; nothing is kept. "Today" is the local calendar day of
// the team clock (team::teamWallNow), so a change of daylight saving time
// moves neither its midnight nor its day.
//
// Thread-safety: the handler runs on any request worker, keeps no state and
// takes no lock of its own.
#pragma once

#include <string>

#include "base/json.h"
#include "tasks/task.h"
#include "tasks/views.h"
#include "web/request.h"

namespace zv::teamrt {

// At most this many of today's events are read; more make the counts lower
// bounds.
inline constexpr int64_t kOverviewEvents = 5000;

// Why an open task is at risk: "overdue", "behind" (planned at least 1 and
// the real share at most 10 points below it), or "" when it is not. The real
// share is the confirmed actual percentage, else the view's proposed one.
std::string overviewRiskReason(const tasks::Task& t, const tasks::TaskView& v, int64_t& realPct);

void apiManagerOverview(web::Response& w, web::Request& r, const std::string& project);

}  // namespace zv::teamrt
