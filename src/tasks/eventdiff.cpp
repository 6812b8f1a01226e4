/*
 * Writes a planner event's fields as JSON text through three small helpers, one each for texts,
 * numbers and lists, that skip empty values.
 */
#include "tasks/eventdiff.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace zv::tasks {

std::string plannerEventDiff(const PlannerEventDiff& d) {
  // Starting from an object makes a record with nothing set come out as {} and not as null.
  Json j = Json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // A 0 is dropped, so readers must treat a missing number as 0.
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  text("task", d.Task);
  text("title", d.Title);
  num("n", d.N);
  text("member", d.Member);
  if (d.Pct) j["pct"] = *d.Pct;
  list("files", d.Files);
  text("reason", d.Reason);
  text("note", d.Note);
  list("keys", d.Keys);
  list("changed", d.Changed);
  text("health", d.Health);
  text("kind", d.Kind);
  text("source", d.Source);
  text("sub", d.Sub);
  num("work_min", d.WorkMin);
  num("pause_min", d.PauseMin);
  return encodeJSON(j);
}

}  // namespace zv::tasks
