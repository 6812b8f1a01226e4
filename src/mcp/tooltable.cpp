/*
 * Keeps the run's tool table and answers lookups on it. A registration goes through addEntry,
 * which copies the table under a lock, changes the copy and publishes it with a freshly built
 * listing, so lookups read snapshots without taking that lock. A handler lookup tries the test
 * overrides, then the registered entries, then the built-in least forms. The definitions shown to
 * clients come from the listing alone, so a tool can be callable without being listed. toolSpec
 * joins definition, rules and handler for one call.
 */
#include "mcp/tooltable.h"

#include <mutex>

#include "base/seam.h"
#include "mcp/agentsmsg.h"
#include "mcp/catalogue.h"
#include "mcp/codeedit.h"
#include "mcp/testing/tooltable.h"
#include "mcp/tools.h"
#include "projects/services.h"
#include "writes/codelock.h"

namespace zv::mcp {

namespace {

// The listed definitions of a table in the fixed order: the own ones, and
// the registered ones of the other names.
std::vector<ToolDef> listingOf(const ToolTable& t) {
  std::vector<ToolDef> out;
  for (std::string_view name : toolListOrder()) {
    // The own definition is asked for first, so a registered entry can't replace it in the list. A
    // name with neither kind of definition is left out, even when it has a handler.
    if (const ToolDef* own = ownToolDef(name)) {
      out.push_back(*own);
    } else if (auto it = t.find(name); it != t.end() && it->second.def) {
      out.push_back(*it->second.def);
    }
  }
  return out;
}

// The run's table: registrations take mu (one writer at a time, each adding
// its own names) and write the table and its listing together; readers take
// the snapshots.
struct TableState {
  std::mutex mu;
  Seam<ToolTable> table;
  Seam<std::vector<ToolDef>> listing;  // listingOf(table)
  Seam<ToolTable> overrides;           // a test's handlers, looked at first

  // Publishes the own definitions at once, so a list read before the first registration is not
  // empty of them.
  TableState() { listing.set(listingOf({})); }
  // Under mu.
  void setTable(ToolTable t) {
    // The listing has to be built before t is moved into the table; the other way round it would
    // be built from a moved-from map.
    listing.set(listingOf(t));
    table.set(std::move(t));
  }
};

TableState& tableState() {
  return projects::services().state<TableState>();
}

McpResp notTracked(const ToolCall& c) {
  return textResp(c.id, c.tool + ": agent sessions and tasks are not tracked yet in this build.");
}

// plannerTool gives no value for a name it doesn't answer; that becomes a kBadCall error rather
// than an empty reply.
McpResp plannerCall(const ToolCall& c) {
  std::optional<McpResp> r = plannerTool(c.id, c.tool, c.args, c.sdb, c.root);
  return r ? std::move(*r) : errorResp(c.id, kBadCall, "unknown tool: " + c.tool);
}

// Copy, check, change and publish happen under one lock, so two areas registering at the same time
// can't lose each other's entry. A refusal returns before anything is published and leaves the
// table as it was.
Status addEntry(std::string_view area, std::string name, ToolEntry e) {
  TableState& s = tableState();
  std::lock_guard lk(s.mu);
  ToolTable t = s.table.get();
  if (auto it = t.find(name); it != t.end() && it->second.area != area)
    return Status::invalidArgument("register tool " + name + ": already registered by " +
                                   it->second.area);
  // The area is filled in here, which is why the callers pass an entry with an empty one. The
  // ownership check above compares against this field on the next registration of the name.
  e.area = std::string(area);
  t[std::move(name)] = std::move(e);
  s.setTable(std::move(t));
  return Status::ok();
}

}  // namespace

// Built once, on the first call, and not changed afterwards, so the returned reference stays valid
// and can be read from several threads.
const std::map<std::string, ToolHandler, std::less<>>& leastToolHandlers() {
  static const std::map<std::string, ToolHandler, std::less<>> table = [] {
    std::map<std::string, ToolHandler, std::less<>> t;
    t["code_memory"] = [](const ToolCall& c) { return textResp(c.id, least::legacyCodeMemory()); };
    t["code_query"] = codeQueryTool;
    t["code_context"] = codeContextTool;
    t["code_help"] = codeHelpTool;
    t["code_edit"] = [](const ToolCall& c) { return codeEditCall(c); };
    t["code_lock"] = [](const ToolCall& c) {
      return textResp(c.id, writes::teamLockCallSt(c.root, c.store, c.args));
    };
    t["agents_msg"] = [](const ToolCall& c) { return agentsMsgCall(c); };
    for (std::string_view p : plannerToolNames())
      t[std::string(p)] = plannerCall;
    t["tasks_get"] = notTracked;
    t["tasks_report"] = notTracked;
    t["session_hook"] = [](const ToolCall& c) { return textResp(c.id, "ok"); };
    return t;
  }();
  return table;
}

// Both the map and the plain default are static, so the reference outlives the call and toolSpec
// can keep its address. A name without an entry gets the default rules: messages delivered, the
// other flags off.
const ToolRules& toolRules(std::string_view name) {
  static const std::map<std::string, ToolRules, std::less<>> rules = [] {
    std::map<std::string, ToolRules, std::less<>> r;
    r["code_memory"].answeredFirst = true;
    r["session_hook"].routesHook = true;
    for (const char* t : {"code_query", "code_context", "code_help"})
      r[t].keepsRoots = true;
    r["agents_msg"].ownCodename = true;
    r["code_lock"].ownCodename = true;
    r["code_lock"].deliversMessages = false;
    return r;
  }();
  static const ToolRules plain;
  auto it = rules.find(name);
  return it == rules.end() ? plain : it->second;
}

// The list holds the snapshot itself; a later registration publishes a new vector and doesn't
// alter this one.
ToolList mcpToolCatalogue() {
  return ToolList{tableState().listing.ref()};
}

std::shared_ptr<const ToolDef> findTool(std::string_view name) {
  std::shared_ptr<const std::vector<ToolDef>> l = tableState().listing.ref();
  // The returned pointer aims at one element but shares ownership of the whole vector, so the
  // definition stays valid after a newer listing replaces this one. No copy of the definition is
  // made.
  for (const ToolDef& t : *l)
    if (t.name == name) return std::shared_ptr<const ToolDef>(l, &t);
  return nullptr;
}

// Looks only at the listed schema: a callable name without a listing gives false, as does a schema
// without a "properties" object.
bool toolTakesRoot(std::string_view name) {
  std::shared_ptr<const ToolDef> t = findTool(name);
  if (t == nullptr || !t->inputSchema.is_object()) return false;
  auto it = t->inputSchema.find("properties");
  return it != t->inputSchema.end() && it->is_object() && it->contains("root");
}

ToolSpec toolSpec(std::string_view name) {
  ToolSpec s;
  s.schema = findTool(name);
  s.rules = &toolRules(name);
  // An unknown tool still gets a spec, with a null schema, the plain rules and an empty handler;
  // the caller has to test the handler before calling it.
  s.handler = toolHandler(name);
  return s;
}

Status registerTool(std::string_view area, ToolDef def, ToolHandler handler) {
  if (def.name.empty() || !handler)
    return Status::invalidArgument("register tool: a name and a handler are needed");
  if (!toolListed(def.name))
    return Status::invalidArgument("register tool " + def.name + ": no list shows this name");
  if (ownToolDef(def.name) != nullptr)
    return Status::invalidArgument("register tool " + def.name + ": defined by mcp");
  // The name is copied out first because def is moved into the entry within the same call, and the
  // order in which arguments are evaluated is not fixed.
  std::string name = def.name;
  return addEntry(
      area, std::move(name),
      ToolEntry{{}, std::move(handler), std::make_shared<const ToolDef>(std::move(def))});
}

// Unlike the overload with a definition, this one doesn't check the name against the fixed order.
// The entry replaces the area's earlier one whole, so a tool registered before with a definition
// drops out of the listing, unless its definition is an own one.
Status registerTool(std::string_view area, std::string name, ToolHandler handler) {
  if (name.empty() || !handler)
    return Status::invalidArgument("register tool: a name and a handler are needed");
  return addEntry(area, std::move(name), ToolEntry{{}, std::move(handler), nullptr});
}

Status registerPlannerTools(std::string_view area, std::vector<ToolOpDef> tools,
                            PlannerAgentOp op) {
  if (!op) return Status::invalidArgument("register planner tools: an operation is needed");
  for (ToolOpDef& p : tools) {
    if (!isPlannerTool(p.def.name))
      return Status::invalidArgument("register planner tools: " + p.def.name +
                                     " is not a planner tool");
    // The handler is made from the tool's operation word before the definition is moved away. op
    // is passed on as a copy for each tool, since the following ones need it too. The loop stops
    // at the first refusal, and the tools registered before it stay registered.
    ToolHandler h = plannerToolHandler(op, std::move(p.op));
    ZV_RETURN_IF_ERROR(registerTool(area, std::move(p.def), std::move(h)));
  }
  return Status::ok();
}

ToolHandler toolHandler(std::string_view name) {
  TableState& s = tableState();
  // Overrides come before the table, so a test can replace a handler without touching
  // registrations. The handler is returned by value and doesn't depend on the snapshot staying
  // alive.
  const std::shared_ptr<const ToolTable> o = s.overrides.ref();
  if (auto it = o->find(name); it != o->end()) return it->second.handler;
  const std::shared_ptr<const ToolTable> t = s.table.ref();
  if (auto it = t->find(name); it != t->end()) return it->second.handler;
  const auto& least = leastToolHandlers();
  if (auto it = least.find(name); it != least.end()) return it->second;
  return {};
}

namespace testing {

// Replaces the whole table, earlier registrations included, and rebuilds the listing from the new
// one. It takes the same lock as addEntry, so it can't fall between that function's read and its
// write.
void setToolTable(ToolTable t) {
  TableState& s = tableState();
  std::lock_guard lk(s.mu);
  s.setTable(std::move(t));
}

ToolTable toolTable() {
  return tableState().table.get();
}

// Overrides change which handler answers, not what is listed: the listing is not rebuilt, and
// definitions in these entries are not shown.
void setToolOverrides(ToolTable t) {
  tableState().overrides.set(std::move(t));
}

ToolTable toolOverrides() {
  return tableState().overrides.get();
}

}  // namespace testing

}  // namespace zv::mcp
