// The Agents page's routes answered in process: the session check, the path
// rules, the windows, the event pages with their branch filter, the bodies,
// the checklist tick and the agent detail.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/civildate.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "base/statedir.h"
#include "base/testing/state_env.h"
#include "orch/routes.h"
#include "orch/testing/view.h"
#include "projects/registry.h"
#include "projects/testing/helpers.h"
#include "projects/timeline.h"
#include "tasks/planner.h"
#include "vcs/testing/dashsession.h"
#include "web/projectrouter.h"

namespace zv::orch {
namespace {

using namespace std::chrono_literals;

// Calls routeOrch directly, with one registered project "proj", its database and a dashboard
// session, so no server or socket is involved.
class OrchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.makeRoot("p");
    // The folder of the project list has to exist before the update below saves into it.
    std::filesystem::create_directories(
        std::filesystem::path(stateFile("zorvane.projects.json")).parent_path());
    // The old list is ignored and replaced, so routeOrch finds exactly this one project in its
    // snapshot.
    projectsUpdate([&](const std::vector<AppProject>&) {
      AppProject p;
      p.ID = "proj";
      p.Name = "proj";
      p.Path = root;
      return std::vector<AppProject>{p};
    });
    Result<projects::SessionsDBPtr> db = projects::sdbRegistryGet(root);
    ASSERT_TRUE(db.isOk()) << db.message();
    sdb = *db;
    cookie = vcs::testing::startDashboardSession();
    ASSERT_FALSE(cookie.empty());
  }
  // The session is process-wide state and must not reach the next test.
  void TearDown() override { vcs::testing::endDashboardSession(); }

  struct Answer {
    int status = 0;
    Json body;
  };
  // Sends one request through routeOrch and returns its status and decoded body. With session
  // false the cookie is left out, which is how the tests act as a caller without the browser
  // session.
  Answer call(const std::string& method, const std::string& target, const std::string& body = {},
              bool session = true, const std::string& project = "proj") {
    web::Request r = web::Request::make(method, "/api/project/" + project + "/orch/" + target);
    if (session) r.headers.emplace("Cookie", cookie);
    if (!body.empty()) r.setBody(body);
    std::string path = r.path;
    // Cuts the path as the router would: behind "/orch" (5 characters) and without one leading
    // slash. "/api/project/proj/orch/view" gives "view", and a target that itself starts with
    // slashes keeps them for routeOrch to trim.
    std::string rest = path.substr(path.find("/orch") + 5);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    web::TestResponse w;
    routeOrch(w, r, project, rest);
    Answer a;
    a.status = w.status();
    Result<Json> j = parseJSON(w.body);
    // A body that is not JSON is kept as a string, so a failing check still shows what was
    // answered.
    a.body = j.isOk() ? *j : Json(w.body);
    return a;
  }
  // Saves a record without starting a program. A conversation made as "running" therefore has no
  // live process, the case in which serveEvents reports idle.
  std::string newConv(const std::string& status = "idle") {
    Orch o;
    o.ID = orchNewID();
    o.Root = root;
    o.Provider = "claude-code";
    o.Perm = "ask";
    o.Status = status;
    o.Started = nowTime();
    o.LastAt = o.Started;
    EXPECT_TRUE(orchSave(sdb, o).isOk());
    return o.ID;
  }
  void append(const std::string& id, std::vector<OrchEvent> evs) { orchAppend(sdb, root, id, evs); }
  // An event with just the members the branch filter looks at; the text is filler.
  static OrchEvent ev(const std::string& k, const std::string& id = {},
                      const std::string& parent = {}, const std::string& name = {}) {
    OrchEvent e;
    e.K = k;
    e.ID = id;
    e.Parent = parent;
    e.Name = name;
    e.Text = "x";
    return e;
  }

  // env is declared first and so destroyed last, after sdb has released its handle.
  projects::testing::ProjectsEnv env;
  std::string root, cookie;
  projects::SessionsDBPtr sdb;
};

// With the checks the other way round, "nope" would answer 404 here and tell a caller without a
// session which projects exist.
TEST_F(OrchRoutes, ActingNeedsTheBrowserSessionBeforeTheProjectIsLookedUp) {
  for (const char* project : {"proj", "nope"}) {
    Answer a = call("POST", "start", R"({"provider":"claude-code"})", false, project);
    EXPECT_EQ(a.status, 403) << project;
    EXPECT_EQ(a.body["error"], kOrchNeedsSession);
  }
  // The same caller may read: GET passes without the cookie, and an unknown project is then named
  // as such.
  EXPECT_EQ(call("GET", "view", {}, false).status, 200);
  EXPECT_EQ(call("GET", "view", {}, true, "nope").body["error"], "project not found");
  Answer hooks = call("GET", "hooks", {}, false);
  EXPECT_EQ(hooks.body["install"], "zorvane connect claude-code");
  EXPECT_EQ(hooks.body["events"].size(), 7u);
}

// Covers the exact names, the trimmed slashes, wrong methods and both usage texts. The "//" case
// reaches the events because outer slashes are stripped before the split.
TEST_F(OrchRoutes, PathsAndMethods) {
  std::string id = newConv();
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string error;  // empty: not checked
  } cases[] = {
      {"GET", "view/", 404, kOrchUsage},
      {"GET", "start", 404, kOrchUsage},
      {"GET", "nothing", 404, kOrchUsage},
      {"GET", "//" + id + "/events//", 200, ""},
      {"GET", id + "/send", 404, kOrchOneUsage},
      {"GET", "o-00000000ff/events", 404, "no such conversation"},
      {"POST", id + "/perm", 400, "body: {req, allow, why}"},
      {"POST", id + "/stop", 200, ""},
  };
  for (const Case& c : cases) {
    // The perm case sends a valid object without "req", so its 400 comes from the missing request
    // id and not from an empty body. The method is compared as a std::string because two char
    // pointers would compare by address.
    Answer a = call(c.method, c.target,
                    c.method == std::string("POST") && c.target.ends_with("perm")
                        ? R"({"allow":true,"why":"ok"})"
                        : "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.target;
    }
  }
}

// Walks both sides of each limit: zero and negative starts, an empty and a reversed span, and
// 691200000 ms (8 days of 86400000) accepted while one millisecond more falls back to today.
TEST_F(OrchRoutes, WindowsOfTheView) {
  SysTime now = nowTime();
  CivilDate today = localCivil(now).date;
  // Built from the same now that is passed to orchWindow, so the expected day cannot differ from
  // the computed one when the test runs across midnight.
  OrchWindow day{localMidnight(today), localMidnight(civilFromDays(daysFromCivil(today) + 1))};
  int64_t base = 1772445600000;
  struct Case {
    int64_t from, to;
    bool accepted;
  } cases[] = {{0, base, false},
               {-5, base, false},
               {base, base, false},
               {base + 1, base, false},
               {base, base + 691200001, false},
               {base, base + 691200000, true},
               {base, base + 1, true}};
  for (const Case& c : cases) {
    web::Request r = web::Request::make(
        "GET", "/x?from=" + std::to_string(c.from) + "&to=" + std::to_string(c.to));
    OrchWindow w = orchWindow(r, now);
    if (c.accepted) {
      EXPECT_EQ(unixNano(w.from), c.from * 1000000) << c.from;
      EXPECT_EQ(unixNano(w.to), c.to * 1000000) << c.to;
    } else {
      EXPECT_EQ(w.from, day.from) << c.from << " " << c.to;
      EXPECT_EQ(w.to, day.to);
    }
  }
  // The same window through the route: its start must come back in the view, and a view without
  // conversations has an empty array of tabs, not null.
  Answer a =
      call("GET", "view?from=" + std::to_string(base) + "&to=" + std::to_string(base + 1000));
  EXPECT_EQ(a.body["tabs"], Json::array());
  EXPECT_EQ(parseStoreTime(a.body["from"].get<std::string>()).value(),
            fromUnixNano(base * 1000000));
}

TEST_F(OrchRoutes, EventsPagesAndTheBranchFilter) {
  std::string id = newConv("running");
  // Numbered 1 to 7 in this order. For branch B, 2 and 7 carry its id, 3 and 4 have it as parent,
  // 5 belongs to C, which 4 started, and 1 and 6 are outside.
  append(id, {ev("user"), ev("tool", "B", "", "Agent"), ev("text", "", "B"),
              ev("tool", "C", "B", "Task"), ev("text", "", "C"), ev("text", "", "other"),
              ev("result", "B")});
  Answer all = call("GET", id + "/events");
  EXPECT_EQ(all.body["events"].size(), 7u);
  EXPECT_EQ(all.body["last"], 7);
  EXPECT_EQ(all.body["status"], "idle");  // no process behind "running"
  EXPECT_EQ(all.body["orch"]["status"], "idle");
  EXPECT_EQ(all.body["pending"], Json::array());

  // Past the end the position must hold at 50 and not drop back to 7, or the next poll would
  // deliver old events again.
  Answer above = call("GET", id + "/events?after=50");
  EXPECT_EQ(above.body["events"], Json::array());
  EXPECT_EQ(above.body["last"], 50);

  // The spaces around B are trimmed by the route before the filter compares ids.
  Answer br = call("GET", id + "/events?branch=%20B%20");
  std::vector<int64_t> seqs;
  for (const Json& e : br.body["events"])
    seqs.push_back(e["seq"].get<int64_t>());
  EXPECT_EQ(seqs, (std::vector<int64_t>{2, 3, 4, 5, 7}));
  // last follows what was read, which here ends with an event of the branch; the next test covers
  // a page where none belongs to it.
  EXPECT_EQ(br.body["last"], 7);
}

// Makes 2502 events against a page limit of 2000. The first poll reads 1 to 2000 and keeps 1000,
// the second reads the other 502 and keeps 252, and the third reads nothing, which ends the loop.
TEST_F(OrchRoutes, BranchPollsDeliverEveryEventPastTwoThousand) {
  std::string id = newConv();
  std::vector<OrchEvent> evs = {ev("tool", "B", "", "Agent")};
  for (int i = 0; i < 2500; ++i)
    evs.push_back(ev("text", "", i % 2 ? "B" : "other"));
  evs.push_back(ev("result", "B"));
  append(id, evs);
  size_t got = 0;
  int64_t after = 0;
  // Bounded, so that a position that never settles fails the checks below and does not hang the
  // test.
  for (int poll = 0; poll < 5; ++poll) {
    Answer a = call("GET", id + "/events?branch=B&after=" + std::to_string(after));
    got += a.body["events"].size();
    int64_t last = a.body["last"].get<int64_t>();
    ASSERT_GE(last, after);
    if (last == after) break;
    after = last;
  }
  // The start, the 1250 texts with an odd i, and the result.
  EXPECT_EQ(got, 1u + 1250u + 1u);
  EXPECT_EQ(after, 2502);

  // No event of the branch among those read: last is the last one read.
  std::string other = newConv();
  append(other, {ev("text", "", "x"), ev("text", "", "y")});
  Answer a = call("GET", other + "/events?branch=B");
  EXPECT_EQ(a.body["events"], Json::array());
  EXPECT_EQ(a.body["last"], 2);
}

// Each route is tried one byte over its cap and exactly at it, then with an array, a wrongly typed
// member and an unfinished object. The error text tells whether the refusal came from decoding or
// from the operation behind it.
TEST_F(OrchRoutes, BodiesAreReadThroughTheirCaps) {
  std::string id = newConv();
  // Builds an object of exactly size bytes. For "name" the head takes 9 and the tail 2, so a cap
  // of 262144 leaves 262133 letters.
  auto padded = [](const std::string& key, size_t size) {
    std::string head = "{\"" + key + "\":\"";
    std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  struct Case {
    std::string target, key;
    size_t cap;
    std::string error;
  } cases[] = {
      {"start", "name", kOrchStartBodyMax, "body: {name, provider, perm, model, effort, prompt}"},
      {"task-check", "task", kOrchCheckBodyMax, "body: {task, item, done}"},
      {id + "/send", "prompt", kOrchSendBodyMax, "body: {prompt}"},
      {id + "/perm", "req", kOrchPermBodyMax, "body: {req, allow, why}"},
  };
  for (const Case& c : cases) {
    // One byte too many leaves the object without its closing brace within the cap, so it cannot
    // decode.
    Answer over = call("POST", c.target, padded(c.key, c.cap + 1));
    EXPECT_EQ(over.status, 400) << c.target;
    EXPECT_EQ(over.body["error"], c.error) << c.target;
    Answer at = call("POST", c.target, padded(c.key, c.cap));
    EXPECT_NE(at.body["error"], c.error) << c.target;  // read whole: refused for other reasons
    for (const std::string& bad : {std::string("[1]"), "{\"" + c.key + "\":5}", std::string("{")}) {
      Answer b = call("POST", c.target, bad);
      EXPECT_EQ(b.status, 400) << c.target << " " << bad;
      EXPECT_EQ(b.body["error"], c.error) << c.target << " " << bad;
    }
  }
  // Bytes after the object and unknown keys are ignored.
  Answer send = call("POST", id + "/send", R"({"prompt":"","more":1} trailing)");
  // 409 and not 400: the object was accepted in spite of the text behind it, and the empty prompt
  // was refused by orchSend.
  EXPECT_EQ(send.status, 409);
  // The pair separates the two refusals: an empty request id is a bad body, while a given one
  // reaches orchAnswer, which finds no running agent.
  Answer perm = call("POST", id + "/perm", R"({"req":"","allow":true})");
  EXPECT_EQ(perm.status, 400);
  perm = call("POST", id + "/perm", R"({"req":"r1","allow":true,"why":"fine"})");
  EXPECT_EQ(perm.status, 409);
  EXPECT_EQ(perm.body["error"], "the agent is closed");
}

TEST_F(OrchRoutes, TaskCheckTicksAndRecordsOnTheTimeline) {
  tasks::PlannerStore store = tasks::plannerStoreFor(root, sdb);
  tasks::Task t;
  t.ID = "tk1";
  t.Key = "ME-1";
  t.Title = "check";
  t.Source = "personal";
  t.Status = "open";
  // Two items, so index 2 below is the first one past the end.
  t.Checklist = {{"write the test", false}, {"ship", false}};
  ASSERT_TRUE(store.put(t).isOk());
  // A task without a checklist has no valid index, not even 0.
  tasks::Task empty = t;
  empty.ID = "tk2";
  empty.Key = "ME-2";
  empty.Checklist.clear();
  ASSERT_TRUE(store.put(empty).isOk());

  EXPECT_EQ(call("POST", "task-check", R"({"task":"ME-2","item":0,"done":true})").body["error"],
            "no such checklist item");
  EXPECT_EQ(call("POST", "task-check", R"({"task":"ME-9","item":0,"done":true})").body["error"],
            "no such task");
  EXPECT_EQ(call("POST", "task-check", R"({"task":"ME-1","item":2,"done":true})").body["error"],
            "no such checklist item");

  // The reference may carry a leading "#", as keys are often written; the answer gives the plain
  // key.
  Answer ok = call("POST", "task-check", R"({"task":"#ME-1","item":0,"done":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["task"]["checklist"][0]["done"], true);
  EXPECT_EQ(ok.body["task"]["key"], "ME-1");
  // Read again from the store, since the answer alone would not prove that the change was written.
  EXPECT_TRUE(store.find("tk1")->Checklist[0].Done);
  projects::EventFilter f;
  f.Kind = "task";
  std::vector<projects::Event> evs = projects::listEvents(sdb, f);
  // Exactly one event: the three refused calls above must not have left any on the timeline.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "ME-1: ticked «write the test» (Agents page)");
  EXPECT_EQ(evs[0].Action, "updated");
  EXPECT_EQ(evs[0].ObjectID, "tk1");
}

// Calls orchTaskCheck without the route. A task from an outside source must keep its stored tick
// and leave no timeline event, which shows that the refusal comes before the write.
TEST_F(OrchRoutes, AManagersChecklistIsReadOnly) {
  tasks::Task t;
  t.ID = "tm1";
  t.Key = "MG-1";
  t.Source = "jira";
  t.Status = "open";
  t.Checklist = {{"a", false}};
  ASSERT_TRUE(tasks::plannerStoreFor(root, sdb).put(t).isOk());
  Result<tasks::Task> r = orchTaskCheck(root, sdb, "MG-1", 0, true, nowTime());
  EXPECT_EQ(r.message(), "the checklist of this task is the manager's: read only");
  EXPECT_FALSE(tasks::plannerStoreFor(root, sdb).find("tm1")->Checklist[0].Done);
  projects::EventFilter f;
  f.Kind = "task";
  EXPECT_TRUE(projects::listEvents(sdb, f).empty());
}

// Replaces the session and trace sources to check how rows are shared out between a main session
// and its sub-agent, and what a session without rows looks like.
TEST_F(OrchRoutes, AgentDetailOfAMainSessionAndOfASubAgent) {
  SysTime at = nowTime() - 10min;
  agents::AgentSession main, sub;
  main.ID = "cc-main0001";
  main.Started = at;
  sub.ID = "cc-sub00001";
  sub.Parent = main.ID;
  sub.Started = at + 1min;
  // A session with no trace rows at all, for the null files list.
  agents::AgentSession quiet;
  quiet.ID = "cc-quiet001";
  quiet.Started = at;
  // Each row is stamped two minutes after the main session's start; kind "edit" stands for the
  // Edit tool and any other kind for Bash.
  auto row = [&](const std::string& s, const std::string& subCode, const std::string& kind,
                 const std::string& file, const std::string& cmd) {
    agents::TraceRec r;
    r.TS = at + 2min;
    r.Session = s;
    r.Sub = subCode;
    r.Tool = kind == "edit" ? "Edit" : "Bash";
    r.Kind = kind;
    r.File = file;
    r.Cmd = cmd;
    r.Outcome = "ok";
    return r;
  };
  // Three rows belong to the main session and one to the sub-agent, which still names the main
  // session in Session. a.go is edited twice to check that a file is listed once.
  std::vector<agents::TraceRec> rows = {
      row(main.ID, "", "edit", "a.go", ""), row(main.ID, "", "shell", "", "  make test "),
      row(main.ID, sub.ID, "edit", "b.go", ""), row(main.ID, "", "edit", "a.go", "")};
  // Starts from the defaults so that events, reports and tasks still come from the project's own
  // empty stores.
  OrchViewSources src = orchDefaultSources();
  src.session = [&](const std::string& code, const std::string&,
                    const projects::SessionsDBPtr&) -> std::optional<agents::AgentSession> {
    for (const agents::AgentSession* s : {&main, &sub, &quiet})
      if (s->ID == code) return *s;
    return std::nullopt;
  };
  src.trace = [&](const projects::SessionsDBPtr&, const std::string&, const std::string&, SysTime) {
    return rows;
  };
  setOrchViewSources(src);

  Answer m = call("GET", "agent?session=" + main.ID);
  ASSERT_EQ(m.body["ok"], true) << m.body;
  // The sub-agent's row is not among them although its Session is the main one.
  EXPECT_EQ(m.body["steps"].size(), 3u);
  // The row has no file, so the command is shown, without its outer spaces.
  EXPECT_EQ(m.body["steps"][1]["what"], "make test");
  EXPECT_EQ(m.body["files"], Json::array({"a.go"}));
  EXPECT_EQ(m.body["docs"], Json::array());
  EXPECT_TRUE(m.body["task"].is_null());
  EXPECT_TRUE(m.body["report"].is_null());

  // The space in front of the code is trimmed by routeOrch before the look-up.
  Answer s = call("GET", "agent?session=%20" + sub.ID);
  EXPECT_EQ(s.body["steps"].size(), 1u);
  EXPECT_EQ(s.body["files"], Json::array({"b.go"}));

  Answer q = call("GET", "agent?session=" + quiet.ID);
  EXPECT_TRUE(q.body["files"].is_null());
  EXPECT_EQ(q.body["steps"], Json::array());

  // A missing session is told by "ok" in the body; the status stays 200.
  Answer none = call("GET", "agent");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, Json::parse(R"({"ok":false,"error":"no such session"})"));
}

}  // namespace
}  // namespace zv::orch

namespace zv::orch {
namespace {

// The routes driving a real conversation with the stand-in agent program
// (testing/fakeagent.py) installed as claude on PATH.
class OrchRoutesRun : public OrchRoutes {
 protected:
  void SetUp() override {
    // Runs first because the folders below are made inside the environment it prepares.
    OrchRoutes::SetUp();
    bin = env.tmp().sub("bin");
    state = env.tmp().sub("agent");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(state);
    std::filesystem::copy_file(ZV_ORCH_FAKE_AGENT, bin + "/fakeagent.py");
    ::chmod((bin + "/fakeagent.py").c_str(), 0755);
    std::filesystem::create_symlink(bin + "/fakeagent.py", bin + "/claude");
    const char* oldPath = ::getenv("PATH");
    // The test's folder goes in front, so its claude is found before one installed on the machine.
    // PATH may be unset, and then a plain default keeps the system tools reachable.
    path.emplace("PATH", bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    dir.emplace("FAKE_AGENT_DIR", state);
    scriptEnv.emplace("FAKE_AGENT_SCRIPT", state + "/script.json");
  }
  void TearDown() override {
    // The programs are stopped and their readers waited for before the base tears down, since a
    // reader still running would go on writing into the project's stores.
    orchStopAll();
    EXPECT_TRUE(orchWaitReaders(std::chrono::seconds(15)));
    OrchRoutes::TearDown();
  }
  // Polls every 10 ms for up to 20 s. The program runs in another process, so its effects can only
  // be waited for; the last call after the deadline gives a slow machine one more chance.
  template <class F>
  bool eventually(F pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::string bin, state;
  // Optional, so that they are set in SetUp once the folders are known.
  std::optional<zv::testing::ScopedEnv> path, dir, scriptEnv;
};

// One script step that makes the program print a line. Parsing the text here makes a typing error
// in the test data throw at once.
Json printLine(const std::string& l) {
  return Json{{"do", "print"}, {"line", Json::parse(l)}};
}

TEST_F(OrchRoutesRun, AConversationStartedAnsweredPromptedAndStopped) {
  // Two turns. The first opens the session, speaks, starts a sub-agent, asks permission r1,
  // returns the sub-agent's result and ends at a cost of 0.5; the second only ends, at 0.25.
  Json turns = Json::array(
      {Json::array(
           {printLine(
                R"({"type":"system","subtype":"init","session_id":"sess-rest1","model":"m-1"})"),
            printLine(
                R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})"),
            printLine(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1",
                "name":"Agent","input":{"description":"scan","subagent_type":"Explore"}}]}})"),
            Json{{"do", "perm"}, {"id", "r1"}},
            printLine(R"({"type":"user","message":{"content":[{"type":"tool_result",
                "tool_use_id":"tu1","content":"done"}]}})"),
            printLine(R"({"type":"result","result":"one","total_cost_usd":0.5})")}),
       Json::array({printLine(R"({"type":"result","result":"two","total_cost_usd":0.25})")})});
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the start below runs the program.
  std::ofstream(state + "/script.json") << encodeJSON(Json{{"turns", turns}});

  Answer started = call("POST", "start",
                        R"({"name":"run","provider":"claude-code","perm":"ask","prompt":"go"})");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = started.body["orch"]["id"];
  // Polls until the permission request is pending, then allows it.
  int64_t last = 0;
  std::vector<std::string> kinds;
  // Each call asks only for events after the last one seen and adds their kinds, so every event is
  // counted once over the whole test.
  auto poll = [&] {
    Answer a = call("GET", id + "/events?after=" + std::to_string(last));
    for (const Json& e : a.body["events"])
      kinds.push_back(e["k"]);
    last = a.body["last"].get<int64_t>();
    return a;
  };
  // The program's script reaches the permission step by itself; the answer can be sent only once
  // the request is listed as pending.
  ASSERT_TRUE(eventually([&] { return poll().body["pending"].size() == 1; }));
  EXPECT_EQ(call("POST", id + "/perm", R"({"req":"r1","allow":true,"why":" fine "})").status, 200);
  ASSERT_TRUE(eventually([&] {
    poll();
    return std::count(kinds.begin(), kinds.end(), "end") == 1;
  }));
  // The "end" event and the idle status are waited for separately, so the second prompt goes out
  // only when the conversation reports itself free.
  ASSERT_TRUE(eventually([&] { return poll().body["status"] == "idle"; }));
  Answer sent = call("POST", id + "/send", R"({"prompt":"again"})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(eventually([&] {
    poll();
    // kinds is never cleared, so the second turn shows as a count of 2.
    return std::count(kinds.begin(), kinds.end(), "end") == 2;
  }));
  EXPECT_EQ(kinds.front(), "user");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "perm_answer"), kinds.end());

  // The view is polled as well: its turns need not show as done at the moment the events do.
  ASSERT_TRUE(eventually([&] {
    Json v = call("GET", "view").body;
    return v["tabs"].size() == 1 && v["tabs"][0]["turns"].size() == 2 &&
           v["tabs"][0]["turns"][1]["status"] == "done";
  }));
  Json tab = call("GET", "view").body["tabs"][0];
  EXPECT_EQ(tab["id"], id);
  EXPECT_EQ(tab["kind"], "page");
  EXPECT_EQ(tab["name"], "run");
  EXPECT_EQ(tab["perm"], "ask");
  // The sum over both turns: 0.5 + 0.25.
  EXPECT_DOUBLE_EQ(tab["cost_usd"].get<double>(), 0.75);
  ASSERT_EQ(tab["agents"].size(), 1u);
  // Built from the tool call's id "tu1", with the name taken from its description; it is the one
  // sub-agent of the conversation.
  EXPECT_EQ(tab["agents"][0]["id"], "b:tu1");
  EXPECT_EQ(tab["agents"][0]["name"], "scan");
  EXPECT_EQ(tab["agents"][0]["lane"], 1);

  EXPECT_EQ(call("POST", id + "/stop").status, 200);
  // Stopping is answered before the new status is certain to show, so it is waited for. The view
  // must then agree with the events route.
  ASSERT_TRUE(eventually([&] { return poll().body["status"] == "stopped"; }));
  EXPECT_EQ(call("GET", "view").body["tabs"][0]["status"], "stopped");
}

}  // namespace
}  // namespace zv::orch
