/*
 * Builds the fixed tables of the tool catalogue once and hands out read-only access to them. The
 * first call to any accessor runs build(), which joins the base, planner and task names into one
 * order, takes the definitions from ownTools() and the texts from the guide functions, and fills
 * the sets for the core profile and the agent arguments. The planner names are written once and
 * flow from there into the order, two of the sets and the guides, so a change to them reaches all
 * of these.
 */
#include "mcp/catalogue.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/brand.h"
#include "mcp/guides.h"

namespace zv::mcp {

namespace {

// The array order is the order in the tool list. The views point at string literals, so copies of
// them stay valid for the whole run.
constexpr std::string_view kPlannerNames[] = {
    "task_take",   "task_progress", "task_subtask_add", "task_propose_done",
    "task_create", "task_update",   "task_link",
};

// The MCP area's own tools with their hints.
std::vector<ToolDef> ownTools() {
  // The second argument of obj names the required properties. The three flags after a title are
  // read-only, destructive and idempotent, in that order.
  std::vector<ToolDef> t;
  t.push_back({"code_help",
               "Long help. With tool=<name>: that tool's full guide (formats, examples, rules). "
               "Without: the version-matched " +
                   std::string(brand::kName) +
                   " reference and the tools hidden by the core profile.",
               obj({{"tool", prop("string", "Tool name to get the full guide for")}}),
               McpToolAnnotations{std::string(brand::kName) + " reference", true, false, true}});
  t.push_back(
      {"code_context", "Source of one symbol plus the functions it calls.",
       obj({{"root", rootArgProp()},
            {"agent", filledAgentProp()},
            {"name", prop("string", "Exact symbol name (case-sensitive)")},
            {"file", prop("string", "Pick one of several same-name symbols: path or path:line")},
            {"max_tokens", prop("integer", "Token budget for dependencies (default 1500)")}},
           {"name"}),
       McpToolAnnotations{"Symbol source and dependencies", true, false, true}});
  t.push_back({"code_query",
               "Find symbols by name, keyword or intent; one line per hit (kind, signature, "
               "file:line). Start here to locate code.",
               obj({{"root", rootArgProp()},
                    {"agent", filledAgentProp()},
                    {"query", prop("string", "Name, keyword or intent; & AND, | OR, ! NOT")},
                    {"max_tokens", prop("integer", "Token budget for the answer (default 1000)")},
                    {"with_memory", prop("boolean", "Append the recent-activity line")}},
                   {"query"}),
               McpToolAnnotations{"Search symbols", true, false, true}});
  // Only agent is required in the schema, because each mode needs other arguments: replacing a
  // symbol takes symbol and content, anchored edits take file and edits.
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
            {"agent", stableAgentProp()},
            {"root", rootArgProp()}},
           {"agent"}),
       McpToolAnnotations{"Edit file", false, true, false}});
  // Text is not marked required, as op=list has none. All three hints are false: even a list
  // changes state by marking messages delivered, and a repeated list answers differently from the
  // first.
  t.push_back({"agents_msg",
               "Ephemeral message to other agents on this project (1h TTL), delivered with their "
               "next call. op=list reads yours now.",
               obj({{"op", prop("string", "post (default) | list")},
                    {"text", prop("string", "op=post: message, max 500 chars")},
                    {"to", prop("string", "op=post: target agent; omit to broadcast")},
                    {"agent", stableAgentProp()},
                    {"root", rootArgProp()}},
                   {"agent"}),
               McpToolAnnotations{"Message other agents", false, false, false}});
  return t;
}

// The std::less<> comparator lets the sets and maps be searched with a string_view without
// building a std::string first.
struct Catalogue {
  std::vector<std::string_view> order;
  std::vector<std::string_view> planner;
  std::vector<ToolDef> own;
  std::set<std::string, std::less<>> core;
  std::set<std::string, std::less<>> fill;
  std::set<std::string, std::less<>> tag;
  std::map<std::string, std::string, std::less<>> guides;
};

// The fixed order: the base tools, then the planner tools, then the task
// tools.
Catalogue build() {
  Catalogue c;
  c.order = {"code_help",    "memory_set", "memory_get", "notes_set",  "notes_get",
             "code_context", "code_query", "code_edit",  "agents_msg", "code_lock"};
  c.planner.assign(std::begin(kPlannerNames), std::end(kPlannerNames));
  // Ten base names plus seven planner names make 17 here; the two task tools pushed next bring the
  // order to 19.
  c.order.insert(c.order.end(), c.planner.begin(), c.planner.end());
  c.order.push_back("tasks_get");
  c.order.push_back("tasks_report");
  c.own = ownTools();
  // The core set ends at 14 names: these 8 and, from the loop below, 6 of the 7 planner tools.
  // code_help, code_lock, tasks_get and tasks_report stay outside it.
  c.core = {"memory_set", "memory_get",   "notes_set", "notes_get",
            "code_query", "code_context", "code_edit", "agents_msg"};
  c.fill = {"memory_set", "notes_set", "agents_msg", "memory_get", "tasks_report"};
  c.tag = {"code_edit", "code_lock"};
  c.guides = detail::baseGuideTexts();
  // Not const, since the loop reads it with operator[]; a planner name with no text here would
  // therefore get an empty guide instead of an error.
  std::map<std::string, std::string, std::less<>> plannerGuides = detail::plannerGuideTexts();
  for (std::string_view p : c.planner) {
    const std::string name(p);
    // task_link is the one planner tool outside the core set; it still joins the fill set and gets
    // its guide.
    if (name != "task_link") c.core.insert(name);
    c.fill.insert(name);
    c.guides[name] = plannerGuides[name];
  }
  return c;
}

const Catalogue& catalogue() {
  // Building on the first call, not at program start, keeps the tables independent of the order in
  // which other files initialise their statics.
  static const Catalogue c = build();
  return c;
}

}  // namespace

const std::vector<std::string_view>& toolListOrder() {
  return catalogue().order;
}

bool toolListed(std::string_view name) {
  const std::vector<std::string_view>& o = catalogue().order;
  // The match is exact and case-sensitive, and says nothing about whether the tool is registered
  // in this run.
  return std::find(o.begin(), o.end(), name) != o.end();
}

const ToolDef* ownToolDef(std::string_view name) {
  // The returned pointer leads into the static vector, which does not change after build(), so
  // callers may keep it.
  for (const ToolDef& t : catalogue().own)
    if (t.name == name) return &t;
  return nullptr;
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

const std::vector<std::string_view>& plannerToolNames() {
  return catalogue().planner;
}

bool isPlannerTool(std::string_view name) {
  const std::vector<std::string_view>& p = catalogue().planner;
  // Decided by name alone, so it holds even when no planner tool has been registered.
  return std::find(p.begin(), p.end(), name) != p.end();
}

const std::map<std::string, std::string, std::less<>>& toolGuides() {
  return catalogue().guides;
}

}  // namespace zv::mcp
