/*
 * Builds the planner tool definitions from a constant table. agentToolDefs walks the rows in
 * order, asks schemaOf for the argument schema that belongs to the tool name, and pairs the
 * finished definition with the row's operation word. The name string is the only tie between a row
 * and its schema, so the two places have to change together. Nothing is kept between calls apart
 * from the constant table.
 */
#include "tasks/agenttools.h"

#include <string_view>

namespace zv::tasks {

namespace {

Json str() {
  return prop("string");
}

// The views point at string literals, which live as long as the program; agentToolDefs copies them
// into strings for the result.
struct Row {
  std::string_view tool;
  std::string_view op;
  std::string_view description;
  bool idempotent;
};

// Picks the schema by exact name. The last return has no test of its own and answers for
// task_link, so a new row needs its own branch above it or it would be listed with the link
// arguments.
Json schemaOf(std::string_view tool) {
  if (tool == "task_take")
    return obj({{"root", str()},
                {"task", str()},
                {"user_start", str()},
                {"user_due", str()},
                {"estimate", str()},
                {"agent", str()}},
               {"task"});
  // The percent range and the health words are given to prop as plain text; this function does no
  // checking of values.
  if (tool == "task_progress")
    return obj({{"root", str()},
                {"task", str()},
                {"percent", prop("integer", "0-100")},
                {"health", prop("string", "ok, issue or replan")},
                {"note", str()},
                {"agent", str()}},
               {"task", "percent"});
  if (tool == "task_subtask_add")
    return obj(
        {{"root", str()}, {"task", str()}, {"title", str()}, {"note", str()}, {"agent", str()}},
        {"task", "title"});
  if (tool == "task_propose_done")
    return obj({{"root", str()},
                {"task", str()},
                {"percent", prop("integer")},
                {"note", str()},
                {"agent", str()}},
               {"task"});
  if (tool == "task_create")
    return obj({{"root", str()},
                {"title", str()},
                {"description", str()},
                {"start_date", str()},
                {"due_date", str()},
                {"estimate", str()},
                {"priority", str()},
                {"checklist", stringArrayProp()},
                {"labels", stringArrayProp()},
                {"status", str()},
                {"percent", prop("integer")},
                {"parent", str()},
                {"agent", str()}},
               {"title"});
  // Own-plan fields and general task fields stand side by side here. Which of them apply to which
  // task is told to the agent only in the row's description, not in the schema.
  if (tool == "task_update")
    return obj({{"root", str()},
                {"task", str()},
                {"user_start", str()},
                {"user_due", str()},
                {"estimate", str()},
                {"links", stringArrayProp()},
                {"title", str()},
                {"description", str()},
                {"start_date", str()},
                {"due_date", str()},
                {"priority", str()},
                {"checklist", stringArrayProp()},
                {"labels", stringArrayProp()},
                {"status", str()},
                {"agent", str()}},
               {"task"});
  // task_link
  return obj({{"root", str()},
              {"task", str()},
              {"kind", str()},
              {"value", str()},
              {"title", str()},
              {"remove", prop("boolean")},
              {"agent", str()}},
             {"task", "kind", "value"});
}

}  // namespace

std::vector<ToolOpDef> agentToolDefs() {
  // Row order is the order of the returned list. The final flag becomes the idempotent hint, and
  // take is the one row that sets it.
  static constexpr Row kRows[] = {
      {"task_take", "take", "Take a task of yours (in_progress); set your plan if missing.", true},
      {"task_progress", "progress", "Report your % (0-100) on a task with its health and a note.",
       false},
      {"task_subtask_add", "subtask", "Add a sub-task to a task of yours.", false},
      {"task_propose_done", "propose", "Propose a task done; the person confirms it.", false},
      {"task_create", "create", "Create your own task for unplanned work.", false},
      {"task_update", "update",
       "Set your plan (user_start, user_due, estimate) or links; any field on agent-made tasks.",
       false},
      {"task_link", "link", "Link a branch, commit or PR (kind) to a task of yours.", false},
  };
  std::vector<ToolOpDef> out;
  for (const Row& r : kRows) {
    McpToolAnnotations a;
    // For the first row this gives "Planner: take".
    a.title = "Planner: " + std::string(r.op);
    a.idempotentHint = r.idempotent;
    // The inner braces fill the tool definition, and the operation word follows as the outer
    // value.
    out.push_back({{std::string(r.tool), std::string(r.description), schemaOf(r.tool), a},
                   std::string(r.op)});
  }
  return out;
}

}  // namespace zv::tasks
