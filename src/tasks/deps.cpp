/*
 * Cleans and checks the lists of what a task waits for and what it delivers. normTaskDeps tidies
 * both lists in place; validTaskDepsChange skips the check for an existing task whose lists are
 * the same, and otherwise validTaskDeps tests sizes, then direct entries, then cycles. Keys are
 * matched without regard to case or outer spaces, while messages keep the spelling as given. The
 * first problem found is the one returned.
 */
#include "tasks/deps.h"

#include <unordered_set>

#include "base/text.h"

namespace zv::tasks {

namespace {

std::string keyOf(std::string_view k) {
  return toLower(trimSpace(k));
}

}  // namespace

// Keeps the first spelling and the original order. {"#12", " 12 ", "#", "T-1", "t-1"} becomes
// {"12", "T-1"}: one leading # is removed, blanks are dropped, and repeats are found in lower
// case.
void normTaskDeps(Task& t) {
  std::vector<std::string> deps;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : t.DependsOn) {
    // The view points into raw, so DependsOn must stay untouched until the new list replaces it
    // after the loop.
    std::string_view e = trimSpace(raw);
    if (!e.empty() && e.front() == '#') e = trimSpace(e.substr(1));
    if (e.empty()) continue;
    if (seen.insert(toLower(e)).second) deps.emplace_back(e);
  }
  t.DependsOn = std::move(deps);
  // Delivered items are free text: blanks are dropped and each is compacted with a limit of 300,
  // but repeats stay.
  std::vector<std::string> del;
  for (const std::string& raw : t.Delivers) {
    std::string_view e = trimSpace(raw);
    if (!e.empty()) del.push_back(compactText(e, 300));
  }
  t.Delivers = std::move(del);
}

// The pointers lead into the caller's vector and become invalid when it is destroyed or
// reallocates.
std::unordered_map<std::string, const Task*> taskDepsByKey(const std::vector<Task>& plan) {
  std::unordered_map<std::string, const Task*> out;
  for (const Task& t : plan) {
    std::string k = keyOf(t.Key);
    if (!k.empty()) out[std::move(k)] = &t;
  }
  return out;
}

// An existing task with unchanged lists passes even if a key it waits for has since left the plan,
// so unrelated edits are not blocked.
Status validTaskDepsChange(const std::vector<Task>& plan, const Task& t, const Task& old) {
  if (!old.ID.empty() && t.DependsOn == old.DependsOn && t.Delivers == old.Delivers)
    return Status::ok();
  return validTaskDeps(plan, t);
}

Status validTaskDeps(const std::vector<Task>& plan, const Task& t) {
  if (t.DependsOn.size() > kMaxTaskDeps)
    return Status::invalidArgument("a task waits for at most " + std::to_string(kMaxTaskDeps) +
                                   " tasks");
  if (t.Delivers.size() > kMaxTaskDelivers)
    return Status::invalidArgument("a task delivers at most " + std::to_string(kMaxTaskDelivers) +
                                   " items");
  if (t.DependsOn.empty()) return Status::ok();
  std::unordered_map<std::string, const Task*> index;
  index.reserve(plan.size() + 1);
  for (const Task& p : plan) {
    // The stored copy of this task is skipped so that the search follows the new DependsOn, not
    // the saved one.
    if (p.ID == t.ID) continue;
    std::string k = keyOf(p.Key);
    if (!k.empty()) index[std::move(k)] = &p;
  }
  const std::string own = keyOf(t.Key);
  // Set after the loop so that the task under test wins over another one with the same key.
  index[own] = &t;
  for (const std::string& e : t.DependsOn) {
    const std::string k = toLower(e);
    if (k == own) return Status::invalidArgument("a task cannot depend on itself (" + e + ")");
    if (!index.count(keyOf(e)))
      return Status::invalidArgument("depends_on: no task with key " + e + " in this plan");
  }
  // Depth first from the task's own key, on a stack of (task, next entry).
  struct Frame {
    const Task* task;
    size_t next;
  };
  std::vector<Frame> stack{{&t, 0}};
  std::vector<std::string> path{t.Key};
  // Each key is expanded once, which ends loops that don't pass through this task and keeps shared
  // branches from being walked again.
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.task->DependsOn.size()) {
      // path mirrors the stack entry for entry, so both are popped together.
      stack.pop_back();
      path.pop_back();
      continue;
    }
    // The position advances before the push below, which may move the frames and leave f dangling.
    const std::string k = keyOf(f.task->DependsOn[f.next++]);
    // If T-1 waits for T-2 and T-2 for T-1, path holds both keys here, and adding the own key
    // again prints T-1 → T-2 → T-1.
    if (k == own) {
      path.push_back(t.Key);
      std::string text;
      for (size_t i = 0; i < path.size(); ++i) {
        if (i > 0) text += " \xE2\x86\x92 ";
        text += path[i];
      }
      return Status::invalidArgument("depends_on: a cycle (" + text + ")");
    }
    if (!visited.insert(k).second) continue;
    auto it = index.find(k);
    // Only this task's direct entries must exist in the plan; unknown keys further down the chain
    // are passed over.
    if (it == index.end()) continue;
    stack.push_back({it->second, 0});
    path.push_back(it->second->Key);
  }
  return Status::ok();
}

}  // namespace zv::tasks
