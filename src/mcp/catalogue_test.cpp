// The tool catalogue, the profiles and listing, the guides and the reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.h"

#include "base/machinestate.h"
#include "base/published.h"
#include "base/testing/published.h"
#include "mcp/guides.h"
#include "mcp/install.h"
#include "mcp/profiles.h"
#include "mcp/tooltable.h"
#include "projects/services.h"

namespace zv::mcp {
namespace {

// Keeps the array's order, so comparing the result checks the sequence of the tools as well as
// their presence.
std::vector<std::string> names(const Json& arr) {
  std::vector<std::string> out;
  for (const Json& t : arr)
    out.push_back(t["name"].get<std::string>());
  return out;
}

// A services object of the test's own, with the MCP install's tools.
struct OwnRun {
  // The member order matters: svc must exist before in is built from it, and outlives it on
  // destruction. The constructor body runs after both, so installMCP finds this services object in
  // place.
  projects::Services svc;
  projects::Services::Install in{svc};
  OwnRun() { EXPECT_TRUE(installMCP().isOk()); }
};

// Reads the list anew at each call, so it reflects what has been registered up to that moment.
std::vector<std::string> listedNames() {
  std::vector<std::string> got;
  for (const ToolDef& t : mcpToolCatalogue())
    got.push_back(t.name);
  return got;
}

TEST(Catalogue, TheFixedOrderListsWhatTheRunHolds) {
  const std::vector<std::string_view> want = {
      "code_help",    "memory_set",    "memory_get",       "notes_set",         "notes_get",
      "code_context", "code_query",    "code_edit",        "agents_msg",        "code_lock",
      "task_take",    "task_progress", "task_subtask_add", "task_propose_done", "task_create",
      "task_update",  "task_link",     "tasks_get",        "tasks_report"};
  EXPECT_EQ(toolListOrder(), want);
  {
    // A bare run lists the own tools only.
    projects::Services svc;
    // The inner scope ends this install before OwnRun makes its own, so the two services objects
    // do not overlap.
    projects::Services::Install in(svc);
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"code_help", "code_context", "code_query",
                                                       "code_edit", "agents_msg"}));
    // memory_set has a place in the fixed order, but without the MCP install nobody registered it,
    // and a lookup finds registered tools only.
    EXPECT_FALSE(findTool("memory_set"));
  }
  OwnRun run;
  // An area's definition takes its place in the order, whenever it registers.
  ToolHandler h = [](const ToolCall& c) { return textResp(c.id, "x"); };
  // Registered in reverse on purpose of the check: tasks_report goes in before code_lock, yet the
  // list below shows code_lock first, as in the fixed order.
  ASSERT_TRUE(
      registerTool("agents", ToolDef{"tasks_report", "r", obj({}), std::nullopt}, h).isOk());
  ASSERT_TRUE(registerTool("agents", ToolDef{"code_lock", "l", obj({}), std::nullopt}, h).isOk());
  EXPECT_EQ(listedNames(),
            (std::vector<std::string>{"code_help", "memory_set", "memory_get", "notes_set",
                                      "notes_get", "code_context", "code_query", "code_edit",
                                      "agents_msg", "code_lock", "tasks_report"}));
  // The same area replaces its definition; the list follows.
  ASSERT_TRUE(registerTool("agents", ToolDef{"code_lock", "l2", obj({}), std::nullopt}, h).isOk());
  // The description tells the two definitions apart: "l" came first and "l2" must have taken its
  // place, with no second entry.
  EXPECT_EQ(findTool("code_lock")->description, "l2");

  // One row for each ground of refusal: a name held by another area, a name no list shows, a name
  // the MCP area defines itself, and an empty name.
  struct Refused {
    const char* area;
    const char* name;
    const char* why;
  } refused[] = {
      {"tasks", "code_lock", "register tool code_lock: already registered by agents"},
      {"agents", "session_hook", "register tool session_hook: no list shows this name"},
      {"agents", "code_query", "register tool code_query: defined by mcp"},
      {"agents", "", "register tool: a name and a handler are needed"},
  };
  // The handler is a valid one in every row, so the last row is refused for its empty name alone.
  for (const Refused& r : refused) {
    Status s = registerTool(r.area, ToolDef{r.name, "", obj({}), std::nullopt}, h);
    EXPECT_EQ(s.message(), r.why) << r.name;
  }
  // A refused registration must leave the table as it was, so the definition of the first area
  // still stands.
  EXPECT_EQ(findTool("code_lock")->description, "l2");
  // A handler alone lists nothing.
  ASSERT_TRUE(registerTool("knowledge", "code_memory", h).isOk());
  // code_memory was registered with a handler but no definition, which makes it callable without
  // giving it a list entry.
  EXPECT_FALSE(findTool("code_memory"));
  // Nine tools from the MCP install plus code_lock and tasks_report make 11; the refused names and
  // code_memory add nothing.
  EXPECT_EQ(mcpToolCatalogue().size(), 11u);
}

TEST(Catalogue, OwnAndMemoryToolsWithTheirHints) {
  OwnRun run;
  struct Hint {
    const char* tool;
    const char* title;
    bool r, d, i;
  } hints[] = {
      {"code_help", "Zorvane reference", true, false, true},
      {"memory_set", "Write project memory", false, true, false},
      {"memory_get", "Read project memory and timeline", true, false, true},
      {"notes_set", "Write project notes", false, true, false},
      {"notes_get", "Read project notes", true, false, true},
      {"code_context", "Symbol source and dependencies", true, false, true},
      {"code_query", "Search symbols", true, false, true},
      {"code_edit", "Edit file", false, true, false},
      {"agents_msg", "Message other agents", false, false, false},
  };
  // Equal sizes, together with the lookup of each row, mean that no listed tool lacks a row. A
  // tool added to the install needs one here too.
  ASSERT_EQ(mcpToolCatalogue().size(), std::size(hints));
  for (const Hint& h : hints) {
    std::shared_ptr<const ToolDef> t = findTool(h.tool);
    ASSERT_NE(t, nullptr) << h.tool;
    Json a = toolDefToJson(*t)["annotations"];
    // The whole object is compared, so an extra or absent hint fails as well. openWorldHint is
    // expected to be false for each of these tools.
    EXPECT_EQ(a.dump(), Json::object({{"title", h.title},
                                      {"readOnlyHint", h.r},
                                      {"destructiveHint", h.d},
                                      {"idempotentHint", h.i},
                                      {"openWorldHint", false}})
                            .dump())
        << h.tool;
  }
}

TEST(Catalogue, SchemasFollowTheirRules) {
  OwnRun run;
  // The key itself must be absent when nothing is required; an empty array would fail here.
  for (const char* t : {"memory_set", "memory_get", "notes_set", "notes_get", "code_help"})
    EXPECT_FALSE(findTool(t)->inputSchema.contains("required")) << t;
  EXPECT_EQ(findTool("code_edit")->inputSchema["required"], Json::array({"agent"}));
  EXPECT_EQ(findTool("agents_msg")->inputSchema["required"], Json::array({"agent"}));
  EXPECT_EQ(findTool("code_context")->inputSchema["required"], Json::array({"name"}));
  EXPECT_EQ(findTool("code_query")->inputSchema["required"], Json::array({"query"}));
  // Both notes tools share one schema, so a property added for one of them must also appear for
  // the other.
  EXPECT_EQ(findTool("notes_set")->inputSchema, findTool("notes_get")->inputSchema);
  // A JSON Schema property without a type accepts any kind of value; the description is then the
  // only guidance a caller gets.
  const Json& value = findTool("notes_get")->inputSchema["properties"]["value"];
  EXPECT_TRUE(value.contains("description"));
  EXPECT_FALSE(value.contains("type"));
  // These counts include root and agent where present, and must be changed together with the
  // properties of each tool.
  EXPECT_EQ(findTool("memory_set")->inputSchema["properties"].size(), 20u);
  EXPECT_EQ(findTool("memory_get")->inputSchema["properties"].size(), 13u);
  EXPECT_EQ(findTool("notes_get")->inputSchema["properties"].size(), 24u);

  // Every listed tool but code_help takes root; names no list shows take none.
  for (const ToolDef& t : mcpToolCatalogue())
    EXPECT_EQ(toolTakesRoot(t.name), t.name != "code_help") << t.name;
  // task_take stands in the fixed order but is not registered in this run, so it counts as not
  // listed, just like a name that does not exist.
  for (const char* t : {"session_hook", "code_memory", "task_take", "nope"})
    EXPECT_FALSE(toolTakesRoot(t)) << t;
  // Schema members are written in ascending key order at every depth.
  EXPECT_EQ(
      encodeJSON(findTool("code_query")->inputSchema["properties"]["query"]),
      R"({"description":"Name, keyword or intent; \u0026 AND, | OR, ! NOT","type":"string"})");
  // The checks below compare positions in the encoded text, because comparing parsed values might
  // not reveal a change in member order.
  std::string edit = encodeJSON(findTool("code_edit")->inputSchema);
  EXPECT_LT(edit.find("\"agent\""), edit.find("\"base_hash\""));
  EXPECT_LT(edit.find("\"properties\""), edit.find("\"required\""));
  // The closing brace in the pattern ties type to the end of an object, where ascending order puts
  // it after properties and required.
  EXPECT_LT(edit.find("\"required\""), edit.find("\"type\":\"object\"}"));
}

TEST(Profiles, NormalizeAndList) {
  // The second argument of the call is the fallback. Case and outer spaces are ignored and "all"
  // means full, while "fulll" shows that a near miss is not accepted and falls back to core.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"full", "full"}, {" ALL ", "full"}, {"Full", "full"},      {"core", "core"},
               {"", "core"},     {"fulll", "core"}, {"everything", "core"}};
  for (const Case& c : cases)
    EXPECT_EQ(normalizeMCPProfile(c.in, "core"), c.out) << c.in;

  OwnRun run;
  auto core = parseJSON(toolsListJSONFor("core"));
  ASSERT_TRUE(core.isOk());
  // The core set also holds six planner tools, but none is registered in this run, so only these
  // eight appear, in list order and not in the set's alphabetical order.
  EXPECT_EQ(names(*core),
            (std::vector<std::string>{"memory_set", "memory_get", "notes_set", "notes_get",
                                      "code_context", "code_query", "code_edit", "agents_msg"}));
  auto full = parseJSON(toolsListJSONFor("full"));
  ASSERT_TRUE(full.isOk());
  // The eight core tools and code_help.
  EXPECT_EQ(full->size(), 9u);
  EXPECT_EQ(toolsListJSON(), toolsListJSONFor("full"));
  // Member order of a tool entry.
  std::string first = encodeJSON((*full)[0]);
  // At the top level of an entry name comes before description, unlike the schema members, which
  // are sorted by key.
  EXPECT_EQ(first.rfind("{\"name\":\"code_help\",\"description\":", 0), 0u);
}

TEST(Profiles, ReplacerKeepsTheListValidJSON) {
  // The replacer works on text that is already encoded JSON. A curly double quote must therefore
  // become an escaped one, since a bare quote would end the string early; curly single quotes need
  // no escape.
  EXPECT_EQ(toolListReplacer("\"a\xE2\x80\x94"
                             "b \xE2\x86\x92 c\xE2\x80\xA6 \xC2\xB7 \xE2\x80\x9Cq\xE2\x80\x9D "
                             "\xE2\x80\x98s\xE2\x80\x99\""),
            "\"a-b -> c... - \\\"q\\\" 's'\"");
  // Parsing the result shows that the escaped quotes survive as part of the value: the decoded
  // text reads say "hi" <- x.
  auto v = parseJSON(toolListReplacer("{\"d\":\"say \xE2\x80\x9Chi\xE2\x80\x9D \xE2\x86\x90 x\"}"));
  ASSERT_TRUE(v.isOk());
  EXPECT_EQ((*v)["d"], "say \"hi\" <- x");
  // The encoded list holds no character the replacer would change.
  std::string list = toolsListJSON();
  EXPECT_EQ(list, toolListReplacer(list));
  // Looks for the dash directly, since the comparison above would also pass if the replacer
  // overlooked it.
  EXPECT_EQ(list.find("\xE2\x80\x94"), std::string::npos);
}

TEST(Profiles, HiddenByCoreProfileNamesTheListedToolsOutsideIt) {
  OwnRun run;
  // Of the nine tools in this run only code_help is outside the core set. Its line carries just
  // the first sentence of the description, "Long help.", and not the full text.
  EXPECT_EQ(hiddenByCoreProfile(),
            "Tools not listed by the core profile (callable by name; list them with "
            "/mcp?profile=full):\n"
            "code_help - Long help.\n");
}

TEST(Guides, EveryCatalogueToolHasOneAndTheHiddenNamesNone) {
  // Goes through the fixed order, not the run's list, so planner and task tools are covered
  // although no area has registered them here.
  for (std::string_view n : toolListOrder()) {
    const std::string name(n);
    auto g = toolGuideText(name);
    ASSERT_TRUE(g.has_value()) << name;
    // rfind with position 0 matches only at the start, so the guide must open with its own name as
    // heading.
    EXPECT_EQ(g->rfind("# " + name + "\n\n", 0), 0u) << name;
    const bool planner = isPlannerTool(name);
    const bool task = name == "tasks_get" || name == "tasks_report";
    const char* heading =
        planner || task ? "Parameters (root = absolute project path):\n"
                        : "Parameters (root = absolute project path, on every project tool):\n";
    EXPECT_NE(g->find(heading), std::string::npos) << name;
    if (planner) {
      EXPECT_NE(g->find("- agent: filled automatically"), std::string::npos) << name;
    }
  }
  // The lookup trims the name, so spaces and tabs around it do not matter.
  EXPECT_EQ(toolGuideText("  code_edit\t"), toolGuideText("code_edit"));
  EXPECT_FALSE(toolGuideText("session_hook"));
  EXPECT_FALSE(toolGuideText("code_memory"));
  EXPECT_NE(toolGuideText("code_edit")->find("Controlled write. Exactly ONE of three modes:"),
            std::string::npos);
  EXPECT_NE(toolGuideText("task_update")->find("never report time by hand."), std::string::npos);
}

TEST(Guides, ReferenceFromPublishedNotes) {
  // Received notes belong to the run: one of its own starts with none.
  MachineState machine;  // its own published notes: nothing received yet
  MachineState::Install installed(machine);
  // Nothing received: a build with a service address asks to check the
  // network; this one, which has none, says so and what works without it.
  EXPECT_EQ(zorvaneHelpTextFor({}, true), kNoHelpConnectionText);
  EXPECT_EQ(zorvaneHelpText(), std::string(kNoServiceText));
  EXPECT_EQ(zorvaneHelpText().find("network"), std::string::npos);
  // Receiving an empty set of notes is a different state from having received none, and the text
  // changes accordingly.
  setAIInfo({});
  EXPECT_EQ(zorvaneHelpText(),
            "Connected to the server, but no AI-facing documentation has been published yet for "
            "this channel.");
  // The entries are given oldest first and cover the edge cases: 1.1 has no date, an empty item
  // among its capabilities, and a marker that cuts its text.
  setAIInfo({{"1.0", "2026-01-02", "first", {}, ""},
             {"1.1", "", "keep [SUPERSEDED old tools", {"a", "", "b"}, "docs"}});
  // For 1.1 the heading has no parentheses, the text stops at "keep", the empty capability gives
  // no bullet, and the paragraph about the cut follows.
  std::string t = zorvaneHelpText();
  EXPECT_EQ(t.rfind("# Zorvane -- AI-facing help (live from server, version-matched)\n\n## v1.1\n\n"
                    "keep\n\nNew capabilities:\n- a\n- b\n\ndocs\n\n(Part of this release",
                    0),
            0u)
      << t;
  // The marker paragraph appears once, for the entry that was cut only.
  EXPECT_EQ(t.find("(Part of this release"), t.rfind("(Part of this release"));
  // Entry 1.0 has a date, shown in parentheses, and neither capabilities nor a cut, so its text is
  // followed directly by a blank line.
  EXPECT_NE(t.find("## v1.0 (2026-01-02)\n\nfirst\n\n"), std::string::npos);
  // The newer version comes first, the reverse of the order in which the entries were set.
  EXPECT_LT(t.find("## v1.1"), t.find("## v1.0"));

  // Without a marker the text comes back untouched, outer spaces included, and the flag is false.
  EXPECT_EQ(currentPartOf("  whole  "), std::make_pair(std::string("  whole  "), false));
  // With two markers the cut is made at the first, the rest is trimmed to "now", and the flag
  // reports the cut.
  EXPECT_EQ(currentPartOf(" now [SUPERSEDED] then [SUPERSEDED"),
            std::make_pair(std::string("now"), true));
}

}  // namespace
}  // namespace zv::mcp
