// The live planner as the agents' task operations reach it: the session an
// agent name stands for (read from the session registry through a seam that
// the program fills, since the registry lives in an area beside this one),
// the taker renaming and the binding after a take or a create (both filled
// by the live planner, which lies above this area; least forms: no renaming,
// nothing bound).
//
// plannerLiveMu is the live planner's one mutex. Lock order: a project's team
// apply lock, then plannerLiveMu, then tasksMu (store.h); it is never taken
// while tasksMu is held.
//
// Thread-safety: the seam is a member of the run's services object
// (projects/services.h); set it at start. The functions are safe from any
// thread; plannerLiveTakerRename only reads and is called under tasksMu.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "tasks/planner.h"
#include "web/request.h"

namespace zv::tasks {

std::mutex& plannerLiveMu();

// One agent session as the live planner reads it.
struct LiveSession {
  std::string id;  // the session code
  std::string name;
  std::string declared;
  bool ended = false;
};

// The session registry's reads. Least form: no sessions.
struct LiveSessionSource {
  // The session with that code.
  std::function<std::optional<LiveSession>(const std::string& root, const SessionsDBPtr& sdb,
                                           std::string_view code)>
      byCode;
  // The project's sessions, newest first.
  std::function<std::vector<LiveSession>(const std::string& root, const SessionsDBPtr& sdb)>
      sessions;
};
void setLiveSessionSource(LiveSessionSource s);

// The live planner's binding. Least forms: no renaming; nothing bound; no
// claimed paths; no live view (the route answers 501); no links to move.
struct LiveBinding {
  std::function<std::string(const PlannerStore& store, std::string_view agent, const Task& t)>
      takerRename;
  std::function<void(const PlannerStore& store, std::string_view agent, const Task& t,
                     std::string_view how, const OffsetTime& now)>
      onAgentMove;
  // The paths claimed now by the sessions bound to the task.
  std::function<std::vector<std::string>(const std::string& root, const SessionsDBPtr& sdb,
                                         std::string_view taskID, SysTime now)>
      boundClaims;
  // Adds "live" (and, when the query asks for it, the hours view) of the
  // tasks to the answer.
  std::function<void(Json& answer, const web::Request& r, const std::string& root,
                     const SessionsDBPtr& sdb, const std::vector<Task>& tasks, SysTime now)>
      liveView;
  // Points every link of the task `fromID` to `to`; takes plannerLiveMu.
  std::function<void(const SessionsDBPtr& sdb, std::string_view fromID, const Task& to,
                     bool personal)>
      moveLinks;
};
void setLiveBinding(LiveBinding b);
std::shared_ptr<const LiveBinding> liveBinding();

// The session with that code, else the first session not ended whose
// declared name or name equals the name ignoring case; none for a blank name.
std::optional<LiveSession> plannerLiveSessionFor(const std::string& root, const SessionsDBPtr& sdb,
                                                 std::string_view name);
// The agent to record as the task's taker, "" for none.
std::string plannerLiveTakerRename(const PlannerStore& store, std::string_view agent,
                                   const Task& t);
// Binds the agent's session to the task; call without tasksMu held.
void plannerLiveOnAgentMove(const PlannerStore& store, std::string_view agent, const Task& t,
                            std::string_view how, const OffsetTime& now);

}  // namespace zv::tasks
