#include "agents/tracebrief.h"

#include <mutex>

namespace zv::agents {

namespace {
std::mutex gConfirmMu;
BriefCodeConfirmFn& confirmFn() {
  static BriefCodeConfirmFn* f = new BriefCodeConfirmFn();
  return *f;
}
}  // namespace

void briefCodeConfirm(const std::string& code, SysTime at, const std::vector<std::string>& names) {
  BriefCodeConfirmFn f;
  {
    std::lock_guard<std::mutex> lk(gConfirmMu);
    f = confirmFn();
  }
  if (f) f(code, at, names);
}

void setBriefCodeConfirm(BriefCodeConfirmFn fn) {
  std::lock_guard<std::mutex> lk(gConfirmMu);
  confirmFn() = std::move(fn);
}

}  // namespace zv::agents
