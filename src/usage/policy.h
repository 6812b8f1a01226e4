// Daily caps and the usage policy. A policy (a team's usage_policy, or the
// account's, published by the account service through
// setAccountUsagePolicy) sets per AI tool a daily token warning level and
// maximum and lists the members' plans. This header decides which policy
// governs a project folder (a team project follows its team's policy alone;
// any other folder the account's), computes the caps in force on a day,
// and turns them into:
//   - the usage notice put in front of the memory answers that start or
//     resume an agent's work (usageBudgetNoticeAppend);
//   - timeline notes "usage"/"updated"/"usage_caps:<tool>" in every project
//     of a scope when its caps change (usagePolicyNote, on the background
//     task "usage-policy-note");
//   - the policy view of the usage answers, the manager's per-member token
//     use of one tool against the caps (GET /api/usage/members) and the
//     team's plans per member of the manager's costs.
//
// Usage store meta records: "account_policy" (the account policy, JSON null
// when withdrawn) and "policy_seen" (the scopes noted and, per scope and
// tool, the fingerprint last noted).
//
// Thread-safety: everything is safe from any thread. Four locks, in the
// run's services object: the account-policy lock, the today-tokens lock
// (held through a recomputation, so concurrent notices wait and share its
// result), the policy-note lock (one note at a time) and the team-state
// lock taken inside the team lookups. The notice takes the policy first and
// the today-tokens lock only afterwards; the note takes the others briefly,
// one at a time, inside its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "projects/teamusagepolicy.h"
#include "usage/records.h"
#include "usage/store.h"
#include "web/request.h"

namespace zv::usage {

using projects::TeamUsagePolicy;

// The capped tools, in the order every computation walks them.
const std::vector<std::string>& usageCappedTools();

// The caps in force for one tool; 0 = no such cap.
struct UsageCap {
  int64_t WarnTokens = 0;  // warn_tokens
  int64_t MaxTokens = 0;   // max_tokens
};

// The account policy: set (or withdrawn with nullopt) by the account
// service's feed; persisted under "account_policy"; resets the today-tokens
// cache and starts the background note "usage-policy-note".
void setAccountUsagePolicy(std::optional<TeamUsagePolicy> p);
// The cached account policy, read once from the store after start.
std::optional<TeamUsagePolicy> accountUsagePolicy();

// The policy that governs a folder: scope "team" (with the organisation:
// the team's organisation, else its name), "account" (organisation ""), or
// none (scope "").
struct UsagePolicyFor {
  std::optional<TeamUsagePolicy> policy;
  std::string scope;
  std::string org;
};
UsagePolicyFor usagePolicyForRoot(const std::string& root);

// A period of YYYY-MM-DD days covers the day (empty bounds are open).
bool usagePeriodCovers(std::string_view start, std::string_view end, std::string_view day);
// Per capped tool, the first cap of the folder's policy covering the day
// with a warning or maximum above 0.
std::map<std::string, UsageCap> usageEffectiveCaps(const std::string& root, std::string_view day);
// A member's caps: the member's own entry (also when 0/0), else the first
// plan of the tool with caps covering the day, else (0, 0).
std::pair<int64_t, int64_t> usageMemberCapOf(const TeamUsagePolicy* p, std::string_view member,
                                             std::string_view tool, std::string_view day);

// The usage policy as it applies to one project (or to the account, for "").
struct UsagePolicyView {
  Json json = Json::object();    // the "policy" member of the usage answers
  std::vector<UsagePlan> plans;  // the policy's plans (no member set)
};
std::optional<UsagePolicyView> usagePolicyView(const std::string& projectID);

// One member of a team roster, as the manager's views read it.
struct UsageRosterMember {
  std::string email, name, role, status, userID;
};
// Every plan of the policy current on the day, copied for each member of
// the roster who is not removed and has an e-mail (in lower case).
std::vector<UsagePlan> usageTeamPlansPerMember(const std::optional<TeamUsagePolicy>& p,
                                               const std::vector<UsageRosterMember>& roster,
                                               std::string_view day);

// Tool id to the tokens of today's raw rows on this machine (every project
// and member), from a 20-second cache of its day.
std::map<std::string, int64_t> usageTodayTokens(SysTime now);
// The next usageTodayTokens recomputes.
void usageBudgetCacheReset();
// How many times usageTodayTokens read the raw rows in this run (tests).
int64_t usageTodayTokensReads();

// The notice lines of the folder now ("" for none); the caps come first,
// and without caps today's tokens are not read.
std::string usageBudgetNotice(const std::string& root, SysTime now);
// notice + "\n\n" + answer, or the answer unchanged.
std::string usageBudgetNoticeAppend(const std::string& root, std::string answer);
// The short token text ("999", "1.5k", "1000.0k", "2.5M", "1.23B").
inline std::string usageNoticeTok(int64_t n) {
  return usageHumanTokens(n);
}

// "c<warn>/<max>/<start>/<end>" per cap of the tool, then
// "p<warn>/<max>/<start>/<end>" per plan, joined by ";"; "" without a policy.
std::string usagePolicyFingerprint(const std::optional<TeamUsagePolicy>& p, std::string_view tool);
// The timeline sentence of a change of the tool's caps.
std::string usagePolicySentence(const TeamUsagePolicy& p, std::string_view tool, bool team,
                                std::string_view day);
// Notes every changed tool of every scope seen before in its projects'
// timelines and records the fingerprints (a first sighting is silent).
void usagePolicyNote(SysTime now);
// The agent label of the policy-note events.
inline constexpr const char* kUsagePolicyAgent = "organisation web console";

// GET /api/usage/members?project=&tool=&from=&to=
void apiUsageMembers(web::Response& w, web::Request& r);

}  // namespace zv::usage
