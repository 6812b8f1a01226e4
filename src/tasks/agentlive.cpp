/*
 * Keeps two replaceable sets of callbacks, the session registry's reads and the live planner's
 * binding, in one state object of the run's services, and lets the task operations call through
 * them. A setter swaps a whole set; a reader holds a shared reference to the current one and tests
 * a callback before calling it, so an unfilled one gives an empty result or does nothing.
 */
#include "tasks/agentlive.h"

#include "base/seam.h"
#include "base/text.h"
#include "projects/services.h"

namespace zv::tasks {

namespace {

struct LiveState {
  Seam<LiveSessionSource> source;
  Seam<LiveBinding> binding;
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
  // The source lists newest first, so of two running sessions with the same name the newest wins.
  // A match by code above is returned even if that session has ended.
  for (LiveSession& s : src->sessions(root, sdb))
    if (!s.ended && (equalFold(s.declared, n) || equalFold(s.name, n))) return std::move(s);
  return std::nullopt;
}

void setLiveBinding(LiveBinding b) {
  liveState().binding.set(std::move(b));
}

std::shared_ptr<const LiveBinding> liveBinding() {
  return liveState().binding.ref();
}

std::string plannerLiveTakerRename(const PlannerStore& store, std::string_view agent,
                                   const Task& t) {
  std::shared_ptr<const LiveBinding> b = liveState().binding.ref();
  return b->takerRename ? b->takerRename(store, agent, t) : std::string();
}

void plannerLiveOnAgentMove(const PlannerStore& store, std::string_view agent, const Task& t,
                            std::string_view how, const OffsetTime& now) {
  std::shared_ptr<const LiveBinding> b = liveState().binding.ref();
  if (b->onAgentMove) b->onAgentMove(store, agent, t, how, now);
}

}  // namespace zv::tasks
