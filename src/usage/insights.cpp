// The session insights of the collection pass answer nothing yet: the
// accumulator keeps nothing, the back-fill does not run, the view is 501.
#include "usage/insights.h"

#include "base/http_iface.h"

namespace zv::usage {

namespace {
void notYet(web::Response& w, std::string_view route, std::string_view handler) {
  writeErr(w, 501,
           "not implemented yet: " + std::string(route) + " (" + std::string(handler) + ")");
}
}  // namespace

bool usageSessBackfill(UsageSessFacts&, std::map<std::string, UsageSeen>&, SysTime) {
  return false;
}
void usageInsightsPrune(SysTime) {}
void apiUsageInsights(web::Response& w, web::Request&) {
  notYet(w, "GET /api/usage/insights", "apiUsageInsights");
}

}  // namespace zv::usage
