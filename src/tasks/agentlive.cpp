#include "tasks/agentlive.h"

#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"

namespace zv::tasks {

namespace {

struct LiveState {
  Seam<LiveSessionSource> source;
};

LiveState& liveState() {
  return projects::services().state<LiveState>();
}

}  // namespace

std::mutex& plannerLiveMu() {
  static std::mutex mu;
  return mu;
}

void setLiveSessionSource(LiveSessionSource s) {
  liveState().source.set(std::move(s));
}

std::optional<LiveSession> plannerLiveSessionFor(const std::string& root, const SessionsDBPtr& sdb,
                                                 std::string_view name) {
  const std::string_view n = trimSpace(name);
  if (n.empty()) return std::nullopt;
  std::shared_ptr<const LiveSessionSource> src = liveState().source.ref();
  if (src->byCode)
    if (std::optional<LiveSession> s = src->byCode(root, sdb, n)) return s;
  if (!src->sessions) return std::nullopt;
  for (LiveSession& s : src->sessions(root, sdb))
    if (!s.ended && (equalFold(s.declared, n) || equalFold(s.name, n))) return std::move(s);
  return std::nullopt;
}

std::string plannerLiveTakerRename(const PlannerStore&, std::string_view, const Task&) {
  return "";
}

void plannerLiveOnAgentMove(const PlannerStore& store, std::string_view agent, const Task&,
                            std::string_view, const OffsetTime&) {
  if (!plannerLiveSessionFor(store.root, store.sdb, agent)) return;
  // No session carries a planner link yet: there is nothing to bind.
  std::lock_guard lk(plannerLiveMu());
}

}  // namespace zv::tasks
