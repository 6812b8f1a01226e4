// The live planner as the agents area reaches it (the planner lies above
// agents): the last work measure of a session at its final end (run as the
// background task "planner-live-end"), and the task a session is bound to
// with its plan line, which the session-start memory shows. The planner fills
// them at start; empty members keep the least forms: no measure, no task, no
// line.
//
// Thread-safety: the hooks are a seam of the run's services object; set them
// at start. Callers take a snapshot and call outside any lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"

namespace zv::projects {
class SessionsDB;
}

namespace zv::agents {

// A session's bound task as the start memory needs it.
struct PlannerBoundTask {
  std::string id, key, how;
};

struct PlannerHooks {
  std::function<void(const std::string& root, const std::shared_ptr<projects::SessionsDB>& sdb,
                     std::string_view code, SysTime end)>
      plannerLiveOnEnd;
  std::function<std::optional<PlannerBoundTask>(const std::string& root,
                                                const std::shared_ptr<projects::SessionsDB>& sdb,
                                                std::string_view code)>
      plannerSessionTask;
  // The plan line for that task, "" when the task is gone.
  std::function<std::string(const std::string& root,
                            const std::shared_ptr<projects::SessionsDB>& sdb,
                            const PlannerBoundTask& t)>
      plannerLiveLine;
};
void setPlannerHooks(PlannerHooks h);
PlannerHooks plannerHooks();

void plannerLiveOnEnd(const std::string& root, const std::shared_ptr<projects::SessionsDB>& sdb,
                      std::string_view code, SysTime end);
// The plan line of the session's bound task, "" when unbound.
std::string plannerSessionLine(const std::string& root,
                               const std::shared_ptr<projects::SessionsDB>& sdb,
                               std::string_view code);

}  // namespace zv::agents
