// The memory REST routes on a running daemon over an indexed project, asked
// with curl: notes read and written, agent messages, the topics, notes and
// code maps lists, the activity memory with its paging, the level-1 view;
// and the note, memory, msg, topics, notes and codemaps words as processes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "base/json.h"
#include "base/machinestate.h"
#include "base/testing/state_env.h"
#include "base/timefmt.h"
#include "entry/testing/daemonproc.h"
#include "knowledge/codemap.h"
#include "knowledge/retract.h"
#include "memory/journal.h"
#include "memory/notestore.h"
#include "memory/records.h"
#include "platform/process.h"
#include "platform/testing/require.h"
#include "projects/registry.h"
#include "projects/services.h"

namespace zv::entry {
namespace {

using daemontest::curlRequest;
using daemontest::Daemon;
using daemontest::Machine;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the fixture wrote before the daemon started.
struct Seeded {
  // Ids of the seeded notes and code maps. They are made at run time, so the tests compare answers
  // with these fields and not with literals.
  std::string openTask, decision, oldDecision, newDecision, retractedDecision, trapNote,
      supersededTrap, mdNote, formNote, submittedForm, bobNote, liveMap, retractedMap;
  // Ids of the seeded memory records.
  std::string checkpointNew, checkpointOld, checkpointOther, linkedTraps;
};

// Gives each test its own machine, project and daemon. This process writes the records first and
// the daemon then opens the same state, so what a test reads over REST has passed through the
// files. Tests may change notes freely, since the next test seeds again.
class NotesDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::findExecutable("curl").empty()) ZV_SKIP_MISSING("curl") << "curl not installed";
    root_ = m_.addProject();
    std::ofstream(root_ + "/src/auth.go")
        << "package main\n\n// LoginUser checks a user.\nfunc LoginUser(u string) bool {\n"
           "\treturn u != \"\"\n}\n\n// AuthToken makes a token.\nfunc AuthToken() string {\n"
           "\treturn \"t\"\n}\n";
    // Seeding comes before the Daemon is built, so that the two processes do not work on the
    // stores at the same time.
    seed();
    d_ = std::make_unique<Daemon>(m_);
    ASSERT_TRUE(d_->waitReady()) << d_->out() << d_->err();
    base_ = "http://127.0.0.1:" + m_.port() + "/api/project/p1/";
    // A daemon that is ready may not have indexed the sources yet. The trap marks in the level-1
    // view depend on LoginUser being a known symbol, so the tests start only once a query finds
    // it.
    ASSERT_TRUE(daemontest::pollUntil(
        [&] {
          auto q = call("GET", "query?q=LoginUser");
          auto j = parseJSON(q.body);
          return q.status == 200 && j && getIntCI(*j, "count") > 0;
        },
        30s));
  }

  // Writes the records the tests read, through the stores, then lets go of
  // the files for the daemon.
  void seed() {
    // Declared first, therefore undone last: the machine state and the services below are torn
    // down while the machine's variables still hold.
    std::vector<std::unique_ptr<zv::testing::ScopedEnv>> env;
    for (const auto& [k, v] : m_.env())
      env.push_back(std::make_unique<zv::testing::ScopedEnv>(k.c_str(), v));
    MachineState machine;
    MachineState::Install machineInstalled(machine);
    projects::Services run;
    projects::Services::Install installed(run);
    auto h = projects::sdbRegistryGet(root_);
    ASSERT_TRUE(h.isOk()) << h.message();
    projects::SessionsDBPtr sdb = h.value();
    const SysTime now = std::chrono::system_clock::now();
    // Added as nanoseconds to every seeded time and counted across notes, events and records. Ids
    // are built from the time, so two entries given the same base time still get different ids.
    int64_t serial = 0;
    memory::NoteStore notes = memory::NoteStore::of(sdb);
    auto note = [&](const std::string& title, const std::string& kind, SysTime created,
                    auto&& fill) {
      // fill runs after the common fields are set, so it can replace them, and the note is stored
      // with its past creation time. A note made with plain has no author, no source and no update
      // time.
      memory::Note n;
      created += std::chrono::nanoseconds(++serial);
      n.ID = "n_" + std::to_string(unixNano(created));
      n.Title = title;
      n.Kind = kind;
      n.Format = "md";
      n.CreatedAt = localOffsetTime(created);
      fill(n);
      EXPECT_TRUE(notes.putRaw(n).isOk());
      return n.ID;
    };
    auto plain = [](memory::Note&) {};
    // Created seven days ago but updated a minute ago, which tells the two times apart: grouping
    // by day must put it under Today, while since=1h must leave it out. Eight files are more than
    // the notes list shows.
    s_.openTask = note("Open task list", "todo", now - 24h * 7, [&](memory::Note& n) {
      n.UpdatedAt = localOffsetTime(now - 1min);
      for (int i = 1; i <= 8; ++i)
        n.Files.push_back("f" + std::to_string(i) + ".go");
      n.Checklist = {{"one", false}, {"two", false}, {"three", false}};
    });
    // Holds both words of "open task" but not next to each other, so a search that matched word by
    // word would wrongly list it.
    note("Open the task", "todo", now - 3h, plain);
    // Has a source but no author, and the source is the agent that call() names by default.
    s_.decision = note("Use LMDB", "decision", now - 2h, [](memory::Note& n) {
      n.Content = "one file per project";
      n.Src = "ann";
    });
    s_.oldDecision = note("Old plan", "decision", now - 5h, plain);
    s_.newDecision = note("New plan", "decision", now - 4h, [](memory::Note& n) { n.Src = "cy"; });
    s_.retractedDecision = note("Wrong plan", "decision", now - 6h, plain);
    // The tag is written "Trap" here and "trap" on the next note, so both spellings have to count.
    // The symbol exists in auth.go, which gives this trap the mark "ok".
    s_.trapNote = note("Beware LoginUser", "note", now - 50min, [](memory::Note& n) {
      n.Tags = {"Trap"};
      n.Symbols = {"LoginUser"};
    });
    s_.supersededTrap =
        note("Stale trap", "note", now - 55min, [](memory::Note& n) { n.Tags = {"trap"}; });
    s_.mdNote = note("Plain page", "note", now - 40min, plain);
    // The one seeded note with an author of its own; author=me must leave it out.
    s_.bobNote = note("Bob's page", "note", now - 30min,
                      [](memory::Note& n) { n.Author = "bob@example.com"; });
    // Two forms are needed: this one stays open for the waiting test, and the next is submitted
    // here so that a wait on it returns at once.
    Result<memory::AddedNote> form = memory::addNoteShared(
        sdb, "Form", "", "<p>Name <input name=\"who\"></p>", "htmlform", "form", "ann", {}, {});
    ASSERT_TRUE(form.isOk()) << form.message();
    s_.formNote = form->note.ID;
    Result<memory::AddedNote> done = memory::addNoteShared(
        sdb, "Done form", "", "<input name=\"a\">", "htmlform", "form", "ann", {}, {});
    ASSERT_TRUE(done.isOk());
    s_.submittedForm = done->note.ID;
    ASSERT_TRUE(notes.Submit(s_.submittedForm).isOk());

    // The journal: two topics apart only in case, and 25 rows of Hull7X.
    memory::JournalStore journal(sdb);
    auto event = [&](const std::string& topic, const std::string& type, SysTime at,
                     const std::string& payload) {
      // PutRaw keeps the given time, which lets the rows lie in the past in a known order.
      memory::JournalEvent e;
      at += std::chrono::nanoseconds(++serial);
      e.ID = "ev_" + std::to_string(unixNano(at));
      e.TS = localOffsetTime(at);
      e.Topic = topic;
      e.Type = type;
      e.Payload = payload;
      e.Actor = "ann";
      EXPECT_TRUE(journal.PutRaw(e).isOk());
    };
    // The topics test expects these two as one row with 2 events, under the older spelling
    // "Editor.Move".
    event("Editor.Move", "decision", now - 3h, R"({"decision":"a"})");
    event("editor.move", "fact", now - 2h, R"({"text":"b"})");
    // Row i lies i minutes after the point two hours ago: row 1 is 119 minutes old and row 25 is
    // 95 minutes old. A higher number is therefore newer, which the paging test counts on.
    for (int i = 1; i <= 25; ++i)
      event("Hull7X.Part", "fact", now - 2h + std::chrono::minutes(i),
            R"({"text":"row )" + std::to_string(i) + R"("})");

    // Memory records: checkpoints, traps, a topicless one, supersede and
    // retraction.
    auto mem = [&](const std::string& topic, const std::string& agent, SysTime at,
                   const std::string& payload,
                   std::map<std::string, std::vector<std::string>> children = {}) {
      // The payload is stored as the JSON text given, and children link the record to notes or
      // code maps by id. Both times are set to the same past moment.
      memory::Memory m;
      at += std::chrono::nanoseconds(++serial);
      m.ID = "m_" + std::to_string(unixNano(at));
      m.TS = localOffsetTime(at);
      m.UpdatedAt = m.TS;
      m.Topic = topic;
      m.Agent = agent;
      m.Summary = "summary of " + topic;
      m.Payload = payload;
      m.Children = std::move(children);
      EXPECT_TRUE(memory::putMemory(sdb, m).isOk());
      return m.ID;
    };
    mem("", "bob", now - 20min, R"({"text":"no topic"})");
    // Shares agent and topic with the next record, so only the newer of the two may appear as a
    // checkpoint. Its first trap comes back there in lower case, while "older only" exists just
    // here.
    s_.checkpointOld =
        mem("Auth", "a1", now - 3h, R"({"status":"old","traps":["Plain trap text","older only"]})");
    // Seven open points are one more than the view shows. The traps cover the marks: a bare text
    // has no symbols, "t ok" has its symbol in the sources, "t approx" finds one of two, and "t
    // missing" finds none.
    s_.checkpointNew =
        mem("Auth", "a1", now - 1h,
            R"({"status":"working","next":"test it","open":["1","2","3","4","5","6","7"],)"
            R"("files":["src/auth.go"],"task":"t-1","traps":["plain trap text",)"
            R"({"text":"t ok","symbols":["LoginUser"]},)"
            R"({"text":"t approx","symbols":["LoginUser","NoSuchThingAnywhere"]},)"
            R"({"text":"t missing","symbols":["NoSuchThingAnywhere"]}]})");
    s_.checkpointOther = mem("Billing", "a1", now - 2h, R"({"status":"billing"})");
    // The link to a code map is what makes this trap one that cannot be corrected.
    s_.linkedTraps =
        mem("Links", "a2", now - 90min, R"({"traps":["linked trap"]})", {{"codemaps", {"cm_1"}}});
    // Written one minute after the "New plan" note and linked to it as a child. That link lets the
    // view name the new note, and not this record, as what supersedes the old plan.
    mem("Plans", "cy", now - 4h + 1min,
        R"({"decisions":[{"text":"New plan","supersedes":[")" + s_.oldDecision + R"("]}]})",
        {{"notes", {s_.newDecision}}});
    // Here supersedes stands at the top of the payload and not inside a decision, and its target
    // is a trap note.
    mem("Traps", "cy", now - 10min, R"({"supersedes":[")" + s_.supersededTrap + R"("]})");

    // Code maps: one live, one retracted.
    std::optional<knowledge::CodeMapStore> cmap = knowledge::CodeMapStore::of(sdb);
    ASSERT_TRUE(cmap);
    // Both maps name functions that exist in auth.go and differ only in label and key, so the
    // later retraction is what tells them apart.
    auto map = [&](const std::string& label, const std::string& key) {
      knowledge::CodeMapEntry e;
      e.ID = knowledge::newCodeMapID();
      e.Key = key;
      e.Label = label;
      e.Status = "done";
      e.Symbols = {"LoginUser", "AuthToken"};
      e.Summary = "the sign in";
      e.CreatedAt = offsetNow();
      e.UpdatedAt = e.CreatedAt;
      EXPECT_TRUE(cmap->PutAs("", e).isOk());
      return e.ID;
    };
    s_.liveMap = map("Auth flow", "$auth.flow");
    s_.retractedMap = map("Old flow", "$old.flow");
    // Runs after the stores are filled, as the targets must exist. The agent "dee" and the text
    // "was wrong" come back in the level-1 view as corrected_by and reason.
    for (const std::string& id : {s_.retractedDecision, s_.retractedMap}) {
      knowledge::RetractArgs a;
      a.ID = id;
      a.Summary = "was wrong";
      Result<std::string> r = knowledge::memoryRetract(nullptr, sdb, root_, "dee", a);
      ASSERT_TRUE(r.isOk()) << r.message();
    }
    // This handle is dropped before the installed services and the variables are undone at the
    // closing brace.
    sdb.reset();
  }

  // An empty agent sends no agent header at all, which is how the tests play a caller without a
  // name.
  daemontest::CurlAnswer call(const std::string& method, const std::string& route,
                              const std::string& body = "", const std::string& agent = "ann") {
    std::vector<std::string> h;
    if (!agent.empty()) h.push_back("X-Zorvane-Agent: " + agent);
    return curlRequest(method, base_ + route, body, h);
  }
  // An unreadable body marks the test as failed and gives a null value, so the caller still gets
  // something to return.
  Json json(const daemontest::CurlAnswer& a) {
    Result<Json> j = parseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
  Json get(const std::string& route) { return json(call("GET", route)); }
  // Falls back to the raw body when the answer is not a JSON object, so a failed check prints what
  // really came back.
  std::string error(const daemontest::CurlAnswer& a) {
    Result<Json> j = parseJSON(a.body);
    return j && j->is_object() ? j->value("error", "") : a.body;
  }
  // Variables inherited from the shell could name another agent or send the request through a
  // proxy; they are dropped, and the command speaks as ann.
  platform::ProcessResult cli(const Words& args) {
    platform::ProcessSpec s = m_.spec(args);
    s.unsetEnv.insert(s.unsetEnv.end(), {"ZORVANE_AGENT", "http_proxy", "ALL_PROXY"});
    s.env.emplace_back("ZORVANE_AGENT", "ann");
    auto r = platform::runProcess(s);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? r.value() : platform::ProcessResult{};
  }
  // Keeps the order of the list; an entry without an id becomes an empty string and still counts
  // towards the size.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& n : list)
      out.push_back(n.value("id", ""));
    return out;
  }
  static bool holds(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  // Members are destroyed from the last to the first, so the daemon in d_ goes before the machine
  // it was built from.
  Machine m_;
  std::string root_;
  Seeded s_;
  std::unique_ptr<Daemon> d_;
  std::string base_;
};

// Apart from the end, this test only reads. The form note must stay unsubmitted until the waiting
// part, which submits it and so has to come last.
TEST_F(NotesDaemon, NotesAreReadListedGroupedAndWaitedOn) {
  // Operation names ignore case; a list surrounded by blanks lists.
  auto help = call("GET", "note?op=HELP");
  EXPECT_EQ(help.status, 200);
  EXPECT_TRUE(has(help.headers, "text/plain; charset=utf-8")) << help.headers;
  EXPECT_TRUE(help.body.rfind("ZORVANE NOTES \xE2\x80\x94 reference", 0) == 0) << help.body;
  EXPECT_EQ(call("POST", "note?op=help").body, help.body);
  EXPECT_EQ(get("note?op=Get&id=" + s_.decision).value("title", ""), "Use LMDB");
  // %20 is a blank, so the padded operation must give as many notes as the plain request.
  EXPECT_EQ(get("note?op=%20list%20").size(), get("note").size());
  auto lists = call("GET", "note?op=lists");
  EXPECT_EQ(lists.status, 400);
  EXPECT_TRUE(has(error(lists), "unknown op 'lists' on GET .../note")) << lists.body;

  struct Filter {
    std::string query;
    std::vector<std::string> in, out;
  };
  // Each row names notes that must be listed and notes that must not; others are not looked at.
  // With since=1h the open task is left out although it was edited a minute ago, because the
  // filter goes by creation.
  const Filter filters[] = {
      {"kind=all", {s_.decision, s_.openTask, s_.mdNote}, {}},
      {"", {s_.decision, s_.openTask, s_.mdNote}, {}},
      {"kind=Decision", {s_.decision, s_.oldDecision}, {s_.openTask, s_.mdNote}},
      {"query=open%20task", {s_.openTask}, {s_.decision}},
      {"author=me", {s_.decision}, {s_.bobNote}},
      {"since=1h", {s_.mdNote, s_.trapNote}, {s_.decision, s_.openTask}},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> got = ids(get("note?" + f.query));
    for (const std::string& id : f.in)
      EXPECT_TRUE(holds(got, id)) << f.query << " should list " << id;
    for (const std::string& id : f.out)
      EXPECT_FALSE(holds(got, id)) << f.query << " should not list " << id;
  }
  // Exactly one hit shows that "Open the task" was not matched.
  EXPECT_EQ(ids(get("note?query=open%20task")).size(), 1u) << "the text is one piece";

  // A note never edited: no history.
  for (const Json& n : get("note?kind=decision")) {
    if (n.value("id", "") != s_.decision) continue;
    // The default -1 makes a missing edit_count fail instead of passing for 0.
    EXPECT_EQ(n.value("edit_count", -1), 0);
    EXPECT_FALSE(n.contains("last_editor"));
  }

  // Grouped by day: updated today, created last week, under "Today".
  Json days = get("note?group_by=DAY");
  ASSERT_TRUE(days.is_array() && !days.empty()) << days.dump();
  EXPECT_EQ(days[0].value("label", ""), "Today");
  EXPECT_TRUE(holds(ids(days[0]["notes"]), s_.openTask));
  // Strictly greater means newest day first and no day listed twice.
  for (size_t i = 1; i < days.size(); ++i)
    EXPECT_GT(days[i - 1].value("day", ""), days[i].value("day", ""));

  // The form page: plain text under the sandbox policy; another format 400.
  auto page = call("GET", "note?op=htmlform&id=" + s_.formNote);
  EXPECT_EQ(page.status, 200);
  // As plain text with nosniff, a browser shows the form's markup instead of running it, and the
  // sandbox policy holds even if the page is treated as HTML.
  for (const char* header : {"Content-Type: text/plain; charset=utf-8",
                             "Content-Security-Policy: sandbox; default-src 'none'",
                             "X-Content-Type-Options: nosniff", "Cache-Control: no-store"})
    EXPECT_TRUE(has(page.headers, header)) << header << "\n" << page.headers;
  EXPECT_TRUE(has(page.body, "name=\"who\"")) << page.body;
  auto md = call("GET", "note?op=htmlform&id=" + s_.mdNote);
  EXPECT_EQ(md.status, 400);
  EXPECT_TRUE(has(error(md), "has format 'md', not 'htmlform'")) << md.body;
  EXPECT_EQ(call("GET", "note?op=htmlform&id=n_none").status, 404);
  EXPECT_EQ(call("GET", "note?op=get&id=%20" + s_.decision).status, 404) << "ids are not trimmed";
  // The history of an unknown note is an empty list and not a 404, unlike get and wait.
  EXPECT_EQ(get("note?op=history&id=n_none"), Json::array());

  // Waiting: a submitted note at once; a missing one 404; one submitted by a
  // parallel request ends the wait.
  EXPECT_EQ(get("note?op=wait&id=" + s_.submittedForm).value("submitted", false), true);
  auto missing = call("GET", "note?op=wait&id=n_none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "note not found: n_none");
  daemontest::CurlAnswer waited;
  // The wait blocks, so it needs a thread of its own. It writes waited, which may be read only
  // after join().
  std::thread waiter([&] { waited = call("GET", "note?op=wait&id=" + s_.formNote); });
  // Gives the wait time to arrive before the submit. If it came later, it would return at once and
  // the test would pass without having waited.
  std::this_thread::sleep_for(700ms);
  Json submitted = json(call("POST", "note?op=submit&id=" + s_.formNote));
  EXPECT_EQ(submitted.value("submitted", false), true);
  waiter.join();
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(json(waited).value("id", ""), s_.formNote);
}

TEST_F(NotesDaemon, NoteWritesRunEveryOperation) {
  // Create (case ignored), with a checklist; a folder of no team answers the
  // note alone (no share fields).
  Json made = json(call("POST", "note?op=Create",
                        R"({"title":"Steps","kind":"todo","checklist":[{"text":"a"},)"
                        R"({"text":"b","done":true},{"text":"c"}]})"));
  const std::string id = made.value("id", "");
  ASSERT_FALSE(id.empty()) << made.dump();
  EXPECT_FALSE(made.contains("shared"));
  EXPECT_FALSE(made.contains("queued_reason"));
  EXPECT_EQ(made.value("title", ""), "Steps");

  // The form of check picks the test: "done" wants true, "!done" wants false or absent, and
  // "title=Steps" wants that text. For a status other than 200 it is a part of the error.
  struct Step {
    std::string method, query, body;
    int status;
    std::string check;  // a key of the answer that must be true, or the error text
  };
  // The steps share one note and must run in this order. After done is taken back, ticking item 0
  // leaves c open, so the note is not done; ticking item 2 closes the last one and it is. Items
  // count from 0, so 9 is outside the three. An empty title keeps the old one, but an empty desc
  // clears it.
  const Step steps[] = {
      {"POST", "note?op=done&id=" + id, "", 200, "done"},
      {"POST", "note?op=done&done=FALSE&id=" + id, "", 200, "!done"},
      {"POST", "note?op=check&id=" + id + "&item=0", "", 200, "!done"},
      {"POST", "note?op=check&id=" + id + "&item=2", "", 200, "done"},
      {"POST", "note?op=check&id=" + id + "&item=9", "", 404, "note or item not found"},
      {"POST", "note?op=update&id=" + id, R"({"title":"","desc":"gone"})", 200, "title=Steps"},
      {"POST", "note?op=update&id=" + id, R"({"desc":""})", 200, "desc="},
      {"POST", "note?op=update&id=n_none", "{}", 404, "note not found"},
      {"POST", "note?op=update&id=" + id, "not json", 400, "invalid JSON body"},
      {"POST", "note?op=list", "{}", 400, "unknown op 'list'"},
      {"POST", "note?op=answers&id=n_none", R"({"answers":{}})", 404, "note not found"},
      {"POST", "note?op=answers&id=" + id, "", 400, "op=answers needs a JSON body"},
      {"POST", "note?op=field", R"({"name":"x"})", 400, "op=field needs the note id"},
      {"POST", "note?op=node", "{}", 400, "op=node needs the note id"},
      {"POST", "note?op=submit&id=n_none", "", 404, "note not found"},
  };
  for (const Step& s : steps) {
    auto a = call(s.method, s.query, s.body);
    EXPECT_EQ(a.status, s.status) << s.query << " " << a.body;
    // An error answer has none of the note's keys, so only its text is compared.
    if (s.status != 200) {
      EXPECT_TRUE(has(error(a), s.check)) << s.query << " " << a.body;
      continue;
    }
    Json j = json(a);
    if (s.check[0] == '!') {
      EXPECT_EQ(j.value(s.check.substr(1), false), false) << s.query << a.body;
    } else if (size_t eq = s.check.find('='); eq != std::string::npos) {
      EXPECT_EQ(j.value(s.check.substr(0, eq), std::string()), s.check.substr(eq + 1))
          << s.query << a.body;
    } else {
      EXPECT_EQ(j.value(s.check, false), true) << s.query << a.body;
    }
  }
  int descChanges = 0;
  // The comparison adds 1 for each change of desc: one for "gone" and one for the empty text.
  for (const Json& e : get("note?op=history&id=" + id))
    descChanges += e.value("field", "") == "desc";
  EXPECT_EQ(descChanges, 2) << "desc set, then cleared";

  // A form answer with the id only in the body.
  Json field = json(call("POST", "note?op=field",
                         R"({"id":")" + s_.formNote + R"(","name":"who","value":"Ann"})"));
  EXPECT_TRUE(has(field.value("content", ""), "Ann")) << field.dump();

  // An op in the body is refused and nothing is created.
  const size_t before = get("note").size();
  // The padded, capitalised value must come back in the hint as op=update.
  auto opInBody = call("POST", "note", R"({"op":" Update ","title":"x"})");
  EXPECT_EQ(opInBody.status, 400);
  EXPECT_TRUE(has(error(opInBody), "use: POST /api/project/<id>/note?op=update")) << opInBody.body;
  // A body over 1 MiB with no id in the query is seen cut.
  const std::string bigFile = m_.dir() + "/big.json";
  // The text alone is 1 MiB, so the JSON around it takes the body over the limit and the cut loses
  // the closing quote and brace. The stream is a temporary and closes at the end of the statement,
  // so the file is complete before curl reads it.
  std::ofstream(bigFile) << R"({"id":")" << id << R"(","content":")" << std::string(1 << 20, 'x')
                         << R"("})";
  platform::ProcessSpec post;
  // The body goes through a file because Linux does not accept a single argument of this size.
  post.argv = {"curl",
               "-s",
               "-X",
               "POST",
               "-H",
               "X-Zorvane-Agent: ann",
               "-H",
               "Content-Type: application/json",
               "--data-binary",
               "@" + bigFile,
               base_ + "note?op=update"};
  auto cut = platform::runProcess(post);
  ASSERT_TRUE(cut.isOk());
  EXPECT_TRUE(has(cut.value().out, "invalid JSON body")) << cut.value().out.substr(0, 200);
  EXPECT_EQ(get("note").size(), before);

  // Delete twice, by DELETE; and by POST op=delete.
  EXPECT_EQ(json(call("DELETE", "note?id=" + id)).value("ok", false), true);
  auto again = call("DELETE", "note?id=" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error(again), "note not found");
  EXPECT_EQ(json(call("POST", "note?op=delete&id=" + s_.mdNote)).value("ok", false), true);
  // Without a named agent the guard refuses a write.
  EXPECT_EQ(call("POST", "note", R"({"title":"x"})", "").status, 400);
}

TEST_F(NotesDaemon, MessagesReachTheirReadersOnce) {
  // No agent header is sent here; the sender is named in the body alone.
  auto post = [&](const std::string& body) { return json(call("POST", "msg", body, "")); };
  EXPECT_EQ(post(R"({"agent":"a1","text":"to everyone"})").value("ok", false), true);
  EXPECT_EQ(post(R"({"agent":"a1","to":"a2","text":"for a2"})").value("ok", false), true);
  // Reading is not neutral: a fetch marks the messages delivered, so a second call for the same
  // agent gives only what came since.
  auto texts = [&](const std::string& agent) {
    std::vector<std::string> out;
    auto a = call("GET", "msg?agent=" + agent, "", "");
    EXPECT_EQ(a.status, 200) << a.body;
    // Kept in a named value, because looping over a member of a temporary would read it after its
    // end in C++ before 23.
    const Json answer = json(a);
    for (const Json& m : answer["messages"])
      out.push_back(m.value("text", ""));
    return out;
  };
  // The message to everyone is pending for each reader on its own: a2 taking it does not take it
  // from a3, who reads later, and its sender a1 does not get it back. The repeated read by a2 is
  // empty.
  EXPECT_EQ(texts("a2"), (std::vector<std::string>{"to everyone", "for a2"}));
  EXPECT_TRUE(texts("a2").empty());
  EXPECT_TRUE(texts("a1").empty());
  EXPECT_EQ(texts("a3"), (std::vector<std::string>{"to everyone"}));

  // Refused messages: 200 with ok false.
  for (const char* body : {R"({"agent":"a1","text":"--help"})", R"({"agent":"a1","text":"   "})"}) {
    // The default is true, so an answer without ok fails.
    Json j = post(body);
    EXPECT_EQ(j.value("ok", true), false) << body;
    EXPECT_TRUE(has(j.value("message", ""), "agents_msg: ")) << j.dump();
  }
  // A long text is cut to 499 characters and "…".
  post(R"({"agent":"a1","to":"a4","text":")" + std::string(600, 'y') + R"("})");
  std::vector<std::string> cut = texts("a4");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1], std::string(499, 'y') + "\xE2\x80\xA6");

  // The dashboard passes the guard: its wrong field is named; any other
  // caller is refused by the guard first.
  const std::string cookie =
      daemontest::signInCookie(m_.stateDir(), "http://127.0.0.1:" + m_.port());
  ASSERT_FALSE(cookie.empty());
  // Only the cookie is sent, no agent. The request gets as far as the route, whose complaint about
  // 'owner' arrives with status 200.
  auto dash = curlRequest("POST", base_ + "msg", R"({"owner":"zed","text":"hi"})", {cookie});
  EXPECT_EQ(dash.status, 200) << dash.body;
  EXPECT_TRUE(has(json(dash).value("message", ""), "'owner'")) << dash.body;
  // The same body without the cookie stops earlier, with a 400 that does not speak of the field.
  auto other = call("POST", "msg", R"({"owner":"zed","text":"hi"})", "");
  EXPECT_EQ(other.status, 400);
  EXPECT_TRUE(has(other.body, "agent_required")) << other.body;
  // The cookie passes the guard but does not say whose messages to list, so the route itself
  // refuses.
  auto noReader = curlRequest("GET", base_ + "msg", "", {cookie});
  EXPECT_EQ(noReader.status, 400);
  EXPECT_TRUE(has(error(noReader), "messages are addressed per identity")) << noReader.body;
  auto unknown =
      curlRequest("GET", "http://127.0.0.1:" + m_.port() + "/api/project/zz/msg?agent=a1");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(NotesDaemon, ListsAndTheActivityMemory) {
  // Topics: case folds into one row; a topicless record under "Memory".
  Json topics = get("topics");
  int editor = 0;
  bool memoryRow = false;
  for (const Json& t : topics["topics"]) {
    if (t.value("topic", "") == "Editor.Move") editor = t.value("events", 0);
    if (t.value("topic", "") == "Memory") memoryRow = true;
    // A second row in the other spelling would mean the case was not folded.
    EXPECT_NE(t.value("topic", ""), "editor.move");
  }
  // One event from each spelling.
  EXPECT_EQ(editor, 2);
  EXPECT_TRUE(memoryRow);
  Json hull = get("topics?prefix=Hull7X.*");
  ASSERT_EQ(hull["topics"].size(), 1u) << hull.dump();
  EXPECT_EQ(hull["topics"][0].value("topic", ""), "Hull7X.Part");
  // count is the number of rows shown and total the number there are, so a limit changes only the
  // first.
  Json one = get("topics?limit=1");
  EXPECT_EQ(one.value("count", 0), 1);
  EXPECT_EQ(one.value("total", 0), topics.value("total", 0));
  EXPECT_TRUE(has(one.value("hint", ""), "GET /get?topic=<topic>"));

  // Notes: "me" keeps the notes without author; the first 5 files; full=1.
  Json mine = get("notes?author=me");
  bool sawBob = false;
  for (const Json& n : mine["notes"]) {
    if (n.value("id", "") == s_.bobNote) sawBob = true;
    // Eight files were seeded; the short list stops at five.
    if (n.value("id", "") == s_.openTask) EXPECT_EQ(n["files"].size(), 5u);
  }
  EXPECT_FALSE(sawBob);
  // The difference of one is bobNote.
  EXPECT_EQ(get("notes").value("total", 0), mine.value("total", 0) + 1);
  // Four decisions were seeded, and the count includes the superseded and the retracted one.
  EXPECT_GE(mine["by_kind"].value("decision", 0), 4);
  // With full=1 the answer is a bare array, without the object that carries the totals.
  EXPECT_TRUE(get("notes?full=1").is_array());

  // Code maps: the retracted one only with history; full=1 the listing.
  auto keys = [&](const Json& list) {
    std::vector<std::string> out;
    for (const Json& m : list["codemaps"])
      out.push_back(m.value("key", ""));
    return out;
  };
  EXPECT_FALSE(holds(keys(get("codemaps")), "$old.flow"));
  Json history = get("codemaps?history=yes");
  EXPECT_TRUE(holds(keys(history), "$old.flow"));
  for (const Json& m : history["codemaps"]) {
    // Compares two truths: the mark must be on the old map and on no other.
    EXPECT_EQ(m.contains("retracted"), m.value("key", "") == "$old.flow") << m.dump();
    EXPECT_FALSE(m.contains("review_since"));
  }
  Json full = get("codemaps?full=1");
  ASSERT_TRUE(full.is_array());
  // The size is tested first so that the element at 0 is read only if it exists.
  EXPECT_TRUE(full.size() >= 1 && full[0].contains("symbols"));

  // The memory of a topic, paged from the newest end.
  struct Page {
    std::string query;
    std::string first, last;
    int next;
  };
  // Offsets count back from the newest of the 25 rows, and a page reads oldest first. Offset 0
  // with limit 10 gives rows 16 to 25 and next offset 10; offset 20 leaves 25 - 20 = 5 rows, 1 to
  // 5, and 0 says that nothing is left.
  const Page pages[] = {
      {"limit=10&offset=0", "row 16", "row 25", 10},
      {"limit=10&offset=20", "row 1", "row 5", 0},
      {"limit=5000", "row 1", "row 25", 0},
  };
  for (const Page& p : pages) {
    Json mem = get("memory?topic=Hull7X&" + p.query);
    const Json& rows = mem["journal"];
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << p.query << mem.dump();
    // The quotes are part of the search, as a bare "row 1" would also be found in "row 16".
    EXPECT_TRUE(has(rows.front().dump(), "\"" + p.first + "\"")) << p.query << rows.dump();
    EXPECT_TRUE(has(rows.back().dump(), "\"" + p.last + "\"")) << p.query;
    EXPECT_EQ(mem.value("journal_total", 0), 25);
    EXPECT_EQ(mem.value("journal_next_offset", 0), p.next) << p.query;
  }
  Json widened = get("memory?topic=Hull7X");
  EXPECT_TRUE(has(widened.value("note", ""), "topic given without since: window widened to 24h"))
      << widened.dump();
  EXPECT_FALSE(has(widened.value("note", ""), "has no journal events"));
  // A given since is kept, so the note speaks of the unknown topic.
  Json none = get("memory?topic=Nowhere&since=2h");
  EXPECT_TRUE(has(none.value("note", ""), "topic 'Nowhere' has no journal events")) << none.dump();
  EXPECT_TRUE(has(none.value("note", ""), "only carry topic=Nowhere"));
  auto byID = call("GET", "memory?id=" + s_.decision);
  EXPECT_EQ(byID.status, 200);
  EXPECT_TRUE(has(byID.body, "Use LMDB")) << byID.body;
  EXPECT_EQ(call("GET", "memory?id=n_none").status, 404);
  EXPECT_EQ(call("GET", "topics", "", "").status, 200) << "lists need no agent";
  for (const char* route : {"topics", "notes", "codemaps", "memory"})
    EXPECT_EQ(
        curlRequest("GET", "http://127.0.0.1:" + m_.port() + "/api/project/zz/" + route).status,
        404)
        << route;
}

TEST_F(NotesDaemon, LevelOneViewShowsDecisionsTrapsAndCheckpoints) {
  Json v = get("level1");
  EXPECT_EQ(v.value("idle_days", 0), 60);
  EXPECT_EQ(v.value("unresolved_days", 0), 30);

  // Decisions in force and in history with their marks.
  const Json& current = v["decisions"]["current"];
  EXPECT_TRUE(holds(ids(current), s_.decision));
  EXPECT_FALSE(holds(ids(current), s_.oldDecision));
  bool superseded = false, retracted = false;
  for (const Json& d : v["decisions"]["history"]) {
    if (d.value("id", "") == s_.oldDecision) {
      superseded = true;
      // The new note's id is expected here, reached through the record that links it.
      EXPECT_EQ(d.value("superseded_by", ""), s_.newDecision);
      EXPECT_EQ(d.value("corrected_by", ""), "cy");
      EXPECT_TRUE(d.contains("corrected_at"));
      EXPECT_FALSE(d.contains("retracted"));
    }
    if (d.value("id", "") == s_.retractedDecision) {
      retracted = true;
      EXPECT_EQ(d.value("retracted", false), true);
      EXPECT_EQ(d.value("reason", ""), "was wrong");
      EXPECT_EQ(d.value("corrected_by", ""), "dee");
    }
  }
  EXPECT_TRUE(superseded && retracted) << v["decisions"].dump();

  // Traps: marks by their anchors; a text repeated in other case once; the
  // superseded trap note absent; a record linking code maps cannot correct.
  std::map<std::string, Json> traps;
  // Keyed by the exact text, so spellings that differ in case would show up as separate entries.
  for (const Json& t : v["traps"])
    traps[t.value("text", "")] = t;
  // "ok" means that all the trap's symbols were found, "approx" only some, "missing" none, and
  // "text" that it names no symbols.
  const std::pair<const char*, const char*> marks[] = {
      {"t ok", "ok"},
      {"t approx", "approx"},
      {"t missing", "missing"},
      {"plain trap text", "text"},
      {"Beware LoginUser", "ok"},
      {"linked trap", "text"},
  };
  for (const auto& [text, mark] : marks) {
    ASSERT_TRUE(traps.count(text)) << text << v["traps"].dump();
    EXPECT_EQ(traps[text].value("mark", ""), mark) << text;
  }
  // The newer record's lower-case spelling is the one that stays.
  EXPECT_FALSE(traps.count("Plain trap text"));
  // The older checkpoint is hidden as a checkpoint, but a trap found only there must still be
  // shown.
  EXPECT_TRUE(traps.count("older only"));
  EXPECT_FALSE(traps.count("Stale trap"));
  // Here and in the next check the default is the wrong answer, so an absent key fails both.
  EXPECT_EQ(traps["linked trap"].value("can_correct", true), false);
  EXPECT_EQ(traps["t ok"].value("can_correct", false), true);
  EXPECT_EQ(traps["t ok"].value("owner_id", ""), s_.checkpointNew);
  EXPECT_EQ(traps["t ok"].value("task", ""), "t-1");
  EXPECT_EQ(traps["Beware LoginUser"].value("source", ""), "note");
  // A trap that comes from a note is addressed by the note's id with "#0" added.
  EXPECT_EQ(traps["Beware LoginUser"].value("id", ""), s_.trapNote + "#0");

  // One checkpoint per agent and topic, the newest.
  std::vector<std::string> cps;
  // Agent a1 has records on Auth and on Billing: the newer Auth one and the Billing one must
  // appear, the older Auth one must not.
  for (const Json& c : v["checkpoints"]) {
    cps.push_back(c.value("memory_id", ""));
    if (c.value("memory_id", "") == s_.checkpointNew) {
      // Seven open points were written, and six are shown.
      EXPECT_EQ(c["open"].size(), 6u);
      EXPECT_EQ(c.value("next", ""), "test it");
      EXPECT_EQ(c.value("task", ""), "t-1");
    }
  }
  EXPECT_TRUE(holds(cps, s_.checkpointNew));
  EXPECT_TRUE(holds(cps, s_.checkpointOther));
  EXPECT_FALSE(holds(cps, s_.checkpointOld));

  // Limits outside 1…2000 act as 300; 2000 is kept (one trap of each kind
  // here, so a limit of 1 keeps a single trap).
  for (const char* limit : {"0", "-1", "2001", "x", "2000"})
    EXPECT_EQ(get(std::string("level1?limit=") + limit)["traps"].size(), v["traps"].size())
        << limit;
  EXPECT_EQ(get("level1?limit=1")["traps"].size(), 1u);
  EXPECT_EQ(get("level1?limit=1")["decisions"]["current"].size(), 1u);
}

TEST_F(NotesDaemon, CommandsReachTheirRoutes) {
  struct Case {
    Words args;
    std::string shows;
  };
  // The order matters for msg: a1 deposits for a9 first, and the next case reads it back as "hello
  // there", which also shows that separate words are joined by a blank. The topics and notes rows
  // check that plain words reach the route as its filter.
  const Case cases[] = {
      {{"note", "p1", "get", s_.decision}, "Use LMDB"},
      {{"memory", "p1", "2h", "--topic=Hull7X"}, "row 25"},
      {{"msg", "p1", "--agent=a1", "--to=a9", "hello", "there"}, "message deposited"},
      {{"msg", "p1", "--agent=a9"}, "hello there"},
      {{"topics", "p1", "Hull7X"}, "Hull7X.Part"},
      {{"notes", "p1", "open", "task"}, "Open task list"},
      {{"codemaps", "p1"}, "$auth.flow"},
  };
  for (const Case& c : cases) {
    platform::ProcessResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.shows)) << c.args[0] << ": " << r.out << r.err;
  }
}

}  // namespace
}  // namespace zv::entry
