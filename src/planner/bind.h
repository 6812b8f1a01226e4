// Binding prompts to tasks: for every user prompt (and every agent-brief
// request) that memory_get sees, the session the agent names is bound to the
// task it works on, and the answer is the plan line memory_get puts first
// ("Zorvane plan: you are working on T-12 … — named in the prompt. …"). In
// order: a task key named in the prompt (however many tries were used); the
// existing binding while it holds (a prompt then answers nothing, a brief
// request the line); the parent session's task for a sub-agent; the match by
// words and claimed files; an open task of the same title; and, for the
// session's first real order, a new automatic proposal. A session that finds
// nothing three times is left alone until a brief request, a key or a take.
//
// Thread-safety: plannerLiveOnText runs whole under plannerLiveMu (one
// binding decision at a time for all projects); plannerSessionTask,
// plannerLiveLine and plannerLiveLane only read and take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "planner/links.h"

namespace zv::planner {

// The task a session works on, as the session tree shows it.
struct STTask {
  std::string ID;         // id
  std::string Key;        // key, omitted when empty
  std::string Title;      // title, omitted when empty
  std::string Lane;       // lane ("U" or "M"), omitted when empty
  int64_t Pct = 0;        // pct: the agent's progress (always written)
  std::string Status;     // status, omitted when empty
  std::string How;        // how the session was bound, omitted when empty
  bool Personal = false;  // personal, omitted when false
  bool Proposal = false;  // proposal (created automatically), omitted when false
  bool operator==(const STTask&) const = default;
};
Json stTaskToJson(const STTask& t);

std::string plannerLiveOnText(const std::string& root, const SessionsDBPtr& sdb,
                              std::string_view agent, std::string_view text, bool brief,
                              SysTime now);
std::optional<Task> plannerLiveKeyIn(const PlannerStore& store, std::string_view text);
std::vector<std::string> plannerLiveFilesOf(const std::string& root, SysTime now,
                                            const AgentSession& s);
std::vector<Task> plannerLiveCandidates(const PlannerStore& store);
Result<Task> plannerLiveCreate(const PlannerStore& store, std::string_view text,
                               const AgentSession& s, SysTime now);
std::string plannerLiveLane(const Task& t);
std::string plannerLiveLine(const PlannerStore& store, std::string_view how, const Task& t);
// The task bound to the session (its own link, else its parent's), or none.
std::optional<STTask> plannerSessionTask(const std::string& root, const SessionsDBPtr& sdb,
                                         std::string_view code);

}  // namespace zv::planner
