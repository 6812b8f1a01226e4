#include "agents/plannerhooks.h"

#include "base/seam.h"
#include "projects/services.h"

namespace zv::agents {

namespace {

Seam<PlannerHooks>& hooks() {
  return projects::services().state<Seam<PlannerHooks>>();
}

}  // namespace

void setPlannerHooks(PlannerHooks h) {
  hooks().set(std::move(h));
}

PlannerHooks plannerHooks() {
  return hooks().get();
}

void plannerLiveOnEnd(const std::string& root, const std::shared_ptr<projects::SessionsDB>& sdb,
                      std::string_view code, SysTime end) {
  std::shared_ptr<const PlannerHooks> h = hooks().ref();
  if (h->plannerLiveOnEnd) h->plannerLiveOnEnd(root, sdb, code, end);
}

std::string plannerSessionLine(const std::string& root,
                               const std::shared_ptr<projects::SessionsDB>& sdb,
                               std::string_view code) {
  std::shared_ptr<const PlannerHooks> h = hooks().ref();
  if (code.empty() || !h->plannerSessionTask || !h->plannerLiveLine) return "";
  std::optional<PlannerBoundTask> t = h->plannerSessionTask(root, sdb, code);
  return t ? h->plannerLiveLine(root, sdb, *t) : "";
}

}  // namespace zv::agents
