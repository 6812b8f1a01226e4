#include "mcp/catalogue.h"

#include <nlohmann/json.hpp>

#include "base/brand.h"
#include "mcp/guides.h"

namespace zv::mcp {

namespace {

Json projectRoot() {
  return prop("string", "Absolute path of the project folder (not its id or name)");
}
Json stableCodename() {
  return prop("string", "Your stable codename, same on every call (e.g. otter_6475)");
}
Json filledCodename() {
  return prop("string", "Your agent codename (the MCP client fills it)");
}
Json stringArray(std::string_view desc = {}) {
  return arrayProp(desc, Json::object({{"type", "string"}}));
}

Json notesSchema() {
  return obj({
      {"root", projectRoot()},
      {"agent", filledCodename()},
      {"op", prop("string", "create|list|get|update|done|check|delete|field|node|...")},
      {"id", prop("string", "Note id")},
      {"name", prop("string", "Form node name (op=field/node/delnode)")},
      {"value", prop("", "op=field: new answer value")},
      {"set", prop("object", "op=node: node properties to change")},
      {"node", prop("object", "op=addnode: node to insert")},
      {"parent", prop("string", "op=addnode: parent group name")},
      {"index", prop("integer", "op=addnode: position among siblings")},
      {"item", prop("integer", "op=check: checklist item index (0-based)")},
      {"title", prop("string", "Title (required for create)")},
      {"desc", prop("string", "One-line description")},
      {"content", prop("string", "Body, per format")},
      {"format", prop("string", "md (default) | text | form | htmlform | blocks | mermaid")},
      {"kind", prop("string", "decision | todo | fact | summary | intent | note | ...")},
      {"files", stringArray("Related file paths")},
      {"checklist", arrayProp("kind=todo items {text, done}",
                              obj({{"text", prop("string")}, {"done", prop("boolean")}}))},
      {"since", prop("string", "op=list window: 1h | 2h | today")},
      {"author", prop("string", "Team: all | me | teammate email")},
      {"query", prop("string", "op=list: title/desc/kind substring")},
      {"done", prop("boolean", "op=done / op=check: done state")},
      {"anchors", arrayProp("kind=fact: code pins, re-verified on read",
                            obj({{"file", prop("string", "File path")},
                                 {"line", prop("integer", "Line")},
                                 {"symbol", prop("string", "Optional symbol")}},
                                {"file", "line"}))},
      {"tags", stringArray("kind=fact: labels")},
  });
}

std::vector<ToolDef> baseTools() {
  std::vector<ToolDef> t;
  t.push_back(
      {"code_help",
       "Long help. With tool=<name>: that tool's full guide (formats, examples, rules). "
       "Without: the version-matched " +
           std::string(brand::kName) + " reference and the tools hidden by the core profile.",
       obj({{"tool", prop("string", "Tool name to get the full guide for")}}), std::nullopt});
  t.push_back(
      {"memory_set",
       "Save a MEMORY: free JSON payload, summary required. Known keys are also routed: "
       "status/next/open/traps/files (checkpoint), decisions[], facts[], todos[], codemaps[]. "
       "op=update|close with id. More: code_help{tool}.",
       obj({
           {"root", projectRoot()},
           {"agent", filledCodename()},
           {"op", prop("string", "create (default) | update | close")},
           {"id", prop("string", "Memory id (op=update/close)")},
           {"summary", prop("string", "One line: what this memory is about (required)")},
           {"topic", prop("string", "Dotted topic, e.g. Editor.Move")},
           {"payload", prop("object", "Free JSON object, verbatim (<= 16 KB)")},
           {"status", prop("string", "Checkpoint: where the work stands")},
           {"next", prop("string", "Checkpoint: the next step")},
           {"open", stringArray("Checkpoint: open items")},
           {"traps", arrayProp("Checkpoint: strings or {text, symbols, keywords}", nullptr)},
           {"done", stringArray("Checkpoint: what was done")},
           {"files", stringArray("Files touched (names)")},
           {"decisions", arrayProp("Strings or {title, content, files}", nullptr)},
           {"facts", arrayProp("Strings or {text, symbols, keywords, tags}", nullptr)},
           {"todos", arrayProp("Strings or {title, content, checklist}", nullptr)},
           {"codemaps", arrayProp("{label, symbols, keywords, summary}", nullptr)},
           {"task", prop("string", "Team task key, e.g. PAY-123")},
           {"tasks", stringArray("Team task keys")},
           {"report", prop("object", "Report: vote 1-10, notes")},
       }),
       std::nullopt});
  t.push_back({"memory_get",
               "No parameters = RESUME: last memory (verbatim), files changed since, where to "
               "look. id= one memory; query= search; since/until/topic filters; events:true = "
               "timeline; brief:true = <=3 relevant lines or nothing.",
               obj({
                   {"root", projectRoot()},
                   {"agent", filledCodename()},
                   {"id", prop("string", "Memory id: return it whole")},
                   {"query", prop("string", "Words to search (memories, or events)")},
                   {"topic", prop("string", "Dotted topic prefix")},
                   {"since", prop("string", "2h | today | 2026-09-01 | RFC3339")},
                   {"until", prop("string", "Same formats as since")},
                   {"kind", prop("string", "events: note|fact|todo|journal|codemap|file|lock|...")},
                   {"events", prop("boolean", "true = timeline events, newest first (max 60)")},
                   {"brief", prop("boolean", "true = <=3 lines for query, empty if none")},
                   {"intent", prop("string", "Task in words, ranks the where pointers")},
                   {"author", prop("string", "Team: all | me | teammate email")},
                   {"limit", prop("integer", "Max rows (events/search)")},
               }),
               std::nullopt});
  t.push_back(
      {"notes_set",
       "Write project notes (people <-> AI): op=create (title, content, kind: "
       "decision|todo|fact|form|note), update, done, check, delete, field/node/addnode/"
       "delnode (forms). format=htmlform: static HTML page with named inputs, no scripts; " +
           std::string(brand::kName) +
           " adds Save. Same parameters as notes_get. More: code_help{tool}.",
       notesSchema(), std::nullopt});
  t.push_back({"notes_get",
               "Read project notes: op=list (kind, since, query), get (id), wait (id: block until "
               "a form is answered), history (id). Default op=list.",
               notesSchema(), std::nullopt});
  t.push_back(
      {"code_context", "Source of one symbol plus the functions it calls.",
       obj({{"root", projectRoot()},
            {"agent", filledCodename()},
            {"name", prop("string", "Exact symbol name (case-sensitive)")},
            {"file", prop("string", "Pick one of several same-name symbols: path or path:line")},
            {"max_tokens", prop("integer", "Token budget for dependencies (default 1500)")}},
           {"name"}),
       std::nullopt});
  t.push_back({"code_query",
               "Find symbols by name, keyword or intent; one line per hit (kind, signature, "
               "file:line). Start here to locate code.",
               obj({{"root", projectRoot()},
                    {"agent", filledCodename()},
                    {"query", prop("string", "Name, keyword or intent; & AND, | OR, ! NOT")},
                    {"max_tokens", prop("integer", "Token budget for the answer (default 1000)")},
                    {"with_memory", prop("boolean", "Append the recent-activity line")}},
                   {"query"}),
               std::nullopt});
  t.push_back(
      {"code_edit",
       "Controlled write, one of 3 modes: file+edits[{old,new,expect}] (exact text), "
       "symbol+content (replace one symbol), file+content (create, or replace with base_hash). "
       "Lock, backup, atomic write, reindex. More: code_help{tool}.",
       obj({{"file", prop("string", "Path relative to the project root")},
            {"symbol", prop("string", "Symbol mode: function/method/class to replace")},
            {"content", prop("string", "Symbol mode: full new symbol; else full file")},
            {"edits",
             arrayProp("Anchored mode: edits applied in order",
                       obj({{"old", prop("string", "Exact current text (plain string)")},
                            {"new", prop("string", "Replacement text")},
                            {"expect", prop("integer", "Occurrences that must exist (default 1)")}},
                           {"old", "new"}))},
            {"base_hash", prop("string", "Current content hash; a stale one is refused")},
            {"agent", stableCodename()},
            {"root", projectRoot()}},
           {"agent"}),
       std::nullopt});
  t.push_back({"agents_msg",
               "Ephemeral message to other agents on this project (1h TTL), delivered with their "
               "next call. op=list reads yours now.",
               obj({{"op", prop("string", "post (default) | list")},
                    {"text", prop("string", "op=post: message, max 500 chars")},
                    {"to", prop("string", "op=post: target agent; omit to broadcast")},
                    {"agent", stableCodename()},
                    {"root", projectRoot()}},
                   {"agent"}),
               std::nullopt});
  t.push_back({"code_lock",
               "File semaphore around one native Edit/Write (called by the plugin hooks): "
               "op=acquire | release. Answers `ok ...` or `refused: <agent> is editing "
               "<file>...`.",
               obj({{"root", projectRoot()},
                    {"op", prop("string", "acquire | release")},
                    {"path", prop("string", "File path, absolute or project-relative")},
                    {"agent", filledCodename()},
                    {"failed", prop("boolean", "release: the edit failed (recorded as failed)")}}),
               std::nullopt});
  return t;
}

struct PlannerRow {
  std::string_view tool;
  std::string_view op;
  std::string_view description;
  bool core;
  bool idempotent;
};
constexpr PlannerRow kPlanner[] = {
    {"task_take", "take", "Take a task of yours (in_progress); set your plan if missing.", true,
     true},
    {"task_progress", "progress", "Report your % (0-100) on a task with its health and a note.",
     true, false},
    {"task_subtask_add", "subtask", "Add a sub-task to a task of yours.", true, false},
    {"task_propose_done", "propose", "Propose a task done; the person confirms it.", true, false},
    {"task_create", "create", "Create your own task for unplanned work.", true, false},
    {"task_update", "update",
     "Set your plan (user_start, user_due, estimate) or links; any field on agent-made tasks.",
     true, false},
    {"task_link", "link", "Link a branch, commit or PR (kind) to a task of yours.", false, false},
};

Json plannerSchema(std::string_view tool) {
  auto s = [] { return prop("string"); };
  auto arr = [] { return arrayProp("", Json::object({{"type", "string"}})); };
  if (tool == "task_take")
    return obj({{"root", s()},
                {"task", s()},
                {"user_start", s()},
                {"user_due", s()},
                {"estimate", s()},
                {"agent", s()}},
               {"task"});
  if (tool == "task_progress")
    return obj({{"root", s()},
                {"task", s()},
                {"percent", prop("integer", "0-100")},
                {"health", prop("string", "ok, issue or replan")},
                {"note", s()},
                {"agent", s()}},
               {"task", "percent"});
  if (tool == "task_subtask_add")
    return obj({{"root", s()}, {"task", s()}, {"title", s()}, {"note", s()}, {"agent", s()}},
               {"task", "title"});
  if (tool == "task_propose_done")
    return obj(
        {{"root", s()}, {"task", s()}, {"percent", prop("integer")}, {"note", s()}, {"agent", s()}},
        {"task"});
  if (tool == "task_create")
    return obj({{"root", s()},
                {"title", s()},
                {"description", s()},
                {"start_date", s()},
                {"due_date", s()},
                {"estimate", s()},
                {"priority", s()},
                {"checklist", arr()},
                {"labels", arr()},
                {"status", s()},
                {"percent", prop("integer")},
                {"parent", s()},
                {"agent", s()}},
               {"title"});
  if (tool == "task_update")
    return obj({{"root", s()},
                {"task", s()},
                {"user_start", s()},
                {"user_due", s()},
                {"estimate", s()},
                {"links", arr()},
                {"title", s()},
                {"description", s()},
                {"start_date", s()},
                {"due_date", s()},
                {"priority", s()},
                {"checklist", arr()},
                {"labels", arr()},
                {"status", s()},
                {"agent", s()}},
               {"task"});
  // task_link
  return obj({{"root", s()},
              {"task", s()},
              {"kind", s()},
              {"value", s()},
              {"title", s()},
              {"remove", prop("boolean")},
              {"agent", s()}},
             {"task", "kind", "value"});
}

struct Catalogue {
  std::vector<ToolDef> tools;
  std::map<std::string, McpToolAnnotations, std::less<>> annotations;
  std::set<std::string, std::less<>> core;
  std::set<std::string, std::less<>> fill;
  std::set<std::string, std::less<>> tag;
  std::map<std::string, std::string, std::less<>> guides;
  std::vector<PlannerToolOp> plannerOps;
};

// Start-up assembly in its fixed order: base tools with schemas and hints,
// then the planner tools, then the task tools.
Catalogue build() {
  Catalogue c;
  c.tools = baseTools();
  struct Hint {
    std::string_view tool, title;
    bool r, d, i;
  };
  static constexpr Hint kBaseHints[] = {
      {"code_help", "Zorvane reference", true, false, true},
      {"memory_set", "Write project memory", false, true, false},
      {"memory_get", "Read project memory and timeline", true, false, true},
      {"notes_set", "Write project notes", false, true, false},
      {"notes_get", "Read project notes", true, false, true},
      {"code_context", "Symbol source and dependencies", true, false, true},
      {"code_query", "Search symbols", true, false, true},
      {"code_edit", "Edit file", false, true, false},
      {"agents_msg", "Message other agents", false, false, false},
      {"code_lock", "File lock (plugin hooks)", false, false, true},
  };
  for (const Hint& h : kBaseHints) {
    McpToolAnnotations a;
    a.title =
        h.tool == "code_help" ? std::string(brand::kName) + " reference" : std::string(h.title);
    a.readOnlyHint = h.r;
    a.destructiveHint = h.d;
    a.idempotentHint = h.i;
    c.annotations[std::string(h.tool)] = a;
  }
  for (ToolDef& t : c.tools)
    t.annotations = c.annotations.at(t.name);
  c.core = {"memory_set", "memory_get",   "notes_set", "notes_get",
            "code_query", "code_context", "code_edit", "agents_msg"};
  c.fill = {"memory_set", "notes_set", "agents_msg", "memory_get"};
  c.tag = {"code_edit", "code_lock"};
  c.guides = detail::baseGuideTexts();

  std::map<std::string, std::string, std::less<>> plannerGuides = detail::plannerGuideTexts();
  for (const PlannerRow& p : kPlanner) {
    ToolDef t{std::string(p.tool), std::string(p.description), plannerSchema(p.tool), std::nullopt};
    McpToolAnnotations a;
    a.title = "Planner: " + std::string(p.op);
    a.idempotentHint = p.idempotent;
    c.annotations[t.name] = a;
    t.annotations = a;
    if (p.core) c.core.insert(t.name);
    c.fill.insert(t.name);
    c.guides[t.name] = plannerGuides[t.name];
    c.plannerOps.push_back({p.tool, p.op});
    c.tools.push_back(std::move(t));
  }

  ToolDef tasksGet{"tasks_get",
                   "Who does what: every agent session and agentic task of the project with "
                   "state, turns, context, % from cache, warm/cold, idle minutes, estimated cost "
                   "and restarts from zero. Numbers only.",
                   obj({{"root", prop("string", "Project root (absolute path)")},
                        {"id", prop("string", "One task id or session code: details")},
                        {"status", prop("string", "running (default) or all")},
                        {"all", prop("boolean", "Every registered project")},
                        {"format", prop("string", "text (default) or json")}}),
                   std::nullopt};
  ToolDef tasksReport{
      "tasks_report",
      "End-of-work usage report of a task or session (default: yours): duration, turns, "
      "new/cached/output tokens, % cache, estimated cost, restarts from zero, files read, "
      "children, vs project average.",
      obj({{"root", prop("string", "Project root (absolute path)")},
           {"id", prop("string", "Task id or session code (default: yours)")},
           {"format", prop("string", "text (default), json or csv")},
           {"agent", prop("string", "Your agent name (filled automatically)")}}),
      std::nullopt};
  McpToolAnnotations ga{"Agent tasks and sessions", true, false, true, false};
  McpToolAnnotations ra{"Usage report of a task", true, false, true, false};
  c.annotations["tasks_get"] = ga;
  c.annotations["tasks_report"] = ra;
  tasksGet.annotations = ga;
  tasksReport.annotations = ra;
  c.fill.insert("tasks_report");
  c.tools.push_back(std::move(tasksGet));
  c.tools.push_back(std::move(tasksReport));
  return c;
}

const Catalogue& catalogue() {
  static const Catalogue c = build();
  return c;
}

}  // namespace

Json toolAnnotationsToJson(const McpToolAnnotations& a) {
  Json j = Json::object();
  j["title"] = a.title;
  j["readOnlyHint"] = a.readOnlyHint;
  j["destructiveHint"] = a.destructiveHint;
  j["idempotentHint"] = a.idempotentHint;
  j["openWorldHint"] = a.openWorldHint;
  return j;
}

Json toolDefToJson(const ToolDef& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["inputSchema"] = t.inputSchema;
  if (t.annotations) j["annotations"] = toolAnnotationsToJson(*t.annotations);
  return j;
}

Json prop(std::string_view type, std::string_view desc) {
  Json j = Json::object();
  if (!desc.empty()) j["description"] = std::string(desc);
  if (!type.empty()) j["type"] = std::string(type);
  return j;
}

Json arrayProp(std::string_view desc, const Json& items) {
  Json j = Json::object();
  if (!desc.empty()) j["description"] = std::string(desc);
  if (!items.is_null()) j["items"] = items;
  j["type"] = "array";
  return j;
}

Json obj(const std::vector<std::pair<std::string, Json>>& properties,
         const std::vector<std::string>& required) {
  Json props = Json::object();
  for (const auto& [k, v] : properties)
    props[k] = v;
  Json j = Json::object();
  j["properties"] = sortedObjectDeep(props);
  if (!required.empty()) j["required"] = required;
  j["type"] = "object";
  return j;
}

const std::vector<ToolDef>& mcpToolCatalogue() {
  return catalogue().tools;
}

const ToolDef* findTool(std::string_view name) {
  for (const ToolDef& t : catalogue().tools)
    if (t.name == name) return &t;
  return nullptr;
}

bool toolTakesRoot(std::string_view name) {
  const ToolDef* t = findTool(name);
  if (t == nullptr || !t->inputSchema.is_object()) return false;
  auto it = t->inputSchema.find("properties");
  return it != t->inputSchema.end() && it->is_object() && it->contains("root");
}

const std::map<std::string, McpToolAnnotations, std::less<>>& toolAnnotationTable() {
  return catalogue().annotations;
}

const std::set<std::string, std::less<>>& coreProfileTools() {
  return catalogue().core;
}
const std::set<std::string, std::less<>>& agentFillTools() {
  return catalogue().fill;
}
const std::set<std::string, std::less<>>& agentTagTools() {
  return catalogue().tag;
}

const std::vector<PlannerToolOp>& plannerToolOps() {
  return catalogue().plannerOps;
}

std::string_view plannerOpOf(std::string_view tool) {
  for (const PlannerToolOp& p : catalogue().plannerOps)
    if (p.tool == tool) return p.op;
  return {};
}

const std::map<std::string, std::string, std::less<>>& toolGuides() {
  return catalogue().guides;
}

}  // namespace zv::mcp
