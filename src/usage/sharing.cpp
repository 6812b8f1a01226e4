// Team usage sharing answers nothing yet: nothing is published or
// retracted, the reshare is 501.
#include "usage/sharing.h"

#include "base/http_iface.h"

namespace zv::usage {

namespace {
void notYet(web::Response& w, std::string_view route, std::string_view handler) {
  writeErr(w, 501,
           "not implemented yet: " + std::string(route) + " (" + std::string(handler) + ")");
}
}  // namespace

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
