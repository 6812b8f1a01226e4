// Two read-only governance views of a team project.
//
// The protection view, GET /api/teams/protection?team_id=…&project_id=…
// (a row of the team routes' table): the effective write policy of the
// project's local folder (writes::policyFor) as {"ok", "protected_paths",
// "excluded_data", "data_exclusion"}; excluded data is the built-in data
// patterns followed by the policy's own, and empty while data exclusion is
// off. The allow list and the size limit are not shown.
//
// The CI view, GET /api/project/{id}/manager/ci: the branch runs and
// deployments the team's company hub reports for the team project, as
// {"ok", "ci": {"status", "runs", "deploys"}}. It has no role check of its
// own: it shows what the hub gives this machine's hub credentials. A project
// that is no team project, or a team without a hub, answers the "unknown"
// status with empty lists.
//
// Thread-safety: both handlers read only and run on any request worker; no
// lock is held across the hub call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "web/request.h"

namespace zv::teamrt {

// The overall status of the hub's branch list: "failing" when a branch
// failed, else "running" when one runs or waits, else "passing" when one
// passed, else "unknown".
std::string ciStatusOf(const Json& branches);
// The view of the hub's CI answer {"branches": […], "deployments": […]};
// nullopt when the answer does not decode as that.
std::optional<Json> ciView(std::string_view answer);

void apiTeamsProtection(web::Response& w, web::Request& r);
void apiManagerCI(web::Response& w, web::Request& r, const std::string& project);

// Adds the protection route to the team routes' table.
void installGovernanceViews();

}  // namespace zv::teamrt
