// The arguments of the agents' task tools (task_take, task_progress,
// task_propose_done, task_subtask_add, task_create, task_update, task_link),
// decoded once per call, and the three normalisers the operations share: the
// status words an agent may set, the agent's own plan keys and the checklist
// value.
//
// A key written std::optional keeps three states: absent (a JSON null counts
// as absent), present and empty (clears what it names), present with a value.
// Decoding is strict: a value of the wrong type fails the whole call with a
// message naming the key and the expected type ("percent: expected a whole
// number, got a string"); keys not listed are ignored.
//
// Thread-safety: plain values and pure functions; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tasks/task.h"

namespace zv::tasks {

struct PlannerAgentArgs {
  std::string task;  // key (T-12, P-3, "#T-12") or id
  std::optional<int64_t> percent;
  std::string note;
  std::string agent;
  std::string health;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::optional<std::string> priority;
  std::optional<Json> checklist;  // raw, read by parseAgentChecklist
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> status;
  std::string parent;
  std::optional<std::vector<std::string>> links;
  std::string kind;
  std::string value;
  bool remove = false;
  std::optional<std::string> user_start;
  std::optional<std::string> user_due;
  std::optional<std::string> estimate;
  std::string variation;
  std::string message;
  std::optional<int64_t> pct;
  // The keys of a new version of the agent's own plan (userplan.h).
  std::optional<std::string> reason;
  std::optional<std::string> start;
  std::optional<double> hours;
  std::optional<std::string> plan_title;
  std::optional<std::string> todo;
  std::optional<bool> delete_plan;
};

// The arguments' JSON object; an error names the key and the expected type.
Result<PlannerAgentArgs> decodePlannerAgentArgs(std::string_view raw);

// open/todo, in_progress/doing, proposed_done/review; every other word is
// refused (done and sent_back with the text that says whose move they are).
Result<std::string> agentStatus(std::string_view word);
// user_start, user_due and estimate, when given, trimmed (the estimate's
// white-space runs made one blank and cut at 40 bytes).
void applyUserPlan(Task& t, const PlannerAgentArgs& a);
// A list of texts, a list of {text, done}, or one text with a line per item
// ("- [x] done item", "* [ ] open item", "plain"); empty or null: no items.
Result<std::vector<CheckItem>> parseAgentChecklist(const Json& raw);

}  // namespace zv::tasks
