// Caps and the usage policy answer nothing yet: no policy applies, no team
// plan is known, the members view is 501.
#include "usage/policy.h"

#include "base/http_iface.h"

namespace zv::usage {

namespace {
void notYet(web::Response& w, std::string_view route, std::string_view handler) {
  writeErr(w, 501,
           "not implemented yet: " + std::string(route) + " (" + std::string(handler) + ")");
}
}  // namespace

std::optional<UsagePolicyView> usagePolicyView(const std::string&) {
  return std::nullopt;
}
std::vector<UsagePlan> usageTeamPlansPerMember(const std::string&,
                                               const std::vector<UsageRosterMember>&,
                                               std::string_view) {
  return {};
}
void apiUsageMembers(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/members", "apiUsageMembers");
}

}  // namespace zv::usage
