// The usage pattern and plan-limit windows answer nothing yet: the
// accumulator keeps nothing, the back-fill does not run, the views are 501.
#include "usage/pattern.h"

#include "base/http_iface.h"

namespace zv::usage {

namespace {
void notYet(web::Response& w, std::string_view route, std::string_view handler) {
  writeErr(w, 501,
           "not implemented yet: " + std::string(route) + " (" + std::string(handler) + ")");
}
}  // namespace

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

}  // namespace zv::usage
