/*
 * Drives routeAgents directly, with no server or top-level router, and checks both the JSON
 * answers and what the registry holds afterwards. The fixture registers two projects, so a test
 * can tell a project's own sessions and tasks from those of its neighbour. Requests carry an
 * explicit time, which makes the idle limit and the end time of a task exact. Sessions are made
 * through the agents functions rather than over REST, and each gets a task whose id is "t-" plus
 * the session code.
 */
#include "agents/agentsrest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>

#include "agents/tasks.h"
#include "agents/testing/env.h"
#include "base/httprecorder.h"
#include "base/settings.h"
#include "projects/registry.h"

namespace zv::agents {
namespace {

using namespace std::chrono_literals;

class AgentsRest : public testing::AgentsTest {
 protected:
  // root_, env_, sdb_ and now_ come from the base fixture, so its SetUp has to run before the
  // second root is made. The update ignores the list it is given and returns a new one, which
  // leaves exactly p1 and p2 registered.
  void SetUp() override {
    testing::AgentsTest::SetUp();
    other_ = env_.makeRoot("other");
    projectsUpdate([&](const std::vector<AppProject>&) {
      return std::vector<AppProject>{{"p1", "p1", root_, false}, {"p2", "p2", other_, false}};
    });
  }
  // The status and the decoded body of one request; body stays null when the answer was not JSON.
  struct Answer {
    int status = 0;
    Json body;
  };
  // Builds the request, strips "/api/agents" as the router would and passes the rest on. The query
  // stays in the request: "/sessions?project=p1" reaches routeAgents with the rest "/sessions". An
  // `at` left at its default means now_, so a test names a time only when it matters. An answer
  // that is not JSON fails the test here, error answers included.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              SysTime at = {}) {
    web::Request r = web::Request::make(method, "/api/agents" + target);
    if (!body.empty()) r.setBody(body);
    web::TestResponse w;
    std::string path = r.path.substr(std::string("/api/agents").size());
    routeAgents(w, r, path, at == SysTime{} ? now_ : at);
    Answer a{w.status(), {}};
    auto j = parseJSON(w.body);
    EXPECT_TRUE(j.isOk()) << w.body;
    if (j) a.body = *j;
    return a;
  }
  // Makes a session last seen at `seen` together with its task, and returns the session code. The
  // tests look the task up as "t-" plus this code.
  std::string session(const std::string& root, const std::string& host, SysTime seen) {
    auto s =
        agentSessionEnsure(root, projects::sessionsDBFor(root), "claude-code", host, "hook", seen);
    EXPECT_TRUE(s);
    agentTaskEnsureForSession(root, projects::sessionsDBFor(root), seen, *s);
    return s ? s->ID : "";
  }
  // Limits a request to the first project. Further parameters must be joined with "&", since the
  // "?" is already here.
  std::string q() const { return "?project=p1"; }
  std::string other_;
};

// The shown status depends on the age of the last sign of life, and the limit is inclusive:
// exactly 30 minutes is still active, one nanosecond more is idle. An ended session stays ended
// although it was seen just now.
TEST_F(AgentsRest, SessionsShowActiveIdleAndEndedWithoutChangingTheStore) {
  const std::string active = session(root_, "h-active", now_ - 30min);
  const std::string idle = session(root_, "h-idle", now_ - 30min - 1ns);
  const std::string ended = session(root_, "h-ended", now_);
  agentSessionUpdate(sdb_, ended, [](AgentSession& s) { s.Status = "ended"; });
  // Belongs to p2, so it must be missing from the p1 answer and raises the count for all projects
  // from 3 to 4.
  session(other_, "h-elsewhere", now_);

  Answer a = call("GET", "/sessions" + q());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["ok"], true);
  std::map<std::string, std::string> shown;
  // Collected by id, so this comparison does not depend on the order; the order has its own check
  // below.
  for (const Json& s : a.body["sessions"])
    shown[s["id"].get<std::string>()] = s["status"];
  EXPECT_EQ(shown, (std::map<std::string, std::string>{
                       {active, "active"}, {idle, "idle"}, {ended, "ended"}}));
  // Newest first; the stored status stays.
  EXPECT_EQ(a.body["sessions"][0]["id"], ended);
  // The answer said idle while the registry still says active: idleness is worked out for the
  // answer and not written back.
  EXPECT_EQ(agentSessionGet(idle, "", nullptr)->Status, "active");

  // Every project only with all = 1 or true; any other value needs a project.
  EXPECT_EQ(call("GET", "/sessions?all=true").body["sessions"].size(), 4u);
  EXPECT_EQ(call("GET", "/sessions?all=1").body["sessions"].size(), 4u);
  Answer yes = call("GET", "/sessions?all=yes");
  EXPECT_EQ(yes.status, 404);
  EXPECT_EQ(yes.body["error"], "unknown project");
  // By root, and a root that is not a project.
  EXPECT_EQ(call("GET", "/sessions?root=" + other_).body["sessions"].size(), 1u);
  EXPECT_EQ(call("GET", "/sessions?root=" + env_.makeRoot("loose")).status, 404);
}

// One run through the life of a task. The steps build on each other: the counts further down rely
// on the session's task and the created task being the only two in p1, and on both being finished
// by then.
TEST_F(AgentsRest, TasksCreateListFindAndFinish) {
  const std::string code = session(root_, "h1", now_);
  // Creation: refusals, unknown project, invalid JSON.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"project":"p1","started_by":"robot","description":"x"})", 400,
       "started_by must be user, coordinator or mcp-agent"},
      {R"({"project":"p1","started_by":"user"})", 400, "description is required"},
      {R"({"project":"p1","started_by":"user","description":"x","provider_session":"a b"})", 400,
       "provider_session is not a valid id"},
      {R"({"project":"nope","root":")" + root_ + R"(","started_by":"user","description":"x"})", 404,
       "unknown project"},
      {R"({"project":)", 400, "invalid JSON"},
      {R"(["project"])", 400, "invalid JSON"},
      {"{\"description\":\"" + std::string(70000, 'x') + "\"}", 400, "invalid JSON"},
  };
  // The "nope" case also sends a valid root, which must not rescue an unknown project name. The
  // body of some 70,000 bytes is well-formed JSON, yet it gets the same answer as a broken one.
  for (const Bad& b : bad) {
    Answer a = call("POST", "/tasks", b.body);
    EXPECT_EQ(a.status, b.status) << b.body.substr(0, 80);
    EXPECT_EQ(a.body["error"], b.error) << b.body.substr(0, 80);
  }
  Answer made = call("POST", "/tasks",
                     R"({"project":"p1","started_by":"user","description":"fix the parser"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.body["task"]["id"];
  EXPECT_EQ(made.body["task"]["kind"], "agentic");
  EXPECT_EQ(made.body["task"]["status"], "running");
  // The session's task carries reading positions that are never sent.
  agentTaskUpdate(sdb_, "t-" + code, [](AgentTask& t) {
    t.Files.push_back({"/x.jsonl", "main", 10, 10, 1});
  });

  Answer running = call("GET", "/tasks" + q());
  ASSERT_EQ(running.status, 200);
  // The session's own task and the one just created.
  EXPECT_EQ(running.body["tasks"].size(), 2u);
  for (const Json& t : running.body["tasks"])
    EXPECT_FALSE(t.contains("files")) << t;

  // Found by id, by session code and by id without "t-"; the task with its
  // session and no turns.
  for (const std::string& key : {"t-" + code, code, id.substr(2)}) {
    Answer a = call("GET", "/tasks/" + key);
    ASSERT_EQ(a.status, 200) << key << a.body;
    EXPECT_FALSE(a.body["task"].contains("files"));
    EXPECT_TRUE(a.body["turns"].is_null());
  }
  Answer own = call("GET", "/tasks/" + code);
  EXPECT_EQ(own.body["session"]["id"], code);
  Answer agentic = call("GET", "/tasks/" + id);
  // A task without a session still gets a "session" object, with an empty id.
  EXPECT_EQ(agentic.body["session"]["id"], "");

  // Finish: another status refused, {} finishes as done.
  Answer refused = call("POST", "/tasks/" + id + "/finish", R"({"status":"running"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "status must be done, stopped or error");
  // Differs from now_, so the check on Ended shows that the time of the request is stored.
  const SysTime later = now_ + 5min;
  Answer done = call("POST", "/tasks/" + id + "/finish", "{}", later);
  ASSERT_EQ(done.status, 200) << done.body;
  // Compares the whole body, so an extra or missing key fails as well.
  EXPECT_EQ(done.body, Json::parse(R"({"ok": true, "report": null, "note": ")" +
                                   std::string(kFinishNote) + "\"}"));
  auto t = agentTaskGet(id, "", nullptr);
  EXPECT_EQ(t->Status, "done");
  EXPECT_EQ(t->Ended, later);
  EXPECT_EQ(t->Reports, 1);
  // Stopped with a note, collapsed and cut; an undecodable body is "done".
  call("POST", "/tasks/t-" + code + "/finish",
       R"({"status":"stopped","note":"  by   the )" + std::string(300, 'n') + R"("})");
  t = agentTaskGet("t-" + code, "", nullptr);
  EXPECT_EQ(t->Status, "stopped");
  // The note collapses to "by the " (7 characters) and 300 n. The cut keeps 200 characters, 7 +
  // 193, and then adds the ellipsis, which is three bytes in UTF-8.
  EXPECT_EQ(t->StatusNote, "by the " + std::string(193, 'n') + "\xE2\x80\xA6");
  // Creation refuses a broken body with 400, but a finish accepts it. Finishing a finished task is
  // no error either, and it counts one more report.
  EXPECT_EQ(call("POST", "/tasks/" + id + "/finish", "{not json").status, 200);
  EXPECT_EQ(agentTaskGet(id, "", nullptr)->Reports, 2);

  // Now nothing runs; status=all lists both (the comparison is exact).
  EXPECT_EQ(call("GET", "/tasks" + q()).body["tasks"].size(), 0u);
  // "ALL" is not "all", so the list falls back to running tasks, of which none are left.
  EXPECT_EQ(call("GET", "/tasks" + q() + "&status=ALL").body["tasks"].size(), 0u);
  EXPECT_EQ(call("GET", "/tasks" + q() + "&status=all").body["tasks"].size(), 2u);
}

// Separates known endpoints that answer 501 from paths or methods that answer 404. The DELETE case
// relies on no session delete handler being installed in this test.
TEST_F(AgentsRest, TheRestOfThePaths) {
  const std::string code = session(root_, "h1", now_);
  struct Case {
    std::string method, path;
    int status;
    std::string error;  // a prefix of the error text
  } cases[] = {
      {"GET", "/reports" + q(), 501, "not implemented yet: GET /api/agents/reports"},
      {"GET", "/tasks/" + code + "/report", 501,
       "not implemented yet: GET /api/agents/tasks/{id}/report"},
      {"DELETE", "/sessions/" + code, 501, "not implemented yet: DELETE /api/agents/sessions/"},
      {"GET", "/tasks/t-nothing", 404, "unknown task"},
      {"POST", "/tasks/t-nothing/finish", 404, "unknown task"},
      {"GET", "/tasks/" + code + "/bogus", 404, "unknown agents endpoint"},
      {"DELETE", "/tasks/" + code, 404, "unknown agents endpoint"},
      {"GET", "", 404, "unknown agents endpoint"},
      {"GET", "/list", 404, "unknown agents endpoint"},
      {"POST", "/sessions", 404, "unknown agents endpoint"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    // A missing "error" reads as an empty string, which fails the prefix check and prints the
    // body.
    EXPECT_TRUE(a.body.value("error", "").starts_with(c.error))
        << c.method << " " << c.path << ": " << a.body;
  }
}

// The request names no project, so the lookup has to reach the stores of the other registered
// projects by itself.
TEST_F(AgentsRest, TasksOfAnotherProjectAreFoundOnceLoaded) {
  // A task stored for the other project but not yet loaded into the registry.
  AgentTask t;
  t.ID = "t-20260101-abcdef";
  t.Kind = "agentic";
  t.Root = other_;
  t.Status = "running";
  t.StartedBy = "user";
  // Writes straight to the store of p2, in contrast to session(), which goes through the registry
  // functions.
  agentTaskSave(projects::sessionsDBFor(other_), t);
  Answer a = call("GET", "/tasks/20260101-abcdef");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["task"]["root"], other_);
}

// Turns are null until a finish has read the transcript, and are listed afterwards.
TEST_F(AgentsRest, FinishReadsTheTranscriptAndTheTaskShowsItsTurns) {
  namespace fs = std::filesystem;
  const std::string dir = env_.makeRoot("transcripts");
  // Works on a copy of the fixtures, so the source tree stays untouched.
  fs::copy(std::string(ZV_SOURCE_DIR) + "/tests/fixtures/transcripts/claude-code", dir,
           fs::copy_options::recursive);
  const std::string code = session(root_, "h-transcript", now_);
  agentSessionUpdate(sdb_, code,
                     [&](AgentSession& s) { s.Transcript = dir + "/conversation.jsonl"; });
  Answer before = call("GET", "/tasks/" + code);
  EXPECT_TRUE(before.body["turns"].is_null());
  ASSERT_EQ(call("POST", "/tasks/" + code + "/finish", R"({"status":"done"})").status, 200);
  Answer after = call("GET", "/tasks/" + code);
  ASSERT_EQ(after.status, 200);
  ASSERT_TRUE(after.body["turns"].is_array()) << after.body;
  // In the task "turns" is a number, while beside it "turns" is the list; both must agree.
  EXPECT_EQ(after.body["turns"].size(), after.body["task"]["turns"].get<size_t>());
  std::set<std::string> threads;
  bool restart = false;
  // Starts at the epoch, so the first turn passes the order check. Equal times are accepted.
  SysTime last{};
  for (const Json& t : after.body["turns"]) {
    threads.insert(t["th"].get<std::string>());
    restart = restart || t.value("rs", false);
    auto ts = parseOffsetTime(t["ts"].get<std::string>());
    ASSERT_TRUE(ts.isOk()) << t;
    EXPECT_LE(last, ts->time);  // in time order
    last = ts->time;
  }
  EXPECT_TRUE(threads.count("main") && threads.count("agent-abc")) << after.body["turns"];
  EXPECT_TRUE(restart) << after.body["turns"];
  EXPECT_FALSE(after.body["task"].contains("files"));
  EXPECT_EQ(after.body["task"]["status"], "done");
}

}  // namespace
}  // namespace zv::agents
