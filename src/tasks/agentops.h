// How AI agents move and edit the tasks of their person: the one entry point
// of the seven task tools (plannerAgentOp, words take, progress, propose,
// subtask, create, update, link), with the checks every call on an existing
// task passes, and the creation, update and link operations it hands over to.
//
// The rules: in a team project an agent acts only on tasks assigned to its
// person (personal tasks are always its person's); tasks of an outside
// tracker are read-only except for a progress report; no agent sets a task
// done or sent back, and a done task takes only a sub-task or a code link.
// A refusal is the error's text and leaves nothing written. One call writes
// one instant (now) into every stamp.
//
// Every success leaves its record trail after the store: history rows, the
// team publication of a team task, and the timeline events (filed under the
// agent's session, except the link event).
//
// Thread-safety: safe from any thread. tasksMu (store.h) is held from the
// lookup to the store; the history, publication, events and the session
// binding run after its release, so plannerLiveMu is never taken under it.
// plannerAgentUpdate and plannerAgentLink are entered with tasksMu held (the
// caller's lock) and release it exactly once on every way out.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "tasks/agentargs.h"
#include "tasks/planner.h"

namespace zv::tasks {

// The tools' call: the answer text, or the refusal.
Result<std::string> plannerAgentOp(std::string_view op, const std::string& args,
                                   const SessionsDBPtr& sdb, const std::string& root, SysTime now);
// The same at an instant with its offset (the tests' fixed clock).
Result<std::string> plannerAgentOpAt(std::string_view op, const std::string& args,
                                     const SessionsDBPtr& sdb, const std::string& root,
                                     const OffsetTime& now);

// An operation on a new task, run just before its validation.
using AgentTaskHook = std::function<void(Task&)>;
struct AgentCreated {
  std::string answer;
  Task task;
};
// Takes tasksMu itself (call without it).
Result<AgentCreated> plannerAgentCreateTask(const PlannerStore& store, std::string_view agent,
                                            const AgentTaskHook& hook, const PlannerAgentArgs& a,
                                            std::string_view label, const OffsetTime& now);
// Entered with lk (tasksMu) held; releases it on every way out.
Result<std::string> plannerAgentUpdate(const PlannerStore& store, std::string_view agent,
                                       const PlannerAgentArgs& a, const Task& found,
                                       std::string_view label, const OffsetTime& now,
                                       std::unique_lock<OwnedMutex>& lk);
Result<std::string> plannerAgentLink(const PlannerStore& store, std::string_view agent,
                                     const PlannerAgentArgs& a, const Task& found,
                                     std::string_view label, const OffsetTime& now,
                                     std::unique_lock<OwnedMutex>& lk);

// The parts the operations share.
namespace agentops {
// Empty, "zorvane" or "personal": the task's status and plan are kept here.
bool ownSource(std::string_view source);
// A team task of a team store (its events and publication go to the team).
bool teamTask(const PlannerStore& store, const Task& t);
// One change row per changed field, actor the agent label.
void historyRows(const PlannerStore& store, const Task& before, const Task& after,
                 std::string_view actor, const OffsetTime& now);
// The creation row: field "created", new value "<key> <title>".
void createdRow(const PlannerStore& store, const Task& t, std::string_view actor,
                const OffsetTime& now);
// publishTask for a team task; its result does not change the answer.
void publish(const PlannerStore& store, const Task& t);
// The session id the agent's events are filed under ("" without one).
std::string sessionOf(const PlannerStore& store, std::string_view agent);
// Records one "task" event about t.
void recordEvent(const PlannerStore& store, const Task& t, std::string action,
                 std::string_view agent, std::string_view session, std::string summary,
                 std::string diff);
// A new agent-made task's identity (source, key, id), unique among the
// stored ids; an error when even the 999th replacement id is taken.
Status allocateIdentity(const PlannerStore& store, Task& t, bool team, const OffsetTime& now);
// The agent-made template: status open, origin agent.
Task agentTemplate();
}  // namespace agentops

}  // namespace zv::tasks
