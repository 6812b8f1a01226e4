// The usage REST API: GET/DELETE /api/usage (the own costs view and the wipe
// of this member's usage data), POST /api/usage/refresh (one collection pass
// on the request's thread), POST /api/usage/settings (the collection switch),
// GET/POST/DELETE /api/usage/prices (the user's own price rows), the views of
// insights, pattern, limits and members, GET /api/project/{id}/usage, and the
// manager's team costs under /api/project/{id}/manager/costs (the view and
// the monthly budget).
//
// The manager context, the team roster, the task titles and the hooks status
// live in areas above this one and reach it through UsageUpperServices,
// installed from entry. Least forms: no hooks status (null, ""), a manager
// context that knows no team (404 for an unknown project, else 409
// "not_team_project"), no roster, no task titles.
//
// Thread-safety: handlers run on any request worker and keep no state; the
// refresh and the wipe take the collection lock; the seam swaps whole values.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "projects/dbs.h"
#include "usage/costs.h"
#include "usage/policy.h"
#include "web/request.h"

namespace zv::usage {

inline constexpr const char* kUsageBadPeriod =
    "bad period: days=1..366, from/to=YYYY-MM-DD or month=YYYY-MM";

// The resolved caller of a manager costs route.
struct UsageManagerCtx {
  std::string projectID;  // the registered project's id
  std::string projectName;
  std::string root;
  projects::SessionsDBPtr sdb;
  std::string teamID;
  std::string teamProjectID;
  std::string teamName;
  std::string role;
  std::string me;
  bool admin = false;
};

// A team member's registered device key, as the hosted team service lists
// them (the readers of a sealed share are chosen from these).
struct UsageTeamKey {
  std::string userID;  // user_id
  std::string email;
  std::string role;
  bool orgAdmin = false;   // org_admin
  std::string hardwareID;  // hardware_id
  std::string pubkey;      // standard base64 of 32 bytes
};

// This device's key pair for opening sealed items: the private half's bytes
// and the public half's base64 text; err set when there is none.
struct UsageDeviceKey {
  std::string priv;
  std::string pubB64;
  Status err;
};

struct UsageUpperServices {
  // The hooks status snapshot now and its one-line text.
  std::function<std::pair<Json, std::string>(SysTime now)> hooksStatus;
  // The caller of a manager route, or nullopt after the refusal was answered.
  std::function<std::optional<UsageManagerCtx>(web::Response&, const std::string& project,
                                               bool adminOnly)>
      managerContext;
  std::function<std::vector<UsageRosterMember>(const UsageManagerCtx&)> managerRoster;
  // Task key to title over every task of the project.
  std::function<std::map<std::string, std::string>(const projects::SessionsDBPtr&)> taskTitles;

  // Team usage sharing. Least forms: no team keys can be read (an error),
  // no reader is kept, nothing seals or opens, no device key, and no author
  // matches a member.
  // The team's registered device keys.
  std::function<Result<std::vector<UsageTeamKey>>(const std::string& teamID)> teamKeys;
  // Of those, the readers of one member's figures.
  std::function<std::vector<UsageTeamKey>(const std::vector<UsageTeamKey>& keys,
                                          const std::string& member)>
      recipientKeys;
  // The payload sealed under the usage labels for the keys: the envelope.
  std::function<Result<Json>(const std::string& teamID, const std::string& id,
                             const std::string& projectID, const std::string& payload,
                             const std::vector<UsageTeamKey>& keys)>
      sealEnvelope;
  // The payload of an envelope, opened with this device's key.
  std::function<Result<std::string>(const std::string& teamID, const Json& envelope,
                                    const std::string& priv, const std::string& pubB64)>
      openEnvelope;
  // True for the envelope's "this device is not a recipient" error.
  std::function<bool(const Status&)> notARecipient;
  std::function<UsageDeviceKey()> deviceKey;
  // The author of a team record is that person (the same identity, or the
  // team member with that e-mail whose user id is the author).
  std::function<bool(const std::string& teamID, const std::string& author,
                     const std::string& person)>
      teamAuthorMatches;
};
void setUsageUpperServices(UsageUpperServices s);
UsageUpperServices usageUpperServices();
// The caller of a manager route through the installed context (its least
// form: 404 for an unknown project, else 409 "not_team_project").
std::optional<UsageManagerCtx> usageManagerContext(web::Response& w, const std::string& project,
                                                   bool adminOnly);

// The period of a view from the request's query; nullopt when refused.
std::optional<std::pair<std::string, std::string>> usagePeriod(const web::Request& r, SysTime now);
// This member's daily rows of the period (one project, or all and the rows of
// no project for "").
std::vector<UsageDaily> usageOwnRows(const std::string& from, const std::string& to,
                                     const std::string& projectID);

// Project id to its name (the id when it has no name; "" stays "").
UsageProjectLabeler usageProjectLabeler();

void routeUsage(web::Response& w, web::Request& r, const std::string& sub);
void apiUsageOwn(web::Response& w, web::Request& r, const std::string& projectID);
void apiProjectUsageOwn(web::Response& w, web::Request& r, const std::string& id);
void apiUsageSettings(web::Response& w, web::Request& r);
void apiUsagePrices(web::Response& w, web::Request& r);
void apiUsageWipe(web::Response& w, web::Request& r);
Json usagePricesPayload();

void routeManagerCosts(web::Response& w, web::Request& r, const std::string& project,
                       const std::string& rest);
void apiManagerCosts(web::Response& w, web::Request& r, const std::string& project);
void apiManagerCostsBudget(web::Response& w, web::Request& r, const std::string& project);

// The usage routes in the web router's slots and the collector's start.
Status installUsage();

}  // namespace zv::usage
