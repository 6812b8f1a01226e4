// The steps of the collection pass and the REST views that session
// insights, the usage pattern, caps and policy and team usage sharing fill in:
// each answers its truthful nothing until then.
#include "base/http_iface.h"
#include "usage/insights.h"
#include "usage/pattern.h"
#include "usage/policy.h"
#include "usage/sharing.h"

namespace zv::usage {

namespace {
// Answers 501 rather than 404, so a caller can tell a known route that has nothing to serve yet
// from a wrong path; route and handler both go into the error text.
void notYet(web::Response& w, std::string_view route, std::string_view handler) {
  writeErr(w, 501,
           "not implemented yet: " + std::string(route) + " (" + std::string(handler) + ")");
}
}  // namespace

// False reports that nothing was replayed; the facts and the seen map come back just as they were
// passed in.
bool usageSessBackfill(UsageSessFacts&, std::map<std::string, UsageSeen>&, SysTime) {
  return false;
}
void usageInsightsPrune(SysTime) {}
void apiUsageInsights(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/insights", "apiUsageInsights");
}

bool usagePatternBackfill(UsagePatternAcc&, std::map<std::string, UsageSeen>&, SysTime) {
  return false;
}
Status usageCodexWinFlushTx(kv::Tx&) {
  return Status::ok();
}
void usagePatternPrune(SysTime) {}
void apiUsagePattern(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/pattern", "apiUsagePattern");
}
void apiUsageLimits(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/limits", "apiUsageLimits");
}

// The empty optional means there is no policy view at all, which a caller can tell apart from a
// view with empty fields.
std::optional<UsagePolicyView> usagePolicyView(const std::string&) {
  return std::nullopt;
}
// Empty whatever roster is passed, so the result must not be indexed by roster position.
std::vector<UsagePlan> usageTeamPlansPerMember(const std::string&,
                                               const std::vector<UsageRosterMember>&,
                                               std::string_view) {
  return {};
}
void apiUsageMembers(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/members", "apiUsageMembers");
}

// Ignores the time and returns 0 without touching the store.
int64_t usagePublishTeam(SysTime) {
  return 0;
}
int64_t usageRetractShared() {
  return 0;
}
void apiManagerCostsReshare(web::Response& w, web::Request&, const std::string&) {
  notYet(w, "POST /api/project/{id}/manager/costs/reshare", "apiManagerCostsReshare");
}

}  // namespace zv::usage
