/*
 * Keeps one replaceable confirm function per run and passes each call on to it, or does nothing
 * when none is set.
 */
#include "agents/tracebrief.h"

#include "base/seam.h"
#include "projects/services.h"

namespace zv::agents {

namespace {
// A seam of the run's services object (projects/services.h).
struct ConfirmSlot {
  Seam<BriefCodeConfirmFn> value;
};
Seam<BriefCodeConfirmFn>& confirmSeam() {
  return projects::services().state<ConfirmSlot>().value;
}
}  // namespace

void briefCodeConfirm(const std::string& code, SysTime at, const std::vector<std::string>& names) {
  const auto f = confirmSeam().ref();
  // Calling an empty std::function would throw, so it is tested first.
  if (*f) (*f)(code, at, names);
}

void setBriefCodeConfirm(BriefCodeConfirmFn fn) {
  confirmSeam().set(std::move(fn));
}

}  // namespace zv::agents
