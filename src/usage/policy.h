// Daily caps and the usage policy: the policy view of a project (the team's
// usage policy as it applies to this member, with its plans), the team's
// plans per member for the manager's costs, and GET /api/usage/members.
//
// Today no policy applies (usagePolicyView answers none), no team plan is
// known (usageTeamPlansPerMember answers an empty list) and GET
// /api/usage/members answers 501 naming its route; caps and policy fill
// these in.
//
// Thread-safety: free functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "usage/store.h"
#include "web/request.h"

namespace zv::usage {

// The usage policy as it applies to one project (or to all, for "").
struct UsagePolicyView {
  Json json = Json::object();    // the "policy" member of the own view
  std::vector<UsagePlan> plans;  // the team's plans of this member
};
std::optional<UsagePolicyView> usagePolicyView(const std::string& projectID);

// One member of a team roster, as the manager's costs read it.
struct UsageRosterMember {
  std::string email, name, role, status, userID;
};
// The team policy's plans for every member of the roster in force on the day.
std::vector<UsagePlan> usageTeamPlansPerMember(const std::string& teamID,
                                               const std::vector<UsageRosterMember>& roster,
                                               std::string_view day);

void apiUsageMembers(web::Response& w, web::Request& r);

}  // namespace zv::usage
