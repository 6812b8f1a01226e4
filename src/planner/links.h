// The live planner's links: for every agent session of a project, the task it
// works on and why (plannerLiveLink), one JSON record per session in bucket
// "planner_live" of the project's sessions database (key = the session code).
// A record without a task id is an unbound session (it still counts the
// session's tries) or a marker, and is never listed.
//
// Binding a session to a task also activates the task: an open or sent-back
// task turns "in_progress" with the session's label as taker, its change rows
// go to the history, a team task is published and a "taken" event is
// recorded. An automatic personal proposal that its session leaves for
// another task is deleted when nobody else holds it and nothing was reported
// on it (its "deleted" history row is written only once the delete
// succeeded).
//
// The planner's own notion of now (plannerNow) is the run's wall clock,
// replaceable so tests run at fixed instants.
//
// Thread-safety: the store operations are transactions of the embedded store
// and take no lock. Every binding decision runs under tasks::plannerLiveMu()
// (never recursive); activation and the proposal removal take tasksMu inside
// it. plannerLiveTakerRename runs under the caller's tasksMu and takes no
// lock. plannerLiveOnAgentMove is called without tasksMu held.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "tasks/planner.h"

namespace zv::planner {

using agents::AgentSession;
using projects::SessionsDBPtr;
using tasks::PlannerStore;
using tasks::Task;

inline constexpr std::string_view kPlannerLiveBucket = "planner_live";

// The run's wall clock as the planner reads it (nowTime() unless replaced).
SysTime plannerNow();

// How a dropped proposal is deleted (tasks::deleteMyTaskRaw unless replaced
// for this run's services object; tests make it fail). An empty function
// restores it.
using ProposalDelete = std::function<Status(const SessionsDBPtr& sdb, std::string_view id)>;

struct plannerLiveLink {
  std::string session;    // the session code; the record's key
  std::string parent;     // the parent session's code of a sub-agent
  std::string taskID;     // "task_id": empty while unbound
  std::string taskKey;    // "task_key"
  bool personal = false;  // a personal task (or a personal store)
  std::string agent;      // the session label when the record was made
  std::string how;        // key, take, parent, match or create
  double score = 0;       // the match score, two decimals
  SysTime at{};           // when bound (or first made)
  int64_t tries = 0;      // attempts that found nothing since then
  bool judged = false;    // the first real prompt was judged for a proposal
  SysTime readAt{};       // "read_at": the first matching attempt
  SysTime measuredTo{};   // "measured_to": end of the last work measure
  SysTime seen{};         // a guessed binding last found in force
  bool operator==(const plannerLiveLink&) const = default;
};

Json plannerLiveLinkToJson(const plannerLiveLink& l);
Result<plannerLiveLink> plannerLiveLinkFromJson(std::string_view text);

// The session's link; none for a missing handle or code, record or a value
// that does not decode.
std::optional<plannerLiveLink> plannerLiveGet(const SessionsDBPtr& sdb, std::string_view code);
// Stores the link under its session (nothing for a missing handle or an
// empty session); failures are dropped.
void plannerLivePut(const SessionsDBPtr& sdb, const plannerLiveLink& l);
// Every decodable link with a task id, oldest `at` first.
std::vector<plannerLiveLink> plannerLiveLinks(const SessionsDBPtr& sdb);

// "named in the prompt", "taken by the agent", "the parent session's task",
// "matched the prompt", "created for this session"; "" for anything else.
std::string plannerLiveHowText(std::string_view how);
// The declared name, else the name, else the code.
std::string plannerSessionLabel(const AgentSession& s);

// The session with that code, else the first session not ended whose declared
// name, or else name, equals the text ignoring case.
std::optional<AgentSession> plannerLiveSessionFor(const std::string& root, const SessionsDBPtr& sdb,
                                                  std::string_view text);

// Binds the session to the task (a fresh link: tries 0, judged, read_at
// kept, measured_to kept unless the task changed) and activates the task.
Task plannerLiveSetLink(const PlannerStore& store, std::string_view how, double score,
                        const AgentSession& s, const Task& t, SysTime now);
// The same over the session's record as it stands (none: no record), for a
// caller that holds it already and would otherwise store it first.
Task plannerLiveSetLinkOver(const PlannerStore& store, std::string_view how, double score,
                            const AgentSession& s, const Task& t, SysTime now,
                            const std::optional<plannerLiveLink>& old);
Task plannerLiveActivate(const PlannerStore& store, std::string_view how, const AgentSession& s,
                         const Task& t, SysTime now);
void plannerLiveDropEmptyProposal(const PlannerStore& store, std::string_view taskID,
                                  std::string_view code);
// The agent task operations' hook after a take (or an in-progress create).
void plannerLiveOnAgentMove(const PlannerStore& store, std::string_view agent, const Task& t,
                            std::string_view how, SysTime now);
// The agent name to record as the taker when an agent reports on the task
// its session (or its parent, for an untaken task) is bound to; "" otherwise.
std::string plannerLiveTakerRename(const PlannerStore& store, std::string_view agent,
                                   const Task& t);

}  // namespace zv::planner
