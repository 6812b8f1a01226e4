/*
 * Connects the planner to the agents, tasks and projects layers by handing each a set of
 * callbacks. Each set is filled in a local and then installed by one setter call. The agents and
 * tasks sets are built new, while the fresh-start services are read first and extended.
 */
#include "planner/install.h"

#include "agents/plannerhooks.h"
#include "planner/bind.h"
#include "planner/dayrec.h"
#include "planner/hours.h"
#include "planner/measure.h"
#include "projects/freshstart.h"
#include "tasks/agentlive.h"

namespace zv::planner {

Status installPlanner() {
  agents::PlannerHooks hooks;
  hooks.plannerLiveOnEnd = [](const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view code,
                              SysTime end) { plannerLiveOnEnd(root, sdb, code, end); };
  // Carries over only the id, key and how of the binding; no value means the session has no task.
  hooks.plannerSessionTask = [](const std::string& root, const SessionsDBPtr& sdb,
                                std::string_view code) -> std::optional<agents::PlannerBoundTask> {
    std::optional<STTask> t = plannerSessionTask(root, sdb, code);
    if (!t) return std::nullopt;
    return agents::PlannerBoundTask{t->ID, t->Key, t->How};
  };
  hooks.plannerLiveLine = [](const std::string& root, const SessionsDBPtr& sdb,
                             const agents::PlannerBoundTask& b) -> std::string {
    // The task is looked up again by id, and one that has left the store gives an empty line.
    const PlannerStore store = tasks::plannerStoreFor(root, sdb);
    std::optional<Task> t = store.find(b.id);
    return t ? plannerLiveLine(store, b.how, *t) : std::string();
  };
  agents::setPlannerHooks(std::move(hooks));

  tasks::LiveBinding binding;
  binding.takerRename = [](const PlannerStore& store, std::string_view agent, const Task& t) {
    return planner::plannerLiveTakerRename(store, agent, t);
  };
  binding.onAgentMove = [](const PlannerStore& store, std::string_view agent, const Task& t,
                           std::string_view how, const OffsetTime& now) {
    planner::plannerLiveOnAgentMove(store, agent, t, how, now.time);
  };
  binding.boundClaims = [](const std::string& root, const SessionsDBPtr& sdb,
                           std::string_view taskID,
                           SysTime now) { return plannerBoundClaims(root, sdb, taskID, now); };
  binding.liveView = plannerLiveView;
  binding.moveLinks = plannerLiveMoveLinks;
  tasks::setLiveBinding(std::move(binding));

  // Starting from the services already set keeps their other entries in place.
  projects::FreshServices fs = projects::freshServices();
  auto before = fs.forget;
  // The earlier callback is captured by value because the lambda outlives this function, and it
  // runs after the cache is cleared. A second install would wrap this one again.
  fs.forget = [before](const std::set<std::string>& sessions, const std::set<std::string>& ids) {
    plDayRecCacheClear();
    if (before) before(sessions, ids);
  };
  projects::setFreshServices(std::move(fs));
  return Status::ok();
}

}  // namespace zv::planner
