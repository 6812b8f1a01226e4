// The memory and notes tools over a real project: its sessions and knowledge
// databases and an indexed Go package.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "knowledge/level1.h"
#include "mcp/catalogue.h"
#include "mcp/install.h"
#include "mcp/memtools.h"
#include "mcp/pipeline.h"
#include "mcp/testing/fixture.h"
#include "mcp/tooltable.h"
#include "memory/notehistory.h"
#include "memory/notesref.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "memory/testing/notewait.h"
#include "projects/dbs.h"
#include "projects/registry.h"
#include "projects/timeline.h"

namespace zv::mcp {
namespace {

using testing::McpEnv;

constexpr const char* kGo = R"(package lib

// Total adds the prices.
func Total(xs []int) int {
	s := 0
	for _, x := range xs {
		s += x
	}
	return s
}

var limit = 3
)";

// Two text fields at top level and a checkbox c inside the group g. The nesting lets the tests set
// c by its bare name and then see its answer disappear when g is deleted; answers starts empty so
// that the final comparison with an empty object holds.
constexpr const char* kForm =
    R"({"fields":[{"name":"a","type":"text"},{"name":"b","type":"text"},)"
    R"({"name":"g","type":"group","fields":[{"name":"c","type":"checkbox"}]}],"answers":{}})";

// Runs each test against a fresh indexed project. Most tests go through the installed handlers
// with call, text, refusal, set and get, and check the outcome through note and savings, which
// read the stores directly, so a wrong tool answer cannot hide a wrong write.
class NotesTools : public ::testing::Test {
 protected:
  // The order counts: the Go file must exist before indexProject runs, or the symbol and anchor
  // cases would have no Total to resolve, and installMCP must have run before toolHandler or
  // findTool is asked for a tool.
  void SetUp() override {
    root = env.makeFolder("proj");
    McpEnv::write(root + "/lib/total.go", kGo);
    env.addProject("p1", root);
    store = env.indexProject(root);
    sdb = projects::sessionsDBFor(root);
    ASSERT_TRUE(sdb);
    ASSERT_TRUE(installMCP().isOk());  // the tools and their definitions
  }
  // The Wait test replaces the timing through a setter that lives outside the fixture, so it is
  // put back to the default-constructed values after each test; otherwise an hour-long deadline
  // would carry over to later tests in the same process.
  void TearDown() override { memory::setNotesWaitTiming({}); }

  // Encodes the arguments to JSON text first, so the handler parses them as it would a real call.
  // A tool without a handler fails the expectation and gives an empty response instead of calling
  // nothing. The hook is what op=wait sleeps through; the other operations tested here are called
  // without one.
  McpResp call(const std::string& tool, const Json& args, WaitHook wait = {}) {
    ToolCall c{7, tool, encodeJSON(args), root, store, sdb, "MCP", std::move(wait)};
    ToolHandler h = toolHandler(tool);
    EXPECT_TRUE(h) << tool;
    return h ? h(c) : McpResp{};
  }
  // Expects an answer without a JSON-RPC error. Texts such as "note not found" and "error: ..."
  // pass here, because they are ordinary answers; an answer with no text gives an empty string.
  std::string text(const std::string& tool, const Json& args) {
    McpResp r = call(tool, args);
    EXPECT_FALSE(r.error) << tool << " " << args.dump() << ": "
                          << (r.error ? r.error->message : "");
    auto t = firstText(r);
    return t ? *t : std::string();
  }
  // The -32602 message of a refused call.
  std::string refusal(const std::string& tool, const Json& args) {
    McpResp r = call(tool, args);
    EXPECT_TRUE(r.error) << tool << " " << args.dump();
    // The expectation above does not stop the helper, so it must return here before the missing
    // error is read.
    if (!r.error) return {};
    EXPECT_EQ(r.error->code, kBadCall) << r.error->message;
    return r.error->message;
  }
  std::string set(const Json& args) { return text("notes_set", args); }
  std::string get(const Json& args) { return text("notes_get", args); }
  // Creates a note and gives its id.
  std::string create(Json args) {
    // args is taken by value, so adding the operation does not touch the caller's object.
    args["op"] = "create";
    std::string t = set(args);
    size_t at = t.find("id=");
    EXPECT_NE(at, std::string::npos) << t;
    std::string id = t.substr(at + 3);
    return id.substr(0, id.find(' '));
  }
  // Searches the store's own list instead of asking notes_get, so it also gives the content, which
  // the tool's list leaves out. A missing id is recorded as a failure and an empty note comes
  // back, so the calling test goes on.
  memory::Note note(const std::string& id) {
    for (memory::Note& n : memory::NoteStore::of(sdb).List(0))
      if (n.ID == id) return n;
    ADD_FAILURE() << "no note " << id;
    return {};
  }
  // Records come newest first, which is why the memory_get test finds its first call at index 1.
  std::vector<projects::SavedRecord> savings() { return projects::SavingsStore(sdb).List(); }

  // Declared before the handles so that it is destroyed after them, since members go in reverse
  // order of declaration.
  McpEnv env;
  std::string root;
  StorePtr store;
  SessionsDBPtr sdb;
};

TEST_F(NotesTools, OperationTable) {
  // Kept in a variable for the whole test because two cases below hold a pointer into its
  // characters.
  const std::string help = memory::notesReferenceText();
  // A non-empty refusal is compared in full with the -32602 message; otherwise answer is compared
  // as a prefix, since a list or a help text goes on after it. The operation is trimmed and
  // matched without regard to case, "add" stands for create, and a blank one is taken as list,
  // which notes_set then refuses as a read.
  struct Case {
    const char* tool;
    Json args;
    const char* refusal;  // empty: the answer begins with `answer`
    const char* answer;
  } cases[] = {
      {"notes_get",
       {{"op", "bogus"}},
       "op \"bogus\" writes: call notes_set for it (notes_get answers list | get | wait | history "
       "| help).",
       ""},
      {"notes_get",
       {{"op", "CREATE"}},
       "op \"create\" writes: call notes_set for it (notes_get answers list | get | wait | "
       "history | help).",
       ""},
      {"notes_get",
       {{"op", "add"}},
       "op \"create\" writes: call notes_set for it (notes_get answers list | get | wait | "
       "history | help).",
       ""},
      {"notes_set",
       {{"op", "  Bogus "}, {"title", "x"}},
       "unknown op \"Bogus\" for notes_set/notes_get \xE2\x80\x94 nothing was written and nothing "
       "was read. Valid ops: create, get, list, update, delete, done, check, submit, wait, field, "
       "node, addnode, delnode, history, help.",
       ""},
      {"notes_set", Json::object(),
       "notes_set needs op (create | update | done | check | delete | field | node | addnode | "
       "delnode | submit) \xE2\x80\x94 to read, call notes_get.",
       ""},
      {"notes_set", {{"op", "   "}}, "op \"list\" reads: call notes_get for it.", ""},
      {"notes_set", {{"op", "Wait"}}, "op \"wait\" reads: call notes_get for it.", ""},
      {"notes_set",
       {{"op", "create"}, {"title", " "}, {"content", "  "}},
       "op=create needs a title (and normally content) \xE2\x80\x94 nothing was saved. Example: "
       "notes_set(op:\"create\", kind:\"fact\", title:\"...\", content:\"...\").",
       ""},
      {"notes_get", {{"title", "not an op"}}, "", "["},
      {"notes_get", {{"op", "LIST"}}, "", "["},
      {"notes_get", {{"op", 5}}, "", "["},  // a wrongly typed op is absent
      {"notes_set", {{"op", "HELP"}}, "", help.c_str()},
      {"notes_get", {{"op", "help"}}, "", help.c_str()},
      {"notes_set", {{"op", "update"}}, "id is required for op=update", ""},
      {"notes_set",
       {{"op", "update"}, {"id", "n_1"}, {"content", ""}},
       "op=update needs at least one of content, title, desc, done, symbols, keywords",
       ""},
      {"notes_set", {{"op", "field"}, {"id", "n_1"}}, "op=field needs id and name", ""},
      {"notes_set", {{"op", "node"}}, "id is required", ""},
      {"notes_set", {{"op", "node"}, {"id", "n_1"}}, "op=node needs the target node's name", ""},
      {"notes_set", {{"op", "delnode"}, {"id", "n_1"}}, "op=delnode needs the node's name", ""},
      {"notes_get", {{"op", "history"}, {"id", " "}}, "id is required for op=history", ""},
      {"notes_get", {{"op", "get"}, {"id", "n_404"}}, "", "note not found: n_404"},
      {"notes_set", {{"op", "done"}, {"id", "n_404"}}, "", "note not found: n_404"},
      {"notes_set", {{"op", "submit"}, {"id", "n_404"}}, "", "note not found: n_404"},
      {"notes_set",
       {{"op", "update"}, {"id", "n_404"}, {"title", "t"}},
       "",
       "note not found: n_404"},
      {"notes_set", {{"op", "delete"}, {"id", "n_404"}}, "", "note not found: n_404"},
      {"notes_set", {{"op", "check"}, {"id", "n_404"}}, "", "note or item not found"},
      {"notes_set", {{"op", "field"}, {"id", "n_404"}, {"name", "a"}}, "note not found: n_404", ""},
      {"notes_set",
       {{"op", "delnode"}, {"id", "n_404"}, {"name", "a"}},
       "note not found: n_404",
       ""},
  };
  // The cases share one project and may run in any order, because none of them stores a note: the
  // writes are refused or name an id that does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    if (*c.refusal) {
      EXPECT_EQ(refusal(c.tool, c.args), c.refusal);
    } else {
      std::string t = text(c.tool, c.args);
      EXPECT_EQ(t.rfind(c.answer, 0), 0u) << t;
    }
  }
  // Only the calls that passed the operation checks were recorded.
  size_t served = 0;
  // Notes calls are recorded with zero CompTokens, unlike memory_get, whose records carry a figure
  // derived from the answer's size.
  for (const projects::SavedRecord& s : savings()) {
    EXPECT_EQ(s.Tool.rfind("note:", 0), 0u) << s.Tool;
    EXPECT_EQ(s.CompTokens, 0);
    ++served;
  }
  // 28 cases less the first eight: seven whose operation is refused, and the create with blank
  // title and content, which is turned away before recording too. Later refusals, such as a
  // missing id, do count. A new case changes this number if it gets past those checks.
  EXPECT_EQ(served, 20u);
  EXPECT_EQ(help.rfind("ZORVANE NOTES \xE2\x80\x94 reference", 0), 0u);

  // Built by hand because call passes the fixture's handle. Even help, which needs no stored note,
  // is refused without a handle, so the handle is checked before the operation is carried out.
  ToolCall noDB{7, "notes_set", R"({"op":"help"})", root, store, nullptr, "MCP", {}};
  McpResp r = notesTool(noDB);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, kInternal);
  EXPECT_EQ(r.error->message, "note store unavailable");
}

// Covers the different roads a create can take: ordinary note, refusal, fact card, page with
// inputs, and note with a checklist. Answers are compared by prefix or suffix because the id
// differs on each run.
TEST_F(NotesTools, Create) {
  EXPECT_EQ(set({{"op", "create"}, {"title", "Plan"}, {"kind", "TODO"}})
                .rfind("note saved: Plan [todo] id=n_", 0),
            0u);
  // Content alone gets past the tool's first check, which refuses a create only when title and
  // content are both blank, and is then refused with this shorter message for the missing title.
  // Kind fact makes no difference as long as no keyword, symbol or anchor comes with it.
  EXPECT_EQ(refusal("notes_set", {{"op", "create"}, {"content", "body only"}}),
            "note title is required");
  EXPECT_EQ(refusal("notes_set", {{"op", "create"}, {"content", "body"}, {"kind", "fact"}}),
            "note title is required");
  EXPECT_EQ(refusal("notes_set", {{"op", "add"}, {"title", "h"}, {"format", "html"}})
                .rfind("format=html is currently disabled", 0),
            0u);

  // A fact with a keyword is a fact card titled by the content's first line.
  std::string fact = set({{"op", "create"},
                          {"kind", "fact"},
                          {"content", "Totals ignore the limit\nmore"},
                          {"keywords", {"total"}},
                          {"symbols", {"Total"}}});
  // No title was sent: the first line, "Totals ignore the limit", became the title and "more"
  // stayed out of it. The prefix "fact saved" instead of "note saved" shows which road was taken.
  EXPECT_EQ(fact.rfind("fact saved: Totals ignore the limit id=n_", 0), 0u) << fact;
  EXPECT_NE(fact.find(" symbols=Total"), std::string::npos) << fact;
  // Without symbols, anchors or keywords it is an ordinary note of kind fact
  // (the tags are not used on this road).
  std::string plainFact = create({{"kind", "fact"}, {"title", "F"}, {"tags", {"trap"}}});
  EXPECT_EQ(note(plainFact).Kind, "fact");
  // The tag "trap" was sent but must not be stored, so the note does not turn into a trap by way
  // of its tags.
  EXPECT_TRUE(note(plainFact).Tags.empty());

  std::string page = set({{"op", "create"},
                          {"title", "Page"},
                          {"format", "htmlform"},
                          {"content",
                           "<p>x</p><input name=\"who\"><textarea name=\"why\">"
                           "</textarea><script>alert(1)</script>"}});
  EXPECT_EQ(page.rfind("note saved: Page [note] id=n_", 0), 0u) << page;
  // The names of the input and the textarea are read out of the markup in document order, so the
  // caller learns at once which answers the page can give.
  EXPECT_TRUE(hasSuffix(page, " format=htmlform inputs=who,why")) << page;

  std::string withList =
      create({{"title", "L"},
              {"files", {"a.go", 3}},
              {"checklist", {{{"text", "one"}}, {{"text", "two"}, {"done", true}}}}});
  memory::Note l = note(withList);
  // The files list holds one string and one number. The whole list is dropped, not just the
  // number, while the call itself still succeeds.
  EXPECT_TRUE(l.Files.empty()) << "a list with an item of another type is absent";
  ASSERT_EQ(l.Checklist.size(), 2u);
  // A checklist item may arrive already ticked; the first item, sent without done, still counts as
  // a valid item.
  EXPECT_TRUE(l.Checklist[1].Done);
}

// Checks both sides of the cap: 200000 bytes of content fit under 262144, while content as long as
// the cap goes over it once the operation, the title and the JSON punctuation are added.
TEST_F(NotesTools, CallsAreCapped) {
  const std::string id = create({{"title", "Cap"}, {"content", std::string(200000, 'a')}});
  EXPECT_EQ(note(id).Content.size(), 200000u);
  // Taken after the accepted create, so the comparison at the end shows that neither refused call
  // added a note.
  const size_t before = memory::NoteStore::of(sdb).List(0).size();
  const std::string big(kNoteCallCap, 'b');
  const std::string created =
      refusal("notes_set", {{"op", "create"}, {"title", "Big"}, {"content", big}});
  // The byte count in the message is not pinned, because it covers the whole encoded call and not
  // just the content; the text before and after it is.
  EXPECT_EQ(created.rfind("note is ", 0), 0u) << created;
  EXPECT_TRUE(hasSuffix(created,
                        " bytes, the cap is 262144 \xE2\x80\x94 split it into more "
                        "notes; nothing was saved"))
      << created;
  // An update is held to the same cap as a create, and the stored content keeps its 200000 bytes
  // afterwards.
  EXPECT_NE(refusal("notes_set", {{"op", "update"}, {"id", id}, {"content", big}}).find("the cap"),
            std::string::npos);
  EXPECT_EQ(memory::NoteStore::of(sdb).List(0).size(), before);
  EXPECT_EQ(note(id).Content.size(), 200000u);
}

// Three notes tell the filters apart: a and b are fresh and written through the tool, n_1 is five
// hours old and by someone else. Lists come newest first, so b stands before a.
TEST_F(NotesTools, List) {
  std::string a = create({{"title", "Alpha plan"}, {"kind", "todo"}, {"content", "zebra"}});
  std::string b = create({{"title", "Beta"}, {"desc", "about ALPHA"}, {"kind", "decision"}});
  // An old note by another author, stored directly.
  memory::Note old;
  // putRaw takes the id, author and creation time as given here. A create through the tool would
  // set the author and time itself, which would leave nothing for the since and author filters to
  // exclude.
  old.ID = "n_1";
  old.Title = "Ancient";
  old.Kind = "note";
  old.Format = "md";
  old.Author = "someone";
  old.CreatedAt = localOffsetTime(nowTime() - std::chrono::hours(5));
  ASSERT_TRUE(memory::NoteStore::of(sdb).putRaw(old).isOk());

  // Runs a list call and gives the ids in answer order, checking on the way that no entry carries
  // its content, so a long note does not swell the list.
  auto ids = [&](const Json& args) {
    Json list = Json::parse(get(args));
    std::vector<std::string> out;
    for (const Json& n : list) {
      EXPECT_FALSE(n.contains("content")) << n.dump();
      out.push_back(n["id"].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({{"op", "list"}}), (V{b, a, "n_1"}));
  // One hour leaves out the five-hour-old note and six hours lets it in. A value that cannot be
  // read is not the same as no filter: it also leaves the old note out, so it falls back to some
  // window shorter than five hours.
  EXPECT_EQ(ids({{"since", "1h"}}), (V{b, a}));
  EXPECT_EQ(ids({{"since", "6h"}}), (V{b, a, "n_1"}));
  EXPECT_EQ(ids({{"since", "nonsense"}}), (V{b, a}));
  // The kind is trimmed and compared without case, and "all" in any case means no filter. The
  // author filter takes "all" the same way, and "me" matches notes written through the tool
  // without an agent.
  EXPECT_EQ(ids({{"kind", "ALL"}}), (V{b, a, "n_1"}));
  EXPECT_EQ(ids({{"kind", " Decision "}}), (V{b}));
  EXPECT_EQ(ids({{"author", "me"}}), (V{b, a}));
  EXPECT_EQ(ids({{"author", "all"}}), (V{b, a, "n_1"}));
  EXPECT_EQ(ids({{"author", "SOMEONE"}}), (V{"n_1"}));
  // Alpha plan matches by its title and Beta by "about ALPHA" in its description, so the search
  // ignores case.
  EXPECT_EQ(ids({{"query", "alpha"}}), (V{b, a})) << "title and description";
  EXPECT_EQ(ids({{"query", "decision"}}), (V{b})) << "kind";
  EXPECT_EQ(ids({{"query", "zebra"}}), V{}) << "never the content";
  // No match gives an empty array, while a history without entries gives null.
  EXPECT_EQ(get({{"kind", "chat"}}), "[]");
  // get gives the content.
  EXPECT_EQ(Json::parse(get({{"op", "get"}, {"id", a}}))["content"], "zebra");
}

TEST_F(NotesTools, UpdateAndLevelOne) {
  std::string id = create({{"title", "T"}, {"content", "c"}});
  // The changed fields are named in alphabetical order, not in the order sent, so the answer can
  // be compared as a whole.
  EXPECT_EQ(set({{"op", "update"}, {"id", id}, {"title", "T2"}, {"done", true}, {"desc", "d"}}),
            "note " + id + " updated: desc, done, title");
  EXPECT_TRUE(note(id).Done);
  // An empty content counts as not sent and is left out of the answer, so an update cannot blank a
  // note this way. A false done is a real value and is written.
  EXPECT_EQ(set({{"op", "update"}, {"id", id}, {"done", false}, {"content", ""}}),
            "note " + id + " updated: done");
  EXPECT_FALSE(note(id).Done);
  EXPECT_EQ(refusal("notes_set", {{"op", "update"},
                                  {"id", id},
                                  {"anchors", {{{"file", "lib/total.go"}, {"line", 11}}}}}),
            "anchor lib/total.go:11 is not inside a symbol: name the symbol (symbols:[\"Name\"])");

  // An anchor names its symbol; the answer carries the resolution lines.
  std::string named = set({{"op", "update"},
                           {"id", id},
                           {"symbols", {"Total()"}},
                           {"anchors", {{{"file", "lib/total.go"}, {"line", 6}}}}});
  EXPECT_EQ(named.rfind("note " + id + " updated: symbols\n", 0), 0u) << named;
  EXPECT_NE(named.find("lib/total.go"), std::string::npos) << named;
  EXPECT_EQ(note(id).Symbols, std::vector<std::string>{"Total"});

  // A decision is corrected, with its event and its confirmation.
  std::string dec = create({{"title", "Use ints"}, {"kind", "decision"}});
  // The agent is trimmed, so the event, the confirmation and the history entry below all carry
  // "ann" and not " ann ".
  EXPECT_EQ(set({{"op", "update"}, {"id", dec}, {"content", "why"}, {"agent", " ann "}}),
            "note " + dec + " updated: content");
  std::vector<std::string> corrected;
  for (const projects::Event& e : projects::listEvents(sdb, projects::EventFilter{}))
    if (e.Action == "corrected") corrected.push_back(e.Kind + "|" + e.Agent + "|" + e.Summary);
  // Exactly one event, although the plain note above was updated several times: those updates
  // leave no "corrected" event, since it belongs to level-1 entries.
  EXPECT_EQ(corrected,
            std::vector<std::string>{"decision|ann|corretto da ann: " + dec + " (content)"});
  auto l1 = knowledge::l1All(sdb);
  // Must come before the subscript below, which would otherwise insert an empty entry for a
  // missing id and hide the absence.
  ASSERT_EQ(l1.count(dec), 1u);
  EXPECT_EQ(l1[dec].ConfirmedBy, "ann");
  EXPECT_EQ(l1.count(id), 0u);
  // The change was tracked under the caller.
  auto hist = memory::NoteHistoryStore::of(sdb).ListForNote(dec);
  // One entry for one changed field: creating the decision is not part of its history.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Actor, "ann");
}

TEST_F(NotesTools, ChecklistFieldsNodesDeleteHistory) {
  std::string id = create({{"title", "C"}, {"checklist", {{{"text", "a"}}, {{"text", "b"}}}}});
  // Items count from zero, so with two items the valid numbers are 0 and 1. The answer is an
  // ordinary text, not an error, and item 0 must stay open, which shows that -1 is not pulled up
  // to the nearest item.
  for (int64_t bad : {-1, 2}) {
    EXPECT_EQ(set({{"op", "check"}, {"id", id}, {"item", bad}}), "note or item not found");
  }
  EXPECT_FALSE(note(id).Checklist[0].Done);
  // Without done the item is ticked. The next call sends the text "yes", which has the wrong type
  // and so is treated as absent, and ticks as well. With 2/2 the note itself becomes done, and
  // clearing one item makes it open again.
  EXPECT_EQ(set({{"op", "check"}, {"id", id}, {"item", 0}}),
            "item 0 checked=true \xE2\x80\x94 1/2 done (note.Done=false)");
  EXPECT_EQ(set({{"op", "check"}, {"id", id}, {"item", 1}, {"done", "yes"}}),
            "item 1 checked=true \xE2\x80\x94 2/2 done (note.Done=true)");
  EXPECT_EQ(set({{"op", "check"}, {"id", id}, {"item", 0}, {"done", false}}),
            "item 0 checked=false \xE2\x80\x94 1/2 done (note.Done=false)");
  // op=done sets the note's own flag directly: it is accepted here although the checklist stands
  // at 1/2.
  EXPECT_EQ(set({{"op", "done"}, {"id", id}}), "note " + id + " done=true");
  EXPECT_EQ(set({{"op", "done"}, {"id", id}, {"done", false}}), "note " + id + " done=false");

  // Form fields and nodes.
  std::string md = create({{"title", "M"}, {"content", "text"}});
  EXPECT_EQ(refusal("notes_set", {{"op", "field"}, {"id", md}, {"name", "a"}, {"value", "x"}})
                .rfind("note " + md + " has format 'md', not 'form'", 0),
            0u);
  std::string form = create({{"title", "F"}, {"format", "form"}, {"content", kForm}});
  // c sits inside the group g but is addressed by its own name, without a path.
  EXPECT_EQ(set({{"op", "field"}, {"id", form}, {"name", "c"}, {"value", true}}),
            "note " + form + ": field \"c\" set");
  EXPECT_EQ(refusal("notes_set", {{"op", "field"}, {"id", form}, {"name", "zz"}, {"value", 1}})
                .rfind("unknown field 'zz'", 0),
            0u);
  EXPECT_EQ(refusal("notes_set",
                    {{"op", "node"}, {"id", form}, {"name", "zz"}, {"set", {{"label", "L"}}}})
                .rfind("no node named 'zz'", 0),
            0u);
  EXPECT_EQ(set({{"op", "node"}, {"id", form}, {"name", "a"}, {"set", {{"label", "A"}}}}),
            "note " + form + ": node ok");
  // A node named a exists already, so a second one is refused. The test asks for a refusal with
  // some message and leaves its wording open.
  EXPECT_EQ(refusal("notes_set",
                    {{"op", "addnode"}, {"id", form}, {"node", {{"name", "a"}, {"type", "text"}}}})
                .empty(),
            false);
  EXPECT_EQ(refusal("notes_set", {{"op", "addnode"},
                                  {"id", form},
                                  {"parent", "nope"},
                                  {"node", {{"name", "d"}, {"type", "text"}}}}),
            "no node named 'nope' to insert into");
  // Without a parent the node goes into the top-level list, and index 0 puts it before a, which
  // the next check reads back as the first field.
  EXPECT_EQ(set({{"op", "addnode"},
                 {"id", form},
                 {"node", {{"name", "d"}, {"type", "text"}}},
                 {"index", 0}}),
            "note " + form + ": addnode ok");
  EXPECT_EQ(Json::parse(note(form).Content)["fields"][0]["name"], "d");
  EXPECT_EQ(set({{"op", "delnode"}, {"id", form}, {"name", "g"}}), "note " + form + ": delnode ok");
  // c's answer was the only one, so answers is an empty object again. Deleting a group has to
  // remove the answers of the nodes inside it, or the form would keep values for fields that no
  // longer exist.
  EXPECT_EQ(Json::parse(note(form).Content)["answers"], Json::object()) << "c's answer went with g";
  EXPECT_EQ(refusal("notes_set", {{"op", "delnode"}, {"id", md}, {"name", "g"}}),
            "note " + md + " has format 'md', not 'form'");

  // History: null for a note never changed, entries after a change.
  EXPECT_EQ(get({{"op", "history"}, {"id", md}}), "null");
  set({{"op", "update"}, {"id", md}, {"content", "text two"}});
  Json h = Json::parse(get({{"op", "history"}, {"id", md}}));
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["field"], "content");

  // A plain note is deleted; a decision is retracted instead.
  EXPECT_EQ(set({{"op", "delete"}, {"id", md}}), "note deleted: " + md);
  EXPECT_EQ(get({{"op", "get"}, {"id", md}}), "note not found: " + md);
  std::string dec = create({{"title", "D"}, {"kind", "decision"}});
  // The answer starts with what happened instead, names the agent in the reason and ends with who
  // may delete. The prefix and suffix are compared separately because the text between them comes
  // from the retraction.
  std::string r = set({{"op", "delete"}, {"id", dec}, {"agent", "bob"}});
  EXPECT_EQ(r.rfind("level-1 entry not deleted but ", 0), 0u) << r;
  EXPECT_TRUE(hasSuffix(r, " \xE2\x80\x94 only the owner deletes from the app")) << r;
  EXPECT_NE(r.find("deleted by bob through notes_set"), std::string::npos) << r;
  EXPECT_EQ(note(dec).ID, dec) << "still stored";
}

TEST_F(NotesTools, Wait) {
  std::string id = create({{"title", "W"}, {"format", "form"}, {"content", kForm}});
  // No submission before the deadline: the pending object.
  memory::setNotesWaitTiming({std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
  EXPECT_EQ(get({{"op", "wait"}, {"id", id}}),
            "{\"status\":\"pending\",\"id\":\"" + id +
                "\",\"hint\":\"client has not submitted yet \xE2\x80\x94 call notes_get op=wait "
                "id=" +
                id + " again to keep waiting\"}");

  // Each poll sleeps through the hook: a submission meanwhile ends the wait
  // with the record and its answers, a deletion with "note not found".
  memory::setNotesWaitTiming({std::chrono::hours(1), std::chrono::milliseconds(500)});
  int polls = 0;
  // The hook stands in for the sleep and writes to the same note from within the waiting call.
  // That works because the wait holds nothing of the store at that moment; if it held the write
  // transaction, the set calls below would be stuck.
  McpResp got = call("notes_get", {{"op", "wait"}, {"id", id}}, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(500));
    if (++polls == 2) {
      set({{"op", "field"}, {"id", id}, {"name", "a"}, {"value", "yes"}});
      set({{"op", "submit"}, {"id", id}});
    }
    // False means the caller is still there and polling goes on; true, as in the last case, ends
    // the call.
    return false;
  });
  ASSERT_TRUE(firstText(got));
  Json rec = Json::parse(*firstText(got));
  EXPECT_EQ(rec["submitted"], true);
  // content is itself JSON text inside the record, so it is parsed a second time to reach the
  // answer given during the wait.
  EXPECT_EQ(Json::parse(rec["content"].get<std::string>())["answers"]["a"], "yes");
  // The first sleep changed nothing and the second brought the submission, so the very next look
  // at the note ended the wait.
  EXPECT_EQ(polls, 2);

  std::string other = create({{"title", "X"}});
  McpResp gone = call("notes_get", {{"op", "wait"}, {"id", other}}, [&](std::chrono::milliseconds) {
    // Deletes through the store instead of op=delete, so the wait has to notice by reading the
    // note again.
    EXPECT_TRUE(memory::NoteStore::of(sdb).DeleteAs(other, ""));
    return false;
  });
  EXPECT_EQ(firstText(gone).value_or(""), "note not found: " + other);

  // The caller leaving ends the call at once, with no answer.
  std::string third = create({{"title", "Y"}});
  McpResp left = call("notes_get", {{"op", "wait"}, {"id", third}},
                      [](std::chrono::milliseconds) { return true; });
  EXPECT_TRUE(left.noReply);
}

// Eight threads each set one field of a shared form and tick one item of a shared checklist. Both
// are read, changed and written back as a whole, so two writers starting from the same state would
// lose one of the changes.
TEST_F(NotesTools, ConcurrentWritersLoseNothing) {
  Json fields = Json::array();
  Json items = Json::array();
  for (int i = 0; i < 8; ++i) {
    fields.push_back({{"name", "f" + std::to_string(i)}, {"type", "text"}});
    items.push_back({{"text", "i" + std::to_string(i)}});
  }
  Json doc = {{"fields", fields}, {"answers", Json::object()}};
  std::string form = create({{"title", "F"}, {"format", "form"}, {"content", doc.dump()}});
  std::string list = create({{"title", "L"}, {"checklist", items}});
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and stays alive until the joins below.
    ts.emplace_back([&, i] {
      ToolCall f{7,
                 "notes_set",
                 encodeJSON(Json{{"op", "field"},
                                 {"id", form},
                                 {"name", "f" + std::to_string(i)},
                                 {"value", "v" + std::to_string(i)}}),
                 root,
                 store,
                 sdb,
                 "MCP",
                 {}};
      ToolCall c{7,     "notes_set", encodeJSON(Json{{"op", "check"}, {"id", list}, {"item", i}}),
                 root,  store,       sdb,
                 "MCP", {}};
      // Counts JSON-RPC errors. A write that failed inside the store would answer with a text and
      // not be counted; the missing answer or tick shows up in the checks after the joins.
      if (notesTool(f).error) ++bad;
      if (notesTool(c).error) ++bad;
    });
  }
  for (auto& t : ts)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  Json answers = Json::parse(note(form).Content)["answers"];
  EXPECT_EQ(answers.size(), 8u) << answers.dump();
  memory::Note l = note(list);
  for (const memory::CheckItem& c : l.Checklist)
    EXPECT_TRUE(c.Done) << c.Text;
  // The note becomes done with whichever tick is the eighth, so this also shows that the tally was
  // taken from the current checklist and not from an older copy.
  EXPECT_TRUE(l.Done);
}

// Closes the databases while the fixture still holds its old handle, then expects each of three
// writes to fail with a text. set would report a JSON-RPC error, so this also fixes the form of
// the failure.
TEST_F(NotesTools, StoreFailureChangesNothing) {
  std::string id = create({{"title", "S"}, {"content", "kept"}});
  // A handle whose databases are closed: every write transaction fails.
  ASSERT_GE(projects::closeRegisteredStores(root), 1);
  // The note is not a form, so with an open store the field call would be refused with -32602.
  // Here the store fails first, and it answers like the other two.
  for (const Json& args :
       {Json{{"op", "update"}, {"id", id}, {"content", "lost"}}, Json{{"op", "done"}, {"id", id}},
        Json{{"op", "field"}, {"id", id}, {"name", "a"}, {"value", 1}}}) {
    std::string t = set(args);
    EXPECT_EQ(t.rfind("error: ", 0), 0u) << t;
    EXPECT_TRUE(hasSuffix(t, " \xE2\x80\x94 nothing was changed")) << t;
  }
  // The old handle stays closed, so a new one is fetched before the note is read back to show that
  // "lost" was not written.
  sdb = projects::sessionsDBFor(root);
  ASSERT_TRUE(sdb);
  EXPECT_EQ(note(id).Content, "kept");
  EXPECT_FALSE(note(id).Done);
}

// Makes one accepted and one refused call and expects a single record, so a refusal must leave
// before anything is recorded.
TEST_F(NotesTools, MemorySetRecordsItsSavings) {
  std::string ok =
      text("memory_set", {{"topic", "build"}, {"summary", "ninja is used"}, {"agent", " cara "}});
  ASSERT_FALSE(ok.empty());
  // Uses call instead of refusal because the response is needed afterwards to show that it carries
  // no text next to the error.
  McpResp bad = call("memory_set", {{"op", "bogus"}});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, kBadCall);
  EXPECT_FALSE(firstText(bad));
  std::vector<projects::SavedRecord> recs = savings();
  ASSERT_EQ(recs.size(), 1u) << "a refused memory_set records nothing";
  EXPECT_EQ(recs[0].Tool, "memory_set");
  // The record keeps the answer's first line as its Query, not the summary or the topic that was
  // sent; the Sender is the agent without its surrounding spaces.
  EXPECT_EQ(recs[0].Query, firstLine(ok));
  EXPECT_EQ(recs[0].Sender, "cara");
  EXPECT_EQ(recs[0].CompTokens, 0);
}

// The two recorded calls differ in kind, query and agent, so each record can be matched to its
// call.
TEST_F(NotesTools, MemoryGetRecordsWhatItServed) {
  const std::string events = text("memory_get", {{"events", true}, {"query", "q1"}});
  const std::string resume = text("memory_get", {{"query", "q2"}, {"agent", "dan"}});
  text("memory_get", {{"brief", true}, {"query", "q3"}});
  std::vector<projects::SavedRecord> recs = savings();  // newest first
  ASSERT_EQ(recs.size(), 2u) << "a brief is not recorded";
  EXPECT_EQ(recs[1].Tool, "memory_get:events");
  EXPECT_EQ(recs[1].Query, "q1");
  // Without an agent the sender falls back to the name given in the call, "MCP"; the second call
  // names dan and is recorded under him.
  EXPECT_EQ(recs[1].Sender, "MCP");
  // A quarter of the answer's bytes in whole numbers: an answer of 1001 bytes is recorded as 250.
  EXPECT_EQ(recs[1].CompTokens, static_cast<int64_t>(events.size() / 4));
  EXPECT_EQ(recs[0].Tool, "memory_get:resume");
  EXPECT_EQ(recs[0].Sender, "dan");
  EXPECT_EQ(recs[0].CompTokens, static_cast<int64_t>(resume.size() / 4));
}

// Every top-level key the tool's schema offers, and one it does not, lands
// somewhere the record or the answer shows: nothing the caller sent is
// dropped while the answer says the payload was kept.
TEST_F(NotesTools, MemorySetKeepsEveryTopLevelKey) {
  // One row per key: the value sent, the key under which the stored payload must show it, and a
  // piece of the answer that shows the key was acted on and not merely stored.
  struct Case {
    std::string key;
    Json value;
    std::string payloadKey;  // the key read back from the stored payload ("" none)
    std::string answerHas;   // a text the answer holds
  };
  const Case cases[] = {
      {"topic", "Build.Tools", "topic", ""},
      {"payload", Json{{"free", 1}}, "free", ""},
      {"status", "half done", "status", "checkpoint ev_"},
      {"next", "wire it", "next", "checkpoint ev_"},
      {"open", {"one question"}, "open", "checkpoint ev_"},
      {"traps", {"flaky clock"}, "traps", "checkpoint ev_"},
      {"done", {"the parser"}, "done", "checkpoint ev_"},
      {"files", {"lib/total.go"}, "files", "checkpoint ev_"},
      {"decisions", {"keep Total pure"}, "decisions", "decision n_"},
      {"facts", {Json{{"text", "Total sums"}}}, "facts", "fact n_"},
      {"todos", {"test Total"}, "todos", "todo n_"},
      {"codemaps", {Json{{"label", "totals"}, {"symbols", {"Total"}}}}, "codemaps", "codemap $"},
      {"task", "T-1", "task", "task T-1"},
      {"tasks", {"T-2"}, "tasks", "task T-2"},
      {"report", Json{{"vote", 8}, {"notes", "fine"}}, "", "report"},
      {"supersedes", {"m_1"}, "supersedes", ""},
      {"zz_unknown", Json{{"kept", true}}, "zz_unknown", ""},
  };
  // These keys need no row: agent and summary are checked in each round of the loop below, and
  // root, op and id are not tried in this test.
  std::set<std::string> covered = {"root", "agent", "summary", "op", "id"};
  for (const Case& c : cases)
    covered.insert(c.key);
  std::shared_ptr<const ToolDef> def = findTool("memory_set");
  ASSERT_NE(def, nullptr);
  // Ties the table to the tool's definition: a property added to the schema without a row here
  // fails the test, so a new key cannot go in without showing where it ends up.
  for (const auto& [k, v] : def->inputSchema["properties"].items())
    EXPECT_TRUE(covered.count(k)) << "schema key without a case: " << k;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each key travels in a call of its own, so a failure points to that key and not to the way
    // several of them work together.
    const std::string answer =
        text("memory_set", {{"summary", "key " + c.key}, {"agent", "ann"}, {c.key, c.value}});
    if (!c.answerHas.empty()) EXPECT_NE(answer.find(c.answerHas), std::string::npos) << answer;
    const std::string head = "memory saved: ";
    ASSERT_EQ(answer.rfind(head, 0), 0u) << answer;
    // The id is the word after the prefix: "memory saved: m_7 ..." gives m_7. It then leads to the
    // stored record, so the checks do not rely on what the answer claims.
    const std::string id = answer.substr(head.size(), answer.find(' ', head.size()) - head.size());
    std::optional<memory::Memory> m = memory::getMemory(sdb, id);
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->Agent, "ann");
    EXPECT_EQ(m->Summary, "key " + c.key);
    auto payload = parseJSON(m->Payload);
    ASSERT_TRUE(payload && payload->is_object()) << m->Payload;
    // This is the row for report, which is kept apart from the payload: it must not appear there,
    // and the answer has to mention it instead.
    if (c.payloadKey.empty()) {
      EXPECT_FALSE(payload->contains(c.key)) << m->Payload;
      continue;
    }
    ASSERT_TRUE(payload->contains(c.payloadKey)) << m->Payload;
    // The payload object is not stored under a key of its own: its members become the stored
    // payload, so {"free": 1} is read back as free with the value 1. Other keys are compared with
    // the value sent.
    const Json want = c.key == "payload" ? c.value["free"] : c.value;
    // For codemaps the key must be present, but its value is not compared with what was sent.
    if (c.key != "codemaps") EXPECT_EQ((*payload)[c.payloadKey], want) << m->Payload;
  }

  // A top-level document goes to the document route as it would inside the
  // payload, and a key of the payload wins over the same key at top level.
  const std::string doc = text(
      "memory_set",
      {{"summary", "guide"}, {"doc", {{"topic", "Guide"}, {"sections", {{"start", {"run it"}}}}}}});
  // The answer begins with "doc " rather than "memory saved: ", which shows that the document went
  // its own way although it was not wrapped in a payload.
  EXPECT_EQ(doc.rfind("doc ", 0), 0u) << doc;
  const std::string both = text(
      "memory_set", {{"summary", "both"}, {"extra", "top"}, {"payload", {{"extra", "inner"}}}});
  // 14 is the length of "memory saved: ", so this cuts out the id in the same way as the loop
  // above.
  const std::string id = both.substr(14, both.find(' ', 14) - 14);
  std::optional<memory::Memory> m = memory::getMemory(sdb, id);
  ASSERT_TRUE(m) << both;
  // A missing key reads as an empty string and fails too, so the check shows both that extra was
  // kept and that the payload's value won over "top".
  EXPECT_EQ(parseJSON(m->Payload)->value("extra", ""), "inner");
}

}  // namespace
}  // namespace zv::mcp
